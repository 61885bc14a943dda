"""Spectral factorization and embedding tools against an independent float32 numpy reference."""
import numpy as np
import pytest

import _ostrel_nano as on

F = np.float32


# ---------------------------------------------------------------- float32 reference, in order

def seq_sum(v):
    """Sum of v in index order, rounding to float32 after every add."""
    s = F(0)
    for t in v:
        s = F(s + t)
    return s


def ref_covariance(E):
    n, d = E.shape
    mu = np.zeros(d, F)
    for r in range(n):
        mu = mu + E[r]
    mu = mu / F(n)
    S = np.zeros((d, d), F)
    for r in range(n):  # one rank-1 update per row: each element grows row by row
        c = E[r] - mu
        S = np.multiply.outer(c, c) + S
    return S / F(n)


def ref_normalise(v):
    return v / (np.sqrt(seq_sum(v * v)) + F(1e-12))


def ref_factor(table, vocab, dim, tau):
    """(projector, rank, variance_captured, basis) of the power iteration with deflation."""
    E = np.ascontiguousarray(table, dtype=F).reshape(-1)[: min(vocab, 20000) * dim].reshape(-1, dim)
    S = ref_covariance(E)
    total = 0.0
    for i in range(dim):
        total += float(S[i, i])
    vectors, captured, m = [], 0.0, 0
    while True:
        x = np.zeros(dim, F)
        x[m % dim] = 1
        if m > 0:
            x[(7 * m + 3) % dim] = F(0.01)
        x = ref_normalise(x)
        lam_prev = F(0)
        for _ in range(100):
            y = np.zeros(dim, F)
            for b in range(dim):  # y[a] accumulates S[a][b] x[b] from b = 0 upward
                y = y + S[:, b] * x[b]
            lam = seq_sum(x * y)
            x = ref_normalise(y)
            if (abs(lam) + F(1)) * F(1e-6) > abs(F(lam - lam_prev)):
                break
            lam_prev = lam
        vectors.append(x)
        captured += max(float(lam), 0.0)
        if captured / total >= tau or (float(lam) < total * 1e-8 and m >= 2) or m + 1 == dim:
            break
        S = S - np.multiply.outer(x * lam, x)  # S[a][b] - x[b] (x[a] lambda)
        m += 1
    P = np.zeros((dim, dim), F)
    for v in vectors:
        P = np.multiply.outer(v, v) + P
    return P, len(vectors), captured / total, np.array(vectors).T


def decaying_table(rows, dim, seed):
    rng = np.random.default_rng(seed)
    scale = (1.0 / np.arange(1, dim + 1)).astype(F)
    return (rng.standard_normal((rows, dim)).astype(F) * scale).astype(F)


# ---------------------------------------------------------------- compute_xfactor

@pytest.mark.parametrize("rows,dim,tau", [
    (37, 7, 0.95), (60, 17, 2.0), (97, 3, 0.5), (20, 33, 0.9), (5, 1, 0.95), (300, 40, 0.99),
])
def test_compute_xfactor_matches_reference_bit_for_bit(rows, dim, tau):
    E = decaying_table(rows, dim, seed=rows * dim)
    P, rank, frac = on.compute_xfactor(E, rows, dim, tau)
    P_ref, rank_ref, frac_ref, _ = ref_factor(E, rows, dim, tau)
    assert (rank, frac) == (rank_ref, frac_ref)
    assert P.dtype == np.float32 and P.shape == (dim, dim) and P.flags.c_contiguous
    np.testing.assert_array_equal(P.view(np.uint32), P_ref.view(np.uint32))


def test_only_the_first_20000_rows_count():
    E = decaying_table(30000, 3, seed=1)
    P, rank, frac = on.compute_xfactor(E, 30000, 3, 0.9)
    P_ref, rank_ref, frac_ref, _ = ref_factor(E[:20000], 20000, 3, 0.9)
    np.testing.assert_array_equal(P, P_ref)
    assert (rank, frac) == (rank_ref, frac_ref)
    E[25000] = 1e6
    assert np.array_equal(on.compute_xfactor(E, 30000, 3, 0.9)[0], P)
    E[19999] = 1e6
    assert not np.array_equal(on.compute_xfactor(E, 30000, 3, 0.9)[0], P)


