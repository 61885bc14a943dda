"""Paths that are not regular files, ground-truth readers and their allocations, and Ctrl-C
during long calls. Anything that could hang, swap or raise KeyboardInterrupt runs in a child
interpreter."""
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def run_child(code, *args, timeout=60):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                         capture_output=True, text=True, timeout=timeout,
                         env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# ---------------------------------------------------------------- paths

def test_fifo_refused_without_blocking(tmp_path):
    """A FIFO without a writer would block an open for reading forever."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = run_child("""
        import json, sys, _ostrel_nano as on
        path, out = sys.argv[1], {}
        for name, call in (("Safetensors", on.Safetensors), ("load_config", on.load_config)):
            try:
                call(path)
            except RuntimeError as e:
                out[name] = str(e)
        for name in ("_read_bigann_groundtruth", "_read_groundtruth_ibin"):
            try:
                getattr(on, name)(path)
            except RuntimeError as e:
                out[name] = str(e)
        print(json.dumps(out))
    """, fifo, timeout=30)
    assert got == {"Safetensors": f"Safetensors: not a regular file: {fifo}",
                   "load_config": f"load_config: not a regular file: {fifo}",
                   "_read_bigann_groundtruth": f"read_bigann_groundtruth: not a regular file: {fifo}",
                   "_read_groundtruth_ibin": f"read_groundtruth_ibin: not a regular file: {fifo}"}


@pytest.mark.parametrize("reader", ["_read_bigann_groundtruth", "_read_groundtruth_ibin"])
def test_ground_truth_readers_raise_for_files_they_cannot_read(on, tmp_path, reader):
    """An empty answer for a typo in a path would pass for an empty ground truth."""
    who = reader[1:]
    with pytest.raises(RuntimeError, match=f"^{who}: cannot open {tmp_path / 'nope'}$"):
        getattr(on, reader)(str(tmp_path / "nope"))
    with pytest.raises(RuntimeError, match=f"^{who}: cannot read {tmp_path}$"):
        getattr(on, reader)(str(tmp_path))


@pytest.mark.parametrize("call", ["Safetensors", "load_config", "_read_bigann_groundtruth",
                                  "_read_groundtruth_ibin"])
def test_embedded_nul_refused(on, tmp_path, call):
    """'a\\0b' must not open 'a' (Python's own open raises ValueError too)."""
    (tmp_path / "a").write_bytes(struct.pack("<Q", 2) + b"{}")
    with pytest.raises(ValueError, match="embedded null byte"):
        getattr(on, call)(str(tmp_path / "a") + "\0b")


def test_devices_refused(on):
    with pytest.raises(RuntimeError, match="^Safetensors: not a regular file: /dev/zero$"):
        on.Safetensors("/dev/zero")


# ---------------------------------------------------------------- ground truth

def write_interleaved(path, ids, dists):
    nq, k = ids.shape
    rec = np.concatenate([ids.view(np.uint8).reshape(nq, -1), dists.view(np.uint8).reshape(nq, -1)], axis=1)
    path.write_bytes(struct.pack("<ii", nq, k) + rec.tobytes())


def write_ibin(path, ids, dists):
    nq, k = ids.shape
    path.write_bytes(struct.pack("<ii", nq, k) + ids.tobytes() + dists.tobytes())


@pytest.fixture(scope="module")
def truth():
    rng = np.random.default_rng(3)
    ids = rng.integers(0, 10**6, size=(9, 5), dtype=np.int32)
    return ids, np.sort(rng.random((9, 5), dtype=np.float32), axis=1)


@pytest.mark.parametrize("reader, writer", [("_read_bigann_groundtruth", write_interleaved),
                                            ("_read_groundtruth_ibin", write_ibin)])
def test_ground_truth_layouts(on, tmp_path, truth, reader, writer):
    ids, dists = truth
    path = tmp_path / "gt.bin"
    writer(path, ids, dists)
    read = getattr(on, reader)
    assert read(str(path)) == ids.tolist()
    assert read(str(path), 4) == ids[:4].tolist()
    # Cut one byte short: the last query is incomplete and becomes an empty list.
    path.write_bytes(path.read_bytes()[:-1])
    assert read(str(path)) == ids[:8].tolist() + [[]]


def test_interleaved_reader_misreads_big_ann_files(on, tmp_path, truth):
    ids, dists = truth
    path = tmp_path / "gt.ibin"
    write_ibin(path, ids, dists)
    assert on._read_bigann_groundtruth(str(path))[1] != ids[1].tolist()
    assert on._read_groundtruth_ibin(str(path))[1] == ids[1].tolist()


ALLOCATIONS = """
    import json, resource, struct, sys, _ostrel_nano as on
    # Address space: what the interpreter holds now plus 256 MiB. A reader that allocates what a
    # header claims instead of what the file backs fails with MemoryError here instead of
    # swapping.
    with open("/proc/self/statm") as f:
        now = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (now + (256 << 20), resource.RLIM_INFINITY))
    out = {}
    for label, raw, reader in (
        ("queries_k0", struct.pack("<ii", 2**31 - 1, 0), on._read_bigann_groundtruth),
        ("queries_k0_ibin", struct.pack("<ii", 2**31 - 1, 0), on._read_groundtruth_ibin),
        ("huge_k", struct.pack("<ii", 2, 2**31 - 1) + bytes(8), on._read_bigann_groundtruth),
        ("huge_k_ibin", struct.pack("<ii", 2, 2**31 - 1) + bytes(8), on._read_groundtruth_ibin),
        ("huge_k_short_record", struct.pack("<ii", 1, 2**28) + bytes(2**20), on._read_bigann_groundtruth),
    ):
        path = sys.argv[1] + "/" + label
        with open(path, "wb") as f:
            f.write(raw)
        try:
            out[label] = reader(path)
        except ValueError as e:
            out[label] = "ValueError: " + str(e)
        except MemoryError:
            out[label] = "MemoryError"
    print(json.dumps(out))
"""


def test_ground_truth_allocations_bounded_by_the_file(tmp_path):
    got = run_child(ALLOCATIONS, tmp_path)
    assert got == {
        "queries_k0": "ValueError: read_bigann_groundtruth: more queries than the file has bytes",
        "queries_k0_ibin": "ValueError: read_groundtruth_ibin: more queries than the file has bytes",
        "huge_k": [[], []],
        "huge_k_ibin": [[], []],
        "huge_k_short_record": [[]],
    }


# ---------------------------------------------------------------- Ctrl-C

INTERRUPT = """
    import json, os, subprocess, sys, time
    import numpy as np, _ostrel_nano as on
    rng = np.random.default_rng(5)
    table = rng.standard_normal((3000, 512)).astype(np.float32)

    def call():
        return on.compute_xfactor(table, 3000, 512)

    start = time.perf_counter()
    whole = call()
    full = time.perf_counter() - start
    delay = full / 4
    # A real SIGINT from another process (no thread of this one can run while the call holds
    # the interpreter lock).
    killer = subprocess.Popen(["sh", "-c", f"sleep {delay:.3f}; kill -INT {os.getpid()}"])
    start = time.perf_counter()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    elapsed = time.perf_counter() - start
    killer.wait()
    again = call()
    same = all(np.array_equal(np.asarray(a), np.asarray(b)) for a, b in zip(whole, again))
    print(json.dumps(dict(outcome=outcome, full=full, delay=delay, elapsed=elapsed, same=same)))
"""


def test_ctrl_c_interrupts_compute_xfactor():
    got = run_child(INTERRUPT, timeout=120)
    assert got["outcome"] == "interrupted", got
    assert got["elapsed"] < got["full"], got
    assert got["same"], got


ENGINE_LAYERS = """
    import json, pathlib, resource, sys
    import numpy as np, _ostrel_nano as on
    sys.path.insert(0, sys.argv[2])
    from test_engine import make_cfg, save_model, tiny_weights
    weights, fields = tiny_weights()
    path = pathlib.Path(sys.argv[1]) / "tiny.safetensors"
    save_model(path, weights)
    fields["num_hidden_layers"] = 2**31 - 1
    reader = on.Safetensors(str(path))
    with open("/proc/self/statm") as f:
        now = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (now + (256 << 20), resource.RLIM_INFINITY))
    out = {}
    try:
        engine = on.ForwardEngine(make_cfg(**fields), reader)
        out["construct"] = "ok"
        try:
            engine.forward_next(np.zeros(fields["hidden_size"], np.float32))
            out["forward"] = "ok"
        except RuntimeError as e:
            out["forward"] = str(e)
    except RuntimeError as e:
        out["construct"] = str(e)
    except MemoryError:
        out["construct"] = "MemoryError"
    print(json.dumps(out))
"""


def test_layer_count_beyond_the_file_allocates_no_caches(tmp_path):
    """A configuration naming 2^31 - 1 layers over a two-layer file: refused at construction or
    at the first missing layer, never by asking for caches of every layer."""
    got = run_child(ENGINE_LAYERS, tmp_path, os.path.dirname(__file__))
    assert got["construct"] != "MemoryError", got
    missing = "Safetensors: tensor not found: model.layers.2.input_layernorm.weight"
    assert got == {"construct": missing} or got == {"construct": "ok", "forward": missing}, got
