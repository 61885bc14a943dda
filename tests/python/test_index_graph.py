"""The graph search of VectorIndex against a float64 brute force: recall, exact distances,
honest unchecked counts, updates, files (hostile ones included) and refusals."""
from __future__ import annotations

import json
import struct
from pathlib import Path

import numpy as np
import pytest

from ostrel_nano import VectorIndex
from ostrel_nano.index import _file_digest, _record_crc

N, D, K = 5000, 32, 10
HEAD = 8 + 4 * 8 + 8  # magic, eight int32 fields, the int64 insertion count


def clustered(seed: int, n: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(40, D)) * 4
    return (centres[rng.integers(0, 40, n)] + rng.normal(size=(n, D))).astype(np.float32)


@pytest.fixture(scope="module")
def data() -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Rows and queries of the same clusters, as float32 and as uint8 (integer queries)."""
    x, q = clustered(1, N), clustered(1, N + 100)[N:]
    to_u8 = lambda a: np.clip(np.round(a * 8 + 128), 0, 255)  # noqa: E731
    return {"float32": (x, q), "uint8": (to_u8(x).astype(np.uint8), to_u8(q).astype(np.float32))}


@pytest.fixture(scope="module")
def built(data: dict[str, tuple[np.ndarray, np.ndarray]]) -> dict[str, VectorIndex]:
    return {kind: VectorIndex(D, metric="l2", m1=8, m2=0, graph=12, graph_ef_construction=80)
            .build(x) for kind, (x, _) in data.items()}


def brute(x: np.ndarray, q: np.ndarray, k: int) -> np.ndarray:
    """The k nearest rows of each query in float64, equal distances by row number."""
    d2 = ((q.astype(np.float64)[:, None, :] - x.astype(np.float64)[None]) ** 2).sum(-1)
    return np.argsort(d2, axis=1, kind="stable")[:, :k]


def float32_l2(x: np.ndarray, q: np.ndarray) -> np.ndarray:
    """Squared distances of rows x to query q in float32, summed in index order."""
    diff = x.astype(np.float32) - q.astype(np.float32)
    return np.cumsum(diff * diff, axis=1, dtype=np.float32)[:, -1]


def recall(ids: np.ndarray, want: np.ndarray) -> float:
    return float(np.mean([len(set(a) & set(b)) / want.shape[1] for a, b in zip(ids, want)]))


@pytest.mark.parametrize("kind", ["float32", "uint8"])
def test_recall_distances_and_counts(data, built, kind) -> None:
    x, q = data[kind]
    index = built[kind]
    want = brute(x, q, K)
    ids, dist, unchecked = index.search_counted(q, K, ef=48)
    assert recall(ids, want) >= 0.95
    for i in range(len(q)):  # distances are the exact float32 scores, sorted
        np.testing.assert_array_equal(dist[i], float32_l2(x[ids[i]], q[i]))
        assert np.all(np.diff(dist[i]) >= 0)
    assert recall(index.search(q, K, ef=8)[0], want) < recall(ids, want)  # ef matters
    _, _, cert = index.search_with_certificate(q[0], K, ef=48)
    assert cert.excluded_count == 0 and cert.scanned == N
    assert cert.exact_count + cert.uncertified == N and cert.uncertified == unchecked[0]
    assert not cert.fully_certified and 0 < unchecked.min()
    if kind == "float32":  # only the beam is rescored exactly
        assert (unchecked == N - 48).all()
    else:  # integer traversal: every vector reached is scored exactly
        assert (unchecked < N - 48).all()
        _, _, frac = index.search_counted(q + 0.25, K, ef=48)  # not integers: beam only
        assert (frac == N - 48).all()
    # The certified search is untouched by the graph.
    exact_ids, _, exact_unchecked = index.search_counted(q[:5], K)
    assert (exact_unchecked == 0).all() and recall(exact_ids, want[:5]) == 1.0


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_a_beam_over_every_vector_is_the_exact_answer(dtype) -> None:
    x = clustered(2, 300)
    q = clustered(3, 20)
    if dtype == np.uint8:
        x = np.clip(np.round(x * 8 + 128), 0, 255).astype(np.uint8)
        q = np.clip(np.round(q * 8 + 128), 0, 255).astype(np.float32)
    index = VectorIndex(D, metric="l2", m1=8, m2=0, graph=8).build(x)
    ids, dist, unchecked = index.search_counted(q, K, ef=400)
    assert (unchecked == 0).all()
    np.testing.assert_array_equal(ids, brute(x, q, K))


def test_updates_never_return_removed_and_find_added(data) -> None:
    x, q = data["uint8"]
    index = VectorIndex(D, metric="l2", m1=8, m2=0, graph=12, graph_ef_construction=80).build(x)
    rng = np.random.default_rng(4)
    near = np.unique(brute(x, q, 3).ravel())  # the queries' best vectors go first
    gone = np.unique(np.concatenate([near, rng.choice(N, 1500, replace=False)]))
    assert index.remove_ids(gone) == len(gone)
    added = np.clip(q[:40] + 1, 0, 255).astype(np.uint8)
    new_ids = np.arange(10**9, 10**9 + 40)
    index.add_with_ids(added, new_ids)
    ids, dist, unchecked = index.search_counted(q, K, ef=64)
    assert not np.isin(ids, gone).any()
    assert (ids[:40, 0] == new_ids).all()  # each added vector is its query's nearest
    live = np.setdiff1d(np.arange(N), gone)
    rows = np.concatenate([x[live], added])
    labels = np.concatenate([live, new_ids])
    assert recall(ids, labels[brute(rows, q, K)]) >= 0.95
    assert (unchecked < len(rows)).all() and (unchecked > 0).all()
    # Everything removed, then added again: the graph starts over.
    index.remove_ids(index.ids)
    index.add(x[:500])
    assert recall(index.search(q, K, ef=64)[0] - index.ids.min(), brute(x[:500], q, K)) >= 0.95


@pytest.mark.parametrize("kind", ["float32", "uint8"])
def test_save_load_gives_identical_answers(data, built, kind, tmp_path: Path) -> None:
    x, q = data[kind]
    index = built[kind]
    updated = VectorIndex(D, metric="l2", m1=8, m2=0, graph=6).build(x[:2000])
    updated.remove_ids(np.arange(0, 2000, 3))
    updated.add(x[2000:2500])
    for name, ix in (("built", index), ("updated", updated)):
        ix.save(tmp_path / name)
        again = VectorIndex.load(tmp_path / name)
        assert again.graph == ix.graph and f"graph={ix.graph}" in repr(again)
        for a, b in zip(ix.search_counted(q, K, ef=32), again.search_counted(q, K, ef=32)):
            np.testing.assert_array_equal(a, b)


def forge(folder: Path, change) -> None:
    """Apply change to the graph file's bytes and make the record agree, so that only the
    graph reader stands between the file and the search."""
    path = folder / "graph.otavgrf"
    path.write_bytes(change(bytearray(path.read_bytes())))
    meta = json.loads((folder / "config.json").read_text())
    meta["files"]["graph.otavgrf"] = _file_digest(path)
    meta["record_crc32"] = _record_crc(meta)
    (folder / "config.json").write_text(json.dumps(meta))


def put(b: bytearray, at: int, fmt: str, *v: int) -> bytearray:
    struct.pack_into(fmt, b, at, *v)
    return b


M0 = 24  # level-0 capacity of graph=12
LIST0 = HEAD + N  # node 0's level-0 list


@pytest.mark.parametrize("change, says", [
    (lambda b: b[:-4], "length"),
    (lambda b: b + b"\0\0\0\0", "length"),
    (lambda b: b[:HEAD - 4], "shorter"),
    (lambda b: put(b, 0, "8s", b"NOTGRAPH"), "not a graph file"),
    (lambda b: put(b, 12, "<i", N - 1), "count"),
    (lambda b: put(b, 16, "<i", 300), "M is"),
    (lambda b: put(b, 36, "<i", N), "entry point"),
    (lambda b: put(b, LIST0, "<i", M0 + 1), "neighbours on level 0"),
    (lambda b: put(b, LIST0 + 4, "<i", N), "neighbour"),
    (lambda b: put(b, LIST0 + 4, "<i", -7), "neighbour"),
    (lambda b: put(b, LIST0 + 4, "<i", 0), "neighbour"),  # itself
], ids=["short", "long", "header", "magic", "count", "M", "entry", "length", "beyond", "negative",
        "self"])
def test_hostile_graph_files_are_refused(built, tmp_path: Path, change, says) -> None:
    folder = tmp_path / "ix"
    built["uint8"].save(folder)
    forge(folder, change)
    with pytest.raises(ValueError, match=f"graph.otavgrf.*{says}"):
        VectorIndex.load(folder)


def test_upper_level_neighbour_must_reach_that_level(built, tmp_path: Path) -> None:
    folder = tmp_path / "ix"
    built["uint8"].save(folder)
    raw = (folder / "graph.otavgrf").read_bytes()
    levels = np.frombuffer(raw, np.uint8, N, HEAD)
    upper = HEAD + N + 4 * N * (M0 + 1)  # the first upper list: of the first node above 0
    ground = int(np.flatnonzero(levels == 0)[0])
    forge(folder, lambda b: put(put(b, upper, "<i", 1), upper + 4, "<i", ground))
    with pytest.raises(ValueError, match="not a node of that level"):
        VectorIndex.load(folder)
    forge(folder, lambda b: bytearray(raw))  # the file as written loads
    VectorIndex.load(folder)
    (folder / "graph.otavgrf").write_bytes(raw[:-1] + bytes([raw[-1] ^ 1]))
    with pytest.raises(ValueError, match="crc32"):  # the record's CRC catches plain damage
        VectorIndex.load(folder)


def test_record_and_graph_file_must_agree(built, tmp_path: Path) -> None:
    folder = tmp_path / "ix"
    built["uint8"].save(folder)
    meta = json.loads((folder / "config.json").read_text())
    meta["graph"]["M"] = 7
    meta["record_crc32"] = _record_crc(meta)
    (folder / "config.json").write_text(json.dumps(meta))
    with pytest.raises(ValueError, match="graph M is 7 in the record, 12 when loaded"):
        VectorIndex.load(folder)


def test_refusals(built, data) -> None:
    x, q = data["float32"]
    index = built["float32"]
    plain = VectorIndex(D, metric="l2", m1=8, m2=0).build(x[:100])
    cases = [
        (lambda: VectorIndex(D, metric="cosine", graph=8), "l2"),
        (lambda: VectorIndex(D, metric="ip", graph=8), "l2"),
        (lambda: VectorIndex(D, metric="l2", graph=1), r"\[2, 256\]"),
        (lambda: VectorIndex(D, metric="l2", graph=-1), "graph must be"),
        (lambda: VectorIndex(D, metric="l2", graph=8, graph_ef_construction=0), "at least 1"),
        (lambda: plain.search(q, K, ef=10), "no graph"),
        (lambda: index.search(q, K, ef=0), "ef must be"),
        (lambda: index.search(q, K, ef=2.5), "ef must be"),
        (lambda: index.search(q, K, ef=10, mode="staged"), "do not apply"),
        (lambda: index.search_with_certificate(q[0], K, ef=10, lists=True), "no exclusions"),
    ]
    for call, says in cases:
        with pytest.raises(ValueError, match=says):
            call()
    assert "graph" not in repr(plain) and plain.graph == 0
