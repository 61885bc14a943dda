"""ostrel_nano.VectorIndex: shapes, dtypes and errors; exact results against a float32 numpy
reference summed in index order; certificates; save/load; searches from several threads;
recall on real SIFT descriptors."""
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import ostrel_nano
from ostrel_nano import Certificate, VectorIndex

DATA = Path(__file__).parent / "data"


def clustered(n, d, seed, clusters=6, spread=25):
    rng = np.random.default_rng(seed)
    centres = rng.integers(0, 256, size=(clusters, d))
    rows = centres[rng.integers(0, clusters, size=n)] + rng.integers(-spread, spread + 1, (n, d))
    return np.clip(rows, 0, 255).astype(np.uint8)


def reference_scores(x, q, metric):
    """Exact scores in float32, every sum in index order (no pairwise summation)."""
    x = x.astype(np.float32)
    q = np.asarray(q, dtype=np.float32)
    if metric == "l2":
        acc = np.zeros(len(x), np.float32)
        for j in range(x.shape[1]):
            diff = x[:, j] - q[j]
            acc = acc + diff * diff
        return acc
    if metric == "ip":
        acc = np.zeros(len(x), np.float32)
        for j in range(x.shape[1]):
            acc = acc + x[:, j] * q[j]
        return acc
    dot = np.zeros(len(x), np.float32)
    xx = np.zeros(len(x), np.float32)
    qq = np.float32(0)
    for j in range(x.shape[1]):
        dot = dot + x[:, j] * q[j]
        xx = xx + x[:, j] * x[:, j]
        qq = np.float32(qq + q[j] * q[j])
    d = np.sqrt(xx * qq)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(d > np.float32(1e-10), dot / d, np.float32(0)).astype(np.float32)


def reference_topk(x, q, k, metric):
    s = reference_scores(x, q, metric)
    order = np.lexsort((np.arange(len(s)), s if metric == "l2" else -s))[:k]
    return order, s[order]


@pytest.fixture(scope="module")
def data():
    x = clustered(3000, 24, 1)
    rng = np.random.default_rng(2)
    q = (x[rng.integers(0, 3000, 7)].astype(np.float32) + rng.normal(0, 6, (7, 24))).astype(np.float32)
    return x, q


CONFIGS = [
    dict(metric="l2", m1=8, m2=0),
    dict(metric="l2", m1=8, m2=12, learned_basis=True),
    dict(metric="l2", m1=8, m2=0, float_codes=True),
    dict(metric="cosine", m1=8, m2=12),
    dict(metric="cosine", m1=8, m2=0, learned_basis=True, float_codes=True),
]


@pytest.mark.parametrize("cfg", CONFIGS, ids=lambda c: "-".join(f"{k}{v}" for k, v in c.items()))
def test_certified_search_is_the_exact_search(data, cfg):
    x, q = data
    index = VectorIndex(24, k=5, **cfg).build(x)
    ids, dist = index.search(q, k=9)
    assert ids.shape == (7, 9) and ids.dtype == np.int64
    assert dist.shape == (7, 9) and dist.dtype == np.float32
    for i in range(len(q)):
        want_ids, want = reference_topk(x, q[i], 9, cfg["metric"])
        np.testing.assert_array_equal(dist[i], want)
        # Ids agree wherever the distance is not tied with a neighbour's.
        np.testing.assert_array_equal(ids[i], want_ids)


@pytest.mark.parametrize("cfg", CONFIGS[:1] + CONFIGS[3:4])
def test_staged_search_returns_exact_scores_and_an_honest_certificate(data, cfg):
    x, q = data
    index = VectorIndex(24, k=5, mode="staged", stage1_keep_frac=0.05, **cfg).build(x)
    ids, dist, cert = index.search_with_certificate(q[0], lists=True)
    s = reference_scores(x, q[0], cfg["metric"])
    np.testing.assert_array_equal(dist, s[ids])
    assert isinstance(cert, Certificate)
    assert cert.scanned == 3000 and cert.bound_violations == 0
    assert cert.excluded_count == len(cert.excluded_ids)
    # Every excluded vector really is worse than the k-th result.
    worse = s[cert.excluded_ids] > s[ids[-1]] if cfg["metric"] == "l2" else s[cert.excluded_ids] < s[ids[-1]]
    assert worse.all()
    assert not np.isin(ids, cert.excluded_ids).any()
    assert 0 <= cert.uncertified <= 3000 - cert.excluded_count
    assert cert.fully_certified == (cert.uncertified == 0)


