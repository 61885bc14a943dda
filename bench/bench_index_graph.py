"""VectorIndex's graph search against hnswlib and faiss HNSW on real SIFT (uint8 rows, L2, k=10).

Single queries (one call per query) on one thread, --queries held-out queries, recall@10 against
the data set's exhaustive ground truth. Each system runs at several beam widths (ef); every round
times every configuration once, systems and widths interleaved, and the figure kept is the median
over the rounds. Printed: the frontier of each configuration (recall, QPS, and for ours the mean
number of vectors left unchecked), then for recall@10 >= 0.95, 0.99 and 0.995 the fastest
configuration of each system that reaches it and the ratio ours / fastest peer; build seconds
(all threads) and bytes per vector (rows included).

Peers: hnswlib M=16 (ef_construction 200) and faiss IndexHNSWFlat M=32 (efConstruction 40), on
float32 copies of the rows (neither reads uint8). Their built indexes are cached in --cache
(default /work/data/graph_cache) so that reruns only search; their build seconds are those of the
run that built them.

    PYTHONPATH=python:build/release:bench /work/venv-ann/bin/python bench/bench_index_graph.py \\
        --n 1M --queries 1000 --rounds 5
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import time
from pathlib import Path

import numpy as np

import ostrel_nano
from ostrel_nano import VectorIndex
from helpers.peers import peers_or_skip
from helpers.sift import add_data_args, data_dir, u8bin

TARGETS = (0.95, 0.99, 0.995)
K = 10


def recall(ids: np.ndarray, gt: np.ndarray) -> float:
    """Mean share of the true 10 nearest found among the 10 returned."""
    return float(np.mean([len(set(a.tolist()) & set(b.tolist())) / K for a, b in zip(ids, gt)]))


class Config:
    """One system at one beam width: its single-query call and its timings."""

    def __init__(self, system: str, ef: int, one, set_ef=None) -> None:
        self.system, self.ef, self.one, self.set_ef = system, ef, one, set_ef
        self.qps: list[float] = []
        self.recall = 0.0
        self.unchecked: float | None = None

    def run(self, queries: np.ndarray) -> np.ndarray:
        if self.set_ef is not None:
            self.set_ef(self.ef)
        return np.stack([self.one(q) for q in queries])

    def time(self, queries: np.ndarray) -> None:
        if self.set_ef is not None:
            self.set_ef(self.ef)
        one = self.one
        t = time.perf_counter()
        for q in queries:
            one(q)
        self.qps.append(len(queries) / (time.perf_counter() - t))


def cached_peer(cache: Path, name: str, build, load) -> tuple[object, float, int]:
    """A peer index from the cache (built and saved on the first run): (index, build seconds,
    file bytes)."""
    path, meta = cache / name, cache / (name + ".json")
    if path.exists() and meta.exists():
        index = load(path)
        seconds = json.loads(meta.read_text())["build_seconds"]
    else:
        cache.mkdir(parents=True, exist_ok=True)
        t = time.perf_counter()
        index = build(path)
        seconds = time.perf_counter() - t
        meta.write_text(json.dumps({"build_seconds": seconds}))
    return index, seconds, path.stat().st_size


def main() -> None:
    ap = argparse.ArgumentParser()
    add_data_args(ap)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--M", type=int, default=16, help="our graph's neighbours per node")
    ap.add_argument("--efc", type=int, default=200, help="our graph's ef_construction")
    ap.add_argument("--ef", default="16,24,32,48,64,80,96,128,160,192,256",
                    help="our beam widths")
    ap.add_argument("--peer-ef", default="16,24,32,48,64,96,128,192,256,384,512",
                    help="hnswlib's and faiss's beam widths")
    ap.add_argument("--cache", default="/work/data/graph_cache")
    args = ap.parse_args()
    data = data_dir(args)
    if data is None:
        return
    found = peers_or_skip("faiss", "hnswlib")
    if found is None:
        return
    faiss, hnswlib = found
    threads = os.cpu_count() or 1
    base = u8bin(data / f"base.{args.n}.u8bin")
    queries = u8bin(data / "query.10K.u8bin")[: args.queries].astype(np.float32)
    gt = np.load(data / f"gt.{args.n}.ids.npy")[: args.queries, :K]
    n, d = base.shape
    cache = Path(args.cache)
    print(f"SIFT {args.n} uint8: n={n} d={d}, k={K}, {len(queries)} single queries on 1 thread, "
          f"{args.rounds} interleaved rounds (medians); builds on {threads} threads")

    # Ours: the certified index's codes, then the graph.
    ostrel_nano.set_num_threads(None)
    t = time.perf_counter()
    ours = VectorIndex(d, metric="l2", k=K, m1=16, m2=0, graph=args.M,
                       graph_ef_construction=args.efc).build(base, copy=False)
    ours_build = time.perf_counter() - t
    ostrel_nano.set_num_threads(1)

    base_f32 = None

    def floats() -> np.ndarray:
        nonlocal base_f32
        if base_f32 is None:
            base_f32 = base.astype(np.float32)
        return base_f32

    def build_hnswlib(path: Path):
        ix = hnswlib.Index(space="l2", dim=d)
        ix.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        ix.set_num_threads(threads)
        ix.add_items(floats(), np.arange(n))
        ix.save_index(str(path))
        return ix

    def load_hnswlib(path: Path):
        ix = hnswlib.Index(space="l2", dim=d)
        ix.load_index(str(path), max_elements=n)
        return ix

    def build_faiss(path: Path):
        faiss.omp_set_num_threads(threads)
        ix = faiss.IndexHNSWFlat(d, 32)
        ix.hnsw.efConstruction = 40
        ix.add(floats())
        faiss.write_index(ix, str(path))
        return ix

    hn, hn_build, hn_bytes = cached_peer(cache, f"hnswlib_M16_efc200_{args.n}.bin",
                                         build_hnswlib, load_hnswlib)
    hn.set_num_threads(1)
    fa, fa_build, fa_bytes = cached_peer(cache, f"faiss_HNSW32_efc40_{args.n}.index",
                                         build_faiss, lambda p: faiss.read_index(str(p)))
    faiss.omp_set_num_threads(1)
    base_f32 = None

    configs: list[Config] = []
    for ef in (int(e) for e in args.ef.split(",")):
        configs.append(Config("ours", ef, lambda q, ef=ef: ours.search(q, K, ef=ef)[0][0]))
    peer_efs = [int(e) for e in args.peer_ef.split(",")]
    for ef in peer_efs:
        configs.append(Config("hnswlib M16", ef, lambda q: hn.knn_query(q, k=K)[0][0],
                              hn.set_ef))
    for ef in peer_efs:
        def set_faiss(e: int) -> None:
            fa.hnsw.efSearch = e
        configs.append(Config("faiss HNSW32", ef, lambda q: fa.search(q[None, :], K)[1][0],
                              set_faiss))

    for c in configs:  # answers once, outside the timing
        c.recall = recall(c.run(queries), gt)
        if c.system == "ours":
            c.unchecked = float(np.mean(ours.search_counted(queries, K, ef=c.ef)[2]))
    for r in range(args.rounds):
        order = configs if r % 2 == 0 else configs[::-1]
        for c in order:
            c.time(queries)

    print(f"{'system':14s} {'ef':>5s} {'recall@10':>9s} {'QPS':>9s} {'unchecked':>10s}")
    for c in configs:
        unchecked = "" if c.unchecked is None else f"{c.unchecked:10.0f}"
        print(f"{c.system:14s} {c.ef:5d} {c.recall:9.4f} {statistics.median(c.qps):9.1f} "
              f"{unchecked:>10s}")

    systems = ["ours", "hnswlib M16", "faiss HNSW32"]
    print()
    print(f"{'recall@10 >=':>12s} " + " ".join(f"{s:>22s}" for s in systems) +
          f" {'ours / fastest peer':>20s}")
    for target in TARGETS:
        best: dict[str, Config | None] = {}
        for s in systems:
            reach = [c for c in configs if c.system == s and c.recall >= target]
            best[s] = max(reach, key=lambda c: statistics.median(c.qps)) if reach else None
        cells = []
        for s in systems:
            b = best[s]
            cells.append(f"{'-':>22s}" if b is None else
                         f"{statistics.median(b.qps):11.1f} (ef {b.ef:3d})".rjust(22))
        peers = [statistics.median(b.qps) for s, b in best.items() if s != "ours" and b]
        mine = best["ours"]
        ratio = (f"{statistics.median(mine.qps) / max(peers):20.2f}" if mine and peers
                 else f"{'-':>20s}")
        print(f"{target:12.3f} " + " ".join(cells) + f" {ratio}")

    graph_file = cache / "ours_graph_size"
    ours.save(graph_file, vectors=False)
    graph_bytes = (graph_file / "graph.otavgrf").stat().st_size
    print()
    print(f"build seconds ({threads} threads): ours {ours_build:.1f} (graph "
          f"{ours.graph_seconds:.1f}), hnswlib {hn_build:.1f}, "
          f"faiss {fa_build:.1f} (peers: when first built, cached in {cache})")
    print(f"bytes per vector: ours {ours.nbytes / n:.1f} (uint8 rows {d}, graph "
          f"{graph_bytes / n:.1f}, certified codes the rest), hnswlib {hn_bytes / n:.1f}, "
          f"faiss {fa_bytes / n:.1f} (peers: saved file sizes, float32 rows {4 * d})")


if __name__ == "__main__":
    main()
