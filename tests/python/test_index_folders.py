"""Index folders describe and check themselves: every byte flip in any file, an edited record,
or a file taken from an index of another configuration is refused with ValueError naming the
file; nothing loads and answers wrongly."""
import json
import shutil

import numpy as np
import pytest

from ostrel_nano import VectorIndex

rng = np.random.default_rng(3)
ROWS = rng.standard_normal((300, 12)).astype(np.float32)
QUERIES = rng.standard_normal((5, 12)).astype(np.float32)

KINDS = {
    "float-codes-cosine": dict(metric="cosine", m1=6, m2=8, float_codes=True),
    "int8-l2-layer": dict(metric="l2", m1=6, m2=0, partitions=4),
    "int8-ip": dict(metric="ip", m1=6, m2=0, learned_basis=True),
}
FILES = ["index.otavrin", "config.json", "vectors.npy", "partitions.otavprt"]


@pytest.fixture(scope="module", params=sorted(KINDS))
def saved(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    index = VectorIndex(12, **KINDS[request.param]).build(ROWS)
    index.save(folder)
    return request.param, folder, index.search(QUERIES, 4)


def offsets(size, count=24):
    """Positions spread over a file, its first and last bytes included."""
    return sorted({0, size - 1, *np.linspace(0, size - 1, count).astype(int).tolist()})


@pytest.mark.parametrize("name", FILES)
def test_every_byte_flip_is_refused_or_harmless(saved, name, tmp_path):
    kind, folder, want = saved
    if not (folder / name).exists():
        pytest.skip(f"{kind} has no {name}")
    data = (folder / name).read_bytes()
    for at in offsets(len(data)):
        work = tmp_path / f"flip{at}"
        shutil.copytree(folder, work)
        flipped = bytearray(data)
        flipped[at] ^= 0x10
        (work / name).write_bytes(bytes(flipped))
        try:
            got = VectorIndex.load(work).search(QUERIES, 4)
        except ValueError as e:
            assert name in str(e) or "config.json" in str(e), (at, str(e))
            continue
        # A flip the record cannot see (JSON whitespace) must not change the answers.
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b, err_msg=f"{name} byte {at}")


def _edited_copy(folder, work, edit):
    """A copy of the saved folder whose config.json record went through edit(meta)."""
    shutil.copytree(folder, work)
    meta = json.loads((work / "config.json").read_text())
    edit(meta)
    (work / "config.json").write_text(json.dumps(meta))
    return work


@pytest.mark.parametrize("field, values", [
    ("metric", (1, 0)), ("float_codes", (1, 0)), ("normalize", (False, True)),
    ("learned_basis", (1, 0)), ("m1", (5, 7)), ("m2", (12, 13)), ("k", (3, 4)),
])
def test_an_edited_record_is_refused(saved, tmp_path, field, values):
    _, folder, _ = saved

    def edit(meta):
        meta["config"][field] = values[meta["config"][field] == values[0]]

    work = _edited_copy(folder, tmp_path / "edited", edit)
    with pytest.raises(ValueError, match="config.json.*record_crc32"):
        VectorIndex.load(work)


def test_a_record_rewritten_with_its_checksum_is_refused_by_the_files(saved, tmp_path):
    # Someone who also fixes the record's own checksum still meets the index file's checks.
    from ostrel_nano.index import _record_crc

    kind, folder, _ = saved

    def forge(meta):
        meta["config"]["float_codes"] = 1 - meta["config"]["float_codes"]
        meta["record_crc32"] = _record_crc(meta)

    work = _edited_copy(folder, tmp_path / "forged", forge)
    with pytest.raises(ValueError, match="index.otavrin: length is"):
        VectorIndex.load(work)


def test_a_file_from_another_configuration_is_refused(saved, tmp_path):
    kind, folder, _ = saved
    other = tmp_path / "other"
    VectorIndex(12, metric="l2", m1=7, m2=0).build(ROWS).save(other)
    for name in ("index.otavrin", "vectors.npy"):
        work = tmp_path / f"mixed-{name}"
        shutil.copytree(folder, work)
        shutil.copy(other / name, work / name)
        if (other / name).read_bytes() == (folder / name).read_bytes():
            continue  # the same rows: nothing mixed
        with pytest.raises(ValueError, match=name):
            VectorIndex.load(work)


def test_the_native_checked_load_names_the_field(tmp_path):
    index = VectorIndex(12, metric="l2", m1=6, m2=0).build(ROWS)
    index.save(tmp_path / "ix")
    import _ostrel_nano

    cfg = dict(index.config)
    for field, value, reason in [("m1", 8, "m1 is 6, the index has 8"),
                                 ("dim", 10, "dim is 12, the index has 10"),
                                 ("float_codes", 1, "float32 codes")]:
        native = _ostrel_nano._TavrinaIndex(**{**cfg, field: value})
        why = native.load_checked(str(tmp_path / "ix" / "index.otavrin"))
        assert reason in why
        assert not native.built
        # The plain load of the fixed layout still takes the file's own header.
        if field != "float_codes":
            assert native.load(str(tmp_path / "ix" / "index.otavrin"))
    native = _ostrel_nano._TavrinaIndex(**cfg)
    assert native.load_checked(str(tmp_path / "ix" / "index.otavrin")) == ""
    assert "cannot open" in native.load_checked(str(tmp_path / "missing"))


def test_vectors_of_another_dtype_are_refused(tmp_path):
    index = VectorIndex(12, metric="l2", m1=6, m2=0).build(ROWS)
    index.save(tmp_path / "ix", vectors=False)
    with pytest.raises(ValueError, match="dtype"):
        VectorIndex.load(tmp_path / "ix", vectors=np.zeros((300, 12), np.uint8))
    back = VectorIndex.load(tmp_path / "ix", vectors=ROWS)
    np.testing.assert_array_equal(back.search(QUERIES, 3)[0], index.search(QUERIES, 3)[0])
