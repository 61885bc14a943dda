"""Adds to a built index against a rebuild, on real SIFT descriptors.

    PYTHONPATH=build/release:python python bench/bench_index_updates.py [--n 1M] [--add 100000]

An index of n - add vectors (learned m1 32 basis, the partitioned layer of 4096 groups) takes
the last `add` vectors with add(); beside it, a fresh build of all n, and a third index built,
added to and rebalanced. Printed: the build times, the add's time and its share of the rebuild
(threads: OMP_NUM_THREADS, 1 unless set), and the certified single-query QPS (one thread, the
methods interleaved query by query, median of the rounds) of the three indexes, flat and
through the layer; every answer is checked to be the same exact top 10 as the fresh build's.
The data set is what ../shared/data/make_sift_like.py writes, read from --data (default
$OSTREL_SIFT_DIR, else ~/.cache/ann-data).
"""
from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ostrel_nano  # noqa: E402
from helpers.sift import add_data_args, data_dir, u8bin  # noqa: E402


def make(d: int, groups: int) -> ostrel_nano.VectorIndex:
    return ostrel_nano.VectorIndex(d, metric="l2", k=10, m1=32, m2=0, learned_basis=True,
                                   partitions=groups)


def interleaved_qps(methods: list[tuple[ostrel_nano.VectorIndex, bool]], queries: np.ndarray,
                    rounds: int) -> list[tuple[float, np.ndarray]]:
    """Each method answers each query in turn, round after round: (median QPS, ids (nq, 10))."""
    rates: list[list[float]] = [[] for _ in methods]
    ids = [np.zeros((len(queries), 10), np.int64) for _ in methods]
    for _ in range(rounds):
        spent = [0.0] * len(methods)
        for i, q in enumerate(queries):
            for j, (index, partitioned) in enumerate(methods):
                t0 = time.perf_counter()
                got = index.search(q, 10, partitioned=partitioned)[0][0]
                spent[j] += time.perf_counter() - t0
                ids[j][i] = got
        for j in range(len(methods)):
            rates[j].append(len(queries) / spent[j])
    return [(statistics.median(r), a) for r, a in zip(rates, ids)]


def main() -> None:
    ap = argparse.ArgumentParser()
    add_data_args(ap)
    ap.add_argument("--add", type=int, default=100_000)
    ap.add_argument("--groups", type=int, default=4096)
    ap.add_argument("--nq", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    data = data_dir(args)
    if data is None:
        return
    ostrel_nano.set_num_threads(1)
    base = u8bin(data / f"base.{args.n}.u8bin")
    queries = u8bin(data / "query.10K.u8bin")[: args.nq].astype(np.float32)
    n, d = base.shape
    first = n - args.add

    t0 = time.perf_counter()
    fresh = make(d, args.groups).build(base, progress=False)
    rebuild_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    grown = make(d, args.groups).build(base[:first], progress=False)
    small_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    grown.add(base[first:])
    add_s = time.perf_counter() - t0
    print(f"build of {n:,}: {rebuild_s:.2f} s; build of {first:,}: {small_s:.2f} s; "
          f"add of {args.add:,}: {add_s:.2f} s = {add_s / rebuild_s:.3f} x the rebuild "
          f"(threads: {os.environ['OMP_NUM_THREADS']})")

    rebalanced = make(d, args.groups).build(base[:first], progress=False).add(base[first:])
    t0 = time.perf_counter()
    rebalanced.rebalance()
    rebalance_s = time.perf_counter() - t0
    names = ["fresh build", "built + added", f"added, rebalanced ({rebalance_s:.1f} s)"]
    methods = [(ix, p) for ix in (fresh, grown, rebalanced) for p in (False, True)]
    results = interleaved_qps(methods, queries, args.rounds)
    want = results[0][1]
    print(f"certified single-query QPS, one thread, {len(queries)} queries, median of "
          f"{args.rounds} interleaved rounds:")
    for j, ((_, partitioned), (rate, ids)) in enumerate(zip(methods, results)):
        ratio = rate / results[1 if partitioned else 0][0]
        print(f"  {names[j // 2]:34s} {'layer' if partitioned else 'flat ':5s} {rate:8.1f} QPS "
              f"({ratio:.2f} x fresh)  same top 10: {bool((ids == want).all())}")

    t0 = time.perf_counter()
    grown.remove_ids(np.arange(first, n))
    print(f"remove of the {args.add:,} added: {time.perf_counter() - t0:.2f} s")


if __name__ == "__main__":
    main()
