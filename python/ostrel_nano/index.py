"""Top-k vector search with certificates, numpy in and out.

    index = ostrel_nano.VectorIndex(128, metric="l2", m1=32, learned_basis=True)
    index.build(base)                         # uint8 (n, 128) or float32 (n, 128)
    ids, distances = index.search(queries, k=10)   # int64 (nq, 10), float32 (nq, 10)
    ids, distances, cert = index.search_with_certificate(queries[0])
    assert cert.fully_certified               # every other vector shown worse by its bound
    index.save("my-index")                    # a folder: index file, configuration, vectors
    index = ostrel_nano.VectorIndex.load("my-index")

Two searches are offered. The certified search (the default, ``mode="certified"``) returns the
exhaustive answer: one pass over the short codes keeps a running k-th exact score, rescoring a
vector only when its bound could still beat it, so every vector not rescored is excluded by its
bound and the certificate is complete. The staged search (``mode="staged"``) keeps a share of
the vectors by bound and rescores only those; it is approximate, and its certificate tells how
many vectors it left unchecked. Ranking that share costs time in proportion to the index size,
so the staged search is slower than the certified one at its default shares; it is there for
its counts, not for speed.

Distances are squared Euclidean distances under ``metric="l2"`` (smaller is better), cosine
similarities under ``metric="cosine"`` and inner products under ``metric="ip"`` (larger is
better), computed on the rows as given (uint8 or float32, any finite values) in the caller's
units. A search of many queries runs them in parallel without the interpreter lock; an index may
be searched from several threads at once. :func:`set_num_threads` sets how many threads a search
uses: by default a batch uses every core and a single query one thread.

Queries or rows holding NaN or inf (or values whose squares overflow float32) are refused with
ValueError naming the query or row.

The index grows and shrinks after its build, with ids of the caller's choosing:

    index.add(more)                           # ids continue from the last one
    index.add_with_ids(more, ids)             # int64 ids, unique in the index
    index.remove_ids(ids)                     # never returned nor counted again
    lims, ids, distances = index.range_search(queries, radius)

Added vectors are coded under the steps of the build (a projection beyond their range is
allowed for in its bounds, as in a build), so certified answers stay exact after any sequence of
adds and removes; the certificate's counts cover the live vectors. With the partitioned layer a
new vector joins its nearest group, whose bounds widen, and a removed one leaves it;
:meth:`VectorIndex.rebalance` groups the vectors anew. An add or remove copies the index's rows
and per-vector arrays once (add in batches); it waits for running searches, and searches wait
for it, so none sees half an update.

An approximate search through a proximity graph (HNSW-style, under ``metric="l2"``) is offered
by ``graph=M``; ``ef`` chooses it and sets its beam width:

    index = ostrel_nano.VectorIndex(128, metric="l2", graph=16)
    index.build(base)
    ids, distances, unchecked = index.search_counted(queries, k=10, ef=64)

Its distances are exact (they are the certified search's scores), but vectors it never reached
are not checked: ``unchecked[i]`` says how many (0 only when every vector was scored exactly).
On uint8 rows (dim up to 258) with integer queries the traversal computes exact integer
distances, so every vector it reaches counts as checked; on float32 rows it reads one byte per
component and rescores its beam of ``ef`` vectors exactly, and only those count. The graph follows adds
(new vectors are inserted) and removes (the neighbours of a removed vector are relinked), and
save/load keep it.
"""
from __future__ import annotations

import json
import os
import threading
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import _ostrel_nano
from ostrel_nano._files import check_input_file, open_input
from ostrel_nano._progress import Bar

__all__ = ["Certificate", "VectorIndex", "get_num_threads", "set_num_threads"]

_METRICS = {"cosine": 0, "l2": 1, "ip": 2}
_METRIC_NAMES = {v: k for k, v in _METRICS.items()}
_MODES = ("certified", "staged")
_MODE_CODES = {"certified": 0, "staged": 1, "partitioned": 2}
_threads = 0  # 0: the default (every core for a batch, one thread for a single query)


def set_num_threads(threads: int | None) -> None:
    """Threads every later search uses, batch or single query; None (or 0) restores the
    default: a batch on every core, a single query on one thread."""
    global _threads
    n = 0 if threads is None else int(threads)
    if n < 0:
        raise ValueError(f"threads must be at least 1 (or None for the default), not {threads}")
    _threads = n


# Queries per thread from which a certified batch on an index with a partitioned layer takes the
# flat search by default: the flat search reads each code once for the whole batch and tests it
# four queries at a time, which beats the layer's per-query pruning from about this many queries
# on (1M real descriptors, one thread: 690 against 640 QPS at 64, 840 against 650 at 1,024).
_FLAT_BATCH = 64


def _batch_threads() -> int:
    """The threads a batch search runs on: as set, else what OpenMP starts with by default."""
    if _threads:
        return _threads
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if env.isdigit() and int(env) > 0:
        return int(env)
    affinity = getattr(os, "sched_getaffinity", None)
    return len(affinity(0)) if affinity else (os.cpu_count() or 1)


def get_num_threads() -> int | None:
    """The thread count set by :func:`set_num_threads`, None for the default."""
    return _threads or None
