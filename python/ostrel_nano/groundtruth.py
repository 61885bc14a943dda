"""Ground-truth neighbour files of vector search benchmarks, read for recall measurements.

    truth = ostrel_nano.read_groundtruth_ibin("gt.ibin")          # big-ann-benchmarks layout
    ids, _ = index.search(queries, 10)
    recall = np.mean([len(set(i) & set(t[:10])) / 10 for i, t in zip(ids.tolist(), truth)])
"""

from __future__ import annotations

import os

import _ostrel_nano

from ._files import check_input_file

__all__ = ["read_bigann_groundtruth", "read_groundtruth_ibin"]


def read_groundtruth_ibin(path: str | os.PathLike[str], max_queries: int = 0) -> list[list[int]]:
    """True neighbour ids of a big-ann-benchmarks ground-truth file (int32 n and K, then n x K
    int32 ids, then n x K float32 distances): one list of K ids per query, best first, for the
    first `max_queries` queries (all when 0). A query whose ids or distances the file does not
    hold whole comes back as an empty list.

    FileNotFoundError when the file is absent; ValueError naming the path for a folder, FIFO,
    device or a NUL in the path (never blocks), and for a header with negative sizes or more
    queries than the file has bytes."""
    p = check_input_file(path)
    return _ostrel_nano._read_groundtruth_ibin(os.fspath(p), max_queries)


def read_bigann_groundtruth(path: str | os.PathLike[str],
                            max_queries: int = 0) -> list[list[int]]:
    """The same for files of interleaved records (int32 n and K, then per query K int32 ids
    followed by its K float32 distances)."""
    p = check_input_file(path)
    return _ostrel_nano._read_bigann_groundtruth(os.fspath(p), max_queries)