def test_small_spectra():
    # two dimensions, all spread along the first axis
    P, rank, frac = on.compute_xfactor(np.array([[1, 0], [-1, 0], [3, 0], [-3, 0]], F), 4, 2)
    assert rank == 1 and frac == pytest.approx(1.0)
    np.testing.assert_allclose(P, [[1, 0], [0, 0]], atol=1e-6)
    np.testing.assert_allclose(P @ np.array([3, 4], F), [3, 0], atol=1e-5)
    # covariance diag(5, 3, 2): captured 0.5, 0.8, then 1.0
    a, b, c = np.sqrt(15), 3.0, np.sqrt(6)
    E = np.array([[a, 0, 0], [-a, 0, 0], [0, b, 0], [0, -b, 0], [0, 0, c], [0, 0, -c]], F)
    P, rank, frac = on.compute_xfactor(E, 6, 3, 0.95)
    assert rank == 3 and frac == pytest.approx(1.0)
    np.testing.assert_allclose(P, np.eye(3), atol=1e-5)
    assert on.compute_xfactor(E, 6, 3, 0.75)[1:] == (2, pytest.approx(0.8))


@pytest.mark.parametrize("tau,rank", [(0.0, 1), (-1.0, 1), (2.0, 9)])
def test_tau_extremes(tau, rank):
    E = decaying_table(50, 9, seed=4)
    P, k, frac = on.compute_xfactor(E, 50, 9, tau)
    assert k == rank
    if tau > 1:
        # eigenvalues converge to 1e-6, the vectors only to about its square root
        assert frac == pytest.approx(1.0, abs=1e-5)
        np.testing.assert_allclose(P, np.eye(9), atol=1e-2)


def test_tau_default_and_half():
    E = decaying_table(80, 12, seed=5)
    assert on.compute_xfactor(E, 80, 12)[1:] == on.compute_xfactor(E, 80, 12, 0.95)[1:]
    P, k, frac = on.compute_xfactor(E, 80, 12, variance_tau=0.5)
    assert 1 <= k <= 12 and frac >= 0.5
    # the projector is the orthogonal projector onto a k-dimensional span
    np.testing.assert_allclose(P @ P, P, atol=1e-5)
    assert np.trace(P) == pytest.approx(k, abs=1e-4)


def test_table_read_by_vocab_and_dim_not_by_shape():
    E = decaying_table(8, 3, seed=6)
    want = on.compute_xfactor(E, 8, 3)
    for view in (E.reshape(4, 6), E.reshape(2, 12)):
        got = on.compute_xfactor(view, 8, 3)
        np.testing.assert_array_equal(got[0], want[0])
    # fewer rows than the array holds: only the first ones count
    np.testing.assert_array_equal(on.compute_xfactor(E, 5, 3)[0], ref_factor(E[:5], 5, 3, 0.95)[0])


def test_array_conversion():
    E = decaying_table(30, 5, seed=7)
    want = on.compute_xfactor(E, 30, 5)[0]
    np.testing.assert_array_equal(on.compute_xfactor(E.astype(np.float64), 30, 5)[0], want)
    rev = np.ascontiguousarray(E[::-1])[::-1]  # negative strides, same values
    np.testing.assert_array_equal(on.compute_xfactor(rev, 30, 5)[0], want)
    fortran = np.asfortranarray(E)
    np.testing.assert_array_equal(on.compute_xfactor(fortran, 30, 5)[0], want)