_INDEX_FILE = "index.otavrin"
_CONFIG_FILE = "config.json"
_VECTORS_FILE = "vectors.npy"
_PARTITIONS_FILE = "partitions.otavprt"
_GRAPH_FILE = "graph.otavgrf"
_IDS_FILE = "ids.npy"
_FORMAT = 2
_CHUNK = 1 << 22  # bytes per read of a checksum


def _file_digest(path: Path) -> dict[str, int]:
    """Length and CRC-32 (zlib's) of a file."""
    crc, size = 0, 0
    with open_input(path) as f:
        while block := f.read(_CHUNK):
            crc = zlib.crc32(block, crc)
            size += len(block)
    return {"bytes": size, "crc32": crc}


def _record_crc(meta: dict[str, Any]) -> int:
    """CRC-32 of the record without its own checksum, in one canonical JSON form."""
    body = {k: v for k, v in meta.items() if k != "record_crc32"}
    return zlib.crc32(json.dumps(body, sort_keys=True, separators=(",", ":")).encode("utf-8"))


class _Record:
    """The record of an index folder (config.json), checked field by field as it is read."""

    def __init__(self, folder: Path, meta: Any) -> None:
        self.folder = folder
        self.path = folder / _CONFIG_FILE
        if not isinstance(meta, dict):
            raise ValueError(f"{self.path}: not an index record")
        if meta.get("format") != _FORMAT:
            raise ValueError(f"{self.path}: format is {meta.get('format')!r}, this version "
                             f"reads index folders of format {_FORMAT}")
        if meta.get("record_crc32") != _record_crc(meta):
            raise ValueError(f"{self.path}: record_crc32 does not match the record (edited or "
                             "damaged)")
        self.meta = meta
        config = self._field("config", dict)
        self.config: dict[str, Any] = config
        self.mode = self._field("mode", str)
        self.count = self._field("count", int)
        self.has_vectors = self._field("vectors", bool)
        dtype = meta.get("dtype")
        self.dtype: str | None = dtype if isinstance(dtype, str) else None
        self.layer: dict[str, Any] = meta.get("partitions") or {}
        graph = meta.get("graph") or {}
        fields_ok = isinstance(graph, dict) and all(
            isinstance(graph.get(f), int) for f in ("M", "ef_construction"))
        if graph and not fields_ok:
            raise ValueError(f"{self.path}: field 'graph' is not a graph record")
        self.graph: dict[str, Any] = graph
        # Folders written before the index took ids hold none: the ids are then the row numbers.
        ids = meta.get("ids", False)
        if not isinstance(ids, bool):
            raise ValueError(f"{self.path}: field 'ids' is not a bool")
        self.has_ids = ids
        next_id = meta.get("next_id", self.count)
        if not isinstance(next_id, int) or isinstance(next_id, bool):
            raise ValueError(f"{self.path}: field 'next_id' is not an int")
        self.next_id = next_id
        self.files = self._field("files", dict)

    def _field(self, name: str, kind: type) -> Any:
        v = self.meta.get(name)
        if not isinstance(v, kind):
            raise ValueError(f"{self.path}: field {name!r} is missing or not a {kind.__name__}")
        return v

    def check_same(self, name: str, got: Any, want: Any) -> None:
        if got != want:
            raise ValueError(f"{self.path}: {name} is {want!r} in the record, {got!r} when loaded")

    def check_file(self, name: str) -> None:
        """The file's length and CRC-32 are the recorded ones."""
        want = self.files.get(name)
        if not isinstance(want, dict):
            raise ValueError(f"{self.path}: the record lists no file {name}")
        got = _file_digest(self.folder / name)
        for field in ("bytes", "crc32"):
            if got[field] != want.get(field):
                raise ValueError(f"{self.folder / name}: {field} is {got[field]}, the record "
                                 f"says {want.get(field)}")


@dataclass(frozen=True)
class Certificate:
    """What one search proved about every indexed vector.

    Each vector is rescored exactly (``exact_count``), excluded because its bound shows it
    cannot beat the k-th result (``excluded_count``), or neither (``uncertified``); a vector both
    rescored and excluded counts once, as rescored, so the three add up to ``scanned``, the
    number of indexed vectors. ``kth_score`` is the k-th result's exact score, the threshold of
    the exclusions. ``bound_violations`` counts rescored vectors whose exact score beat their own
    bound (a broken bound; 0 on a sound index), which makes the answer not certified. The
    per-vector lists are filled only when asked for (``lists=True``).
    """

    k: int
    kth_score: float
    exact_count: int
    excluded_count: int
    uncertified: int
    bound_violations: int
    scanned: int
    stage1_count: int
    stage2_count: int
    latency_ms: float
    excluded_ids: npt.NDArray[np.int64] | None = field(default=None, repr=False)
    excluded_upper_bounds: npt.NDArray[np.float32] | None = field(default=None, repr=False)
    excluded_lower_bounds: npt.NDArray[np.float32] | None = field(default=None, repr=False)
    excluded_residual_terms: npt.NDArray[np.float32] | None = field(default=None, repr=False)
    groups_visited: int = 0  # searches through the partitioned layer: groups scanned

    @property
    def fully_certified(self) -> bool:
        """True when every vector is rescored or excluded and no bound was broken: the result
        is the exact top k."""
        return (self.scanned > 0 and self.uncertified == 0 and self.bound_violations == 0
                and self.exact_count + self.excluded_count == self.scanned)


