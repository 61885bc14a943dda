"""A vector index split by id range into shards, each held by a Dask worker.

    with ostrel_nano.ShardedIndex(128, shards=2, metric="l2", partitions=256) as index:
        index.build(np.load("base.npy", mmap_mode="r"))   # sent chunk by chunk
        ids, distances, unchecked = index.search(queries, k=10)

Each shard is a :class:`~ostrel_nano.VectorIndex` built and kept on one worker (a Dask actor
pinned to it), its vectors under their ids in the whole index. A search sends the queries to
every shard, each shard answers with its own top k, and the answers are merged: best distance
first, equal distances by smaller id, exactly the order of one index over all vectors.
``add`` puts new vectors into the shard that holds the fewest, ``remove_ids`` removes vectors
from the shards that hold them. Certificates compose:
a shard's k-th distance is never better than the merged one, so every vector a shard excluded
stays excluded, and the merged count of unchecked vectors is the sum of the shards' counts.

Without ``client`` or ``address`` a :class:`distributed.LocalCluster` is started on this machine
(and closed with the index); ``address`` connects to a running scheduler. A worker lost while a
search is under way raises :class:`ShardLostError`; no partial answer is returned.

Needs the optional dependency ``dask[distributed]`` (``pip install ostrel-nano[dask]``).
"""
from __future__ import annotations

import importlib
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from .index import VectorIndex

__all__ = ["ShardLostError", "ShardedIndex"]


class ShardLostError(RuntimeError):
    """A shard did not answer (its worker is gone or failed); the search has no result."""


class _Shard:
    """One shard on its worker: rows arrive in chunks, then the index is built over them."""

    def __init__(self, dim: int, count: int, dtype: str, options: dict[str, Any]) -> None:
        self._rows: npt.NDArray[Any] | None = np.empty((count, dim), dtype=np.dtype(dtype))
        self._options = options
        self._dim = dim
        self._index: VectorIndex | None = None

    def put(self, start: int, chunk: npt.NDArray[Any]) -> int:
        assert self._rows is not None
        self._rows[start:start + len(chunk)] = chunk
        return len(chunk)

    def build(self, first_id: int) -> float:
        assert self._rows is not None
        index = VectorIndex(self._dim, **self._options)
        index.build(self._rows, copy=False)
        index._set_ids(np.arange(first_id, first_id + len(self._rows), dtype=np.int64))
        self._index = index
        return index.build_seconds

    def add(self, chunk: npt.NDArray[Any], ids: npt.NDArray[np.int64]) -> int:
        assert self._index is not None
        self._index.add(chunk, ids)
        return len(chunk)

    def remove_ids(self, ids: npt.NDArray[np.int64]) -> int:
        assert self._index is not None
        return self._index.remove_ids(ids)

    def search(self, queries: npt.NDArray[np.float32], k: int,
               kwargs: dict[str, Any]) -> tuple[Any, Any, Any]:
        assert self._index is not None
        return self._index.search_counted(queries, k, **kwargs)

    def count(self) -> int:
        return 0 if self._index is None else len(self._index)


def _as_rows(x: Any) -> npt.NDArray[Any]:
    """An array, or a path to a .npy file (memory-mapped, never read whole)."""
    if isinstance(x, (str, os.PathLike)):
        rows: npt.NDArray[Any] = np.load(os.fspath(x), mmap_mode="r")
        return rows
    return np.asarray(x) if not isinstance(x, np.ndarray) else x