KEEP_ALL = dict(stage1_keep_frac=1.0, stage2_keep_frac=1.0, stage2_keep_max=3000)
STAGED = [  # (configuration, every vector survives both stages)
    pytest.param(dict(metric="l2", stage1_keep_frac=0.05), False, id="l2"),
    pytest.param(dict(metric="cosine", stage1_keep_frac=0.1, early_stop=True), False,
                 id="cos-early"),
    pytest.param(dict(metric="ip", float_codes=True, stage1_keep_frac=0.1), False, id="ip-float"),
    pytest.param(dict(metric="l2", **KEEP_ALL), True, id="l2-all"),
    pytest.param(dict(metric="l2", early_stop=True, **KEEP_ALL), True, id="l2-all-early"),
    pytest.param(dict(metric="cosine", learned_basis=True, early_stop=True, **KEEP_ALL), True,
                 id="cos-all-early"),
]


@pytest.mark.parametrize("cfg, keep_all", STAGED)
def test_staged_search_with_stage_two_and_blended_keys(data, cfg, keep_all):
    """Two stages with blended keys: scores and order against numpy, and a certificate that
    accounts for every vector exactly once, with or without lists."""
    x, q = data
    index = VectorIndex(24, k=5, m1=8, m2=12, blend_bounds=True, mode="staged", **cfg).build(x)
    l2 = cfg["metric"] == "l2"
    for i in range(3):
        ids, dist, cert = index.search_with_certificate(q[i], lists=True)
        ids0, dist0, counted = index.search_with_certificate(q[i])
        s = reference_scores(x, q[i], cfg["metric"])
        np.testing.assert_array_equal(ids0, ids)
        np.testing.assert_array_equal(dist0, dist)
        np.testing.assert_array_equal(dist, s[ids])
        rank = np.lexsort((ids, dist if l2 else -dist))
        np.testing.assert_array_equal(rank, np.arange(len(ids)))
        assert cert.stage2_count <= cert.stage1_count
        assert cert.exact_count <= cert.stage2_count
        if not cfg.get("early_stop"):
            assert cert.exact_count == cert.stage2_count
        assert cert.exact_count + cert.excluded_count + cert.uncertified == 3000
        assert cert.bound_violations == 0 and cert.kth_score == dist[-1]
        # Counts alone (no lists) take another path to the same numbers.
        assert (counted.exact_count, counted.excluded_count, counted.uncertified,
                counted.kth_score) == (cert.exact_count, cert.excluded_count, cert.uncertified,
                                       cert.kth_score)
        assert len(cert.excluded_ids) == cert.excluded_count
        assert not np.isin(ids, cert.excluded_ids).any()
        kth = s[ids[-1]]
        assert (s[cert.excluded_ids] > kth if l2 else s[cert.excluded_ids] < kth).all()
        if keep_all or cert.fully_certified:
            # Every vector survives, or every one not rescored is shown worse: the exact top k.
            want_ids, want = reference_topk(x, q[i], 5, cfg["metric"])
            np.testing.assert_array_equal(ids, want_ids)
            np.testing.assert_array_equal(dist, want)
        if keep_all:
            assert cert.stage2_count == 3000
            if not cfg.get("early_stop"):
                # Every vector rescored: none is left for the exclusions.
                assert cert.exact_count == 3000 and cert.excluded_count == 0


