"""Writes sift_sample.npz, the real-descriptor sample of tests/python/test_index.py: 1,000 base
descriptors and 10 held-out query descriptors (uint8, 128-d), drawn with a fixed seed from the
data set that ../../../shared/data/make_sift_like.py writes (SIFT descriptors of natural images;
queries from images the base never saw).

    python make_sift_sample.py /path/to/sift-output-folder
"""
import sys
from pathlib import Path

import numpy as np


def u8bin(path: Path) -> np.ndarray:
    n, d = np.fromfile(path, dtype=np.int32, count=2)
    return np.fromfile(path, dtype=np.uint8, offset=8).reshape(n, d)


def main() -> None:
    src = Path(sys.argv[1])
    rng = np.random.default_rng(15)
    base = u8bin(src / "base.100K.u8bin")
    query = u8bin(src / "query.10K.u8bin")
    b = base[np.sort(rng.choice(len(base), 1000, replace=False))]
    q = query[np.sort(rng.choice(len(query), 10, replace=False))]
    np.savez_compressed(Path(__file__).with_name("sift_sample.npz"), base=b, query=q)


if __name__ == "__main__":
    main()
