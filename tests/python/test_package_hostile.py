"""Every entry point of the package against hostile paths (FIFOs, devices, folders, symlink
loops, NUL characters, missing files) and hostile contents (headers the official reader
refuses, tensors of the wrong shape, a tensor in two shards, bad configuration values).

Paths that could block an open run in a child interpreter per entry point, with a timeout: a
hang fails the test instead of blocking the suite."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import ostrel_nano
from ostrel_nano import Model

sys.path.insert(0, os.path.dirname(__file__))
from test_model import IDS, close_to, reference_logits, write_checkpoint  # noqa: E402

f32 = np.float32

# Makes each hostile kind at a path; the entry point is then called with the path (or with a
# folder holding it under the name the entry point reads).
CHILD = r"""
import contextlib, io, json, os, pathlib, sys
import numpy as np
import ostrel_nano
from ostrel_nano.cli import main

entry, root = sys.argv[1], pathlib.Path(sys.argv[2])

def hostile(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.symlink("/dev/zero", path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "loop":
        os.symlink(path.with_name(path.name + ".other"), path)
        os.symlink(path, path.with_name(path.name + ".other"))
    return str(path) + "\0x" if kind == "nul" else path

def cli(*argv):
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = main(list(argv))
    if status != 1 or err.getvalue().count("\n") != 1:
        raise AssertionError(f"status {status}, stderr {err.getvalue()!r}")
    raise ValueError(err.getvalue().strip())   # reported as the error line

def folder_with(name, kind, i):
    # a valid checkpoint or index folder whose file `name` is hostile
    folder = root / f"{kind}{i}"
    folder.mkdir()
    if entry.startswith("Model"):
        (folder / "config.json").write_text(json.dumps(CFG))
        (folder / "model.safetensors").write_bytes(WEIGHTS)
    else:
        ostrel_nano.VectorIndex(8).build(np.zeros((4, 8), np.uint8)).save(folder)
    (folder / name).unlink(missing_ok=True)
    hostile(kind, folder / name)
    return str(folder) + "\0x" if kind == "nul" else folder

CFG = {"vocab_size": 8, "hidden_size": 8, "intermediate_size": 8, "num_hidden_layers": 1,
       "num_attention_heads": 2}
WEIGHTS = pathlib.Path(sys.argv[3]).read_bytes() if len(sys.argv) > 3 else b""

CALLS = {
    "safe_open": lambda p, k, i: ostrel_nano.safe_open(hostile(k, p)),
    "load_config": lambda p, k, i: ostrel_nano.load_config(hostile(k, p)),
    "read_groundtruth_ibin": lambda p, k, i: ostrel_nano.read_groundtruth_ibin(hostile(k, p)),
    "read_bigann_groundtruth": lambda p, k, i: ostrel_nano.read_bigann_groundtruth(hostile(k, p)),
    "inspect": lambda p, k, i: cli("inspect", str(hostile(k, p))),
    "config": lambda p, k, i: cli("config", str(hostile(k, p))),
    "Model config.json": lambda p, k, i: Model.from_pretrained(folder_with("config.json", k, i)),
    "Model weights": lambda p, k, i: Model.from_pretrained(folder_with("model.safetensors", k, i)),
    "VectorIndex config": lambda p, k, i: ostrel_nano.VectorIndex.load(folder_with("config.json", k, i)),
    "VectorIndex vectors": lambda p, k, i: ostrel_nano.VectorIndex.load(folder_with("vectors.npy", k, i)),
}
from ostrel_nano import Model
out = {}
for i, kind in enumerate(["fifo", "device", "folder", "loop", "nul", "missing"]):
    try:
        CALLS[entry](root / f"{kind}.file", kind, i)
        out[kind] = "no error"
    except (ValueError, OSError) as e:
        out[kind] = f"{type(e).__name__}: {e}"
print(json.dumps(out))
"""

ENTRIES = ["safe_open", "load_config", "read_groundtruth_ibin", "read_bigann_groundtruth",
           "inspect", "config", "Model config.json", "Model weights", "VectorIndex config",
           "VectorIndex vectors"]


@pytest.fixture(scope="module")
def tiny_weights(tmp_path_factory):
    path = tmp_path_factory.mktemp("w") / "w.safetensors"
    save_file({"model.embed_tokens.weight": np.zeros((8, 8), f32)}, str(path))
    return path


@pytest.mark.parametrize("entry", ENTRIES)
def test_hostile_paths_are_refused_without_blocking(tmp_path, child_env, tiny_weights, entry):
    got = json.loads(subprocess.run(
        [sys.executable, "-c", CHILD, entry, str(tmp_path), str(tiny_weights)],
        capture_output=True, text=True, timeout=60, env=child_env, check=True).stdout)
    for kind in ("fifo", "device", "loop"):
        assert got[kind].startswith("ValueError: ") and "\n" not in got[kind], (kind, got[kind])
        assert str(tmp_path) in got[kind], (kind, got[kind])        # names the path
    assert got["nul"].startswith("ValueError: ") and "null byte" in got["nul"], got["nul"]
    assert got["missing"].startswith(("FileNotFoundError: ", "ValueError: ostrel-nano: error: "
                                      "No such file")), got["missing"]
    # a folder where a file is expected: refused (or, where a folder may stand for the file
    # it holds, that file is missing)
    assert got["folder"].startswith(("ValueError: ", "FileNotFoundError: ")), got["folder"]


# ---------------------------------------------------------------- checkpoints

def rewrite(folder, file="model.safetensors", **changes):
    """The folder's weight file with tensors replaced (None drops one)."""
    w = load_file(str(folder / file))
    for name, value in changes.items():
        name = name.replace("__", ".")
        if value is None:
            del w[name]
        else:
            w[name] = value
    save_file(w, str(folder / file))


L0 = "model.layers.0."
# (change to the weights, fragment of the ValueError): each loads without error in a reader
# that checks element counts only, or not at all, and gives wrong logits.
BAD_WEIGHTS = [
    ({L0 + "self_attn.k_proj.weight": np.zeros((40, 20), f32)},
     "tensor model.layers.0.self_attn.k_proj.weight has shape [40, 20], expected [20, 40]"),
    ({L0 + "self_attn.q_proj.weight": np.zeros(1600, f32)},
     "self_attn.q_proj.weight has shape [1600], expected [40, 40]"),
    ({L0 + "self_attn.q_proj.weight": np.zeros((40, 40, 1), f32)},
     "self_attn.q_proj.weight has shape [40, 40, 1], expected [40, 40]"),
    ({L0 + "self_attn.k_proj.bias": None}, "tensor model.layers.0.self_attn.k_proj.bias is missing"),
    ({"model.norm.weight": np.zeros(41, f32)}, "model.norm.weight has shape [41], expected [40]"),
    ({"model.embed_tokens.weight": np.zeros((40, 50), f32)},
     "model.embed_tokens.weight has shape [40, 50], expected [50, 40]"),
    ({L0 + "mlp.down_proj.weight": np.zeros((56, 40), f32)},
     "mlp.down_proj.weight has shape [56, 40], expected [40, 56]"),
    ({L0 + "input_layernorm.weight": np.zeros(40, np.int32)}, "stored as I32"),
]


@pytest.mark.parametrize("change, fragment", BAD_WEIGHTS)
def test_wrong_shapes_are_named_at_load(tmp_path, change, fragment):
    write_checkpoint(tmp_path)
    rewrite(tmp_path, **change)
    with pytest.raises(ValueError, match="hidden_size 40" if "expected" in fragment else None) as e:
        Model.from_pretrained(tmp_path)
    assert fragment in str(e.value)


def test_missing_lm_head_with_untied_embeddings(tmp_path):
    write_checkpoint(tmp_path, lm_head=True)
    rewrite(tmp_path, lm_head__weight=None)
    with pytest.raises(ValueError, match="no tensor lm_head.weight, and tie_word_embeddings is false"):
        Model.from_pretrained(tmp_path)


def test_index_weight_map_decides_between_two_copies(tmp_path):
    """A tensor present in two shards is read from the one the index names."""
    w, cfg = write_checkpoint(tmp_path, shards=2)
    index = json.loads((tmp_path / "model.safetensors.index.json").read_text())
    name = "model.layers.1.mlp.up_proj.weight"
    owner = index["weight_map"][name]
    other = next(f for f in set(index["weight_map"].values()) if f != owner)
    rewrite(tmp_path, other, **{name: np.full_like(w[name], 7.0)})   # a stale copy elsewhere
    close_to(Model.from_pretrained(tmp_path).logits(IDS), reference_logits(w, cfg, IDS), 2e-5)
    # and the index naming a shard without the tensor is an error
    shards = sorted(set(index["weight_map"].values()))
    holder = index["weight_map"]["model.norm.weight"]
    index["weight_map"]["model.norm.weight"] = next(f for f in shards if f != holder)
    (tmp_path / "model.safetensors.index.json").write_text(json.dumps(index))
    with pytest.raises(ValueError, match="tensor 'model.norm.weight' is not in its shard"):
        Model.from_pretrained(tmp_path)


def raw_weights(path, header, data):
    blob = json.dumps(header).encode() if isinstance(header, dict) else header
    path.write_bytes(len(blob).to_bytes(8, "little") + blob + data)


@pytest.mark.parametrize("edit, fragment", [
    (lambda b: b + b"\0" * 4, "the data region holds"),                          # trailing bytes
    (lambda b: b.replace(b'"__metadata__":{"format":"np"}', b'"__metadata__":{"format":1}'),
     "invalid header"),                                                          # integer metadata
])
def test_model_reads_only_what_the_official_reader_accepts(tmp_path, edit, fragment):
    write_checkpoint(tmp_path)
    path = tmp_path / "model.safetensors"
    w = load_file(str(path))
    save_file(w, str(path), metadata={"format": "np"})
    path.write_bytes(edit(path.read_bytes()))
    with pytest.raises(ValueError, match=fragment):
        Model.from_pretrained(tmp_path)


def test_model_refuses_overlapping_offsets(tmp_path):
    write_checkpoint(tmp_path)
    path = tmp_path / "model.safetensors"
    n = int.from_bytes(path.read_bytes()[:8], "little")
    header = json.loads(path.read_bytes()[8:8 + n])
    data = path.read_bytes()[8 + n:]
    names = [k for k in header if k != "__metadata__"]
    a, b = sorted(names, key=lambda k: header[k]["data_offsets"])[:2]
    header[b]["data_offsets"] = header[a]["data_offsets"]     # two names on the same bytes
    header[b]["shape"], header[b]["dtype"] = header[a]["shape"], header[a]["dtype"]
    raw_weights(path, header, data)
    with pytest.raises(ValueError, match="invalid header"):
        Model.from_pretrained(tmp_path)


def test_a_folder_with_one_weight_file_of_any_name(tmp_path):
    w, cfg = write_checkpoint(tmp_path)
    (tmp_path / "model.safetensors").rename(tmp_path / "weights.safetensors")
    close_to(Model.from_pretrained(tmp_path).logits(IDS), reference_logits(w, cfg, IDS), 2e-5)
    assert ostrel_nano.resolve_checkpoint(tmp_path).files == [tmp_path / "weights.safetensors"]


# ---------------------------------------------------------------- configuration values

DIMS = {"vocab_size": 32, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
        "num_attention_heads": 4}
BAD_CONFIGS = [
    ({"rope_theta": 0}, "rope_theta must be positive"),
    ({"rope_theta": -1e4}, "rope_theta must be positive"),
    ({"rope_theta": 1e-300}, "rope_theta 1e-300 is 0 in float32"),
    ({"rope_theta": None, "rope_parameters": {"rope_theta": 1e40}},
     "rope_parameters.rope_theta is out of the float32 range"),
    ('"rope_theta": 1e400', "rope_theta must be a finite number"),
    ({"rms_norm_eps": -1}, "rms_norm_eps must be positive"),
    ({"rms_norm_eps": 0}, "rms_norm_eps must be positive"),
    ({"num_key_value_heads": 3}, "num_key_value_heads 3 does not divide num_attention_heads 4"),
    ({"hidden_size": 66}, "hidden_size 66 is not a multiple of num_attention_heads 4"),
    ('"rope_theta": 1' + "0" * 400, "rope_theta is out of the float32 range (got 10000000000000"),
    ('"deep": ' + "[" * 5000 + "]" * 5000, "nested deeper than 100 levels"),
]


def config_text(change):
    if isinstance(change, str):
        return json.dumps(DIMS)[:-1] + ", " + change + "}"
    return json.dumps({**DIMS, **change})


@pytest.mark.parametrize("change, fragment", BAD_CONFIGS)
def test_bad_config_values_name_the_key(tmp_path, change, fragment):
    path = tmp_path / "config.json"
    path.write_text(config_text(change))
    with pytest.raises(ValueError) as e:
        ostrel_nano.load_config(path)
    assert str(e.value).startswith(f"{path}: ") and fragment in str(e.value), str(e.value)


@pytest.mark.parametrize("change, fragment", BAD_CONFIGS[:3] + BAD_CONFIGS[9:])
def test_cli_config_errors_are_one_line(tmp_path, capsys, change, fragment):
    from ostrel_nano.cli import main
    (tmp_path / "config.json").write_text(config_text(change))
    assert main(["config", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and fragment in err and "Traceback" not in err


@pytest.mark.parametrize("holder", ["rope_parameters", "rope_scaling"])
def test_rope_theta_read_alike_by_load_config_and_model(tmp_path, holder):
    w, cfg = write_checkpoint(tmp_path)
    raw = json.loads((tmp_path / "config.json").read_text())
    del raw["rope_theta"]
    raw[holder] = {"rope_type": "default", "rope_theta": 1e6}
    (tmp_path / "config.json").write_text(json.dumps(raw))
    assert ostrel_nano.load_config(tmp_path).rope_theta == 1e6
    close_to(Model.from_pretrained(tmp_path).logits(IDS), reference_logits(w, cfg, IDS), 2e-5)


# ---------------------------------------------------------------- inspect output

def test_inspect_escapes_control_characters(tmp_path, capsys):
    from ostrel_nano.cli import main
    path = tmp_path / "w.safetensors"
    name = "evil\n0  F32  [1]  4\x1b[2J\u202e"
    save_file({name: np.zeros(1, f32)}, str(path), metadata={"k\r": "v\x07\x9b"})
    assert main(["inspect", str(path)]) == 0
    out = capsys.readouterr().out
    assert out.isprintable() is False and all(c == "\n" or c.isprintable() for c in out)
    assert out.count("\n") == 5          # header, one row, total, "metadata:", one entry
    assert "evil\\x0a0  F32  [1]  4\\x1b[2J\\u202e" in out and "k\\x0d: v\\x07\\x9b" in out
    assert main(["inspect", "--json", str(path)]) == 0
    text = capsys.readouterr().out
    assert all(c == "\n" or c.isprintable() for c in text)
    assert json.loads(text)["tensors"][0]["name"] == name        # still the same JSON


# ---------------------------------------------------------------- ground truth, progress

def test_public_ground_truth_readers(tmp_path):
    ids = np.arange(12, dtype=np.int32).reshape(3, 4)
    dists = np.ones((3, 4), f32)
    ibin, rec = tmp_path / "gt.ibin", tmp_path / "gt.rec"
    ibin.write_bytes(np.array([3, 4], np.int32).tobytes() + ids.tobytes() + dists.tobytes())
    rec.write_bytes(np.array([3, 4], np.int32).tobytes() +
                    np.concatenate([ids.view(np.uint8), dists.view(np.uint8)], axis=1).tobytes())
    assert ostrel_nano.read_groundtruth_ibin(ibin) == ids.tolist()
    assert ostrel_nano.read_bigann_groundtruth(str(rec), 2) == ids[:2].tolist()
    with pytest.raises(FileNotFoundError):
        ostrel_nano.read_groundtruth_ibin(tmp_path / "missing")


@pytest.mark.parametrize("progress, shown", [(True, True), (False, False), (None, False)])
def test_load_progress_bar(tmp_path, capsys, progress, shown):
    """Forced on, a bar is drawn on stderr; off, or by default when stderr is no terminal (as
    under pytest), nothing is written."""
    write_checkpoint(tmp_path)
    Model.from_pretrained(tmp_path, progress=progress)
    err = capsys.readouterr().err
    assert ("loading" in err) == shown, err


@pytest.mark.parametrize("groups", [0, 4])
@pytest.mark.parametrize("progress, shown", [(True, True), (False, False), (None, False)])
def test_index_build_progress_bar(capsys, progress, shown, groups):
    """The same rule for index builds: the bar names the step it is at, codes then groups."""
    x = np.random.default_rng(0).integers(0, 256, (300, 8)).astype(np.uint8)
    options = dict(partitions=groups) if groups else {}
    index = ostrel_nano.VectorIndex(8, m1=4, m2=0, **options).build(x, progress=progress)
    err = capsys.readouterr().err
    assert ("building index" in err) == shown, err
    assert ("groups" in err) == (shown and groups > 0), err
    assert len(index) == 300


def test_inspect_resolves_folders_as_model_does(tmp_path, capsys):
    """One resolver: a folder holding a single weight file of any name, and a sharded folder
    whose index decides between two copies of a tensor."""
    from ostrel_nano.cli import main
    save_file({"a": np.zeros((2, 3), f32)}, str(tmp_path / "weights.safetensors"))
    assert main(["inspect", "--json", str(tmp_path)]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["files"] == [str(tmp_path / "weights.safetensors")]
    sharded = tmp_path / "sharded"
    sharded.mkdir()
    save_file({"a": np.zeros(2, f32), "b": np.zeros(5, f32)}, str(sharded / "s1.safetensors"))
    save_file({"a": np.zeros(3, f32)}, str(sharded / "s2.safetensors"))
    (sharded / "model.safetensors.index.json").write_text(
        json.dumps({"weight_map": {"a": "s2.safetensors", "b": "s1.safetensors"}}))
    assert main(["inspect", "--json", str(sharded)]) == 0
    shapes = {t["name"]: t["shape"] for t in json.loads(capsys.readouterr().out)["tensors"]}
    assert shapes == {"a": [3], "b": [5]}