def test_certificate_of_the_certified_search(data):
    x, q = data
    index = VectorIndex(24, metric="l2", m1=8, m2=0, learned_basis=True).build(x)
    ids, dist, cert = index.search_with_certificate(q[3], k=4)
    assert ids.shape == (4,) and dist.shape == (4,)
    assert cert.fully_certified and cert.uncertified == 0
    assert cert.exact_count + cert.excluded_count == 3000
    assert cert.kth_score == dist[-1]
    assert cert.excluded_ids is None  # counts only unless asked
    _, _, listed = index.search_with_certificate(q[3], k=4, lists=True)
    assert len(listed.excluded_ids) == listed.excluded_count == cert.excluded_count
    assert np.all(np.diff(listed.excluded_ids) > 0)
    s = reference_scores(x, q[3], "l2")
    assert (s[listed.excluded_ids] > dist[-1]).all()
    assert (listed.excluded_lower_bounds <= s[listed.excluded_ids] * (1 + 1e-5) + 1).all()


def test_one_query_and_float32_vectors(data):
    x, q = data
    index = VectorIndex(24, metric="l2", m1=8, m2=0).build(x)
    ids, dist = index.search(q[0])
    assert ids.shape == (1, 10) and dist.shape == (1, 10)
    # float32 rows in [-1, 1] are stored as bytes; queries go to the same space and distances
    # come back in the floats' scale.
    f = (x.astype(np.float32) / np.float32(127.5) - np.float32(1)).astype(np.float32)
    findex = VectorIndex(24, metric="l2", m1=8, m2=0).build(f)
    assert findex.dtype == np.float32
    fids, fdist = findex.search(f[:3], k=1)
    np.testing.assert_array_equal(fids[:, 0], [0, 1, 2])
    assert np.all(fdist < 1e-3)


def test_fewer_vectors_than_k_are_padded():
    x = clustered(3, 8, 4)
    for metric, pad in (("l2", np.inf), ("cosine", -np.inf)):
        ids, dist = VectorIndex(8, metric=metric, m1=4, m2=0).build(x).search(x[0].astype(np.float32), k=5)
        assert sorted(ids[0, :3]) == [0, 1, 2]
        assert list(ids[0, 3:]) == [-1, -1] and list(dist[0, 3:]) == [pad, pad]


@pytest.mark.parametrize("call, error", [
    (lambda ix, x: ix.search(np.zeros(23, np.float32)), ValueError),
    (lambda ix, x: ix.search(np.zeros((2, 25), np.float32)), ValueError),
    (lambda ix, x: ix.search(np.array(["a"] * 24)), TypeError),
    (lambda ix, x: ix.search(np.zeros(24, np.complex64)), TypeError),
    (lambda ix, x: ix.search(np.zeros(24, np.float32), k=0), ValueError),
    (lambda ix, x: ix.search(np.zeros(24, np.float32), mode="fast"), ValueError),
    (lambda ix, x: ix.search_with_certificate(np.zeros((2, 24), np.float32)), ValueError),
    (lambda ix, x: ix.build(x.astype(np.float64)), TypeError),
    (lambda ix, x: ix.build(x.astype(np.int32)), TypeError),
    (lambda ix, x: ix.build(x[:, :20]), ValueError),
    (lambda ix, x: ix.build(x[:0]), ValueError),
    (lambda ix, x: VectorIndex(24, metric="dot"), ValueError),
    (lambda ix, x: VectorIndex(24, m1=300), ValueError),
    (lambda ix, x: VectorIndex(0), ValueError),
])
def test_errors(data, call, error):
    x, _ = data
    index = VectorIndex(24, m1=8, m2=0).build(x)
    with pytest.raises(error):
        call(index, x)


