"""Safetensors reader: construction and read_rows on 1 GiB files, against their baselines.

For a file of BF16 tensors and one of F32 tensors (each 1 GiB of data, written by the
safetensors package, with a 151936 x 896 embedding table), measured side by side in this run:
- construction of Safetensors against numpy.fromfile of the same file (the floor; at most 1.3x);
- read_rows of 1,000 rows of the table against safe_open(...).get_slice(name)[a:b] converted to
  float32 (the handle opened once; read_rows should be at least as fast).
Times are the best of several interleaved runs with the file in the page cache.
"""
import gc
import os
import tempfile
import time

import ml_dtypes
import numpy as np
from safetensors import safe_open
from safetensors.numpy import save_file

import _ostrel_nano as on

GIB = 1 << 30
VOCAB, HIDDEN, ROWS = 151936, 896, 1000
TABLE = "model.embed_tokens.weight"


def write_file(path, dtype):
    """1 GiB of tensor data: the table, then (4864, 896) blocks and a 1-D tail."""
    elem = np.dtype(dtype).itemsize
    rng = np.random.default_rng(0)

    def tensor(shape):
        n = int(np.prod(shape))
        if dtype == np.float32:
            return rng.standard_normal(n, dtype=np.float32).reshape(shape)
        return rng.standard_normal(n, dtype=np.float32).astype(dtype).reshape(shape)

    tensors = {TABLE: tensor((VOCAB, HIDDEN))}
    left = GIB // elem - VOCAB * HIDDEN
    block = 4864 * HIDDEN
    i = 0
    while left >= block:
        tensors[f"model.layers.{i}.mlp.up_proj.weight"] = tensor((4864, HIDDEN))
        left -= block
        i += 1
    if left:
        tensors["model.tail"] = tensor((left,))
    save_file(tensors, path)


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def bench_file(label, dtype, folder):
    path = os.path.join(folder, f"{label}.safetensors")
    write_file(path, dtype)
    size = os.path.getsize(path)
    np.fromfile(path, dtype=np.uint8)  # page cache warm-up

    ours, floor = [], []
    for _ in range(5):  # interleaved, so both see the same machine load
        ours.append(best(lambda: on.Safetensors(path), 1))
        floor.append(best(lambda: np.fromfile(path, dtype=np.uint8), 1))
    t_ours, t_floor = min(ours), min(floor)
    print(f"{label}: file {size / GIB:.3f} GiB")
    print(f"  construction   Safetensors {t_ours * 1e3:8.1f} ms   numpy.fromfile {t_floor * 1e3:8.1f} ms"
          f"   ratio {t_ours / t_floor:.2f}x (limit 1.30x)")

    st = on.Safetensors(path)
    starts = np.random.default_rng(1).integers(0, VOCAB - ROWS, size=20)
    with safe_open(path, framework="np") as f:
        sl = f.get_slice(TABLE)
        a = int(starts[0])
        ref = sl[a:a + ROWS].astype(np.float32)
        assert np.array_equal(st.read_rows(TABLE, a, ROWS), ref)
        t_rows, t_slice = [], []
        for a in map(int, starts):
            t_rows.append(best(lambda: st.read_rows(TABLE, a, ROWS), 1))
            t_slice.append(best(lambda: sl[a:a + ROWS].astype(np.float32), 1))
    t_rows, t_slice = min(t_rows), min(t_slice)
    print(f"  read_rows {ROWS} x {HIDDEN}   read_rows {t_rows * 1e3:8.3f} ms   get_slice+astype {t_slice * 1e3:8.3f} ms"
          f"   ratio {t_rows / t_slice:.2f}x (limit 1.00x)")
    del st
    os.remove(path)


def main():
    with tempfile.TemporaryDirectory(prefix="ostrel_bench_") as folder:
        bench_file("BF16", ml_dtypes.bfloat16, folder)
        bench_file("F32", np.float32, folder)


if __name__ == "__main__":
    main()
