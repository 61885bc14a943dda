"""VectorIndex with the partitioned layer: certified answers equal an exhaustive float32 numpy
search, budgets report unchecked vectors, the layer is saved and loaded with the index."""
from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import ostrel_nano

DIM = 16


def clustered(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.integers(0, 256, size=(10, DIM))
    rows = centres[np.arange(n) * 10 // n] + rng.integers(-20, 21, size=(n, DIM))
    return np.clip(rows, 0, 255).astype(np.uint8)


DATA = clustered(4000, 5)
QUERIES = np.concatenate([
    DATA[[3, 1999, 3998]].astype(np.float32),
    DATA[[10, 2500]].astype(np.float32) + np.float32(7.5),
    np.random.default_rng(1).uniform(0, 255, (2, DIM)).astype(np.float32),
])


def reference(metric: str, q: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Exhaustive float32 search in numpy, components summed in index order."""
    x = DATA.astype(np.float32)
    if metric == "l2":
        d = np.zeros((len(q), len(x)), np.float32)
        for j in range(DIM):
            t = x[None, :, j] - q[:, None, j]
            d = d + t * t
        order = np.lexsort((np.broadcast_to(np.arange(len(x)), d.shape), d), axis=1)[:, :k]
    else:
        dot = np.zeros((len(q), len(x)), np.float32)
        xx = np.zeros(len(x), np.float32)
        qq = np.zeros(len(q), np.float32)
        for j in range(DIM):
            dot = dot + x[None, :, j] * q[:, None, j]
            xx = xx + x[:, j] * x[:, j]
            qq = qq + q[:, j] * q[:, j]
        d = dot / np.sqrt(xx[None, :] * qq[:, None])
        order = np.lexsort((np.broadcast_to(np.arange(len(x)), d.shape), -d), axis=1)[:, :k]
    return order, np.take_along_axis(d, order, axis=1)


# m1 16: the layer reads the int8 codes in two steps (leading codes, then the rest).
@pytest.fixture(scope="module", params=[("l2", 8), ("cosine", 8), ("l2", 16), ("cosine", 16)],
                ids=lambda p: f"{p[0]}-m{p[1]}")
def index(request):
    metric, m1 = request.param
    return ostrel_nano.VectorIndex(DIM, metric=metric, m1=m1, m2=0, learned_basis=True,
                                   partitions=24, partition_sample=1000).build(DATA)


@pytest.mark.parametrize("k", [1, 10])
def test_certified_search_through_the_layer_is_exhaustive(index, k):
    ids, dist, unchecked = index.search_counted(QUERIES, k)
    want_ids, want_d = reference(index.metric, QUERIES, k)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_allclose(dist, want_d, rtol=2e-6, atol=1e-6)
    assert (unchecked == 0).all()
    flat_ids, flat_d = index.search(QUERIES, k, partitioned=False)
    np.testing.assert_array_equal(ids, flat_ids)
    np.testing.assert_array_equal(dist, flat_d)


def test_budgets_leave_vectors_unchecked_and_say_so(index):
    _, _, one = index.search_counted(QUERIES, 10, max_groups=1)
    _, _, few = index.search_counted(QUERIES, 10, max_vectors=400)
    assert (one > 0).any() and (few > 0).any()
    ids, _, every = index.search_counted(QUERIES, 10, max_groups=24)
    assert (every == 0).all()
    np.testing.assert_array_equal(ids, reference(index.metric, QUERIES, 10)[0])
    for q in QUERIES:
        ids1, d1, cert = index.search_with_certificate(q, 10, max_groups=2)
        assert cert.exact_count + cert.excluded_count + cert.uncertified == len(DATA)
        assert 1 <= cert.groups_visited <= 2
        assert len(ids1) == len(d1) == 10


def test_single_query_certificate_through_the_layer(index):
    ids, dist, cert = index.search_with_certificate(QUERIES[0], 5)
    assert cert.fully_certified and cert.uncertified == 0
    assert cert.bound_violations == 0 and cert.latency_ms > 0
    assert cert.exact_count + cert.excluded_count == len(DATA)
    assert cert.exact_count < len(DATA)  # bounds excluded something
    np.testing.assert_array_equal(ids, reference(index.metric, QUERIES[:1], 5)[0][0])
    assert cert.kth_score == dist[-1]


def test_save_and_load_keep_the_layer(index, tmp_path):
    index.save(tmp_path / "ix")
    back = ostrel_nano.VectorIndex.load(tmp_path / "ix")
    assert back.partitions == index.partitions == 24
    for kw in ({}, {"max_groups": 3}):
        a = index.search_counted(QUERIES, 7, **kw)
        b = back.search_counted(QUERIES, 7, **kw)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


RUN_LAYER = """
import sys, numpy as np, ostrel_nano, _ostrel_nano
data = np.load(sys.argv[1])
out = []
for metric in ("l2", "cosine"):
    ix = ostrel_nano.VectorIndex(16, metric=metric, m1=16, m2=0, learned_basis=True,
                                 partitions=24, partition_sample=1000).build(data)
    q = data[[3, 1999, 3998]].astype(np.float32) + np.float32(2.5)
    for kw in ({}, {"max_groups": 3}):
        ids, dist, unchecked = ix.search_counted(q, 10, **kw)
        out += [ids.astype(np.float64).ravel(), dist.astype(np.float64).ravel(),
                unchecked.astype(np.float64)]
        cert = ix.search_with_certificate(q[0], 10, **kw)[2]
        out.append(np.array([cert.exact_count, cert.excluded_count, cert.groups_visited],
                            np.float64))
np.save(sys.argv[2], np.concatenate(out))
print(_ostrel_nano.instruction_set())
"""


def test_instruction_sets_give_the_same_layer_answers_and_counts(tmp_path):
    np.save(tmp_path / "data.npy", DATA)
    runs = {}
    for isa in ("scalar", "avx2", "avx512"):
        out = tmp_path / f"{isa}.npy"
        env = {**os.environ, "OSTREL_ISA": isa}
        used = subprocess.run([sys.executable, "-c", RUN_LAYER, str(tmp_path / "data.npy"),
                               str(out)], env=env, check=True, capture_output=True,
                              text=True).stdout.strip()
        runs[used] = np.load(out)
    assert "scalar" in runs
    for used, got in runs.items():
        np.testing.assert_array_equal(got, runs["scalar"], err_msg=used)


def test_folders_without_a_layer_still_load(tmp_path):
    plain = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0).build(DATA)
    plain.save(tmp_path / "old")
    meta = json.loads((tmp_path / "old" / "config.json").read_text())
    assert "partitions" not in meta
    back = ostrel_nano.VectorIndex.load(tmp_path / "old")
    assert back.partitions == 0
    np.testing.assert_array_equal(back.search(QUERIES, 3)[0], plain.search(QUERIES, 3)[0])


def test_damaged_layer_file_is_refused(index, tmp_path):
    index.save(tmp_path / "ix")
    f = tmp_path / "ix" / "partitions.otavprt"
    f.write_bytes(f.read_bytes()[:100])
    with pytest.raises(ValueError, match="partitions"):
        ostrel_nano.VectorIndex.load(tmp_path / "ix")


def test_rebuild_regroups(tmp_path):
    ix = ostrel_nano.VectorIndex(DIM, metric="l2", m1=8, m2=0, partitions=8).build(DATA)
    other = clustered(600, 9)
    ix.build(other)
    assert ix.partitions == 8
    q = other[:3].astype(np.float32)
    np.testing.assert_array_equal(ix.search(q, 4)[0], ix.search(q, 4, partitioned=False)[0])


@pytest.mark.parametrize("kwargs, search, error", [
    ({"partitions": -1}, None, "partitions"),
    ({"partitions": 4, "metric": "cosine", "normalize": False}, None, "normalize"),
    ({}, {"max_groups": 2}, "no partitioned layer"),
    ({"partitions": 4}, {"max_groups": 2, "partitioned": False}, "apply to the partitioned"),
    ({"partitions": 4}, {"max_groups": 2, "mode": "staged"}, "certified"),
])
def test_option_errors(kwargs, search, error):
    with pytest.raises(ValueError, match=error):
        ix = ostrel_nano.VectorIndex(DIM, **{"metric": "l2", "m1": 8, "m2": 0, **kwargs})
        ix.build(DATA[:200])
        ix.search(QUERIES, 3, **search)
