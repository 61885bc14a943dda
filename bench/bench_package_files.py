"""ostrel_nano.safe_open against the official safetensors package on the same 1 GiB file:
get_tensor of every tensor, and get_slice of 1,000 rows.

Both readers run on the same file, warm in the page cache, taking turns round by round; the
figures are medians over the rounds and the ratio is ours / official (below 1: faster). The file
is written under /tmp and removed afterwards. The official numpy reader has no bfloat16, so the
file holds float32 and float16 tensors.

Run: PYTHONPATH=build/release:python .venv/bin/python bench/bench_package_files.py
"""
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import safetensors
from safetensors.numpy import save_file

import ostrel_nano

ROUNDS = 7
SLICE_ROWS = 1000
SLICE_CALLS = 50


def make_file(path):
    """1 GiB of tensors: 32 float32 matrices of 4096 x 1024 (16 MiB each), 24 float16 matrices
    of 4096 x 2048 (16 MiB each), one float32 table of 32768 x 1024 (128 MiB), and 64 float32
    vectors of 1024."""
    rng = np.random.default_rng(0)
    block = rng.standard_normal(4096 * 1024, dtype=np.float32)
    tensors = {}
    for i in range(32):
        tensors[f"layers.{i}.f32"] = np.roll(block, i).reshape(4096, 1024)
    half = np.concatenate([block, block]).astype(np.float16)
    for i in range(24):
        tensors[f"layers.{i}.f16"] = np.roll(half, i).reshape(4096, 2048)
    tensors["embed"] = np.tile(block, 8).reshape(32768, 1024)
    for i in range(64):
        tensors[f"norms.{i}"] = rng.standard_normal(1024, dtype=np.float32)
    save_file(tensors, str(path))
    return sum(t.nbytes for t in tensors.values())


def read_all_ours(path):
    with ostrel_nano.safe_open(path) as f:
        return sum(f.get_tensor(name).nbytes for name in f.keys())


def read_all_official(path):
    with safetensors.safe_open(str(path), framework="np") as f:
        return sum(f.get_tensor(name).nbytes for name in f.keys())


def slices_ours(path, starts):
    with ostrel_nano.safe_open(path) as f:
        s = f.get_slice("embed")
        return sum(s[a:a + SLICE_ROWS].nbytes for a in starts)


def slices_official(path, starts):
    with safetensors.safe_open(str(path), framework="np") as f:
        s = f.get_slice("embed")
        return sum(s[a:a + SLICE_ROWS].nbytes for a in starts)


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def main():
    tmp = Path(tempfile.mkdtemp(prefix="ostrel-bench-files-", dir="/tmp"))
    try:
        path = tmp / "model.safetensors"
        total = make_file(path)
        print(f"file: {path.stat().st_size / 2**30:.3f} GiB, {total} bytes of tensors")
        starts = np.random.default_rng(1).integers(0, 32768 - SLICE_ROWS, SLICE_CALLS).tolist()
        # warm-up: both readers once, so the page cache holds the file
        assert read_all_ours(path) == read_all_official(path) == total
        with ostrel_nano.safe_open(path) as f, \
                safetensors.safe_open(str(path), framework="np") as g:
            for name in f.keys():
                assert np.array_equal(f.get_tensor(name), g.get_tensor(name))
        rows = {"get_tensor (all)": ([], []), f"get_slice ({SLICE_ROWS} rows)": ([], [])}
        for _ in range(ROUNDS):
            for key, fns, extra in [("get_tensor (all)", (read_all_ours, read_all_official), ()),
                                    (f"get_slice ({SLICE_ROWS} rows)",
                                     (slices_ours, slices_official), (starts,))]:
                for i, fn in enumerate(fns):
                    seconds, _ = timed(fn, path, *extra)
                    rows[key][i].append(seconds / (1 if not extra else SLICE_CALLS))
        print(f"{'operation':<26}{'ostrel_nano':>14}{'safetensors':>14}{'ratio':>8}")
        for key, (ours, official) in rows.items():
            a, b = statistics.median(ours), statistics.median(official)
            unit, scale = ("s", 1.0) if key.startswith("get_tensor") else ("ms", 1e3)
            print(f"{key:<26}{a * scale:>12.4f}{unit:>2}{b * scale:>12.4f}{unit:>2}{a / b:>8.3f}")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