@pytest.mark.parametrize("table,vocab,dim,exc,msg", [
    (np.ones(12, F), 4, 3, RuntimeError, "compute_xfactor: embed_tokens must be 2D"),
    (np.ones((2, 2, 3), F), 4, 3, RuntimeError, "compute_xfactor: embed_tokens must be 2D"),
    (np.ones((4, 3), F), 0, 3, RuntimeError, r"XFactor: invalid embed_tokens \(V or D <= 0\)"),
    (np.ones((4, 3), F), 4, -1, RuntimeError, r"XFactor: invalid embed_tokens \(V or D <= 0\)"),
    (np.zeros((0, 3), F), 0, 3, RuntimeError, r"XFactor: invalid embed_tokens \(V or D <= 0\)"),
    (np.ones((4, 3), F), 4, 3, RuntimeError, "XFactor: covariance has zero variance"),
    (np.arange(3, dtype=F).reshape(1, 3), 1, 3, RuntimeError, "XFactor: covariance has zero variance"),
    # too few values for min(vocab, 20000) rows of dim floats: refused before any read
    (np.ones((4, 3), F), 5, 3, ValueError, "fewer than"),
    (np.ones((4, 3), F), 4, 4, ValueError, "fewer than"),
    (np.zeros((0, 3), F), 1, 3, ValueError, "fewer than"),
    (np.ones((2, 3), F), 2**31 - 1, 3, ValueError, "fewer than"),
])
def test_compute_xfactor_refusals(table, vocab, dim, exc, msg):
    with pytest.raises(exc, match=msg):
        on.compute_xfactor(table, vocab, dim)


def test_compute_xfactor_large_vocab_reads_20000_rows():
    # vocab far beyond the array is fine as long as 20000 rows are there
    E = decaying_table(20000, 2, seed=8)
    assert on.compute_xfactor(E, 2**31 - 1, 2)[1:] == on.compute_xfactor(E, 20000, 2)[1:]


def test_int_parameters_refuse_floats():
    E = decaying_table(10, 3, seed=9)
    with pytest.raises(TypeError):
        on.compute_xfactor(E, 10.0, 3)
    assert on.compute_xfactor(E, 10, 3, 1)[1] == 3  # an int for the float tau


# ---------------------------------------------------------------- XFactor class

def test_xfactor_has_no_constructor():
    with pytest.raises(TypeError):
        on.XFactor()
    for name in ("dim", "rank", "variance_captured"):
        assert isinstance(vars(on.XFactor)[name], property)
        assert vars(on.XFactor)[name].fset is None
    assert on.XFactor.project.__doc__ and on.XFactor.project_batch.__doc__


# ---------------------------------------------------------------- expand_spectral

def ref_expand(psi, d, D):
    out = np.zeros(max(D, 0), F)
    k = max(0, min(d, D))
    out[:k] = np.asarray(psi, F)[:k]
    if D >= 1:
        out = out / (np.sqrt(seq_sum(out * out)) + F(1e-9))
    return out


@pytest.mark.parametrize("psi,d,D,want", [
    ([3, 4], 2, 4, [0.6, 0.8, 0, 0]),
    ([3, 4], 2, 1, [1.0]),
    ([3, 4], 2, 0, []),
    ([0, 0, 0], 3, 3, [0, 0, 0]),
    ([3, 4], 0, 3, [0, 0, 0]),
    ([3, 4], -2, 2, [0, 0]),
    ([], 0, 2, [0, 0]),
    ([[3], [4]], 2, 2, [0.6, 0.8]),  # only the size counts
])
def test_expand_spectral_cases(psi, d, D, want):
    out = on.expand_spectral(np.array(psi, F), d, D)
    assert out.dtype == np.float32 and out.shape == (D,)
    np.testing.assert_allclose(out, want, atol=1e-6)


@pytest.mark.parametrize("d,D", [(1, 1), (3, 17), (97, 97), (256, 97), (17, 256)])
def test_expand_spectral_matches_reference(d, D):
    psi = np.random.default_rng(d * D).standard_normal(d).astype(F)
    np.testing.assert_array_equal(on.expand_spectral(psi, d, D), ref_expand(psi, d, D))


@pytest.mark.parametrize("psi,d,D", [
    (np.ones(2, F), 3, 3),    # psi shorter than min(d, D)
    (np.ones(0, F), 1, 1),
    (np.ones(2, F), 2, -1),   # negative length: numpy's own refusal
])
def test_expand_spectral_refusals(psi, d, D):
    with pytest.raises(ValueError):
        on.expand_spectral(psi, d, D)


# ---------------------------------------------------------------- sample_embeddings

