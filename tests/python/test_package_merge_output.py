"""Merge outputs: model folders that appear whole or not at all, never over an input, with the
usual file modes; interrupted merges (SIGTERM, SIGKILL) leave the output as it was."""
import errno
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from safetensors.numpy import save_file

import ostrel_nano
import ostrel_nano.merging as merging


def make_model(folder, seed, names=("a", "b", "c", "d"), size=40):
    folder.mkdir()
    rng = np.random.default_rng(seed)
    save_file({n: rng.standard_normal(size).astype(np.float32) for n in names},
              str(folder / "model.safetensors"))
    (folder / "config.json").write_text('{"model_type": "qwen2", "num_hidden_layers": 2}')
    (folder / "generation_config.json").write_text('{"do_sample": false}')
    (folder / "tokenizer.json").write_text('{"version": "1.0"}')
    (folder / "tokenizer_config.json").write_text('{"model_max_length": 64}')
    return folder


@pytest.fixture
def pair(tmp_path):
    return make_model(tmp_path / "a", 1), make_model(tmp_path / "b", 2)


def snapshot(folder):
    """Every file under folder (relative path -> bytes), or None when it does not exist."""
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file()}


def test_output_is_a_model_folder_with_its_companions(tmp_path, pair):
    result = ostrel_nano.merge(pair, [1, 3], tmp_path / "out")
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert names == ["config.json", "generation_config.json", "model.safetensors",
                     "tokenizer.json", "tokenizer_config.json"]
    for name in names[:-1]:
        if name != "model.safetensors":
            assert (tmp_path / "out" / name).read_bytes() == (pair[0] / name).read_bytes()
    assert result.out == tmp_path / "out" and sorted(p.name for p in result.files) == names
    # nothing else is left beside it (no temporary folders)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b", "out"]


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o002])
def test_files_get_the_usual_modes(tmp_path, pair, mask):
    old = os.umask(mask)
    try:
        ostrel_nano.merge(pair, [0.5, 0.5], tmp_path / "out", max_shard_size=200)
    finally:
        os.umask(old)
    out = tmp_path / "out"
    assert stat.S_IMODE(out.stat().st_mode) == 0o777 & ~mask
    files = list(out.iterdir())
    assert len(files) > 3
    for f in files:
        assert stat.S_IMODE(f.stat().st_mode) == 0o666 & ~mask, f.name


def refuse_cases(tmp_path, a, b):
    """(label, out path, overwrite) that must be refused, after making what they need."""
    (tmp_path / "existing").mkdir()
    (tmp_path / "existing" / "keep.txt").write_text("keep")
    (tmp_path / "plain_file").write_text("not a folder")
    os.symlink(tmp_path / "existing", tmp_path / "link")
    holder = tmp_path / "holder"
    holder.mkdir()
    return [
        ("an input folder", a, False),
        ("an input folder, overwrite", a, True),
        ("inside an input", a / "sub", True),
        ("an input's weight file", a / "model.safetensors", True),
        ("an existing folder", tmp_path / "existing", False),
        ("a file", tmp_path / "plain_file", True),
        ("a symlink", tmp_path / "link", True),
        ("a folder around an input", tmp_path, True),
    ]


MESSAGES = {
    "an input folder": "already exists",
    "an input folder, overwrite": "may not be, hold or lie inside an input",
    "inside an input": "may not be, hold or lie inside an input",
    "an input's weight file": "exists and is not a folder",
    "an existing folder": "already exists",
    "a file": "exists and is not a folder",
    "a symlink": "exists and is not a folder",
    "a folder around an input": "may not be, hold or lie inside an input",
}