class VectorIndex:
    """A vector index over uint8 or float32 rows of ``dim`` components.

    Keywords are the index configuration: ``metric`` ("l2", "cosine" or "ip", or 1 / 0 / 2), ``k`` (the
    default number of results), ``m1`` and ``m2`` (projections of the two bound stages; ``m2`` 0
    for one stage), ``float_codes`` (float projections instead of int8 codes),
    ``learned_basis`` (bases from the data's second moments instead of random ones),
    ``basis_sample``, ``seed``, the staged search's survivor shares and counts
    (``stage1_keep_frac``, ``stage2_keep_frac``, ``stage1_keep_min``, ``stage2_keep_min``,
    ``stage2_keep_max``) and flags (``blend_bounds``, ``exact_rerank``, ``normalize``,
    ``early_stop``), and ``mode``, the default search ("certified" or "staged").

    ``partitions`` > 0 adds the partitioned layer: the vectors are grouped by k-means (that
    many groups, centroids trained on ``partition_sample`` vectors in ``partition_iterations``
    rounds, seeded by ``seed``) over the stage-1 projections, and the certified search visits
    groups nearest first, skipping every group and vector whose bound shows it cannot enter
    the result. A budget (``max_groups`` / ``max_vectors`` of search) stops it earlier: the
    answer is then approximate and the certificate counts the vectors left unchecked. Under
    cosine the layer needs ``normalize``.

    ``graph`` = M > 0 (under "l2") adds a proximity graph of M neighbours per node (2M on its
    lowest level), built with beam width ``graph_ef_construction``: ``search(..., ef=...)``
    then searches approximately through it (see the module's notes).
    """

    def __init__(
        self,
        dim: int,
        *,
        metric: str | int = "cosine",
        k: int = 10,
        m1: int = 32,
        m2: int = 64,
        float_codes: bool = False,
        learned_basis: bool = False,
        basis_sample: int = 10000,
        seed: int = 42,
        stage1_keep_frac: float = 0.5,
        stage2_keep_frac: float = 0.2,
        stage1_keep_min: int = 100,
        stage2_keep_min: int = 10,
        stage2_keep_max: int = 256,
        blend_bounds: bool = True,
        exact_rerank: bool = True,
        normalize: bool = True,
        early_stop: bool = False,
        mode: str = "certified",
        partitions: int = 0,
        partition_sample: int = 131072,
        partition_iterations: int = 10,
        graph: int = 0,
        graph_ef_construction: int = 200,
    ) -> None:
        if isinstance(metric, str):
            if metric not in _METRICS:
                raise ValueError(f"metric must be 'l2', 'cosine' or 'ip', not {metric!r}")
            metric_code = _METRICS[metric]
        elif metric in (0, 1, 2) and not isinstance(metric, bool):
            metric_code = int(metric)
        else:
            raise ValueError(f"metric must be 'l2', 'cosine' or 'ip' (or 1 / 0 / 2), not {metric!r}")
        if mode not in _MODES:
            raise ValueError(f"mode must be 'certified' or 'staged', not {mode!r}")
        if int(partitions) < 0:
            raise ValueError(f"partitions must be 0 (no layer) or more, not {partitions}")
        if int(partitions) > 0:
            if metric_code == 0 and not normalize:
                raise ValueError("the partitioned layer under cosine needs normalize=True")
            if metric_code == 2:
                raise ValueError("the partitioned layer works under 'l2' and 'cosine', not 'ip'")
            if int(m1) < 1:
                raise ValueError(f"the partitioned layer needs m1 >= 1, not {m1}")
            if int(partition_sample) < 1 or int(partition_iterations) < 0:
                raise ValueError("partition_sample must be at least 1 and partition_iterations "
                                 f"at least 0, not {partition_sample} and {partition_iterations}")
        if int(graph) < 0:
            raise ValueError(f"graph must be 0 (no graph) or more, not {graph}")
        if int(graph) > 0:
            if metric_code != 1:
                raise ValueError("the graph works under 'l2' only, not "
                                 f"{_METRIC_NAMES[metric_code]!r}")
            if not 2 <= int(graph) <= 256:
                raise ValueError(f"graph (neighbours per node) must be in [2, 256], not {graph}")
            if int(graph_ef_construction) < 1:
                raise ValueError("graph_ef_construction must be at least 1, not "
                                 f"{graph_ef_construction}")
        self._graph = dict(M=int(graph), ef_construction=int(graph_ef_construction))
        self._layer = dict(groups=int(partitions), sample=int(partition_sample),
                           iterations=int(partition_iterations))
        self._config: dict[str, Any] = dict(
            dim=int(dim), seed=int(seed), basis_sample=int(basis_sample), metric=metric_code,
            float_codes=int(bool(float_codes)), learned_basis=int(bool(learned_basis)),
            m1=int(m1), m2=int(m2), k=int(k), stage1_keep_frac=float(stage1_keep_frac),
            stage2_keep_frac=float(stage2_keep_frac), stage1_keep_min=int(stage1_keep_min),
            stage2_keep_min=int(stage2_keep_min), stage2_keep_max=int(stage2_keep_max),
            blend_bounds=bool(blend_bounds), exact_rerank=bool(exact_rerank),
            normalize=bool(normalize), early_stop=bool(early_stop),
        )
        self._native = _ostrel_nano._TavrinaIndex(**self._config)  # ValueError names a field
        # The constructor may have adjusted m2 (a stage 2 never smaller than stage 1).
        self._config["m2"] = int(self._native.m2)
        self._mode = mode
        self._dtype: np.dtype[Any] | None = None
        self._rows: npt.NDArray[Any] | None = None  # the rows searches read, or save writes
        # The caller's id of each row; None while they are the row numbers.
        self._ids: npt.NDArray[np.int64] | None = None
        self._next_id = 0  # the id add gives the next vector when it is given none
        self._writing = threading.Lock()  # one update (add, remove, rebalance, save) at a time

    # ------------------------------------------------------------------ properties

    @property
    def dim(self) -> int:
        """Components of every vector and query."""
        return int(self._config["dim"])

    @property
    def metric(self) -> str:
        """The distance searched: "l2" (squared), "cosine" or "ip" (inner product)."""
        return _METRIC_NAMES[self._config["metric"]]

    @property
    def k(self) -> int:
        """Results a search returns when it is not given k."""
        return int(self._config["k"])

    @property
    def mode(self) -> str:
        """The search mode used when a search is not given one."""
        return self._mode

    @property
    def config(self) -> dict[str, Any]:
        """The configuration keywords (a copy), metric as its number."""
        return dict(self._config)

    @property
    def dtype(self) -> np.dtype[Any] | None:
        """The element type of the built vectors (uint8 or float32), None before a build."""
        return self._dtype

    @property
    def nbytes(self) -> int:
        """Bytes of the index's arrays, the vectors it reads included."""
        return int(self._native.nbytes)

    @property
    def partitions(self) -> int:
        """Groups of the partitioned layer (0 without the layer)."""
        return int(self._native.groups)

    @property
    def graph(self) -> int:
        """Neighbours per node of the proximity graph (0 without a graph)."""
        return int(self._native.graph_M)

    @property
    def graph_seconds(self) -> float:
        """Seconds the last graph build (or insertion of added vectors) took."""
        return float(self._native.graph_seconds)

    @property
    def partition_seconds(self) -> float:
        """Seconds the last grouping took (part of build)."""
        return float(self._native.partition_seconds)

    @property
    def build_seconds(self) -> float:
        """Seconds the last build of the codes took (the grouping not included)."""
        return float(self._native.build_seconds)

    def __len__(self) -> int:
        return int(self._native.count) if self._native.built else 0

    @property
    def ntotal(self) -> int:
        """Vectors in the index (the live ones: added, not removed)."""
        return len(self)

    @property
    def ids(self) -> npt.NDArray[np.int64]:
        """The id of every vector in the index (a copy, int64 (ntotal,)), in storage order."""
        if self._ids is None:
            return np.arange(len(self), dtype=np.int64)
        return self._ids.copy()

    def __repr__(self) -> str:
        return (f"VectorIndex(dim={self.dim}, metric={self.metric!r}, k={self.k}, "
                f"m1={self._config['m1']}, m2={self._config['m2']}, mode={self._mode!r}, "
                f"count={len(self)}" + (f", graph={self.graph}" if self.graph else "") + ")")

    # ------------------------------------------------------------------ build

    def build(self, x: npt.ArrayLike, *, copy: bool = True,
              progress: bool | None = None) -> VectorIndex:
        """Index the rows of x, uint8 (n, dim) or float32 (n, dim); replaces any earlier build.

        The rows are read by every search, exactly as given: they are copied unless
        ``copy=False``, which keeps a reference to x instead (x must then stay unchanged, as with
        a read-only memory map). float32 rows may hold any finite values; a row with NaN or inf
        is refused with ValueError naming it. A build that runs for more than a couple of
        seconds shows its steps on a terminal; ``progress=True`` / ``False`` forces or silences
        the bar.
        """
        a = np.asarray(x)
        if a.dtype not in (np.uint8, np.float32):
            raise TypeError(f"vectors must be uint8 or float32, not {a.dtype}")
        self._check_rows(a, "vectors")
        if a.shape[0] < 1:
            raise ValueError("no vectors to index")
        rows = np.array(a, order="C", copy=True) if copy else np.ascontiguousarray(a)
        layered = self._layer["groups"] > 0
        graphed = self._graph["M"] > 0
        with Bar(1 + layered + graphed, "building index", progress, unit="step") as bar:
            bar.stage(f"codes of {len(rows):,} vectors")
            if a.dtype == np.uint8:
                self._native.build_u8(rows)
            else:
                self._native.build_f32(rows)
            bar.update(1)
            self._rows = rows
            self._dtype = a.dtype
            self._ids = None
            self._next_id = len(rows)
            if layered:
                bar.stage(f"{self._layer['groups']:,} groups")
                self._partition()
                bar.update(1)
            if graphed:
                bar.stage(f"graph of {len(rows):,} vectors")
                self._build_graph()
                bar.update(1)
        return self

    # ------------------------------------------------------------------ updates

    def add(self, x: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> VectorIndex:
        """Add the rows of x (n, dim), of the dtype the index was built from, with int64 ids
        (unique, and new to the index), or, without ids, the ids after the largest one given so
        far. On an index not yet built, add builds it from x. Searches return these ids.
        """
        a = np.asarray(x)
        if not self._native.built:
            if ids is not None:
                self._check_rows(a, "vectors")
                new_ids = self._new_ids(ids, len(a))
                self.build(a)
                self._set_ids(new_ids)
                return self
            return self.build(a)
        if a.dtype != self._dtype:
            raise ValueError(f"vectors must be {self._dtype} like the built ones, not {a.dtype}")
        self._check_rows(a, "vectors")
        with self._writing:
            n_old, n = len(self), len(a)
            if ids is None:
                new_ids = np.arange(self._next_id, self._next_id + n, dtype=np.int64)
            else:
                new_ids = self._new_ids(ids, n)
            assert self._rows is not None
            rows = np.ascontiguousarray(np.concatenate([self._rows, a]))
            if self._ids is None and self._next_id == n_old and \
                    np.array_equal(new_ids, np.arange(n_old, n_old + n)):
                labels: npt.NDArray[np.int64] | None = None  # still the row numbers
            else:
                labels = np.concatenate([self.ids, new_ids])
            if rows.dtype == np.uint8:
                self._native.add_u8(rows, labels)
            else:
                self._native.add_f32(rows, labels)
            self._rows, self._ids = rows, labels
            if n:
                self._next_id = max(self._next_id, int(new_ids.max()) + 1)
            if self._layer["groups"] > 0 and self.partitions == 0 and len(self) > 0:
                self._partition()  # every group had emptied: group the vectors anew
        return self

    def add_with_ids(self, x: npt.ArrayLike, ids: npt.ArrayLike) -> VectorIndex:
        """add with the vectors' ids (int64 (n,)), faiss's name for it."""
        return self.add(x, ids)

    def remove_ids(self, ids: npt.ArrayLike) -> int:
        """Remove the vectors with these ids (each must be in the index); returns how many
        were removed. Their rows leave the index: they are never returned nor counted again."""
        want = np.unique(self._as_ids(ids, "ids to remove"))
        if not self._native.built:
            raise RuntimeError("the index is empty: build it before removing vectors")
        with self._writing:
            current = self.ids
            order = np.argsort(current, kind="stable")
            at = np.searchsorted(current, want, sorter=order)
            at = np.minimum(at, max(len(current) - 1, 0))
            found = len(current) > 0
            hit = order[at] if found else at
            known = (current[hit] == want) if found else np.zeros(len(want), dtype=bool)
            if not known.all():
                raise ValueError(f"id {int(want[~known][0])} is not in the index")
            mask = np.ones(len(current), dtype=bool)
            mask[hit] = False
            keep = np.flatnonzero(mask).astype(np.int32)
            assert self._rows is not None
            rows = np.ascontiguousarray(self._rows[mask])
            labels = np.ascontiguousarray(current[mask])
            self._native.keep(keep, rows, labels)
            self._rows, self._ids = rows, labels
        return int(len(want))

    def rebalance(self) -> VectorIndex:
        """Group the vectors of the partitioned layer anew (k-means over the live vectors), as
        a build would; groups that adds and removes have loosened become tight again."""
        if self._layer["groups"] < 1:
            raise ValueError("the index has no partitioned layer (build with partitions > 0)")
        if not self._native.built or len(self) == 0:
            raise RuntimeError("the index is empty: nothing to group")
        with self._writing:
            self._partition()
        return self

    def _build_graph(self) -> None:
        self._native.build_graph(self._graph["M"], self._graph["ef_construction"],
                                 self._config["seed"], 0)

    def _partition(self) -> None:
        self._native.partition(self._layer["groups"], self._layer["sample"],
                               self._layer["iterations"], self._config["seed"])

    def _set_ids(self, ids: npt.NDArray[np.int64]) -> None:
        self._native.set_labels(ids)
        self._ids = ids
        self._next_id = int(ids.max()) + 1 if len(ids) else 0

    @staticmethod
    def _as_ids(ids: npt.ArrayLike, what: str) -> npt.NDArray[np.int64]:
        a = np.asarray(ids)
        if a.ndim == 0:
            a = a[None]
        if a.ndim != 1 or not (a.dtype.kind in "iu" or a.size == 0):
            raise ValueError(f"{what} must be integers of shape (n,), not {a.dtype} {a.shape}")
        if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
            raise ValueError(f"{what} must fit int64")
        return np.ascontiguousarray(a, dtype=np.int64)

    def _new_ids(self, ids: npt.ArrayLike, n: int) -> npt.NDArray[np.int64]:
        """ids for n new vectors, checked: unique, and none already in the index."""
        a = self._as_ids(ids, "ids")
        if len(a) != n:
            raise ValueError(f"{n} vectors need {n} ids, not {len(a)}")
        if len(a) and int(a.min()) < 0:
            raise ValueError(f"ids must be 0 or more (-1 pads results), not {int(a.min())}")
        u, counts = np.unique(a, return_counts=True)
        if len(u) != len(a):
            raise ValueError(f"id {int(u[counts > 1][0])} is given twice")
        if self._native.built and len(self):
            taken = np.isin(a, self.ids)
            if taken.any():
                raise ValueError(f"id {int(a[taken][0])} is already in the index")
        return a

    # ------------------------------------------------------------------ search

    def search(self, q: npt.ArrayLike, k: int | None = None, *, mode: str | None = None,
               partitioned: bool | None = None, max_groups: int | None = None,
               max_vectors: int | None = None, ef: int | None = None,
               ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The k best vectors of each query: (ids int64 (nq, k), distances float32 (nq, k)).

        q is one query (dim,) or many (nq, dim); one query gives arrays of shape (1, k). Rows
        with fewer than k vectors to return are padded with id -1 and distance inf (L2) or
        -inf (cosine, ip). With the partitioned layer the certified search goes through it
        (``partitioned=False`` uses the flat certified search); ``max_groups`` and
        ``max_vectors`` bound the groups it visits and make the answer approximate. By default
        (``partitioned=None``) a batch of 64 or more queries per search thread takes the flat
        certified search instead, which reads each code once for the whole batch and is faster
        there; the answers are the same exact ones, the certificates show no groups visited.
        ``partitioned=True`` always goes through the layer. ``ef`` searches through the
        proximity graph (an index built with ``graph=M``) with a beam of max(ef, k) vectors:
        approximate, faster for a smaller ef.
        """
        ids, dist, _ = self.search_counted(q, k, mode=mode, partitioned=partitioned,
                                           max_groups=max_groups, max_vectors=max_vectors,
                                           ef=ef)
        return ids, dist

    def search_counted(self, q: npt.ArrayLike, k: int | None = None, *,
                       mode: str | None = None, partitioned: bool | None = None,
                       max_groups: int | None = None, max_vectors: int | None = None,
                       ef: int | None = None,
                       ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32],
                                  npt.NDArray[np.int64]]:
        """search, plus the number of vectors each query left unchecked (int64 (nq,)): neither
        rescored nor excluded by a bound. 0 means the row is the exact answer."""
        ids, dist, c = self._search(q, k, mode, partitioned, max_groups, max_vectors, False, ef,
                                    full=False)
        return ids, dist, np.ascontiguousarray(c["uncertified"])

    def search_with_certificate(
        self, q: npt.ArrayLike, k: int | None = None, *, mode: str | None = None,
        lists: bool = False, partitioned: bool | None = None, max_groups: int | None = None,
        max_vectors: int | None = None, ef: int | None = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], Certificate]:
        """One query (dim,): (ids int64 (m,), distances float32 (m,), its Certificate), m <= k.

        With ``lists=True`` the certificate also lists every excluded vector with its bounds
        (memory in proportion to the index size).
        """
        if np.ndim(q) != 1:
            raise ValueError(f"one query of shape ({self.dim},) is expected")
        if ef is not None and lists:
            raise ValueError("searches through the graph list no exclusions")
        layer = ef is None and self._use_layer(mode, partitioned, max_groups, max_vectors)
        if layer and lists:
            raise ValueError("searches through the partitioned layer list no exclusions")
        ids, dist, c = self._search(q, k, mode, partitioned, max_groups, max_vectors, lists, ef)
        valid = ids[0] >= 0
        cert = Certificate(
            k=ids.shape[1], kth_score=float(c["kth_score"][0]),
            exact_count=int(c["exact_count"][0]), excluded_count=int(c["excluded_count"][0]),
            uncertified=int(c["uncertified"][0]), bound_violations=int(c["bound_violations"][0]),
            scanned=int(c["scanned"][0]), stage1_count=int(c["stage1_count"][0]),
            stage2_count=int(c["stage2_count"][0]), latency_ms=float(c["latency_ms"][0]),
            excluded_ids=c.get("excluded_ids"),
            excluded_upper_bounds=c.get("excluded_upper_bounds"),
            excluded_lower_bounds=c.get("excluded_lower_bounds"),
            excluded_residual_terms=c.get("excluded_residual_terms"),
            groups_visited=int(c["groups_visited"][0]))
        return ids[0][valid], dist[0][valid], cert

    def _search(self, q: npt.ArrayLike, k: int | None, mode: str | None,
                partitioned: bool | None, max_groups: int | None, max_vectors: int | None,
                lists: bool, ef: int | None = None, full: bool = True,
                ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], dict[str, Any]]:
        qs = self._queries(q)
        kk = self._k(k)
        if ef is not None:
            self._check_graph_search(ef, mode, partitioned, max_groups, max_vectors)
            return self._native.search_graph(qs, kk, int(ef), _threads, full)
        if self._use_layer(mode, partitioned, max_groups, max_vectors):
            large = (len(qs) >= _FLAT_BATCH * _batch_threads() and partitioned is None
                     and not (max_groups or max_vectors) and not self._config["float_codes"])
            code = _MODE_CODES["certified" if large else "partitioned"]
        else:
            code = _MODE_CODES["certified" if self._certified(mode) else "staged"]
        return self._native.search(qs, kk, code, int(max_groups or 0), int(max_vectors or 0),
                                   _threads, bool(lists))

    def range_search(self, q: npt.ArrayLike, radius: float
                     ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                npt.NDArray[np.float32]]:
        """Every vector within radius of each query: (lims int64 (nq + 1,), ids int64,
        distances float32), faiss's layout: query i's results are ids[lims[i]:lims[i + 1]],
        best first. Under "l2" a squared distance below radius, under "cosine" and "ip" a
        score above it (a vector exactly at the radius is left out, as faiss does). Certified:
        each vector is rescored unless its bound shows it outside the radius.
        """
        qs = self._queries(q)
        r = float(radius)
        if not np.isfinite(r):
            raise ValueError(f"radius must be finite, not {radius}")
        if not self._native.built or len(self) == 0:
            raise RuntimeError("the index is empty: build it before searching")
        lims, ids, dist, _ = self._native.range_search(qs, r, _threads)
        return lims, ids, dist

    # ------------------------------------------------------------------ files

    def save(self, path: str | os.PathLike[str], *, vectors: bool = True) -> None:
        """Write the index to a folder: the index file, the record (config.json) and, unless
        ``vectors=False``, the vectors (vectors.npy), which load re-attaches.

        The record holds every field that decides what the files mean (configuration, code
        kind, metric, normalisation, basis kind, count, element type, layer) and the length
        and CRC-32 of every file, and a CRC-32 of itself; load refuses a folder that disagrees.
        """
        if not self._native.built:
            raise RuntimeError("the index is empty: build it before saving")
        if len(self) == 0:
            raise ValueError("the index holds no vectors (all removed): nothing to save")
        with self._writing:
            self._save(Path(path), vectors)

    def _save(self, folder: Path, vectors: bool) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        if not self._native.save(str(folder / _INDEX_FILE)):
            raise OSError(f"cannot write {folder / _INDEX_FILE}")
        files = [_INDEX_FILE]
        meta: dict[str, Any] = {
            "format": _FORMAT, "config": self._config, "mode": self._mode,
            "dtype": None if self._dtype is None else str(self._dtype),
            "count": len(self), "vectors": bool(vectors), "ids": self._ids is not None,
            "next_id": self._next_id}
        if self._ids is not None:
            np.save(folder / _IDS_FILE, self._ids)
            files.append(_IDS_FILE)
        else:
            (folder / _IDS_FILE).unlink(missing_ok=True)
        if self.partitions > 0:
            if not self._native.save_partitions(str(folder / _PARTITIONS_FILE)):
                raise OSError(f"cannot write {folder / _PARTITIONS_FILE}")
            meta["partitions"] = self._layer
            files.append(_PARTITIONS_FILE)
        else:
            (folder / _PARTITIONS_FILE).unlink(missing_ok=True)
        if self.graph > 0:
            if not self._native.save_graph(str(folder / _GRAPH_FILE)):
                raise OSError(f"cannot write {folder / _GRAPH_FILE}")
            meta["graph"] = self._graph
            files.append(_GRAPH_FILE)
        else:
            (folder / _GRAPH_FILE).unlink(missing_ok=True)
        if vectors:
            if self._rows is None:
                raise RuntimeError("the index holds no vectors to save")
            np.save(folder / _VECTORS_FILE, self._rows)
            files.append(_VECTORS_FILE)
        else:
            (folder / _VECTORS_FILE).unlink(missing_ok=True)
        meta["files"] = {name: _file_digest(folder / name) for name in files}
        meta["record_crc32"] = _record_crc(meta)
        with open(folder / _CONFIG_FILE, "w", encoding="utf-8") as f:
            json.dump(meta, f, indent=1)

    @classmethod
    def load(cls, path: str | os.PathLike[str], vectors: npt.ArrayLike | None = None, *,
             mmap: bool = False) -> VectorIndex:
        """Read a folder written by save. The vectors come from ``vectors`` when given (the
        same rows the index was built from), else from the folder; ``mmap=True`` maps the saved
        vectors instead of reading them into memory.

        Every file is checked against the record (length, CRC-32, the fields that decide its
        layout) before it is used: ValueError names the file and the field that disagrees.
        """
        folder = Path(path)
        with open_input(folder / _CONFIG_FILE) as f:    # regular files only: never blocks
            try:
                meta = json.loads(f.read().decode("utf-8"))
            except (UnicodeDecodeError, json.JSONDecodeError) as e:
                raise ValueError(f"{folder / _CONFIG_FILE}: not a readable record ({e})") from None
        record = _Record(folder, meta)
        config = dict(record.config)
        dim = config.pop("dim")
        for name in ("float_codes", "learned_basis"):
            config[name] = bool(config[name])
        layer = record.layer
        index = cls(dim, mode=record.mode, **config,
                    partitions=int(layer.get("groups", 0)),
                    partition_sample=int(layer.get("sample", 131072)),
                    partition_iterations=int(layer.get("iterations", 10)),
                    graph=int(record.graph.get("M", 0)),
                    graph_ef_construction=int(record.graph.get("ef_construction", 200)))
        record.check_same("config", index._config, record.config)
        record.check_file(_INDEX_FILE)
        why = index._native.load_checked(str(folder / _INDEX_FILE))
        if why:
            raise ValueError(f"{folder / _INDEX_FILE}: {why}")
        record.check_same("count", len(index), record.count)
        if vectors is None:
            if not record.has_vectors:
                raise ValueError(f"{folder} holds no vectors: pass the rows the index was built from")
            record.check_file(_VECTORS_FILE)
            rows = np.load(check_input_file(folder / _VECTORS_FILE), mmap_mode="r" if mmap else None)
            where = str(folder / _VECTORS_FILE)
        else:
            rows = np.asarray(vectors)
            where = "vectors"
        if rows.dtype not in (np.uint8, np.float32):
            raise TypeError(f"vectors must be uint8 or float32, not {rows.dtype}")
        if record.dtype is not None and str(rows.dtype) != record.dtype:
            raise ValueError(f"{where}: dtype is {rows.dtype}, the record says {record.dtype}")
        index._check_rows(rows, "vectors")
        if rows.shape[0] != len(index):
            raise ValueError(f"the index holds {len(index)} vectors, not {rows.shape[0]}")
        rows = np.ascontiguousarray(rows)
        if rows.dtype == np.uint8:
            ok = index._native.attach_u8(rows)
        else:
            ok = index._native.attach_f32(rows)
        if not ok:
            raise ValueError("the vectors do not fit the index")
        index._rows = rows
        index._dtype = rows.dtype
        if layer:
            record.check_file(_PARTITIONS_FILE)
            if not index._native.load_partitions(str(folder / _PARTITIONS_FILE)):
                raise ValueError(f"{folder / _PARTITIONS_FILE}: not a readable grouping of this index")
        if record.graph:
            record.check_file(_GRAPH_FILE)
            why = index._native.load_graph(str(folder / _GRAPH_FILE))
            if why:
                raise ValueError(f"{folder / _GRAPH_FILE}: {why}")
            record.check_same("graph M", index.graph, record.graph["M"])
        index._next_id = record.next_id
        if record.has_ids:
            record.check_file(_IDS_FILE)
            ids = np.load(check_input_file(folder / _IDS_FILE))
            where = str(folder / _IDS_FILE)
            if ids.dtype != np.int64 or ids.shape != (len(index),):
                raise ValueError(f"{where}: {ids.dtype} {ids.shape}, not int64 ({len(index)},)")
            if len(np.unique(ids)) != len(ids):
                raise ValueError(f"{where}: an id is listed twice")
            if len(ids) and int(ids.max()) >= record.next_id:
                raise ValueError(f"{where}: ids reach {int(ids.max())}, the record's next_id is "
                                 f"{record.next_id}")
            ids = np.ascontiguousarray(ids)
            index._native.set_labels(ids)
            index._ids = ids
        return index

    # ------------------------------------------------------------------ helpers

    def _check_rows(self, a: npt.NDArray[Any], what: str) -> None:
        if a.ndim != 2 or a.shape[1] != self.dim:
            raise ValueError(f"{what} must have shape (n, {self.dim}), not {a.shape}")

    def _k(self, k: int | None) -> int:
        kk = self.k if k is None else int(k)
        if kk < 1:
            raise ValueError(f"k must be at least 1, not {k}")
        if not self._native.built or len(self) == 0:
            raise RuntimeError("the index is empty: build it before searching")
        return kk

    def _use_layer(self, mode: str | None, partitioned: bool | None, max_groups: int | None,
                   max_vectors: int | None) -> bool:
        budget = bool(max_groups) or bool(max_vectors)
        if partitioned is False and budget:
            raise ValueError("max_groups and max_vectors apply to the partitioned layer")
        if partitioned is False:
            return False
        if self.partitions == 0:
            if partitioned or budget:
                raise ValueError("the index has no partitioned layer (build with partitions > 0)")
            return False
        if not self._certified(mode):
            if partitioned or budget:
                raise ValueError("the partitioned layer runs certified searches, not staged ones")
            return False
        return True

    def _check_graph_search(self, ef: int, mode: str | None, partitioned: bool | None,
                            max_groups: int | None, max_vectors: int | None) -> None:
        if isinstance(ef, bool) or not isinstance(ef, (int, np.integer)) or int(ef) < 1:
            raise ValueError(f"ef must be an integer of at least 1, not {ef!r}")
        if self.graph == 0:
            raise ValueError("the index has no graph (build with graph=M)")
        if mode is not None and mode != "certified" or partitioned or max_groups or max_vectors:
            raise ValueError("ef searches through the graph: mode, partitioned, max_groups and "
                             "max_vectors do not apply")

    def _certified(self, mode: str | None) -> bool:
        m = self._mode if mode is None else mode
        if m not in _MODES:
            raise ValueError(f"mode must be 'certified' or 'staged', not {m!r}")
        return m == "certified"

    def _queries(self, q: npt.ArrayLike) -> npt.NDArray[np.float32]:
        a = np.asarray(q)
        if a.dtype.kind not in "uif":
            raise TypeError(f"queries must be numbers (float32 preferred), not {a.dtype}")
        if a.ndim == 1:
            a = a[None, :]
        if a.ndim != 2 or a.shape[1] != self.dim:
            raise ValueError(f"queries must have shape ({self.dim},) or (nq, {self.dim}), "
                             f"not {np.shape(q)}")
        if a.dtype == np.float32:  # nothing to convert (and no errstate to enter)
            return np.ascontiguousarray(a)
        with np.errstate(over="ignore"):  # values beyond float32 become inf, refused natively
            return np.ascontiguousarray(a, dtype=np.float32)
