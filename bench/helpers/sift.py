"""The SIFT data set of the index benchmarks: what ../shared/data/make_sift_like.py writes
(base.{100K,1M}.u8bin, query.10K.u8bin, gt.{n}.ids.npy), read from --data (default
$OSTREL_SIFT_DIR, else ~/.cache/ann-data)."""
from __future__ import annotations

import argparse
import os
from pathlib import Path

import numpy as np


def u8bin(path: Path, mmap: bool = False) -> np.ndarray:
    """A .u8bin file: int32 rows and columns, then the uint8 rows (memory-mapped with mmap)."""
    n, d = np.fromfile(path, dtype=np.int32, count=2)
    if mmap:
        return np.memmap(path, dtype=np.uint8, mode="r", offset=8, shape=(int(n), int(d)))
    return np.fromfile(path, dtype=np.uint8, offset=8).reshape(int(n), int(d))


def add_data_args(ap: argparse.ArgumentParser) -> None:
    """--data (the folder) and --n (which base set)."""
    ap.add_argument("--data", default=os.environ.get("OSTREL_SIFT_DIR",
                                                     str(Path.home() / ".cache" / "ann-data")))
    ap.add_argument("--n", default="1M", choices=["100K", "1M"])


def data_dir(args: argparse.Namespace) -> Path | None:
    """The folder holding the base set of --n, or None (said on stdout) when it is missing."""
    data = Path(args.data)
    if not (data / f"base.{args.n}.u8bin").exists():
        print(f"no SIFT data in {data} (run ../shared/data/make_sift_like.py --out DIR); skipped")
        return None
    return data
