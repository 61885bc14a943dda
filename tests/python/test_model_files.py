"""Safetensors reader and model configuration loader."""
import json
import struct

import ml_dtypes
import numpy as np
import pytest
from safetensors.numpy import save_file


def raw_file(path, header, data=b"", header_len=None):
    """A hand-made weight file: 8-byte length (the real one unless given), header, data."""
    header = header.encode() if isinstance(header, str) else header
    n = len(header) if header_len is None else header_len
    path.write_bytes(struct.pack("<Q", n) + header + data)
    return str(path)


def entry(dtype, shape, begin, end):
    return {"dtype": dtype, "shape": shape, "data_offsets": [begin, end]}


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


# ---------------------------------------------------------------- files written by safetensors

@pytest.fixture(scope="module")
def real_file(tmp_path_factory):
    rng = np.random.default_rng(7)
    tensors = {
        "model.embed_tokens.weight": rng.standard_normal((17, 3)).astype(np.float32),
        "model.norm.weight": rng.standard_normal(97).astype(np.float16),
        "lm_head.weight": rng.standard_normal((3, 256)).astype(ml_dtypes.bfloat16),
        "ids": rng.integers(-2**31, 2**31, size=(2, 5), dtype=np.int32),
        "mask": rng.integers(0, 256, size=7, dtype=np.uint8),
        "scalar": np.array(3.5, dtype=np.float32),
        "empty": np.zeros((2, 0), dtype=np.float32),
    }
    path = tmp_path_factory.mktemp("st") / "model.safetensors"
    save_file(tensors, str(path), metadata={"format": "np", "note": "dtype shape"})
    return str(path), tensors


def test_real_file_listing(on, real_file):
    path, tensors = real_file
    s = on.Safetensors(path)
    assert s.count() == len(tensors)
    assert s.tensor_names() == sorted(tensors, key=str.encode)
    for name, arr in tensors.items():
        assert s.has(name)
        assert s.tensor_shape(name) == list(arr.shape)
    assert not s.has("__metadata__") and not s.has("model")


def test_real_file_values(on, real_file):
    path, tensors = real_file
    s = on.Safetensors(path)
    for name, arr in tensors.items():
        if arr.dtype in (np.int32, np.uint8):
            with pytest.raises(RuntimeError, match=f"^Safetensors: to_float on non-float tensor {name}$"):
                s.to_float(name)
            continue
        got = np.array(s.to_float(name), dtype=np.float32)
        assert got.shape == (max(arr.size, 1) if arr.ndim == 0 else arr.size,)
        np.testing.assert_array_equal(bits(got), bits(arr.astype(np.float32).ravel()))


@pytest.mark.parametrize("name", ["model.embed_tokens.weight", "lm_head.weight", "empty"])
def test_read_rows_matches_numpy(on, real_file, name):
    path, tensors = real_file
    s = on.Safetensors(path)
    ref = tensors[name].astype(np.float32)
    rows = ref.shape[0]
    for start in range(rows + 1):
        for n in range(rows - start + 1):
            got = s.read_rows(name, start, n)
            assert got.dtype == np.float32 and got.flags.c_contiguous
            assert got.shape == (n, ref.shape[1])
            np.testing.assert_array_equal(bits(got), bits(ref[start:start + n]))


@pytest.mark.parametrize("name, start, n, message", [
    ("model.norm.weight", 0, 1, "read_rows: tensor must be 2D"),
    ("scalar", 0, 1, "read_rows: tensor must be 2D"),
    ("model.embed_tokens.weight", 17, 1, "read_rows: out of range"),
    ("model.embed_tokens.weight", 10, 8, "read_rows: out of range"),
    ("model.embed_tokens.weight", -1, 1, "read_rows: out of range"),
    ("model.embed_tokens.weight", 0, -1, "read_rows: out of range"),
    ("model.embed_tokens.weight", 2**62, 2**62, "read_rows: out of range"),
    ("ids", 0, 1, "Safetensors: to_float on non-float tensor ids"),
    ("nope", 0, 1, "Safetensors: tensor not found: nope"),
])
def test_read_rows_errors(on, real_file, name, start, n, message):
    s = on.Safetensors(real_file[0])
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        s.read_rows(name, start, n)