def test_refused_outputs_change_nothing(tmp_path, pair):
    a, b = pair
    for label, out, overwrite in refuse_cases(tmp_path, a, b):
        before = {p: snapshot(p) for p in [a, b, tmp_path / "existing"]}
        listing = sorted(p.name for p in tmp_path.iterdir())
        with pytest.raises(ValueError, match=MESSAGES[label]):
            ostrel_nano.merge([a, b], [0.5, 0.5], out, overwrite=overwrite)
        assert {p: snapshot(p) for p in before} == before, label
        assert sorted(p.name for p in tmp_path.iterdir()) == listing, label
        assert (tmp_path / "plain_file").read_text() == "not a folder"


def test_device_node_is_never_replaced(tmp_path, pair):
    node = tmp_path / "null"
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges")
    for overwrite in (False, True):
        with pytest.raises(ValueError, match="exists and is not a folder"):
            ostrel_nano.merge(pair, [0.5, 0.5], node, overwrite=overwrite)
        assert stat.S_ISCHR(os.lstat(node).st_mode)


def test_cli_refuses_an_input_as_output(tmp_path, pair, child_env):
    a, b = pair
    before = snapshot(b)
    proc = subprocess.run([sys.executable, "-m", "ostrel_nano", "merge", "--out", str(b),
                           "--weights", "0.5,0.5", str(a), str(b), "--overwrite"],
                          capture_output=True, text=True, env=child_env)
    assert proc.returncode == 1 and "inside an input" in proc.stderr
    assert snapshot(b) == before


def test_overwrite_replaces_the_whole_folder(tmp_path, pair):
    out = tmp_path / "out"
    ostrel_nano.merge(pair, [0.5, 0.5], out, max_shard_size=200)
    assert len(list(out.glob("model-*.safetensors"))) == 4
    (out / "notes.txt").write_text("from before")
    ostrel_nano.merge(pair, [0.25, 0.75], out, overwrite=True)
    # no shard, index or other file of the earlier merge survives beside the new weights
    assert sorted(p.name for p in out.iterdir()) == [
        "config.json", "generation_config.json", "model.safetensors", "tokenizer.json",
        "tokenizer_config.json"]
    ostrel_nano.merge(pair, [0.25, 0.75], out, overwrite=True, max_shard_size=200)
    assert not (out / "model.safetensors").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b", "out"]


def test_progress_true_shows_a_bar(tmp_path, pair, capsys):
    ostrel_nano.merge(pair, [0.5, 0.5], tmp_path / "out", progress=True)
    err = capsys.readouterr().err
    assert "merging" in err and "100%" in err
    with pytest.raises(ValueError, match="progress must be"):
        ostrel_nano.merge(pair, [0.5, 0.5], tmp_path / "out2", progress="yes")


# An interrupted merge: a child process merges with pieces of 8 floats and kills itself at
# one point: the n-th progress report (0 = before any tensor data), or just before the finished
# folder is moved into place.
CHILD = textwrap.dedent("""
    import os, signal, sys
    import ostrel_nano, ostrel_nano.merging as merging
    a, b, out, point, sig, overwrite = sys.argv[1:7]
    sig = getattr(signal, sig)
    merging.PIECE_FLOATS = 8
    calls = []
    def progress(done, total):
        if point.isdigit() and len(calls) == int(point):
            os.kill(os.getpid(), sig)
        calls.append(done)
    if point == "commit":
        commit = merging._commit
        def killed(*args):
            os.kill(os.getpid(), sig)
            commit(*args)
        merging._commit = killed
    ostrel_nano.merge([a, b], [0.3, 0.7], out, max_shard_size=100, overwrite=overwrite == "1",
                      progress=progress)
""")


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGKILL"])
@pytest.mark.parametrize("point", ["0", "3", "10", "20", "commit"])
@pytest.mark.parametrize("existing", [False, True])
def test_interrupted_merge_leaves_the_output_as_it_was(tmp_path, pair, child_env, sig, point,
                                                       existing):
    a, b = pair
    out = tmp_path / "out"
    if existing:
        # an earlier merge of four shards, which a half-written new one must never mix with
        ostrel_nano.merge(pair, [0.9, 0.1], out, max_shard_size=100)
        assert len(list(out.glob("model-*.safetensors"))) == 4
    before = snapshot(out)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(a), str(b), str(out), point, sig,
                           "1" if existing else "0"], capture_output=True, env=child_env)
    assert proc.returncode == -getattr(signal, sig), proc.stderr.decode()
    assert snapshot(out) == before
    # a leftover hidden temporary folder is all an interrupt may leave, never a visible file
    visible = {p.name for p in tmp_path.iterdir() if not p.name.startswith(".")}
    assert visible == ({"a", "b", "out"} if existing else {"a", "b"})


