"""ShardedIndex on a LocalCluster of two in-process workers: merged answers equal one index's,
unchecked counts add up, builds from a memory-mapped file, and a lost worker is an error."""
from __future__ import annotations

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import ostrel_nano  # noqa: E402
from ostrel_nano.sharded import ShardedIndex, ShardLostError  # noqa: E402

DIM = 16


def clustered(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.integers(0, 256, size=(8, DIM))
    rows = centres[np.arange(n) * 8 // n] + rng.integers(-15, 16, size=(n, DIM))
    return np.clip(rows, 0, 255).astype(np.uint8)


OPTIONS = dict(metric="l2", m1=8, m2=0, learned_basis=True, partitions=6)


@pytest.fixture(scope="module")
def cluster():
    cl = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0")
    client = distributed.Client(cl)
    yield client
    client.close()
    cl.close()


@pytest.fixture(scope="module")
def data():
    return clustered(3001, 1)


@pytest.fixture(scope="module")
def queries(data):
    rng = np.random.default_rng(2)
    near = data[[0, 1500, 2999]].astype(np.float32) + rng.normal(0, 4, (3, DIM)).astype(np.float32)
    return np.concatenate([near, data[[7, 2000]].astype(np.float32)])


@pytest.mark.parametrize("shards", [1, 2, 3])
@pytest.mark.parametrize("search", [{}, {"max_groups": 2}])
def test_merged_answers_equal_one_index(cluster, data, queries, shards, search):
    one = ostrel_nano.VectorIndex(DIM, **OPTIONS).build(data)
    want_ids, want_d, _ = one.search_counted(queries, 7, partitioned=False)
    with ShardedIndex(DIM, shards=shards, client=cluster, **OPTIONS) as sh:
        sh.build(data, chunk_rows=500)
        assert len(sh) == len(data)
        assert [s[:2] for s in sh.shards][0][0] == 0 and sh.shards[-1][1] == len(data)
        ids, dist, unchecked = sh.search(queries, 7, **search)
        assert ids.dtype == np.int64 and dist.dtype == np.float32 and unchecked.shape == (5,)
        if not search:  # certified in every shard: the exhaustive answer, nothing unchecked
            np.testing.assert_array_equal(ids, want_ids)
            np.testing.assert_array_equal(dist, want_d)
            assert (unchecked == 0).all()
        else:
            # The unchecked count is the sum over the shards of their own counts.
            parts = [ostrel_nano.VectorIndex(DIM, **OPTIONS).build(data[a:b])
                     for a, b, _ in sh.shards]
            total = sum(p.search_counted(queries, 7, **search)[2] for p in parts)
            np.testing.assert_array_equal(unchecked, total)
        # Answers are ordered: distance, then id.
        for row_i, row_d in zip(ids, dist):
            assert all((a, i) <= (b, j) for a, b, i, j in
                       zip(row_d, row_d[1:], row_i, row_i[1:]))


def test_ties_across_shards_break_by_id(cluster):
    base = clustered(40, 3)
    data = np.concatenate([base, base])  # every vector twice, once in each shard
    q = base[5].astype(np.float32)
    with ShardedIndex(DIM, shards=2, client=cluster, metric="l2", m1=4, m2=0) as sh:
        sh.build(data)
        ids, dist, _ = sh.search(q, 4)
    assert ids[0, 0] == 5 and ids[0, 1] == 45 and dist[0, 0] == dist[0, 1] == 0.0


def test_build_from_memory_mapped_file(cluster, data, queries, tmp_path):
    path = tmp_path / "rows.npy"
    np.save(path, data)
    one = ostrel_nano.VectorIndex(DIM, **OPTIONS).build(data)
    with ShardedIndex(DIM, shards=2, client=cluster, **OPTIONS) as sh:
        sh.build(path, chunk_rows=256)
        ids, _, _ = sh.search(queries, 5)
    np.testing.assert_array_equal(ids, one.search(queries, 5)[0])


@pytest.mark.parametrize("bad, error", [
    (np.zeros((10, DIM + 1), np.uint8), ValueError),
    (np.zeros((10, DIM), np.int16), TypeError),
    (np.zeros((1, DIM), np.uint8), ValueError),  # fewer rows than shards
])
def test_build_errors(cluster, bad, error):
    with ShardedIndex(DIM, shards=2, client=cluster, metric="l2") as sh:
        with pytest.raises(error):
            sh.build(bad)
        with pytest.raises(RuntimeError, match="empty"):
            sh.search(np.zeros(DIM, np.float32))


def test_lost_worker_is_an_error_not_a_partial_answer(data, queries):
    cl = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0")
    client = distributed.Client(cl)
    try:
        sh = ShardedIndex(DIM, shards=2, client=client, timeout=10, **OPTIONS)
        sh.build(data)
        assert sh.search(queries, 3)[0].shape == (5, 3)
        victim = sh.shards[1][2]
        client.sync(cl.scheduler.remove_worker, address=victim, stimulus_id="test-lost")
        with pytest.raises(ShardLostError, match="shard 1"):
            sh.search(queries, 3)
    finally:
        client.close()
        cl.close()


def test_adds_and_removes_answer_as_one_index(cluster, data, queries):
    # The same sequence of adds (with and without ids) and removes on one VectorIndex and on a
    # sharded one: the same certified answers, and removed ids never come back.
    rng = np.random.default_rng(9)
    more = clustered(700, 4)
    one = ostrel_nano.VectorIndex(DIM, **OPTIONS).build(data)
    with ShardedIndex(DIM, shards=3, client=cluster, **OPTIONS) as sh:
        sh.build(data, chunk_rows=700)
        for index in (one, sh):
            index.add(more[:300])                       # ids 3001 .. 3300
            index.add(more[300:], ids=np.arange(10_000, 10_400) * 7)
        gone = np.concatenate([rng.choice(3001, 200, replace=False), [3005, 70_007]])
        assert sh.remove_ids(gone) == one.remove_ids(gone) == len(gone)
        assert len(sh) == len(one) == 3001 + 700 - len(gone)
        got_ids, got_d, unchecked = sh.search(queries, 9)
        want_ids, want_d, _ = one.search_counted(queries, 9, partitioned=False)
        np.testing.assert_array_equal(got_ids, want_ids)
        np.testing.assert_array_equal(got_d, want_d)
        assert (unchecked == 0).all() and not np.isin(got_ids, gone).any()
        # an added vector is found under its id
        ids, dist, _ = sh.search(more[350].astype(np.float32), 1)
        assert ids[0, 0] == 10_050 * 7 and dist[0, 0] == 0.0
        with pytest.raises(ValueError, match="already in the index"):
            sh.add(more[:1], ids=[3001])
        with pytest.raises(ValueError, match="uint8"):
            sh.add(more[:2].astype(np.float32))
        with pytest.raises(ValueError, match="not in the index"):
            sh.remove_ids([gone[0]])
        assert len(sh) == len(one)