def test_missing_names_and_files(on, real_file, tmp_path):
    s = on.Safetensors(real_file[0])
    for call in (s.tensor_shape, s.to_float):
        with pytest.raises(RuntimeError, match="^Safetensors: tensor not found: x.y$"):
            call("x.y")
    missing = str(tmp_path / "no_such.safetensors")
    with pytest.raises(RuntimeError, match=f"^Safetensors: cannot open {missing}$"):
        on.Safetensors(missing)
    with pytest.raises(TypeError):
        s.read_rows("model.embed_tokens.weight", 0.0, 1)


# ---------------------------------------------------------------- conversions

def test_every_half_converts_exactly(on, tmp_path):
    halves = np.arange(65536, dtype=np.uint16)
    header = json.dumps({"h": entry("F16", [256, 256], 0, 131072)})
    s = on.Safetensors(raw_file(tmp_path / "h.st", header, halves.tobytes()))
    # numpy's half to single conversion is exact and keeps NaN payloads. read_rows hands the
    # float32 bits over untouched; the list of to_float goes through Python floats (doubles),
    # which quiets signalling NaNs, so it is compared by value.
    expected = halves.view(np.float16).astype(np.float32)
    got = bits(s.read_rows("h", 0, 256)).ravel()
    np.testing.assert_array_equal(got, bits(expected))
    np.testing.assert_array_equal(np.array(s.to_float("h"), dtype=np.float32), expected)
    for h, expected in [(0x3C00, 0x3F800000), (0xC000, 0xC0000000), (0x0001, 0x33800000),
                        (0x03FF, bits(np.float32(1023 * 2.0**-24))), (0x7C00, 0x7F800000),
                        (0xFC00, 0xFF800000), (0x7E00, 0x7FC00000), (0x8000, 0x80000000)]:
        assert got[h] == expected, hex(h)


def test_every_bf16_converts_exactly(on, tmp_path):
    values = np.arange(65536, dtype=np.uint16)
    header = json.dumps({"b": entry("BF16", [256, 256], 0, 131072)})
    s = on.Safetensors(raw_file(tmp_path / "b.st", header, values.tobytes()))
    expected = values.astype(np.uint32) << 16
    np.testing.assert_array_equal(bits(s.read_rows("b", 0, 256)).ravel(), expected)
    np.testing.assert_array_equal(np.array(s.to_float("b"), dtype=np.float32), expected.view(np.float32))
    assert s.to_float("b")[0x3F80] == 1.0
    np.testing.assert_array_equal(bits(s.read_rows("b", 63, 2)).ravel(),
                                  values[63 * 256:65 * 256].astype(np.uint32) << 16)


# ---------------------------------------------------------------- header scan

F32_12 = np.arange(3, dtype=np.float32).tobytes()


@pytest.mark.parametrize("header", [
    '{"t":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}}',
    '{\n  "t" : {\n\t"data_offsets" : [ 0 ,\n 12 ],\n  "shape":[ 3 ],  "dtype":   "F32"\n  }\n}',
    '{"__metadata__":{"a":{"dtype":"U8","shape":[9],"x":{}},"b":"c"},"t":{"dtype":"F32","shape":[3],'
    '"data_offsets":[0,12]}}',
    '{"t":{"dtype":"F32","shape":[3],"data_offsets":[0,12,99]}}',
    '{"__metadata__":null,"t":{"x":{"dtype":"U8","shape":[12],"data_offsets":[0,12]},"dtype":"F32",'
    '"shape":[3],"data_offsets":[0,12]}}',
])
def test_header_layouts(on, tmp_path, header):
    """Key order, whitespace, nested metadata, extra offsets and nested copies of entry keys."""
    s = on.Safetensors(raw_file(tmp_path / "t.st", header, F32_12))
    assert s.tensor_names() == ["t"] and s.tensor_shape("t") == [3]
    assert s.to_float("t") == [0.0, 1.0, 2.0]


