"""VectorIndex after its build: adds, removes and user ids, and range search. Every answer is
checked against an exhaustive float64 numpy search over the live vectors, kept in a model of
the index (ids and rows in storage order, which also orders equal distances)."""
from __future__ import annotations

import json
import threading

import numpy as np
import pytest

import ostrel_nano
from ostrel_nano.index import _record_crc

DIM = 16


def clustered(rng: np.random.Generator, n: int, lo: int = 0, hi: int = 255) -> np.ndarray:
    centres = rng.integers(lo, hi + 1, size=(6, DIM))
    rows = centres[rng.integers(0, 6, n)] + rng.integers(-12, 13, size=(n, DIM))
    return np.clip(rows, lo, hi).astype(np.uint8)


class Model:
    """The live vectors as the index should hold them."""

    def __init__(self, rows: np.ndarray, ids: np.ndarray) -> None:
        self.rows, self.ids = rows, ids

    def add(self, rows: np.ndarray, ids: np.ndarray) -> None:
        self.rows = np.concatenate([self.rows, rows])
        self.ids = np.concatenate([self.ids, ids])

    def remove(self, ids: np.ndarray) -> None:
        keep = ~np.isin(self.ids, ids)
        self.rows, self.ids = self.rows[keep], self.ids[keep]

    def scores(self, metric: str, q: np.ndarray) -> np.ndarray:
        x = self.rows.astype(np.float64)
        q = np.atleast_2d(q).astype(np.float64)
        if metric == "l2":
            return ((x[None] - q[:, None]) ** 2).sum(-1)
        dot = q @ x.T
        if metric == "ip":
            return dot
        return dot / np.sqrt((x * x).sum(1)[None] * (q * q).sum(1)[:, None])

    def order(self, metric: str, s: np.ndarray) -> np.ndarray:
        """Best first; equal scores by storage position."""
        pos = np.broadcast_to(np.arange(s.shape[1]), s.shape)
        return np.lexsort((pos, s if metric == "l2" else -s), axis=1)


def check_search(index: ostrel_nano.VectorIndex, model: Model, q: np.ndarray, k: int,
                 exact: bool) -> None:
    metric = index.metric
    s = model.scores(metric, q)
    order = model.order(metric, s)[:, :k]
    want_d = np.take_along_axis(s, order, axis=1)
    ids, dist = index.search(q, k)
    m = min(k, len(model.ids))
    np.testing.assert_allclose(dist[:, :m], want_d, rtol=1e-5, atol=1e-4)
    if exact:  # integer data: the float32 scores are exact, so are the ties
        np.testing.assert_array_equal(ids[:, :m], model.ids[order])
        np.testing.assert_array_equal(dist[:, :m], want_d.astype(np.float32))
    else:
        np.testing.assert_array_equal(np.sort(ids[:, :m], 1), np.sort(model.ids[order], 1))
    assert (ids[:, m:] == -1).all()
    _, _, cert = index.search_with_certificate(q[0], k)
    assert cert.fully_certified
    assert cert.scanned == len(model.ids)
    assert cert.exact_count + cert.excluded_count == len(model.ids)


def check_range(index: ostrel_nano.VectorIndex, model: Model, q: np.ndarray, k: int,
                exact: bool) -> None:
    """Radii at the k-th score (exact ties at the radius), just beyond it, and halfway. With
    float scores a vector within rounding of the radius may fall either way."""
    metric = index.metric
    s = model.scores(metric, q)
    kth = np.sort(s if metric == "l2" else -s, axis=1)[:, min(k, s.shape[1]) - 1]
    kth = kth if metric == "l2" else -kth
    step = np.inf if metric == "l2" else -np.inf
    sign = 1.0 if metric == "l2" else -1.0  # distances: smaller is inside
    for radius in (kth[0], np.nextafter(np.float32(kth[0]), step), kth[0] * 0.5):
        r = float(np.float32(radius))
        lims, ids, dist = index.range_search(q, r)
        assert lims.shape == (len(q) + 1,) and lims[0] == 0 and lims[-1] == len(ids)
        tol = 0.0 if exact else 1e-5 * (1 + abs(r))
        sure = sign * s < sign * r - tol
        maybe = sign * s < sign * r + tol
        order = model.order(metric, s)
        for i in range(len(q)):
            got = ids[lims[i]:lims[i + 1]]
            want = [j for j in order[i] if sure[i, j]]
            if exact:
                np.testing.assert_array_equal(got, model.ids[want])
                np.testing.assert_array_equal(dist[lims[i]:lims[i + 1]], s[i, want])
            else:
                assert set(model.ids[want]) <= set(got) <= set(model.ids[maybe[i]])
                at = np.searchsorted(np.sort(model.ids), got)
                pos = np.argsort(model.ids)[at]
                np.testing.assert_allclose(dist[lims[i]:lims[i + 1]], s[i, pos], rtol=1e-5,
                                           atol=1e-5)


