"""VectorIndex on float32 rows of any finite range, checked against an exhaustive float64 search:
every certified answer is the exhaustive one (up to float32 rounding of near ties, ties by
smaller id), distances are in the caller's units, and every certificate's counts add up and
claim only what holds."""
import numpy as np
import pytest

from ostrel_nano import VectorIndex

N, D = 2500, 24


def _rng(seed):
    return np.random.default_rng(seed)


def _normal(seed):
    return _rng(seed).standard_normal((N, D)).astype(np.float32)


def _heavy(seed):
    return (_rng(seed).standard_t(1.5, (N, D)) * 30).astype(np.float32)


def _offset(seed):
    return (_rng(seed).standard_normal((N, D)) * 4 + 250).astype(np.float32)


def _duplicates(seed):
    rng = _rng(seed)
    base = rng.uniform(-5, 5, (N // 5, D)).astype(np.float32)
    return base[rng.integers(0, len(base), N)]


def _low_rank(seed):
    rng = _rng(seed)
    return (rng.standard_normal((N, 3)) @ rng.standard_normal((3, D)) * 7).astype(np.float32)


def _huge_late(seed):
    x = _normal(seed) * 0.01
    x[-40:] *= 1e5  # rows far beyond the range the quantisation steps were fitted to
    return x


DATA = {"normal": _normal, "heavy": _heavy, "offset": _offset, "duplicates": _duplicates,
        "low_rank": _low_rank, "huge_late": _huge_late}


def exhaustive(x, q, metric):
    """float64 scores of every row and the exhaustive order (best first, ties by smaller id)."""
    x64, q64 = x.astype(np.float64), q.astype(np.float64)
    if metric == "l2":
        s = ((x64 - q64) ** 2).sum(1)
    elif metric == "ip":
        s = x64 @ q64
    else:
        d = np.linalg.norm(x64, axis=1) * np.linalg.norm(q64)
        s = np.divide(x64 @ q64, d, out=np.zeros(len(x)), where=d > 1e-10)
    order = np.lexsort((np.arange(len(x)), s if metric == "l2" else -s))
    return s, order


def tolerance(x, q, metric):
    """What float32 sums over D terms can differ from float64, per row (far above the rounding)."""
    x64, q64 = np.abs(x.astype(np.float64)), np.abs(q.astype(np.float64))
    if metric == "l2":
        return 1e-5 * (((x64 - q64) ** 2).sum(1) + 1e-30)
    if metric == "ip":
        return 1e-5 * (x64 @ q64) + 1e-30
    return np.full(len(x), 1e-5)


def check_exact(x, q, ids, dist, metric):
    """ids and dist are the exhaustive top k of q over x."""
    k = len(ids)
    s, order = exhaustive(x, q, metric)
    tol = tolerance(x, q, metric)
    assert len(set(ids.tolist())) == k and (ids >= 0).all()
    # Distances are the rows' scores in the caller's units ...
    np.testing.assert_array_less(np.abs(dist.astype(np.float64) - s[ids]), tol[ids] + 1e-12)
    # ... and the j-th result is as good as the exhaustive j-th, up to rounding.
    want = s[order[:k]]
    assert (np.abs(s[ids] - want) <= tol[ids] + tol[order[:k]]).all(), (ids, order[:k])
    # Equal float32 distances come by ascending id.
    same = dist[1:] == dist[:-1]
    assert (ids[1:][same] > ids[:-1][same]).all()


def check_counts(cert, n):
    assert cert.scanned == n
    assert cert.exact_count + cert.excluded_count + cert.uncertified == n
    assert cert.bound_violations == 0


def queries_for(x, seed, nq=4):
    rng = _rng(seed)
    picks = x[rng.integers(0, len(x), nq)].astype(np.float64)
    scale = np.abs(x).mean()
    noise = rng.standard_normal(picks.shape) * scale * 0.3
    return np.vstack([x[:1], (picks + noise).astype(np.float32)])


CONFIGS = [
    dict(m1=8, m2=0),
    dict(m1=8, m2=12, float_codes=True),
    dict(m1=12, m2=0, learned_basis=True),
    dict(m1=8, m2=0, learned_basis=True, float_codes=True),
]


@pytest.mark.parametrize("name", sorted(DATA))
@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_certified_search_is_the_exhaustive_float_search(name, metric):
    x = DATA[name](3)
    qs = queries_for(x, 4)
    for cfg in CONFIGS:
        index = VectorIndex(D, metric=metric, **cfg).build(x)
        ids, dist = index.search(qs, k=7)
        for i, q in enumerate(qs):
            check_exact(x, q, ids[i], dist[i], metric)
        ids1, dist1, cert = index.search_with_certificate(qs[1], 7)
        np.testing.assert_array_equal(ids1, ids[1])
        check_counts(cert, N)
        assert cert.fully_certified and cert.uncertified == 0
        assert cert.kth_score == pytest.approx(float(dist1[-1]))


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_a_row_searched_with_itself_is_its_own_neighbour(metric):
    x = _normal(5)
    index = VectorIndex(D, metric=metric, m1=8, m2=0).build(x)
    ids, dist = index.search(x[:3], 1)
    if metric == "l2":
        np.testing.assert_array_equal(ids[:, 0], [0, 1, 2])
        np.testing.assert_array_equal(dist[:, 0], 0)
    elif metric == "cosine":
        np.testing.assert_array_equal(ids[:, 0], [0, 1, 2])
        np.testing.assert_allclose(dist[:, 0], 1, atol=1e-6)


@pytest.mark.parametrize("name", ["normal", "heavy", "huge_late", "duplicates"])
@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("float_codes", [False, True])
def test_staged_certificates_add_up_and_claim_only_what_holds(name, metric, float_codes):
    x = DATA[name](6)
    q = queries_for(x, 7)[1]
    index = VectorIndex(D, metric=metric, m1=8, m2=12, float_codes=float_codes, mode="staged",
                        stage1_keep_frac=0.05, stage1_keep_min=10, stage2_keep_max=40).build(x)
    ids, dist, cert = index.search_with_certificate(q, 5, lists=True)
    check_counts(cert, N)
    assert len(cert.excluded_ids) == cert.excluded_count
    assert not np.isin(ids, cert.excluded_ids).any()
    s, _ = exhaustive(x, q, metric)
    tol = tolerance(x, q, metric)
    # Every exclusion holds against the k-th result.
    kth = s[ids[-1]]
    if metric == "l2":
        assert (s[cert.excluded_ids] >= kth - tol[cert.excluded_ids]).all()
    else:
        assert (s[cert.excluded_ids] <= kth + tol[cert.excluded_ids]).all()
    if cert.fully_certified:
        check_exact(x, q, ids, dist, metric)
    _, _, counted = index.search_with_certificate(q, 5)  # counts without lists agree
    assert (counted.exact_count, counted.excluded_count, counted.uncertified) == (
        cert.exact_count, cert.excluded_count, cert.uncertified)


def test_staged_counts_of_a_small_uint8_index_add_up():
    x = _rng(8).integers(0, 256, (60, 16)).astype(np.uint8)
    index = VectorIndex(16, metric="l2", m1=4, m2=0, mode="staged").build(x)
    _, _, cert = index.search_with_certificate(x[3].astype(np.float32), 1)
    check_counts(cert, 60)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
@pytest.mark.parametrize("name", ["heavy", "offset", "huge_late"])
def test_partitioned_search_is_the_exhaustive_float_search(metric, name):
    x = DATA[name](9)
    qs = queries_for(x, 10)
    index = VectorIndex(D, metric=metric, m1=8, m2=0, partitions=16).build(x)
    ids, dist, unchecked = index.search_counted(qs, 6)
    assert (unchecked == 0).all()
    for i, q in enumerate(qs):
        check_exact(x, q, ids[i], dist[i], metric)
    _, _, cert = index.search_with_certificate(qs[2], 6)
    check_counts(cert, N)
    assert cert.fully_certified
    _, _, budget = index.search_with_certificate(qs[2], 6, max_groups=1)
    check_counts(budget, N)


def test_float_codes_under_l2_find_every_row():
    x = _rng(0).uniform(-1, 1, (200, 8)).astype(np.float32)
    index = VectorIndex(8, metric="l2", m1=4, m2=0, float_codes=True).build(x)
    ids, dist, cert = index.search_with_certificate(x[5], 3)
    check_exact(x, x[5], ids, dist, "l2")
    assert cert.fully_certified and cert.bound_violations == 0


def test_float_rows_are_borrowed_with_copy_false():
    x = _normal(11)
    shared = VectorIndex(D, metric="l2", m1=8, m2=0).build(x, copy=False)
    copied = VectorIndex(D, metric="l2", m1=8, m2=0).build(x)
    assert shared.nbytes == copied.nbytes
    before = copied.search(x[7], 1)
    x[7] += 1000  # the caller broke the promise: only the borrowing index sees it
    assert copied.search(x[7] - 1000, 1)[0][0, 0] == before[0][0, 0] == 7
    assert shared.search(x[7], 1)[1][0, 0] == 0


BAD = [np.nan, np.inf, -np.inf, 1e30]


@pytest.mark.parametrize("value", BAD)
def test_rows_that_are_not_finite_are_refused_naming_the_row(value):
    x = _normal(12)
    x[17, 3] = value
    with pytest.raises(ValueError, match="row 17"):
        VectorIndex(D, metric="l2").build(x)


@pytest.mark.parametrize("value", BAD)
@pytest.mark.parametrize("mode", ["certified", "staged"])
def test_queries_that_are_not_finite_are_refused_naming_the_query(value, mode):
    x = _normal(13)
    index = VectorIndex(D, metric="l2", mode=mode).build(x)
    q = x[:3].copy()
    q[2, 0] = value
    with pytest.raises(ValueError, match="query 2"):
        index.search(q, 3)
    with pytest.raises(ValueError, match="query 0"):
        index.search_with_certificate(q[2], 3)
    u8 = VectorIndex(D, metric="cosine").build(_rng(1).integers(0, 256, (50, D)).astype(np.uint8))
    with pytest.raises(ValueError, match="query 2"):
        u8.search(q, 3)


@pytest.mark.parametrize("field, value", [
    ("m1", -1), ("m1", 257), ("m2", -2), ("m2", 300), ("k", 0), ("dim", 0), ("basis_sample", 0),
    ("stage1_keep_frac", -0.1), ("stage2_keep_frac", 1.5), ("stage1_keep_frac", float("nan")),
    ("stage1_keep_min", -1), ("stage2_keep_min", -5), ("stage2_keep_max", -1),
])
def test_every_configuration_field_is_checked_in_the_constructor(field, value):
    kwargs = {"dim": D, field: value}
    dim = kwargs.pop("dim")
    with pytest.raises(ValueError, match=field):
        VectorIndex(dim, **kwargs)


@pytest.mark.parametrize("kwargs", [dict(metric="ip", partitions=4), dict(m1=0, partitions=4),
                                    dict(partitions=4, partition_sample=0)])
def test_layer_options_that_cannot_work_are_refused(kwargs):
    with pytest.raises(ValueError):
        VectorIndex(D, **kwargs)


@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_huge_rows_after_the_step_sample_are_still_bounded(metric):
    # The int8 steps come from the first 100000 rows; the last rows lie far beyond their range,
    # so their codes saturate, and the bounds must cover that.
    rng = _rng(14)
    x = rng.standard_normal((100_060, 8)).astype(np.float32)
    x[-60:] *= 1e4
    index = VectorIndex(8, metric=metric, m1=4, m2=0).build(x)
    qs = np.vstack([x[-3:], rng.standard_normal((2, 8)).astype(np.float32) * 3e3])
    ids, dist = index.search(qs, 5)
    for i, q in enumerate(qs):
        check_exact(x, q, ids[i], dist[i], metric)
    _, _, cert = index.search_with_certificate(qs[-1], 5)
    check_counts(cert, len(x))
    assert cert.fully_certified


def test_the_checker_catches_a_wrong_answer():
    x = _normal(15)
    s, order = exhaustive(x, x[0], "l2")
    ids = order[:5].copy()
    check_exact(x, x[0], ids, s[ids].astype(np.float32), "l2")
    ids[4] = order[40]
    with pytest.raises(AssertionError):
        check_exact(x, x[0], ids, s[ids].astype(np.float32), "l2")


INTERRUPT_BATCH = """
    import json, os, subprocess, sys, time
    import numpy as np, ostrel_nano
    rng = np.random.default_rng(0)
    x = rng.standard_normal((200_000, 32)).astype(np.float32)
    q = rng.standard_normal((int(sys.argv[2]), 32)).astype(np.float32) * 3  # little is excluded
    index = ostrel_nano.VectorIndex(32, metric="l2", m1=8, m2=0, mode=sys.argv[1]).build(x)
    ostrel_nano.set_num_threads(1)
    start = time.perf_counter()
    want = index.search(q, 10)
    full = time.perf_counter() - start
    killer = subprocess.Popen(["sh", "-c", f"sleep {full / 4:.3f}; kill -INT {os.getpid()}"])
    start = time.perf_counter()
    try:
        index.search(q, 10)
        time.sleep(5)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    elapsed = time.perf_counter() - start
    killer.wait()
    again = index.search(q, 10)
    same = all(np.array_equal(a, b) for a, b in zip(want, again))
    print(json.dumps(dict(outcome=outcome, full=full, elapsed=elapsed, same=same)))
"""


@pytest.mark.parametrize("mode, nq", [("certified", 600), ("staged", 100)])
def test_ctrl_c_interrupts_a_batch_between_blocks_of_queries(mode, nq):
    import json
    import subprocess
    import sys
    import textwrap

    out = subprocess.run([sys.executable, "-c", textwrap.dedent(INTERRUPT_BATCH), mode, str(nq)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["outcome"] == "interrupted", got
    assert got["elapsed"] < got["full"], got
    assert got["same"], got


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("float_codes", [False, True])
def test_a_batch_gives_the_answers_and_counts_of_single_searches(metric, float_codes):
    x = _heavy(16)
    rng = _rng(17)
    qs = (x[rng.integers(0, N, 37)] + rng.standard_normal((37, D)).astype(np.float32) * 20)
    index = VectorIndex(D, metric=metric, m1=8, m2=0, float_codes=float_codes).build(x)
    ids, dist, unchecked = index.search_counted(qs, 6)
    assert (unchecked == 0).all()
    for i in (0, 15, 16, 36):  # both sides of a group boundary
        one_ids, one_dist, cert = index.search_with_certificate(qs[i], 6)
        np.testing.assert_array_equal(ids[i], one_ids)
        np.testing.assert_array_equal(dist[i], one_dist)
        check_exact(x, qs[i], ids[i], dist[i], metric)
    _, _, c = index._search(qs, 6, None, None, None, None, False)
    assert (c["exact_count"] + c["excluded_count"] == N).all()
    assert (c["bound_violations"] == 0).all() and c["fully_certified"].all()


def test_the_thread_count_changes_nothing_but_the_threads():
    import ostrel_nano

    x = _heavy(18)
    qs = queries_for(x, 19, nq=70)
    index = VectorIndex(D, metric="l2", m1=8, m2=0, partitions=8).build(x)
    assert ostrel_nano.get_num_threads() is None
    want = [index.search(qs, 5, partitioned=p) for p in (False, True)]
    try:
        for threads in (1, 3, 16):
            ostrel_nano.set_num_threads(threads)
            assert ostrel_nano.get_num_threads() == threads
            for p, (ids, dist) in zip((False, True), want):
                got_ids, got_dist = index.search(qs, 5, partitioned=p)
                np.testing.assert_array_equal(got_ids, ids)
                np.testing.assert_array_equal(got_dist, dist)
                np.testing.assert_array_equal(index.search(qs[3], 5, partitioned=p)[0][0], ids[3])
        with pytest.raises(ValueError, match="threads"):
            ostrel_nano.set_num_threads(-1)
    finally:
        ostrel_nano.set_num_threads(None)
    assert ostrel_nano.get_num_threads() is None


@pytest.mark.parametrize("metric", ["l2", "cosine"])
@pytest.mark.parametrize("budget", [{}, {"max_groups": 3}, {"max_vectors": 700}])
def test_a_batch_through_the_layer_gives_what_single_searches_give(metric, budget):
    x = _heavy(20)
    rng = _rng(21)
    qs = (x[rng.integers(0, N, 70)] + rng.standard_normal((70, D)).astype(np.float32) * 20)
    index = VectorIndex(D, metric=metric, m1=8, m2=0, partitions=12).build(x)
    ids, dist, c = index._search(qs, 6, None, True, budget.get("max_groups"),
                                 budget.get("max_vectors"), False)
    for i in (0, 1, 63, 64, 69):  # both sides of a group of queries
        one_ids, one_dist, cert = index.search_with_certificate(qs[i], 6, **budget)
        np.testing.assert_array_equal(ids[i][ids[i] >= 0], one_ids)
        np.testing.assert_array_equal(dist[i][ids[i] >= 0], one_dist)
        got = tuple(int(c[f][i]) for f in ("exact_count", "excluded_count", "uncertified",
                                           "groups_visited", "bound_violations"))
        assert got == (cert.exact_count, cert.excluded_count, cert.uncertified,
                       cert.groups_visited, cert.bound_violations)
        assert sum(got[:3]) == N
        if not budget:
            check_exact(x, qs[i], ids[i], dist[i], metric)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_a_large_batch_on_a_partitioned_index_takes_the_flat_search(metric):
    # 64 queries per thread or more: by default the flat certified search, whose counts are
    # those of single flat searches (no groups visited); partitioned=True keeps the layer.
    import ostrel_nano

    x = _heavy(22)
    rng = _rng(23)
    qs = (x[rng.integers(0, N, 130)] + rng.standard_normal((130, D)).astype(np.float32) * 20)
    index = VectorIndex(D, metric=metric, m1=8, m2=0, partitions=12).build(x)
    fields = ("exact_count", "excluded_count", "uncertified", "groups_visited")
    ostrel_nano.set_num_threads(2)
    try:
        ids, dist, c = index._search(qs, 6, None, None, None, None, False)
        layer = index._search(qs, 6, None, True, None, None, False)[2]
        small = index._search(qs[:127], 6, None, None, None, None, False)[2]  # 63 per thread
    finally:
        ostrel_nano.set_num_threads(None)
    assert (c["groups_visited"] == 0).all() and (layer["groups_visited"] > 0).all()
    assert (small["groups_visited"] > 0).all()
    for i in (0, 64, 129):
        check_exact(x, qs[i], ids[i], dist[i], metric)
        one_ids, one_dist, cert = index.search_with_certificate(qs[i], 6, partitioned=False)
        np.testing.assert_array_equal(ids[i], one_ids)
        np.testing.assert_array_equal(dist[i], one_dist)
        assert tuple(int(c[f][i]) for f in fields) == tuple(getattr(cert, f) for f in fields)
        check_counts(cert, N)


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("scale", [1e-3, 1.0, 3e4])
def test_batch_counts_are_single_counts_at_any_magnitude(metric, scale):
    # The batch pass tests a loosened form of each bound before the exact test: whatever the
    # magnitude of the rows, it must keep every vector the single search rescores.
    x = (_heavy(24) * np.float32(scale)).astype(np.float32)
    rng = _rng(25)
    qs = (x[rng.integers(0, N, 80)] + rng.standard_normal((80, D)).astype(np.float32)
          * np.float32(20 * scale))
    index = VectorIndex(D, metric=metric, m1=8, m2=0).build(x)
    ids, dist, c = index._search(qs, 6, None, None, None, None, False)
    for i in range(len(qs)):
        one_ids, one_dist, cert = index.search_with_certificate(qs[i], 6)
        np.testing.assert_array_equal(ids[i], one_ids)
        np.testing.assert_array_equal(dist[i], one_dist)
        assert (int(c["exact_count"][i]), int(c["excluded_count"][i])) == (
            cert.exact_count, cert.excluded_count), i