def test_header_name_order_and_scalars(on, tmp_path):
    header = json.dumps({
        "b": entry("F32", [], 0, 4), "a.b.c": entry("F32", [2, 0], 4, 4),
        "a.b": entry("F16", [1], 4, 6), "z": {"shape": [1]}, "B": entry("f32", [1], 0, 4)})
    data = np.float32(-1.5).tobytes() + np.float16(0.5).tobytes()
    s = on.Safetensors(raw_file(tmp_path / "t.st", header, data))
    assert s.tensor_names() == ["B", "a.b", "a.b.c", "b", "z"]
    assert s.to_float("b") == [-1.5] and s.tensor_shape("b") == []
    assert s.to_float("a.b.c") == [] and s.read_rows("a.b.c", 2, 0).shape == (0, 0)
    assert s.to_float("a.b") == [0.5]
    for name in ("z", "B"):  # no "dtype", or a dtype in the wrong case
        with pytest.raises(RuntimeError, match=f"^Safetensors: to_float on non-float tensor {name}$"):
            s.to_float(name)


# ---------------------------------------------------------------- load_config

QWEN2_CONFIG = {
    "architectures": ["Qwen2ForCausalLM"], "attention_dropout": 0.0, "bos_token_id": 151643,
    "eos_token_id": 151643, "hidden_act": "silu", "hidden_size": 896, "initializer_range": 0.02,
    "intermediate_size": 4864, "max_position_embeddings": 32768, "max_window_layers": 24,
    "model_type": "qwen2", "num_attention_heads": 14, "num_hidden_layers": 24,
    "num_key_value_heads": 2, "rms_norm_eps": 1e-06, "rope_theta": 1000000.0,
    "sliding_window": 32768, "tie_word_embeddings": True, "torch_dtype": "bfloat16",
    "transformers_version": "4.40.1", "use_cache": True, "use_sliding_window": False,
    "vocab_size": 151936,
}


def test_load_qwen2_config(on, tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(QWEN2_CONFIG, indent=2))
    c = on.load_config(str(path))
    assert (c.arch, c.vocab_size, c.hidden_size, c.intermediate_size, c.num_hidden_layers,
            c.num_attention_heads, c.num_key_value_heads, c.head_dim) == (
        "qwen2", 151936, 896, 4864, 24, 14, 2, 64)
    assert c.rope_theta == np.float32(1e6) and c.rms_norm_eps == np.float32(1e-6)
    assert c.tie_word_embeddings is False  # JSON true is no number
    assert c.gptq is False


def test_model_config_defaults_and_attributes(on):
    c = on.ModelConfig()
    assert (c.arch, c.vocab_size, c.hidden_size, c.head_dim, c.num_key_value_heads) == ("qwen2", 0, 0, 0, 0)
    assert c.rope_theta == 10000.0 and c.rms_norm_eps == np.float32(1e-6)
    assert c.tie_word_embeddings is True and c.gptq is False
    c.hidden_size, c.num_attention_heads = 1024, 16
    assert c.head_dim == 0  # nothing re-derived on write
    c.rope_theta = 0.1
    assert c.rope_theta == np.float32(0.1)
    assert not hasattr(c, "max_position_embeddings") and not hasattr(c, "group_size")


@pytest.mark.parametrize("text, expected", [
    ('{"hidden_size": 1024, "num_attention_heads": 16, "num_key_value_heads": 4}',
     dict(head_dim=64, num_key_value_heads=4)),
    ('{"hidden_size": 1024, "num_attention_heads": 16}', dict(num_key_value_heads=16, head_dim=64)),
    ('{"hidden_size": 1000, "num_attention_heads": -3, "head_dim": 7}', dict(head_dim=-333)),
    ('{"hidden_size": 1024}', dict(head_dim=0, num_attention_heads=0)),
    ('{"hidden_size": 1024, "num_attention_heads": 0}', dict(head_dim=0)),
    ('{"hidden_size": 1024, "num_attention_heads": null}', dict(head_dim=0)),
    ('{"tie_word_embeddings": false}', dict(tie_word_embeddings=False)),
    ('{"tie_word_embeddings": 1}', dict(tie_word_embeddings=True)),
    ('{"tie_word_embeddings": 1.0}', dict(tie_word_embeddings=True)),
    ('{}', dict(tie_word_embeddings=True, rope_theta=10000.0, arch="qwen2", gptq=False)),
    ('', dict(tie_word_embeddings=True, head_dim=0, arch="qwen2")),
    ('{"num_hidden_layers": -3, "vocab_size": 2048.9}', dict(num_hidden_layers=-3, vocab_size=2048)),
    ('{"vocab_size": "12"}', dict(vocab_size=0)),
    ('{"rope_theta": 5e5, "rms_norm_eps": "x"}', dict(rope_theta=5e5, rms_norm_eps=0.0)),
    ('{"model_type": "llama"}', dict(arch="llama")),
    ('{"model_type": llama, "x": "y"}', dict(arch="llama, ")),
    ('{"model_type":', dict(arch="")),
    ('{"note": "set "hidden_size": 64 here", "hidden_size": 896}', dict(hidden_size=64)),
    ('{"text_config": {"hidden_size": 64}, "hidden_size": 896}', dict(hidden_size=64)),
    ('{"quantization_config": {"bits": 4, "group_size": 64}}', dict(gptq=True)),
    ('{"description": "no quantization_config here"}', dict(gptq=True)),
])
def test_load_config_readers(on, tmp_path, text, expected):
    path = tmp_path / "config.json"
    path.write_text(text)
    c = on.load_config(str(path))
    for field, value in expected.items():
        got = getattr(c, field)
        assert got == (np.float32(value) if isinstance(value, float) else value), field


