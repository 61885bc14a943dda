"""VectorIndex against faiss and hnswlib on real SIFT descriptors, one thread.

The data set is what ../shared/data/make_sift_like.py writes (1M uint8 128-d SIFT descriptors of
natural images, 10,000 held-out queries, faiss ground truth), read from --data (default
$OSTREL_SIFT_DIR, else ~/.cache/ann-data); without it the benchmark says so and stops.

Every method answers the same queries, one query per call and as one batch; the methods take
turns round by round (interleaved), and each figure is the median over the rounds. Printed per
method: recall@10 against the ground truth, queries per second, the ratio to faiss IndexFlatL2
in the same run, the share of answers fully certified (this index, first 50 queries), build time
and bytes per vector. faiss HNSW32 and hnswlib run with --graphs (their single-thread builds take minutes
at 1M).

    python bench/bench_index_sift.py --n 1M --nq 200 --rounds 3 [--graphs]
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from ostrel_nano import VectorIndex  # noqa: E402
from helpers.peers import peer, peers_or_skip  # noqa: E402
from helpers.sift import add_data_args, data_dir, u8bin  # noqa: E402


def recall_at_10(ids, gt):
    return float(np.mean([len(set(a[:10].tolist()) & set(b[:10].tolist())) / 10
                          for a, b in zip(ids, gt)]))


class Method:
    def __init__(self, name, single, batch, build_s, bytes_per_vector, certified=None):
        self.name, self.single, self.batch = name, single, batch
        self.build_s, self.bytes_per_vector, self.certified = build_s, bytes_per_vector, certified
        self.qps1, self.qpsb, self.recall = [], [], None


def main():
    ap = argparse.ArgumentParser()
    add_data_args(ap)
    ap.add_argument("--nq", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--graphs", action="store_true", help="also faiss HNSW32 and hnswlib")
    args = ap.parse_args()
    data = data_dir(args)
    if data is None:
        return
    found = peers_or_skip("faiss")
    if found is None:
        return
    (faiss,) = found
    faiss.omp_set_num_threads(1)
    base = u8bin(data / f"base.{args.n}.u8bin")
    queries = u8bin(data / "query.10K.u8bin")[: args.nq].astype(np.float32)
    gt = np.load(data / f"gt.{args.n}.ids.npy")[: args.nq]
    n, d = base.shape
    print(f"SIFT {args.n}: n={n} d={d}, {len(queries)} queries, k=10, 1 thread, "
          f"{args.rounds} interleaved rounds (medians)")
    methods = []

    def ours(name, certified, **cfg):
        t = time.perf_counter()
        ix = VectorIndex(d, metric="l2", k=10, mode="certified" if certified else "staged", **cfg)
        ix.build(base, copy=False)
        build_s = time.perf_counter() - t
        m = Method(name, lambda q: ix.search(q), lambda qs: ix.search(qs), build_s,
                   ix.nbytes / n)
        m.index = ix
        methods.append(m)

    ours("ostrel certified (learned m1 32)", True, m1=32, m2=0, learned_basis=True)
    ours("ostrel staged, defaults", False)
    ours("ostrel staged (learned m1 32, keep 0.0002)", False, m1=32, m2=0, learned_basis=True,
         stage1_keep_frac=0.0002)

    xb = base.astype(np.float32)
    t = time.perf_counter()
    flat = faiss.IndexFlatL2(d)
    flat.add(xb)
    methods.append(Method("faiss IndexFlatL2", lambda q: flat.search(q[None, :], 10)[::-1],
                          lambda qs: flat.search(qs, 10)[::-1], time.perf_counter() - t, 4 * d))

    t = time.perf_counter()
    ivf = faiss.index_factory(d, "IVF4096,Flat")
    faiss.omp_set_num_threads(2)  # training and adding: both cores (stated in the output)
    rng = np.random.default_rng(0)
    ivf.train(xb[rng.choice(n, min(n, 160_000), replace=False)])
    ivf.add(xb)
    faiss.omp_set_num_threads(1)
    ivf_build = time.perf_counter() - t
    for nprobe in (16, 64, 128):
        def make(nprobe=nprobe):
            def single(q):
                ivf.nprobe = nprobe
                return ivf.search(q[None, :], 10)[::-1]

            def batch(qs):
                ivf.nprobe = nprobe
                return ivf.search(qs, 10)[::-1]
            return single, batch
        s, b = make()
        methods.append(Method(f"faiss IVF4096,Flat nprobe {nprobe}", s, b, ivf_build,
                              4 * d + 8))

    if args.graphs:
        t = time.perf_counter()
        hnsw = faiss.IndexHNSWFlat(d, 32)
        faiss.omp_set_num_threads(2)
        hnsw.add(xb)
        faiss.omp_set_num_threads(1)
        hb = time.perf_counter() - t
        for ef in (64, 128):
            def make(ef=ef):
                def single(q):
                    hnsw.hnsw.efSearch = ef
                    return hnsw.search(q[None, :], 10)[::-1]

                def batch(qs):
                    hnsw.hnsw.efSearch = ef
                    return hnsw.search(qs, 10)[::-1]
                return single, batch
            s, b = make()
            methods.append(Method(f"faiss HNSW32 efSearch {ef}", s, b, hb, 4 * d + 32 * 2 * 4))
        hnswlib = peer("hnswlib")
        if hnswlib is not None:
            t = time.perf_counter()
            hl = hnswlib.Index(space="l2", dim=d)
            hl.init_index(max_elements=n, M=16, ef_construction=200)
            hl.set_num_threads(2)
            hl.add_items(xb)
            hl.set_num_threads(1)
            lb = time.perf_counter() - t
            for ef in (64, 128):
                def make(ef=ef):
                    def single(q):
                        hl.set_ef(ef)
                        return hl.knn_query(q[None, :], k=10)

                    def batch(qs):
                        hl.set_ef(ef)
                        return hl.knn_query(qs, k=10)
                    return single, batch
                s, b = make()
                methods.append(Method(f"hnswlib M16 ef {ef}", s, b, lb, 4 * d + 16 * 2 * 4 + 8))

    for m in methods:  # recall (and certificates) once, outside the timing
        ids = np.asarray(m.batch(queries)[0])
        m.recall = recall_at_10(ids, gt)
        if hasattr(m, "index"):  # share of fully certified answers, first 50 queries
            m.certified = float(np.mean([m.index.search_with_certificate(q)[2].fully_certified
                                         for q in queries[:50]]))
    for _ in range(args.rounds):
        for m in methods:
            t = time.perf_counter()
            for q in queries:
                m.single(q)
            m.qps1.append(len(queries) / (time.perf_counter() - t))
            t = time.perf_counter()
            m.batch(queries)
            m.qpsb.append(len(queries) / (time.perf_counter() - t))

    flat_m = next(m for m in methods if m.name == "faiss IndexFlatL2")
    f1, fb = statistics.median(flat_m.qps1), statistics.median(flat_m.qpsb)
    print(f"{'method':46s} {'recall@10':>9s} {'QPS 1q':>9s} {'x Flat':>7s} {'QPS batch':>10s} "
          f"{'x Flat':>7s} {'certified':>9s} {'build s':>8s} {'B/vec':>7s}")
    for m in methods:
        q1, qb = statistics.median(m.qps1), statistics.median(m.qpsb)
        cert = "" if m.certified is None else f"{m.certified:.3f}"
        print(f"{m.name:46s} {m.recall:9.4f} {q1:9.1f} {q1 / f1:7.2f} {qb:10.1f} {qb / fb:7.2f} "
              f"{cert:>9s} {m.build_s:8.2f} {m.bytes_per_vector:7.1f}")
    print("builds of IVF (training on up to 160,000 vectors, adding) and graphs use 2 threads; "
          "searches 1 thread. This index's bytes/vector count the uint8 vectors it reads (128).")


if __name__ == "__main__":
    main()