@pytest.fixture(scope="module")
def weights(tmp_path_factory):
    from safetensors.numpy import save_file

    rng = np.random.default_rng(3)
    tensors = {
        "embed": rng.standard_normal((97, 5)).astype(F),
        "small": np.arange(12, dtype=F).reshape(4, 3),
        "half": rng.standard_normal((6, 4)).astype(np.float16),
        "flat": np.arange(5, dtype=F),
        "cube": np.zeros((2, 3, 4), F),
        "ints": np.arange(6, dtype=np.int32).reshape(3, 2),
        "no_rows": np.zeros((0, 3), F),
        "no_cols": np.zeros((3, 0), F),
    }
    path = tmp_path_factory.mktemp("weights") / "model.safetensors"
    save_file(tensors, str(path))
    return on.Safetensors(str(path)), tensors


def mt19937_rows(seed, n, vocab):
    """Rows r mod vocab for the first n raw outputs of MT19937 seeded with seed mod 2**32."""
    raw = np.random.RandomState(seed % 2**32).randint(0, 2**32, size=n, dtype=np.uint32)
    return raw.astype(np.int64) % vocab


@pytest.mark.parametrize("name,seed", [("embed", 42), ("embed", 5489), ("embed", -1), ("embed", 0),
                                       ("small", 2**31 - 1), ("half", 7)])
def test_sample_embeddings_draws_mt19937_rows(weights, name, seed):
    st, tensors = weights
    table = tensors[name].astype(F)
    out = on.sample_embeddings(st, name, 50, seed)
    assert out.dtype == np.float32 and out.shape == (50, table.shape[1]) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, table[mt19937_rows(seed, 50, table.shape[0])])


def test_sample_embeddings_seeds(weights):
    st, tensors = weights
    # 3499211612 is the first output of MT19937 under its customary default seed 5489
    np.testing.assert_array_equal(on.sample_embeddings(st, "embed", 1, 5489)[0],
                                  tensors["embed"][3499211612 % 97])
    a = on.sample_embeddings(st, "embed", 20)
    np.testing.assert_array_equal(a, on.sample_embeddings(st, "embed", 20, seed=42))
    assert not np.array_equal(a, on.sample_embeddings(st, "embed", 20, 43))
    np.testing.assert_array_equal(on.sample_embeddings(st, "embed", 7), a[:7])  # prefixes agree
    rows = on.sample_embeddings(st, "small", 200, 1)
    assert all(any(np.array_equal(r, t) for t in tensors["small"]) for r in rows)
    assert len({tuple(r) for r in rows}) == 4  # with replacement, every row turns up


@pytest.mark.parametrize("name,n,shape", [("embed", 0, (0, 5)), ("no_rows", 0, (0, 3)),
                                          ("no_cols", 4, (4, 0))])
def test_sample_embeddings_empty_results(weights, name, n, shape):
    st, _ = weights
    assert on.sample_embeddings(st, name, n).shape == shape


@pytest.mark.parametrize("name,n,exc,msg", [
    ("missing", 3, RuntimeError, "Safetensors: tensor not found: missing"),
    ("ints", 3, RuntimeError, "Safetensors: to_float on non-float tensor ints"),
    ("ints", 0, RuntimeError, "Safetensors: to_float on non-float tensor ints"),
    ("flat", 3, RuntimeError, "read_rows: tensor must be 2D"),
    ("cube", 3, RuntimeError, "read_rows: tensor must be 2D"),
    ("no_rows", 1, RuntimeError, "sample_embeddings: tensor has no rows"),
    ("embed", -1, ValueError, "negative dimensions"),
    ("no_rows", -1, ValueError, "negative dimensions"),
])
def test_sample_embeddings_refusals(weights, name, n, exc, msg):
    st, _ = weights
    with pytest.raises(exc, match=msg):
        on.sample_embeddings(st, name, n)


def test_sampled_rows_factor_like_the_table(weights):
    st, tensors = weights
    sample = on.sample_embeddings(st, "embed", 64, 11)
    P, rank, frac = on.compute_xfactor(sample, 64, 5, 0.9)
    P_ref, rank_ref, frac_ref, _ = ref_factor(tensors["embed"][mt19937_rows(11, 64, 97)], 64, 5, 0.9)
    np.testing.assert_array_equal(P, P_ref)
    assert (rank, frac) == (rank_ref, frac_ref)
