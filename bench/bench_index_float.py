"""VectorIndex on float32 rows against faiss IndexFlatL2, one thread, ratios measured in one run.

The rows are real SIFT descriptors (what ../shared/data/make_sift_like.py writes, read from
--data, default $OSTREL_SIFT_DIR, else ~/.cache/ann-data) as float32, shifted and scaled off
[-1, 1] (x / 40 - 3, --scale 1 keeps the raw values): the index must search the caller's floats
as they are. Methods take turns round by round (interleaved), each figure is the median over the
rounds. Single queries: one call per query; batch: all --batch queries in one call, faiss with
BLAS on (distance_compute_blas_threshold = 1).

Printed per method: agreement with faiss IndexFlatL2's answer (the exhaustive one, ids at equal
distance may swap), QPS and the ratio to faiss IndexFlatL2 (single and batch), the share of
answers fully certified, build seconds and bytes per vector (rows included).

    python bench/bench_index_float.py --n 1M --single 200 --batch 1000 --rounds 3
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ostrel_nano  # noqa: E402
from ostrel_nano import VectorIndex  # noqa: E402
from helpers.peers import peers_or_skip  # noqa: E402
from helpers.sift import add_data_args, data_dir, u8bin  # noqa: E402


def agreement(ids, dist, want_ids, want_dist):
    """Share of queries whose k ids equal the exhaustive ones, distance ties allowed to swap."""
    ok = 0
    for a, da, b, db in zip(ids, dist, want_ids, want_dist):
        same = set(a.tolist()) == set(b.tolist())
        ok += same or bool(np.allclose(np.sort(da), np.sort(db), rtol=1e-5, atol=1e-6))
    return ok / len(ids)


class Method:
    def __init__(self, name, single, batch, build_s, bytes_per_vector, index=None):
        self.name, self.single, self.batch, self.index = name, single, batch, index
        self.build_s, self.bytes_per_vector = build_s, bytes_per_vector
        self.qps1, self.qpsb = [], []
        self.agree = self.certified = None


def main():
    ap = argparse.ArgumentParser()
    add_data_args(ap)
    ap.add_argument("--single", type=int, default=200, help="queries searched one by one")
    ap.add_argument("--batch", type=int, default=1000, help="queries of one batch call")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--scale", type=float, default=40.0, help="rows become x / scale - 3")
    ap.add_argument("--partitions", type=int, default=1024)
    args = ap.parse_args()
    data = data_dir(args)
    if data is None:
        return
    found = peers_or_skip("faiss")
    if found is None:
        return
    (faiss,) = found
    faiss.omp_set_num_threads(1)
    faiss.cvar.distance_compute_blas_threshold = 1
    ostrel_nano.set_num_threads(1)

    shift = 3.0 if args.scale != 1 else 0.0
    to_float = lambda a: (a.astype(np.float32) / np.float32(args.scale) - np.float32(shift))
    base = to_float(u8bin(data / f"base.{args.n}.u8bin"))
    queries = to_float(u8bin(data / "query.10K.u8bin")[: max(args.batch, args.single)])
    singles, batch = queries[: args.single], queries[: args.batch]
    n, d = base.shape
    print(f"SIFT {args.n} as float32 (x / {args.scale:g} - {shift:g}): n={n} d={d}, k=10, "
          f"1 thread, {args.single} single queries, one batch of {len(batch)}, "
          f"{args.rounds} interleaved rounds (medians)")

    methods = []
    t = time.perf_counter()
    flat = faiss.IndexFlatL2(d)
    flat.add(base)
    methods.append(Method("faiss IndexFlatL2 (BLAS batches)",
                          lambda q: flat.search(q[None, :], 10)[::-1],
                          lambda qs: flat.search(qs, 10)[::-1], time.perf_counter() - t, 4 * d))

    def ours(name, **cfg):
        t = time.perf_counter()
        ix = VectorIndex(d, metric="l2", k=10, **cfg).build(base, copy=False)
        methods.append(Method(name, lambda q: ix.search(q, 10), lambda qs: ix.search(qs, 10),
                              time.perf_counter() - t, ix.nbytes / n, ix))

    ours("ostrel certified flat (learned m1 48)", m1=48, m2=0, learned_basis=True)
    if args.partitions:
        ours(f"ostrel certified, {args.partitions} groups", m1=48, m2=0, learned_basis=True,
             partitions=args.partitions)

    want_ids, want_dist = flat.search(batch, 10)[::-1]
    for m in methods:  # answers and certificates once, outside the timing
        ids, dist = m.batch(batch)
        m.agree = agreement(np.asarray(ids), np.asarray(dist), want_ids, want_dist)
        if m.index is not None:
            m.certified = float(np.mean([m.index.search_with_certificate(q, 10)[2].fully_certified
                                         for q in batch[:100]]))
    for _ in range(args.rounds):
        for m in methods:
            t = time.perf_counter()
            for q in singles:
                m.single(q)
            m.qps1.append(len(singles) / (time.perf_counter() - t))
            t = time.perf_counter()
            m.batch(batch)
            m.qpsb.append(len(batch) / (time.perf_counter() - t))

    f1, fb = statistics.median(methods[0].qps1), statistics.median(methods[0].qpsb)
    print(f"{'method':40s} {'exact':>6s} {'QPS 1q':>9s} {'x Flat':>7s} {'QPS batch':>10s} "
          f"{'x Flat':>7s} {'certified':>9s} {'build s':>8s} {'B/vec':>7s}")
    for m in methods:
        q1, qb = statistics.median(m.qps1), statistics.median(m.qpsb)
        cert = "" if m.certified is None else f"{m.certified:.3f}"
        print(f"{m.name:40s} {m.agree:6.3f} {q1:9.1f} {q1 / f1:7.2f} {qb:10.1f} {qb / fb:7.2f} "
              f"{cert:>9s} {m.build_s:8.2f} {m.bytes_per_vector:7.1f}")
    print(f"bytes/vector count the float32 rows ({4 * d}); 'exact': share of the batch's answers "
          "equal to IndexFlatL2's")


if __name__ == "__main__":
    main()