def test_cli_sigterm_removes_the_unfinished_folder(tmp_path, pair, child_env):
    a, b = pair
    code = textwrap.dedent(f"""
        import os, signal, sys
        import ostrel_nano.merging as merging
        from ostrel_nano.cli import main
        merging.PIECE_FLOATS = 8
        write = merging._write_weights
        def interrupted(*args):
            os.kill(os.getpid(), signal.SIGTERM)
            return write(*args)
        merging._write_weights = interrupted
        sys.exit(main(["merge", "--out", {str(tmp_path / "out")!r}, "--weights", "1,1",
                       {str(a)!r}, {str(b)!r}]))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=child_env)
    assert proc.returncode == 130 and "interrupted" in proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]


def test_metadata_records_the_merge(tmp_path, pair):
    ostrel_nano.merge(pair, [2, 6], tmp_path / "out", normalize=False)
    with ostrel_nano.safe_open(tmp_path / "out" / "model.safetensors") as f:
        record = json.loads(f.metadata()["ostrel_nano.merge"])
        got = f.get_tensor("a")
    assert record["method"] == "linear" and record["inputs"] == ["a", "b"]
    assert record["weights"] == [[2.0, 0, 0, 0], [6.0, 0, 0, 0]]
    with ostrel_nano.safe_open(pair[0] / "model.safetensors") as fa, \
            ostrel_nano.safe_open(pair[1] / "model.safetensors") as fb:
        want = np.add(np.multiply(fb.get_tensor("a"), np.float32(6), dtype=np.float32),
                      np.multiply(fa.get_tensor("a"), np.float32(2), dtype=np.float32),
                      dtype=np.float32)
    assert got.tobytes() == want.tobytes()


class _FillsUp:
    """A weight file that takes `room` bytes, then fails as a full disk does."""

    def __init__(self, f, room):
        self.f, self.room = f, room

    def write(self, data):
        n = memoryview(data).nbytes
        if n > self.room:
            raise OSError(errno.ENOSPC, "No space left on device")
        self.room -= n
        return self.f.write(data)

    def __getattr__(self, name):
        return getattr(self.f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.f.__exit__(*exc)


# Bytes the disk takes: none (the header fails), the header and part of the data (a write of
# tensor data fails after others succeeded), all but the last byte.
@pytest.mark.parametrize("room", [0, "header+100", "total-1"])
def test_failed_write_raises_and_leaves_no_output(tmp_path, pair, monkeypatch, room):
    monkeypatch.setattr(merging, "PIECE_FLOATS", 8)
    full = ostrel_nano.merge(pair, [0.5, 0.5], tmp_path / "full")
    total = (tmp_path / "full" / "model.safetensors").stat().st_size
    header = total - full.nbytes
    room = {"header+100": header + 100, "total-1": total - 1}.get(room, room)

    def opened(path, mode="r"):
        return _FillsUp(open(path, mode), room) if "w" in mode else open(path, mode)
    monkeypatch.setattr(merging, "open", opened, raising=False)
    threads = threading.active_count()
    with pytest.raises(OSError) as e:
        ostrel_nano.merge(pair, [0.5, 0.5], tmp_path / "out")
    assert e.value.errno == errno.ENOSPC
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b", "full"]
    assert threading.active_count() == threads