def test_load_config_missing_file(on, tmp_path):
    missing = str(tmp_path / "config.json")
    with pytest.raises(RuntimeError, match=f"^load_config: cannot open {missing}$"):
        on.load_config(missing)


# ---------------------------------------------------------------- hostile files

@pytest.mark.parametrize("content, message", [
    (b"", "file shorter than 8 bytes: "),
    (b"\x02\x00\x00\x00\x00\x00\x00", "file shorter than 8 bytes: "),
    (struct.pack("<Q", 3) + b"{}", "header length exceeds the file size: "),
    (struct.pack("<Q", 2**64 - 1) + b"{}", "header length exceeds the file size: "),
    (struct.pack("<Q", 2**40) + b"{}" * 100, "header length exceeds the file size: "),
])
def test_truncated_files(on, tmp_path, content, message):
    """Checked before anything of the claimed length is allocated (no MemoryError)."""
    path = tmp_path / "bad.st"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match=f"^Safetensors: {message}{path}$"):
        on.Safetensors(str(path))


def test_unreadable_paths(on, tmp_path):
    for call, prefix in ((on.Safetensors, "Safetensors"), (on.load_config, "load_config")):
        with pytest.raises(RuntimeError, match=f"^{prefix}: cannot read {tmp_path}$"):
            call(str(tmp_path))


HOSTILE_ENTRIES = [
    ({"dtype": "F32", "shape": [2, 2]}, "missing data_offsets"),
    ({"dtype": "F32", "shape": [2, 2], "data_offsets": [0]}, "missing data_offsets"),
    (entry("F32", [2, 2], 16, 0), "reversed data_offsets"),
    (entry("F32", [2, 2], -16, 0), "data_offsets outside the data region"),
    (entry("F32", [2, 2], 8, 24), "data_offsets outside the data region"),
    (entry("F32", [2, 2], 0, 10**30), "data_offsets outside the data region"),
    (entry("F32", [2, 2], 0, 12), "data size mismatch"),
    (entry("F32", [2, 1], 0, 16), "data size mismatch"),
    (entry("F16", [2, 2], 0, 16), "data size mismatch"),
    (entry("F32", [2, -2], 0, 16), "negative dimension"),
    (entry("F32", [-2, -2], 0, 16), "negative dimension"),
    (entry("BF16", [2**32, 2**32], 0, 16), "element count overflows"),
    (entry("F32", [2**62, 2], 0, 16), "data size mismatch"),
    (entry("F32", [10**30, 1], 0, 16), "data size mismatch"),
]


@pytest.mark.parametrize("tensor, message", HOSTILE_ENTRIES)
def test_hostile_entries_fail_when_read(on, tmp_path, tensor, message):
    """The name stays listed; every read of the entry fails before touching the data."""
    header = json.dumps({"t": tensor, "ok": entry("F32", [2], 0, 8)})
    s = on.Safetensors(raw_file(tmp_path / "t.st", header, F32_12 + b"\0" * 4))
    saturated = [max(min(d, 2**63 - 1), -2**63) for d in tensor["shape"]]
    assert s.tensor_names() == ["ok", "t"] and s.tensor_shape("t") == saturated
    assert s.to_float("ok") == [0.0, 1.0]
    expected = f"^Safetensors: {message} (for|in) tensor t$"
    with pytest.raises(RuntimeError, match=expected):
        s.to_float("t")
    if tensor["shape"][0] >= 1:
        # read_rows converts only the rows asked for, but checks the whole entry first.
        for rows in (0, 1):
            with pytest.raises(RuntimeError, match=expected):
                s.read_rows("t", 0, rows)


