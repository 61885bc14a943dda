"""ostrel_nano.safe_open: weight files read as ndarrays, interoperating with the official
safetensors package both ways, and hostile headers refused at open."""
import json
import pathlib
import struct
import subprocess
import sys
import textwrap

import ml_dtypes
import numpy as np
import pytest
import safetensors
import safetensors.numpy
from safetensors.numpy import save_file

import ostrel_nano
from ostrel_nano.weights import write_safetensors_header


def sample_tensors():
    rng = np.random.default_rng(3)
    return {
        "f32": rng.standard_normal((17, 3)).astype(np.float32),
        "f16": rng.standard_normal(97).astype(np.float16),
        "bf16": rng.standard_normal((3, 5, 2)).astype(ml_dtypes.bfloat16),
        "i32": rng.integers(-2**31, 2**31, size=(2, 5), dtype=np.int32),
        "f64": rng.standard_normal(4),
        "i64": rng.integers(-2**63, 2**63, size=3, dtype=np.int64),
        "u8": rng.integers(0, 256, size=7, dtype=np.uint8),
        "i8": np.array([-128, 0, 127], np.int8),
        "u16": np.array([0, 65535], np.uint16),
        "bool": np.array([True, False, True]),
        "scalar": np.array(3.5, dtype=np.float32),
        "empty": np.zeros((2, 0), dtype=np.float32),
        "empty_bf16": np.zeros(0, dtype=ml_dtypes.bfloat16),
        "specials": np.array([np.nan, -np.inf, np.inf, -0.0, 1e-45], np.float32),
    }