CASES = [  # (dtype, metric, partitions)
    ("uint8", "l2", 0),
    ("uint8", "l2", 8),
    ("uint8", "cosine", 8),
    ("float32", "l2", 0),
    ("float32", "ip", 0),
    ("float32", "cosine", 8),
]


@pytest.mark.parametrize("dtype,metric,partitions", CASES,
                         ids=[f"{d}-{m}-p{p}" for d, m, p in CASES])
def test_random_updates_match_exhaustive_search(tmp_path, dtype, metric, partitions):
    rng = np.random.default_rng(len(dtype) * 7 + partitions + len(metric))

    def rows(n: int, wide: bool = False) -> np.ndarray:
        # The build sees a narrow range; later vectors may lie far outside it, so their int8
        # codes saturate and their bounds must carry the allowance.
        u = clustered(rng, n, 0, 255) if wide else clustered(rng, n, 90, 160)
        if dtype == "uint8":
            return u
        return ((u.astype(np.float32) - 120) / 17 + rng.normal(0, 0.05, u.shape)).astype(np.float32)

    base = rows(300)
    index = ostrel_nano.VectorIndex(DIM, metric=metric, m1=8, m2=0, partitions=partitions,
                                    learned_basis=True)
    index.build(base)
    model = Model(base, np.arange(300, dtype=np.int64))
    exact = dtype == "uint8" and metric == "l2"
    next_id = 300
    for step in range(14):
        op = rng.integers(0, 3)
        if op == 0 or len(model.ids) < 60:
            x = rows(int(rng.integers(1, 70)), wide=bool(rng.integers(0, 2)))
            if rng.integers(0, 2):
                ids = next_id + 5 + rng.permutation(len(x)).astype(np.int64) * 3
                index.add_with_ids(x, ids)
            else:  # ids after the largest ever given
                ids = np.arange(next_id, next_id + len(x))
                index.add(x)
            next_id = int(ids.max()) + 1
            model.add(x, ids)
        elif op == 1:
            gone = rng.choice(model.ids, size=int(rng.integers(1, 40)), replace=False)
            assert index.remove_ids(gone) == len(gone)
            model.remove(gone)
            ids, _ = index.search(model.rows[:5].astype(np.float32), 20)
            assert not np.isin(ids, gone).any()
        else:
            index.save(tmp_path / "ix")
            index = ostrel_nano.VectorIndex.load(tmp_path / "ix")
        assert len(index) == index.ntotal == len(model.ids)
        np.testing.assert_array_equal(index.ids, model.ids)
        q = np.concatenate([model.rows[rng.integers(0, len(model.ids), 3)].astype(np.float32),
                            rows(3, wide=True).astype(np.float32)])
        check_search(index, model, q, 7, exact)
        if step % 3 == 0:
            check_range(index, model, q[:3], 7, exact)
    if partitions:
        index.rebalance()
        check_search(index, model, q, 7, exact)


def test_removing_every_vector_then_adding_again():
    rng = np.random.default_rng(3)
    base = clustered(rng, 200)
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0, partitions=4)
    index.build(base)
    assert index.remove_ids(np.arange(200)) == 200
    assert len(index) == 0
    with pytest.raises(RuntimeError, match="empty"):
        index.search(base[0].astype(np.float32))
    x = clustered(rng, 50)
    index.add(x)  # ids continue after the largest ever given
    np.testing.assert_array_equal(index.ids, np.arange(200, 250))
    model = Model(x, np.arange(200, 250))
    assert index.partitions > 0
    check_search(index, model, x[:4].astype(np.float32), 5, True)


def test_folder_without_ids_loads_with_row_numbers(tmp_path):
    """Folders written before the index took ids: their vectors get the row numbers."""
    base = clustered(np.random.default_rng(4), 120)
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0).build(base)
    index.save(tmp_path / "old")
    record = tmp_path / "old" / "config.json"
    meta = json.loads(record.read_text())
    for key in ("ids", "next_id"):
        del meta[key]
    meta["record_crc32"] = _record_crc(meta)
    record.write_text(json.dumps(meta))
    loaded = ostrel_nano.VectorIndex.load(tmp_path / "old")
    np.testing.assert_array_equal(loaded.ids, np.arange(120))
    loaded.add(base[:2])
    np.testing.assert_array_equal(loaded.ids[-2:], [120, 121])


def test_user_ids_round_trip(tmp_path):
    base = clustered(np.random.default_rng(5), 100)
    ids = np.random.default_rng(6).permutation(np.arange(5, 2**40, 2**33))[:100].astype(np.int64)
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0)
    index.add_with_ids(base, ids)  # an unbuilt index builds from its first add
    index.save(tmp_path / "ix")
    loaded = ostrel_nano.VectorIndex.load(tmp_path / "ix")
    np.testing.assert_array_equal(loaded.ids, ids)
    got, dist = loaded.search(base[[7, 42]].astype(np.float32), 1)
    np.testing.assert_array_equal(got[:, 0], ids[[7, 42]])
    np.testing.assert_array_equal(dist[:, 0], [0, 0])
    loaded.add(base[:1])  # no ids: after the largest
    assert loaded.ids[-1] == ids.max() + 1


