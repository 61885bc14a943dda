"""ostrel_nano.load_config: config.json parsed as JSON into the native ModelConfig."""
import json

import numpy as np
import pytest

import _ostrel_nano as on
import ostrel_nano

QWEN2_05B = {
    "architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": 896,
    "intermediate_size": 4864, "num_hidden_layers": 24, "num_attention_heads": 14,
    "num_key_value_heads": 2, "vocab_size": 151936, "max_position_embeddings": 32768,
    "rope_theta": 1000000.0, "rms_norm_eps": 1e-06, "tie_word_embeddings": True,
    "torch_dtype": "bfloat16",
}
DIMS = {"vocab_size": 32, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
        "num_attention_heads": 4}


def write(tmp_path, cfg, name="config.json"):
    path = tmp_path / name
    path.write_text(cfg if isinstance(cfg, str) else json.dumps(cfg))
    return path


def test_qwen2_config(tmp_path):
    cfg = ostrel_nano.load_config(write(tmp_path, QWEN2_05B))
    assert isinstance(cfg, on.ModelConfig)
    assert cfg == on.ModelConfig(
        arch="qwen2", vocab_size=151936, hidden_size=896, intermediate_size=4864,
        num_hidden_layers=24, num_attention_heads=14, num_key_value_heads=2, head_dim=64,
        rope_theta=1e6, rms_norm_eps=1e-6, tie_word_embeddings=True, gptq=False)


# (extra keys over DIMS, expected attribute values): what the plain key search gets wrong
# (booleans, nested keys, head_dim) is read as JSON means it.
CASES = [
    ({"tie_word_embeddings": True}, {"tie_word_embeddings": True}),
    ({"tie_word_embeddings": False}, {"tie_word_embeddings": False}),
    ({}, {"tie_word_embeddings": True, "num_key_value_heads": 4, "head_dim": 16,
          "arch": "qwen2", "rope_theta": 10000.0, "gptq": False}),
    ({"head_dim": 32}, {"head_dim": 32}),
    ({"head_dim": None, "num_key_value_heads": None}, {"head_dim": 16, "num_key_value_heads": 4}),
    ({"text_config": {"hidden_size": 8, "tie_word_embeddings": False, "model_type": "x"}},
     {"hidden_size": 64, "tie_word_embeddings": True, "arch": "qwen2"}),
    ({"description": "\"rope_theta\": 5", "rope_theta": 500000}, {"rope_theta": 500000.0}),
    ({"quantization_config": {"group_size": 64}}, {"gptq": True}),
    ({"notes": "quantization_config"}, {"gptq": False}),
    ({"model_type": "llama", "rms_norm_eps": 1e-5}, {"arch": "llama", "rms_norm_eps": np.float32(1e-5)}),
]


@pytest.mark.parametrize("extra, expected", CASES)
def test_fields(tmp_path, extra, expected):
    cfg = ostrel_nano.load_config(write(tmp_path, {**DIMS, **extra}))
    for key, value in expected.items():
        assert getattr(cfg, key) == value, key


def test_top_level_key_wins_over_nested_one_that_comes_first(tmp_path):
    text = '{"sub": {"hidden_size": 8}, ' + json.dumps(DIMS)[1:]
    assert ostrel_nano.load_config(write(tmp_path, text)).hidden_size == 64
    assert on.load_config(str(tmp_path / "config.json")).hidden_size == 8  # the module's own rule


@pytest.mark.parametrize("to_arg", [lambda p: p, str, lambda p: p.parent, lambda p: str(p.parent)])
def test_file_or_directory(tmp_path, to_arg):
    path = write(tmp_path, DIMS)
    assert ostrel_nano.load_config(to_arg(path)).hidden_size == 64


# (file text, message fragment)
ERRORS = [
    ('{"hidden_size": 64,', "invalid JSON"),
    ("", "invalid JSON"),
    (b"\xff\xfe{", "invalid JSON"),
    ('{"hidden_size": NaN}', "invalid JSON"),
    ("[1, 2]", "expected a JSON object at the top level, got list"),
    (json.dumps({"hidden_size": 64}),
     "missing required key(s): vocab_size, intermediate_size, num_hidden_layers, "
     "num_attention_heads"),
    (json.dumps({**DIMS, "num_attention_heads": None}), "missing required key(s): num_attention_heads"),
    (json.dumps({**DIMS, "hidden_size": "64"}), "hidden_size must be a positive 32-bit integer (got '64')"),
    (json.dumps({**DIMS, "hidden_size": 64.0}), "hidden_size must be a positive 32-bit integer (got 64.0)"),
    (json.dumps({**DIMS, "hidden_size": True}), "hidden_size must be a positive 32-bit integer (got True)"),
    (json.dumps({**DIMS, "num_attention_heads": 0}), "num_attention_heads must be a positive"),
    (json.dumps({**DIMS, "vocab_size": 2**31}), "vocab_size must be a positive 32-bit integer"),
    (json.dumps({**DIMS, "num_key_value_heads": -1}), "num_key_value_heads must be a positive"),
    (json.dumps({**DIMS, "tie_word_embeddings": 1}), "tie_word_embeddings must be true or false (got 1)"),
    (json.dumps({**DIMS, "rope_theta": "1e6"}), "rope_theta must be a finite number"),
    (json.dumps({**DIMS, "rms_norm_eps": 1e300}), "rms_norm_eps is out of the float32 range"),
    (json.dumps({**DIMS, "model_type": 2}), "model_type must be a string (got 2)"),
]


@pytest.mark.parametrize("text, fragment", ERRORS)
def test_errors_name_file_and_problem(tmp_path, text, fragment):
    path = tmp_path / "config.json"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(ValueError) as info:
        ostrel_nano.load_config(path)
    assert str(info.value).startswith(f"{path}: ")
    assert fragment in str(info.value)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ostrel_nano.load_config(tmp_path / "nope.json")
    with pytest.raises(FileNotFoundError):
        ostrel_nano.load_config(tmp_path)          # a directory without config.json
