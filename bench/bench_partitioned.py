"""The partitioned layer on real SIFT descriptors against faiss IVF-Flat, HNSW32 and IndexFlatL2.

    PYTHONPATH=build/release:python:bench /work/venv-ann/bin/python bench/bench_partitioned.py \
        --n 1M --queries 1000   # SIFT from --data (default $OSTREL_SIFT_DIR, else ~/.cache/ann-data)

One thread everywhere, single queries, the methods interleaved query by query in rounds, medians
of per-round QPS. The certified race (faiss IndexFlatL2, the layer's and the flat certified
search) takes the first --certified queries (default 1,000): the layer's arrays are read cold
after every faiss turn, and short rounds count that more than a user's stream of queries would.
Prints, for each setting, QPS, recall@10 against the ground truth, the mean count of unchecked
vectors, and the ratio to the faiss baseline named in the line. Also the build
time of the layer (and of the whole index) beside faiss IVF4096,Flat's train + add.
"""
from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import faiss  # noqa: E402
import numpy as np  # noqa: E402

import ostrel_nano  # noqa: E402
from helpers.sift import add_data_args, data_dir, u8bin  # noqa: E402


def recall10(found: np.ndarray, gt: np.ndarray) -> float:
    return float(np.mean([len(set(f[:10]) & set(g[:10])) / 10 for f, g in zip(found, gt)]))


def race(methods: dict, qs: np.ndarray, rounds: int) -> dict:
    """Each method answers every query one at a time; methods take turns within each round."""
    per = len(qs) // rounds
    qps = {name: [] for name in methods}
    out = {name: [None] * len(qs) for name in methods}
    for r in range(rounds):
        chunk = range(r * per, (r + 1) * per)
        for name, fn in methods.items():
            t = time.perf_counter()
            for i in chunk:
                out[name][i] = fn(qs[i])
            qps[name].append(per / (time.perf_counter() - t))
    return {name: (float(np.median(qps[name])), out[name][: rounds * per]) for name in methods}


def main() -> None:
    ap = argparse.ArgumentParser()
    add_data_args(ap)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--groups", type=int, default=4096)
    ap.add_argument("--m1", type=int, default=32)
    ap.add_argument("--nprobe", type=int, nargs="*", default=[16, 32, 64, 128])
    ap.add_argument("--budgets", type=int, nargs="*", default=[32, 64, 96, 128, 192])
    ap.add_argument("--skip-flat", action="store_true")
    ap.add_argument("--skip-hnsw", action="store_true")
    ap.add_argument("--certified", type=int, default=1000,
                    help="queries of the certified race (at most --queries)")
    args = ap.parse_args()
    faiss.omp_set_num_threads(1)

    data = data_dir(args)
    if data is None:
        return
    xb = u8bin(data / f"base.{args.n}.u8bin")
    xq = u8bin(data / "query.10K.u8bin")[: args.queries].astype(np.float32)
    gt = np.load(data / f"gt.{args.n}.ids.npy")[: args.queries]
    n, d = xb.shape
    xb_mem = np.ascontiguousarray(xb)
    xbf = xb_mem.astype(np.float32)
    print(f"n={n} d={d} queries={len(xq)} rounds={args.rounds} threads=1")

    # ---- builds (our build uses one thread too)
    # Both quantisers train on the same number of sampled vectors (40 per centroid).
    sample = 40 * args.groups
    rng = np.random.default_rng(0)
    t = time.perf_counter()
    ivf = faiss.index_factory(d, f"IVF{args.groups},Flat")
    ivf.train(xbf[np.sort(rng.choice(n, min(n, sample), replace=False))])
    ivf.add(xbf)
    t_ivf = time.perf_counter() - t
    print(f"build faiss IVF{args.groups},Flat (train on {sample} sampled + add {n}): {t_ivf:.1f} s")
    t = time.perf_counter()
    index = ostrel_nano.VectorIndex(d, metric="l2", m1=args.m1, m2=0, learned_basis=True,
                                    partitions=args.groups, partition_sample=sample)
    index.build(xb_mem, copy=False)
    t_ours = time.perf_counter() - t
    print(f"build this index + layer ({args.groups} groups, m1 {args.m1}): {t_ours:.1f} s "
          f"(layer {index.partition_seconds:.1f} s); ratio to faiss IVF build: "
          f"{t_ours / t_ivf:.2f}x")
    hnsw = faiss.IndexHNSWFlat(d, 32)
    if not args.skip_hnsw:
        faiss.omp_set_num_threads(2)  # only to shorten this build; every search uses one thread
        t = time.perf_counter()
        hnsw.add(xbf)
        print(f"build faiss HNSW32 (2 threads): {time.perf_counter() - t:.1f} s")
        faiss.omp_set_num_threads(1)
    hnsw.hnsw.efSearch = 128

    # ---- approximate frontier
    methods = {}
    for npb in args.nprobe:
        def f_ivf(q, npb=npb):
            ivf.nprobe = npb
            return ivf.search(q[None, :], 10)[1][0]
        methods[f"faiss IVF{args.groups},Flat nprobe {npb}"] = f_ivf
    for ef in () if args.skip_hnsw else (64, 128):
        def f_hnsw(q, ef=ef):
            hnsw.hnsw.efSearch = ef
            return hnsw.search(q[None, :], 10)[1][0]
        methods[f"faiss HNSW32 efSearch {ef}"] = f_hnsw
    unchecked: dict[str, list[int]] = {}
    for g in args.budgets:
        name = f"this index, layer, max_groups {g}"
        unchecked[name] = []

        def f_ours(q, g=g, name=name):
            ids, _, u = index.search_counted(q, 10, max_groups=g)
            unchecked[name].append(int(u[0]))
            return ids[0]
        methods[name] = f_ours
    res = race(methods, xq, args.rounds)
    base = f"faiss IVF{args.groups},Flat nprobe 128"
    base_qps = res[base][0] if base in res else None
    for name, (qps, found) in res.items():
        line = f"{name:45s} QPS {qps:8.1f}  recall@10 {recall10(np.array(found), gt):.4f}"
        if name in unchecked:
            line += f"  unchecked mean {np.mean(unchecked[name]):9.0f}"
        if base_qps:
            line += f"  x{qps / base_qps:.2f} vs {base}"
        print(line)

    # ---- certified exact
    if not args.skip_flat:
        flat = faiss.IndexFlatL2(d)
        flat.add(xbf)
        cq = xq[: max(args.rounds, min(args.certified, len(xq)))]
        cgt = gt[: len(cq)]
        res = race({
            "faiss IndexFlatL2": lambda q: flat.search(q[None, :], 10)[1][0],
            "this index, layer, certified": lambda q: index.search(q, 10)[0][0],
            "this index, flat certified": lambda q: index.search(q, 10, partitioned=False)[0][0],
        }, cq, args.rounds)
        fq = res["faiss IndexFlatL2"][0]
        for name, (qps, found) in res.items():
            print(f"{name:45s} QPS {qps:8.1f}  recall@10 {recall10(np.array(found), cgt):.4f}  "
                  f"x{qps / fq:.2f} vs faiss IndexFlatL2")


if __name__ == "__main__":
    main()
