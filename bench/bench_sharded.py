"""ShardedIndex on one machine: 1 worker against 2 workers (batch throughput), and the sharded
answers against one unsharded index over the same rows.

    PYTHONPATH=build/release:python:bench .venv/bin/python bench/bench_sharded.py \
        --n 1M --queries 2000   # SIFT from --data (default $OSTREL_SIFT_DIR, else ~/.cache/ann-data)

Both clusters are LocalClusters of single-threaded worker processes, built from a memory map of
the base file (rows travel in chunks). Batches of queries alternate between the two clusters in
rounds; QPS is the median over rounds, the ratio is 2 workers over 1 worker.
"""
from __future__ import annotations

import argparse
import os
import time

os.environ["OMP_NUM_THREADS"] = "1"  # inherited by the worker processes

import numpy as np  # noqa: E402

import ostrel_nano  # noqa: E402
from helpers.sift import add_data_args, data_dir, u8bin  # noqa: E402
from ostrel_nano.sharded import ShardedIndex  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    add_data_args(ap)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--groups", type=int, default=1024)
    ap.add_argument("--max-groups", type=int, default=48)
    args = ap.parse_args()
    data = data_dir(args)
    if data is None:
        return
    xb = u8bin(data / f"base.{args.n}.u8bin", mmap=True)
    xq = u8bin(data / "query.10K.u8bin")[: args.queries].astype(np.float32)
    gt = np.load(data / f"gt.{args.n}.ids.npy")[: args.queries]
    opts = dict(metric="l2", m1=32, m2=0, learned_basis=True, partitions=args.groups)
    print(f"n={len(xb)} queries={len(xq)} batch={args.batch} groups per shard={args.groups} "
          f"max_groups={args.max_groups}")

    clusters = {}
    for workers in (1, 2):
        t = time.perf_counter()
        sh = ShardedIndex(128, n_workers=workers, processes=True, threads_per_worker=1, **opts)
        sh.build(xb, chunk_rows=100_000)
        clusters[workers] = sh
        print(f"{workers} worker(s): build {time.perf_counter() - t:.1f} s")

    for label, kw in (("certified", {}), (f"max_groups {args.max_groups}", {"max_groups": args.max_groups})):
        qps = {1: [], 2: []}
        found = {}
        for start in range(0, len(xq), args.batch):
            qb = xq[start:start + args.batch]
            for w, sh in clusters.items():
                t = time.perf_counter()
                ids, _, unchecked = sh.search(qb, 10, **kw)
                qps[w].append(len(qb) / (time.perf_counter() - t))
                found.setdefault(w, []).append((ids, unchecked))
        for w in (1, 2):
            ids = np.concatenate([f[0] for f in found[w]])
            un = np.concatenate([f[1] for f in found[w]])
            rec = np.mean([len(set(a) & set(b[:10])) / 10 for a, b in zip(ids, gt)])
            print(f"{label:16s} {w} worker(s): QPS {np.median(qps[w]):8.1f}  recall@10 {rec:.4f}  "
                  f"unchecked mean {un.mean():.0f}")
        print(f"{label:16s} 2 workers / 1 worker: x{np.median(qps[2]) / np.median(qps[1]):.2f}")

    # The sharded answers against one unsharded index over the same rows (certified: exact).
    one = ostrel_nano.VectorIndex(128, **opts).build(np.ascontiguousarray(xb), copy=False)
    sub = xq[: min(200, len(xq))]
    want = one.search(sub, 10)
    for w, sh in clusters.items():
        got = sh.search(sub, 10)
        same = np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
        print(f"{w} worker(s): sharded answers equal the unsharded index on {len(sub)} queries: {same}")
    for sh in clusters.values():
        sh.close()


if __name__ == "__main__":
    main()