def test_edited_ids_file_is_refused(tmp_path):
    base = clustered(np.random.default_rng(7), 50)
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0)
    index.build(base)
    index.remove_ids([3])
    index.save(tmp_path / "ix")
    np.save(tmp_path / "ix" / "ids.npy", np.arange(49, dtype=np.int64)[::-1].copy())
    with pytest.raises(ValueError, match="ids.npy"):
        ostrel_nano.VectorIndex.load(tmp_path / "ix")


U8 = clustered(np.random.default_rng(8), 40)
F32 = np.random.default_rng(9).normal(size=(40, DIM)).astype(np.float32)
NAN = F32[:2].copy()
NAN[1, 3] = np.nan
ERRORS = [  # (dtype of the index, call, message)
    ("uint8", lambda ix: ix.add(F32[:2]), "uint8 like the built"),
    ("float32", lambda ix: ix.add(U8[:2]), "float32 like the built"),
    ("uint8", lambda ix: ix.add(U8[:2, :8]), r"shape \(n, 16\)"),
    ("uint8", lambda ix: ix.add_with_ids(U8[:2], [100, 100]), "id 100 is given twice"),
    ("uint8", lambda ix: ix.add_with_ids(U8[:2], [5, 100]), "id 5 is already in the index"),
    ("uint8", lambda ix: ix.add_with_ids(U8[:2], [7]), "2 vectors need 2 ids"),
    ("uint8", lambda ix: ix.add_with_ids(U8[:1], [-1]), "0 or more"),
    ("uint8", lambda ix: ix.add_with_ids(U8[:1], [1.5]), "integers"),
    ("float32", lambda ix: ix.add(NAN), "new row 1 holds NaN"),
    ("uint8", lambda ix: ix.remove_ids([3, 40]), "id 40 is not in the index"),
    ("uint8", lambda ix: ix.range_search(U8[0].astype(np.float32), float("nan")), "finite"),
    ("uint8", lambda ix: ix.rebalance(), "no partitioned layer"),
]


@pytest.mark.parametrize("dtype,call,message", ERRORS, ids=[e[2] for e in ERRORS])
def test_bad_updates_are_refused_and_change_nothing(dtype, call, message):
    base = U8 if dtype == "uint8" else F32
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0).build(base)
    q = base[:3].astype(np.float32)
    before = index.search(q, 4)
    with pytest.raises(ValueError, match=message):
        call(index)
    assert len(index) == 40
    np.testing.assert_array_equal(index.ids, np.arange(40))
    after = index.search(q, 4)
    np.testing.assert_array_equal(before[0], after[0])


def test_searches_during_adds_see_whole_adds():
    """A search runs before or after an add, never within: its certificate counts one of the
    sizes the index passes through, and every vector it returns is of that state."""
    rng = np.random.default_rng(10)
    base = clustered(rng, 2000)
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0, partitions=8).build(base)
    batches = [clustered(rng, 500) for _ in range(6)]
    sizes = {2000 + 500 * i for i in range(7)}
    q = batches[-1][0].astype(np.float32)  # found (distance 0) once the last batch is in
    seen: list[tuple[int, int, float, bool]] = []
    done = threading.Event()

    def reader() -> None:
        while not done.is_set():
            ids, dist, cert = index.search_with_certificate(q, 3)
            seen.append((cert.scanned, int(ids[0]), float(dist[0]), cert.fully_certified))

    t = threading.Thread(target=reader)
    t.start()
    try:
        for b in batches:
            index.add(b)
    finally:
        done.set()
        t.join()
    assert seen
    for scanned, first, d0, certified in seen:
        assert scanned in sizes and certified
        assert first < scanned
        if d0 == 0 and first >= 4500:
            assert scanned == 5000


def test_exclusion_lists_name_live_user_ids():
    rng = np.random.default_rng(11)
    base = clustered(rng, 300)
    index = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0).build(base)
    index.add_with_ids(clustered(rng, 100), np.arange(5000, 5100))
    gone = np.concatenate([np.arange(0, 300, 7), np.arange(5000, 5100, 3)])
    index.remove_ids(gone)
    ids, _, cert = index.search_with_certificate(base[1].astype(np.float32), 5, lists=True)
    assert cert.excluded_ids is not None
    listed = cert.excluded_ids
    assert len(listed) == cert.excluded_count == len(np.unique(listed))
    assert np.isin(listed, index.ids).all() and not np.isin(listed, gone).any()
    assert not np.isin(ids, listed).any()
