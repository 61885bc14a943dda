"""Ctrl-C during long calls: how soon KeyboardInterrupt arrives after SIGINT, against the length
of the uninterrupted call measured in the same run.

Calls: compute_xfactor of a 3000 x 512 table (covariance, then some 450 power iterations) and the
construction of a Safetensors reader over a 256 MiB weight file (read in 16 MiB blocks; the file
is in the page cache after the first load, so only the copy is timed). Each call runs once
uninterrupted; then, five times, a helper process sends SIGINT after a quarter of that time and
the delay from the signal to the KeyboardInterrupt is recorded (the helper's own start-up is
part of it). Printed: the median delay, and the delay as a share of the uninterrupted call.
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import _ostrel_nano as on


def measure(call, rounds=5):
    start = time.perf_counter()
    call()
    full = time.perf_counter() - start
    delays = []
    for _ in range(rounds):
        delay = full / 4
        killer = subprocess.Popen(["sh", "-c", f"sleep {delay:.4f}; kill -INT {os.getpid()}"])
        start = time.perf_counter()
        try:
            call()
            delays.append(float("nan"))
        except KeyboardInterrupt:
            delays.append(time.perf_counter() - start - delay)
        killer.wait()
    return full, statistics.median(delays)


def main():
    rng = np.random.default_rng(5)
    table = rng.standard_normal((3000, 512)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.safetensors")
        n = 64 << 20  # floats: 256 MiB
        header = json.dumps({"w": {"dtype": "F32", "shape": [n], "data_offsets": [0, 4 * n]}}).encode()
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(header)) + header)
            f.write(np.zeros(n, dtype=np.float32).tobytes())
        calls = {
            "compute_xfactor 3000 x 512": lambda: on.compute_xfactor(table, 3000, 512),
            "Safetensors(256 MiB file)": lambda: on.Safetensors(path),
        }
        print(f"{'call':28s} {'uninterrupted':>14s} {'Ctrl-C delay':>13s} {'share':>7s}")
        for name, call in calls.items():
            full, delay = measure(call)
            print(f"{name:28s} {full * 1e3:11.1f} ms {delay * 1e3:10.1f} ms {delay / full:7.1%}")


if __name__ == "__main__":
    main()