def same(a, b):
    """Same dtype, shape and bytes (NaN payloads and signed zeros included)."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.fixture(scope="module")
def official_file(tmp_path_factory):
    tensors = sample_tensors()
    path = tmp_path_factory.mktemp("w") / "model.safetensors"
    save_file(tensors, str(path), metadata={"format": "np", "note": "ünïcode"})
    return path, tensors


def test_reads_what_the_official_writer_wrote(official_file):
    path, tensors = official_file
    with ostrel_nano.safe_open(path) as f:
        assert f.keys() == sorted(tensors)
        assert f.metadata() == {"format": "np", "note": "ünïcode"}
        for name, arr in tensors.items():
            got = f.get_tensor(name)
            assert same(got, arr), name
            assert got.flags.writeable and got.flags.c_contiguous and got.flags.owndata
            assert f.info(name).shape == arr.shape and f.info(name).nbytes == arr.nbytes


def test_agrees_with_the_official_reader_on_every_tensor(official_file):
    path, _ = official_file
    with safetensors.safe_open(str(path), framework="np") as ref, \
            ostrel_nano.safe_open(str(path)) as f:
        assert f.keys() == list(ref.keys()) and f.metadata() == ref.metadata()
        for name in ref.keys():
            if name.startswith("bf16") or name == "empty_bf16":
                continue                  # the official numpy reader has no bfloat16
            assert same(f.get_tensor(name), ref.get_tensor(name)), name


def test_official_reader_reads_what_we_write(tmp_path):
    tensors = sample_tensors()
    names = list(tensors)
    path = tmp_path / "ours.safetensors"
    kinds = {np.dtype(v): k for k, v in ostrel_nano.weights.DTYPES.items()}
    with open(path, "wb") as f:
        write_safetensors_header(f, [(n, kinds[tensors[n].dtype], tensors[n].shape) for n in names],
                                 {"who": "ostrel"})
        for n in names:
            f.write(tensors[n].tobytes())
    back = safetensors.numpy.load_file(str(path))
    for n in names:
        if tensors[n].dtype != ml_dtypes.bfloat16:
            assert same(back[n], tensors[n]), n
    with safetensors.safe_open(str(path), framework="np") as ref:
        assert ref.metadata() == {"who": "ostrel"}
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
    assert n % 8 == 0


@pytest.mark.parametrize("name", ["f32", "f16", "bf16", "i32", "scalar", "empty", "empty_bf16"])
def test_float32_option(official_file, name):
    path, tensors = official_file
    with ostrel_nano.safe_open(path) as f:
        got = f.get_tensor(name, dtype=np.float32)
    assert same(got, tensors[name].astype(np.float32))


# (rows index, expected rows of a (17, 3) tensor)
ROWS = [(0, np.s_[0]), (16, np.s_[16]), (-1, np.s_[-1]), (slice(2, 9), np.s_[2:9]),
        (slice(None), np.s_[:]), (slice(5, 5), np.s_[5:5]), (slice(1, 17, 4), np.s_[1:17:4]),
        (slice(10, 100), np.s_[10:100]), (np.int64(3), np.s_[3])]


@pytest.mark.parametrize("rows, expected", ROWS)
def test_get_slice_rows(official_file, rows, expected):
    path, tensors = official_file
    with ostrel_nano.safe_open(path) as f:
        s = f.get_slice("f32")
        assert s.shape == (17, 3) and s.get_dtype() == "F32" and len(s) == 17
        assert same(s[rows], tensors["f32"][expected])


@pytest.mark.parametrize("rows", [np.s_[1:3], np.s_[2], np.s_[::2]])
def test_get_slice_float32_option(official_file, rows):
    path, tensors = official_file
    with ostrel_nano.safe_open(path) as f:
        assert same(f.get_slice("bf16", dtype=np.float32)[rows],
                    tensors["bf16"][rows].astype(np.float32))


def test_get_slice_matches_the_official_slice(official_file):
    path, _ = official_file
    with safetensors.safe_open(str(path), framework="np") as ref, ostrel_nano.safe_open(path) as f:
        assert same(f.get_slice("f32")[3:11], ref.get_slice("f32")[3:11])


def test_get_slice_errors(official_file):
    path, _ = official_file
    with ostrel_nano.safe_open(path) as f:
        with pytest.raises(IndexError):
            f.get_slice("f32")[17]
        with pytest.raises(IndexError, match="scalar"):
            f.get_slice("scalar")[0]
        with pytest.raises(TypeError):
            f.get_slice("f32")[1.5]


def test_lifetime_and_lookup_errors(official_file):
    path, tensors = official_file
    f = ostrel_nano.safe_open(pathlib.Path(path))
    kept = f.get_tensor("f32")
    assert "f32" in f and "nope" not in f and len(f) == len(tensors)
    assert repr(f) == f"<ostrel_nano.SafeFile {str(path)!r}, {len(tensors)} tensors>"
    with pytest.raises(KeyError, match="nope"):
        f.get_tensor("nope")
    f.close()
    f.close()
    assert same(kept, tensors["f32"])            # arrays own their memory
    with pytest.raises(ValueError, match="closed"):
        f.get_tensor("f32")
    with pytest.raises(FileNotFoundError):
        ostrel_nano.safe_open(path.parent / "missing.safetensors")


def test_no_metadata_is_none(tmp_path):
    save_file({"a": np.ones(2, np.float32)}, str(tmp_path / "a.safetensors"))
    with ostrel_nano.safe_open(tmp_path / "a.safetensors") as f:
        assert f.metadata() is None


# ---------------------------------------------------------------- hostile files

def raw_file(path, header, data=b"", header_len=None):
    header = json.dumps(header).encode() if isinstance(header, dict) else header
    n = len(header) if header_len is None else header_len
    path.write_bytes(struct.pack("<Q", n) + header + data)
    return path


def entry(dtype, shape, begin, end):
    return {"dtype": dtype, "shape": shape, "data_offsets": [begin, end]}


# (header, data, header length override, message fragment); every file here is refused by the
# official reader too (checked in test_official_reader_refuses_them_too).
HOSTILE = [
    ({"a": entry("F32", [2], 0, 8)}, b"\0" * 8, 100_000_001, "exceeds the limit of 100000000"),
    ({"a": entry("F32", [2], 0, 8)}, b"\0" * 8, 1000, "runs past the end of the file"),
    ({"a": entry("F32", [2], 0, 8)}, b"\0" * 8, 2**64 - 1, "exceeds the limit"),
    ({"a": entry("F33", [2], 0, 8)}, b"\0" * 8, None, "unknown dtype 'F33'"),
    ({"a": entry("F32", [2], 0, 12)}, b"\0" * 12, None, "has 12 bytes in data_offsets [0, 12] "
                                                         "but shape [2] of F32 needs 8"),
    ({"a": entry("F32", [2], 0, 8)}, b"\0" * 4, None, "cover 8 bytes but the data region holds 4"),
    ({"a": entry("F32", [2], 0, 8)}, b"\0" * 12, None, "cover 8 bytes but the data region holds 12"),
    ({"a": entry("F32", [1], 0, 4), "b": entry("F32", [1], 8, 12)}, b"\0" * 12, None,
     "tensor 'b' at data_offsets [8, 12] leaves a gap (expected to start at 4)"),
    ({"a": entry("F32", [2], 0, 8), "b": entry("F32", [1], 4, 8)}, b"\0" * 8, None,
     "overlaps the tensor before it"),
    ({"a": entry("F32", [2], 8, 0)}, b"\0" * 8, None, "invalid data_offsets [8, 0]"),
    ({"a": entry("F32", [2**62, 2**62], 0, 8)}, b"\0" * 8, None, "overflows the byte count"),
    ({"a": entry("F32", [2**61], 0, 2**63)}, b"\0" * 8, None, "cover 9223372036854775808 bytes"),
    ({"a": entry("F32", [1], 0, 4), "b": entry("F32", [1], 0, 4)}, b"\0" * 4, None,
     "overlaps"),
    # refused by the header parser itself
    (b'{"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}', b"\0" * 4, None, ""),
    (b"[1, 2]", b"", None, ""),
    ({"a": entry("F32", [-1], 0, 4)}, b"\0" * 4, None, ""),
    ({"a": {"dtype": "F32", "shape": [1]}}, b"\0" * 4, None, ""),
    ({"__metadata__": {"k": 1}, "a": entry("F32", [1], 0, 4)}, b"\0" * 4, None, ""),
    (b'{"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}\xff', b"\0" * 4, None, ""),
]


# A name given twice: the official reader keeps the last entry; this one refuses the file, since
# which entry a reader keeps is a guess.
DUPLICATE = (b'{"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}, '
             b'"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}', b"\0" * 4, None, "")


@pytest.mark.parametrize("header, data, header_len, fragment", HOSTILE + [DUPLICATE])
def test_hostile_headers_refused_at_open(tmp_path, header, data, header_len, fragment):
    path = raw_file(tmp_path / "bad.safetensors", header, data, header_len)
    with pytest.raises(ValueError, match="^Safetensors: invalid header: ") as info:
        ostrel_nano.safe_open(path)
    assert fragment in str(info.value)


@pytest.mark.parametrize("header, data, header_len, fragment", HOSTILE)
def test_official_reader_refuses_them_too(tmp_path, header, data, header_len, fragment):
    path = raw_file(tmp_path / "bad.safetensors", header, data, header_len)
    with pytest.raises(Exception):
        with safetensors.safe_open(str(path), framework="np") as f:
            for name in f.keys():
                f.get_tensor(name)


@pytest.mark.parametrize("content", [b"", b"\x01\x00\x00", b"\x02\x00\x00\x00\x00\x00\x00\x00{"])
def test_short_files(tmp_path, content):
    path = tmp_path / "short.safetensors"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="^Safetensors: invalid header: "):
        ostrel_nano.safe_open(path)


# ---------------------------------------------------------------- memory mapping

def test_open_and_read_touch_only_what_they_need(tmp_path, child_env):
    """A 512 MiB file (sparse: no time spent writing it): opening it and reading a small tensor
    leaves the process's peak resident memory far below the file's size."""
    big = 1 << 27                        # floats: 512 MiB
    path = tmp_path / "big.safetensors"
    header = json.dumps({"big": entry("F32", [big], 0, 4 * big),
                         "small": entry("F32", [4], 4 * big, 4 * big + 16)}).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        f.seek(4 * big, 1)
        f.write(np.arange(4, dtype=np.float32).tobytes())
    code = textwrap.dedent(f"""
        import resource, ostrel_nano
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with ostrel_nano.safe_open({str(path)!r}) as f:
            small = f.get_tensor("small")
            rows = f.get_slice("big")[1000:2000]
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(small.tolist(), rows.shape, (after - before) // 1024)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=child_env).stdout.split()
    assert out[:5] == ["[0.0,", "1.0,", "2.0,", "3.0]", "(1000,)"]
    assert int(out[-1]) < 32, out         # MiB of peak growth, against 512 MiB of file