class ShardedIndex:
    """Vectors split by id range over Dask workers; one :class:`VectorIndex` per shard.

    ``shards`` defaults to the number of workers. ``client`` (a ``distributed.Client``) or
    ``address`` (a scheduler address) choose the cluster; with neither, a ``LocalCluster`` of
    ``n_workers`` workers (``processes`` chooses worker processes or threads) is started.
    ``timeout`` (seconds) bounds every wait for a shard. The other keywords are the options of
    :class:`VectorIndex`.
    """

    def __init__(self, dim: int, *, shards: int | None = None, client: Any = None,
                 address: str | None = None, n_workers: int = 2, processes: bool = True,
                 threads_per_worker: int = 1, timeout: float = 300.0,
                 **options: Any) -> None:
        try:
            distributed: Any = importlib.import_module("distributed")
        except ImportError as e:  # pragma: no cover - exercised without dask only
            raise ImportError("ShardedIndex needs dask.distributed: "
                              "pip install 'ostrel-nano[dask]'") from e
        VectorIndex(dim, **options)  # checks the options before any worker is started
        self._dim = int(dim)
        self._options = dict(options)
        self._timeout = float(timeout)
        self._cluster: Any = None
        self._own_client = client is None
        if client is not None:
            self._client = client
        elif address is not None:
            self._client = distributed.Client(address)
        else:
            self._cluster = distributed.LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                                         processes=processes, dashboard_address=":0")
            self._client = distributed.Client(self._cluster)
        workers = sorted(self._client.scheduler_info()["workers"])
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        self._n_shards = int(shards) if shards is not None else len(workers)
        if self._n_shards < 1:
            raise ValueError(f"shards must be at least 1, not {shards}")
        self._workers = [workers[i % len(workers)] for i in range(self._n_shards)]
        self._actors: list[Any] = []
        self._starts: list[int] = []
        self._metric = VectorIndex(dim, **options).metric
        self._count = 0
        self._dtype: np.dtype[Any] | None = None
        # Every live id, ascending, and the shard holding it.
        self._ids = np.empty(0, dtype=np.int64)
        self._shard_of = np.empty(0, dtype=np.int32)
        self._sizes: list[int] = []
        self._next_id = 0

    # ------------------------------------------------------------------ lifecycle

    def close(self) -> None:
        """Drop the shards, and shut down the client and cluster this index started itself."""
        self._actors = []
        if self._own_client:
            self._client.close()
        if self._cluster is not None:
            self._cluster.close()
            self._cluster = None

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __len__(self) -> int:
        return self._count

    def __repr__(self) -> str:
        return (f"ShardedIndex(dim={self._dim}, shards={self._n_shards}, metric={self._metric!r}, "
                f"count={self._count})")

    @property
    def shards(self) -> list[tuple[int, int, str]]:
        """(first id, end id, worker address) of every shard, as built (added vectors join the
        smallest shard, under the ids add gave them)."""
        ends = self._starts[1:] + [self._count]
        return [(s, e, w) for s, e, w in zip(self._starts, ends, self._workers)]

    @property
    def client(self) -> Any:
        """The dask.distributed Client the shards run on."""
        return self._client

    # ------------------------------------------------------------------ build

    def build(self, x: Any, *, chunk_rows: int = 65536) -> ShardedIndex:
        """Index the rows of x: an array (a memory map included) of uint8 or float32 (n, dim),
        or a path to a .npy file, which is memory-mapped. Rows travel to their shard's worker
        ``chunk_rows`` at a time, so this process never holds more than one chunk."""
        rows = _as_rows(x)
        if rows.dtype not in (np.uint8, np.float32):
            raise TypeError(f"vectors must be uint8 or float32, not {rows.dtype}")
        if rows.ndim != 2 or rows.shape[1] != self._dim:
            raise ValueError(f"vectors must have shape (n, {self._dim}), not {rows.shape}")
        n = int(rows.shape[0])
        if n < self._n_shards:
            raise ValueError(f"{n} vectors cannot fill {self._n_shards} shards")
        chunk_rows = max(1, int(chunk_rows))
        bounds = [n * i // self._n_shards for i in range(self._n_shards + 1)]
        actors = []
        for i in range(self._n_shards):
            fut = self._client.submit(_Shard, self._dim, bounds[i + 1] - bounds[i],
                                      str(rows.dtype), self._options, actor=True,
                                      workers=[self._workers[i]], allow_other_workers=False,
                                      pure=False)
            actors.append(fut.result(timeout=self._timeout))
        for i, actor in enumerate(actors):
            for a in range(bounds[i], bounds[i + 1], chunk_rows):
                b = min(a + chunk_rows, bounds[i + 1])
                actor.put(a - bounds[i], np.ascontiguousarray(rows[a:b])).result(
                    timeout=self._timeout)
        self._gather([a.build(bounds[i]) for i, a in enumerate(actors)], actors_bounds=bounds)
        self._actors = actors
        self._starts = bounds[:-1]
        self._count = n
        self._dtype = rows.dtype
        self._ids = np.arange(n, dtype=np.int64)
        self._shard_of = np.repeat(np.arange(self._n_shards, dtype=np.int32), np.diff(bounds))
        self._sizes = [bounds[i + 1] - bounds[i] for i in range(self._n_shards)]
        self._next_id = n
        return self

    # ------------------------------------------------------------------ updates

    def add(self, x: Any, ids: npt.ArrayLike | None = None, *,
            chunk_rows: int = 65536) -> ShardedIndex:
        """Add the rows of x (n, dim), of the dtype the index was built from, to the shard that
        holds the fewest vectors, under int64 ids (unique, new to the index) or, without ids,
        the ids after the largest one so far. Rows travel ``chunk_rows`` at a time."""
        if not self._actors:
            raise RuntimeError("the index is empty: build it before adding vectors")
        rows = _as_rows(x)
        if rows.dtype != self._dtype:
            raise ValueError(f"vectors must be {self._dtype} like the built ones, not {rows.dtype}")
        if rows.ndim != 2 or rows.shape[1] != self._dim:
            raise ValueError(f"vectors must have shape (n, {self._dim}), not {rows.shape}")
        n = int(rows.shape[0])
        if ids is None:
            new = np.arange(self._next_id, self._next_id + n, dtype=np.int64)
        else:
            new = np.asarray(ids)
            if new.dtype.kind not in "iu" or new.shape != (n,):
                raise ValueError(f"ids must be {n} integers, one per vector")
            new = new.astype(np.int64)
            if len(np.unique(new)) != n:
                raise ValueError("ids must be unique")
            taken = np.isin(new, self._ids)
            if taken.any():
                raise ValueError(f"id {int(new[taken][0])} is already in the index")
        if n == 0:
            return self
        target = int(np.argmin(self._sizes))
        chunk_rows = max(1, int(chunk_rows))
        for a in range(0, n, chunk_rows):
            b = min(a + chunk_rows, n)
            chunk = np.ascontiguousarray(rows[a:b])
            if chunk.dtype == np.float32:
                bad = np.flatnonzero(~np.isfinite(chunk).all(axis=1))
                if len(bad):  # refused here, before a shard could fail on it
                    raise ValueError(f"vector {a + int(bad[0])} holds NaN or inf")
            self._gather([self._call(target, "add", chunk, new[a:b])])
        order = np.argsort(np.concatenate([self._ids, new]), kind="stable")
        self._ids = np.concatenate([self._ids, new])[order]
        self._shard_of = np.concatenate(
            [self._shard_of, np.full(n, target, dtype=np.int32)])[order]
        self._sizes[target] += n
        self._count += n
        self._next_id = max(self._next_id, int(new.max()) + 1)
        return self

    def remove_ids(self, ids: npt.ArrayLike) -> int:
        """Remove the vectors with these ids (each must be in the index) from the shards that
        hold them; returns how many were removed."""
        if not self._actors:
            raise RuntimeError("the index is empty: build it before removing vectors")
        want = np.unique(np.asarray(ids, dtype=np.int64).ravel())
        at = np.searchsorted(self._ids, want)
        known = (at < len(self._ids)) & (self._ids[np.minimum(at, len(self._ids) - 1)] == want)
        if not known.all():
            raise ValueError(f"id {int(want[~known][0])} is not in the index")
        shard = self._shard_of[at]
        held = [i for i in range(len(self._actors)) if (shard == i).any()]
        self._gather([self._call(i, "remove_ids", want[shard == i]) for i in held])
        for i in held:
            self._sizes[i] -= int((shard == i).sum())
        keep = np.ones(len(self._ids), dtype=bool)
        keep[at] = False
        self._ids, self._shard_of = self._ids[keep], self._shard_of[keep]
        self._count -= len(want)
        return int(len(want))

    # ------------------------------------------------------------------ search

    def search(self, q: npt.ArrayLike, k: int | None = None, **kwargs: Any,
               ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The k best vectors of each query over all shards: (ids int64 (nq, k), distances
        float32 (nq, k), unchecked int64 (nq,)), like :meth:`VectorIndex.search_counted`.
        Keywords (``mode``, ``max_groups``, ``max_vectors``) go to every shard's search."""
        if not self._actors:
            raise RuntimeError("the index is empty: build it before searching")
        qs = np.asarray(q, dtype=np.float32)
        if qs.ndim == 1:
            qs = qs[None, :]
        if qs.ndim != 2 or qs.shape[1] != self._dim:
            raise ValueError(f"queries must have shape ({self._dim},) or (nq, {self._dim}), "
                             f"not {np.shape(q)}")
        kk = int(k) if k is not None else int(self._options.get("k", 10))
        if kk < 1:
            raise ValueError(f"k must be at least 1, not {k}")
        answers = self._gather([self._call(i, "search", qs, kk, kwargs)
                                for i in range(len(self._actors))])
        ids = np.concatenate([a[0] for a in answers], axis=1)  # padding stays -1
        dist = np.concatenate([a[1] for a in answers], axis=1)
        unchecked = np.sum([np.asarray(a[2], dtype=np.int64) for a in answers], axis=0)
        # Best first: smaller distance (larger cosine), then smaller id; padding (-1) last.
        primary = dist if self._metric == "l2" else -dist
        pad = ids < 0
        order = np.lexsort((np.where(pad, np.iinfo(np.int64).max, ids), primary, pad), axis=1)[:, :kk]
        return (np.take_along_axis(ids, order, axis=1),
                np.take_along_axis(dist, order, axis=1).astype(np.float32),
                unchecked.astype(np.int64))

    def _lost(self, i: int, e: BaseException, bounds: list[int] | None = None) -> ShardLostError:
        b = bounds or self._starts + [self._count]
        return ShardLostError(
            f"shard {i} (ids {b[i]} to {b[i + 1] - 1}) on worker {self._workers[i]} did not "
            f"answer ({type(e).__name__}: {e}); no result is returned")

    def _call(self, i: int, method: str, *args: Any) -> Any:
        """Starts a call on shard i; a shard whose worker is known to be gone fails here."""
        try:
            return getattr(self._actors[i], method)(*args)
        except Exception as e:
            raise self._lost(i, e) from e

    def _gather(self, futures: list[Any], actors_bounds: list[int] | None = None) -> list[Any]:
        out = []
        for i, f in enumerate(futures):
            try:
                out.append(f.result(timeout=self._timeout))
            except Exception as e:  # the worker died, left, or the call failed there
                raise self._lost(i, e, actors_bounds) from e
        return out