def test_huge_claims_allocate_nothing(on, tmp_path):
    header = json.dumps({"z": entry("F32", [2**62, 2**62, 0], 0, 0), "t": entry("F32", [2**40, 2**20], 0, 0)})
    s = on.Safetensors(raw_file(tmp_path / "t.st", header))
    assert s.to_float("z") == []
    with pytest.raises(RuntimeError, match="^Safetensors: data size mismatch for tensor t$"):
        s.read_rows("t", 0, 2**39)


@pytest.mark.parametrize("header, reason", [
    ("", "not valid JSON at byte 0: invalid value"),
    ("{", "not valid JSON at byte 1: expected a string key"),
    ("}", "not valid JSON at byte 0: invalid value"),
    ('{"a"', "not valid JSON at byte 4: expected ':'"),
    ('{"a":', "not valid JSON at byte 5: invalid value"),
    ('{"a":{"dtype":"F32"', "not valid JSON at byte 19: expected '}'"),
    ('{"__metadata__":{{', "not valid JSON at byte 17: expected a string key"),
    ('{"a":{"shape":[1,', "not valid JSON at byte 17: invalid value"),
    ('{"a":{"shape":"[1"}}', 'entry "a": "shape" is not a list of integers'),
    ('{' * 5000 + '}' * 5000, "not valid JSON at byte 1: expected a string key"),
    ("\0{}", "not valid JSON at byte 0: invalid value"),
    ('{"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"t":{"dtype":"F32","shape":[3],'
     '"data_offsets":[0,12]}}', 'tensor "t" named twice'),
    (b'{"\xff":{"dtype":"F32","shape":[],"data_offsets":[0,4]}}', "not valid UTF-8 at byte 2"),
])
def test_malformed_headers_refused(on, tmp_path, header, reason):
    with pytest.raises(RuntimeError) as info:
        on.Safetensors(raw_file(tmp_path / "t.st", header, F32_12))
    assert str(info.value) == "Safetensors: invalid header: " + reason


@pytest.mark.parametrize("header, names", [
    ('{"a":5,"b":{}}', ["a", "b"]), ('{"":{}}', [""]), ('{"__metadata__":[1],"a":{"dtype":7}}', ["a"]),
])
def test_valid_json_entries_kept_leniently(on, tmp_path, header, names):
    """Entries that valid JSON states without a usable dtype are listed; every read fails."""
    s = on.Safetensors(raw_file(tmp_path / "t.st", header))
    assert s.tensor_names() == names
    for name in names:
        with pytest.raises(RuntimeError, match=f"^Safetensors: to_float on non-float tensor {name}$"):
            s.to_float(name)


@pytest.mark.parametrize("text, expected", [
    ('{"hidden_size": -2147483648, "num_attention_heads": -1}', dict(head_dim=0, hidden_size=-2**31)),
    ('{"hidden_size": 99999999999999, "num_attention_heads": 2}', dict(hidden_size=2**31 - 1, head_dim=2**30 - 1)),
    ('{"vocab_size": -99999999999999}', dict(vocab_size=-2**31)),
    ('{"rope_theta": 1e300, "rms_norm_eps": -1e-300}', dict(rope_theta=float("inf"), rms_norm_eps=-0.0)),
])
def test_load_config_hostile_values(on, tmp_path, text, expected):
    path = tmp_path / "config.json"
    path.write_bytes(text.encode("latin-1"))
    c = on.load_config(str(path))
    for field, value in expected.items():
        assert getattr(c, field) == value, field


def test_load_config_non_utf8_string(on, tmp_path):
    path = tmp_path / "config.json"
    path.write_bytes(b'{"model_type": "q\xffn", "hidden_size": 8}')
    c = on.load_config(str(path))
    assert c.hidden_size == 8
    with pytest.raises(UnicodeDecodeError):
        c.arch