def test_empty_index():
    index = VectorIndex(24, m1=8, m2=0)
    assert len(index) == 0
    with pytest.raises(RuntimeError, match="empty"):
        index.search(np.zeros(24, np.float32))
    with pytest.raises(RuntimeError, match="empty"):
        index.save("never-written")
    assert not Path("never-written").exists()


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_save_and_load_keep_the_vectors(data, tmp_path, dtype):
    x, q = data
    rows = x if dtype == np.uint8 else (x / np.float32(127.5) - 1).astype(np.float32)
    qs = q if dtype == np.uint8 else (q / np.float32(127.5) - 1).astype(np.float32)
    index = VectorIndex(24, metric="l2", k=6, m1=8, m2=12, learned_basis=True).build(rows)
    want = index.search(qs)
    index.save(tmp_path / "ix")
    for loaded in (VectorIndex.load(tmp_path / "ix"), VectorIndex.load(tmp_path / "ix", mmap=True),
                   VectorIndex.load(str(tmp_path / "ix"), vectors=rows)):
        assert len(loaded) == 3000 and loaded.dtype == dtype and loaded.k == 6
        assert loaded.config == index.config
        for a, b in zip(loaded.search(qs), want):
            np.testing.assert_array_equal(a, b)
    index.save(tmp_path / "bare", vectors=False)
    assert not (tmp_path / "bare" / "vectors.npy").exists()
    with pytest.raises(ValueError, match="no vectors"):
        VectorIndex.load(tmp_path / "bare")
    with pytest.raises(ValueError, match="3000"):
        VectorIndex.load(tmp_path / "bare", vectors=rows[:10])
    np.testing.assert_array_equal(VectorIndex.load(tmp_path / "bare", vectors=rows).search(qs)[0], want[0])


def test_uint8_rows_are_copied_unless_asked(data):
    x, q = data
    mine = x.copy()
    index = VectorIndex(24, metric="l2", m1=8, m2=0).build(mine)
    want = index.search(q)
    mine[:] = 0
    np.testing.assert_array_equal(index.search(q)[0], want[0])


def test_threads_give_the_serial_results(data):
    x, q = data
    index = VectorIndex(24, metric="l2", m1=8, m2=12).build(x)
    many = np.repeat(q, 6, axis=0)
    serial = [index.search(row) for row in many]
    batch = index.search(many)
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(index.search, many))
        staged = list(pool.map(lambda r: index.search(r, mode="staged"), many))
    for i, (ids, dist) in enumerate(serial):
        np.testing.assert_array_equal(threaded[i][0], ids)
        np.testing.assert_array_equal(threaded[i][1], dist)
        np.testing.assert_array_equal(batch[0][i], ids[0])
        np.testing.assert_array_equal(staged[i][0], index.search(many[i], mode="staged")[0])


def test_len_repr_and_export(data):
    x, _ = data
    index = VectorIndex(24, metric="l2", m1=8, m2=4)
    assert index.config["m2"] == 9  # a stage 2 is never smaller than stage 1
    index.build(x)
    assert len(index) == 3000
    assert "VectorIndex(dim=24, metric='l2'" in repr(index)
    assert ostrel_nano.VectorIndex is VectorIndex
    # The index reads the uint8 rows and keeps codes and per-vector norms; no float copy.
    assert index.nbytes < 3000 * (24 + 8 + 9 + 4 * 4) + 4 * 17 * 24 + 4096


def test_recall_on_real_descriptors():
    """SIFT descriptors of natural images, queries from other images: the certified search is
    the exhaustive numpy search, and the staged search keeps most of it."""
    sample = np.load(DATA / "sift_sample.npz")
    base, query = sample["base"], sample["query"].astype(np.float32)
    exact = VectorIndex(128, metric="l2", m1=32, m2=0, learned_basis=True).build(base)
    staged = VectorIndex(128, metric="l2", m1=32, m2=64, learned_basis=True, mode="staged",
                         stage1_keep_frac=0.2).build(base)
    ids, dist = exact.search(query)
    sids, _ = staged.search(query)
    hits = 0
    for i in range(len(query)):
        want_ids, want = reference_topk(base, query[i], 10, "l2")
        np.testing.assert_array_equal(dist[i], want)
        hits += len(set(sids[i]) & set(want_ids))
    assert hits / (10 * len(query)) >= 0.9
