"""Model configurations: a model's config.json read as JSON into the native `ModelConfig`."""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import Any

from _ostrel_nano import ModelConfig

__all__ = ["CONFIG_NAME", "load_config"]

CONFIG_NAME = "config.json"

# Keys a decoder's configuration must give; the others have defaults.
_REQUIRED = ("vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
             "num_attention_heads")
_INT32_MAX = 2**31 - 1
_FLOAT32_MAX = 3.4028234663852886e38


def _config_file(path: str | os.PathLike[str]) -> Path:
    p = Path(os.fspath(path))
    return p / CONFIG_NAME if p.is_dir() else p


def _reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON number")


def _positive_int(cfg: dict[str, Any], key: str) -> int:
    value = cfg[key]
    if isinstance(value, bool) or not isinstance(value, int) or not 0 < value <= _INT32_MAX:
        raise ValueError(f"{key} must be a positive 32-bit integer (got {value!r})")
    return value


def _finite_float(cfg: dict[str, Any], key: str, default: float) -> float:
    value = cfg.get(key)
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{key} must be a finite number (got {value!r})")
    if abs(value) > _FLOAT32_MAX:
        raise ValueError(f"{key} is out of the float32 range (got {value!r})")
    return float(value)


def load_config(path_or_dir: str | os.PathLike[str]) -> ModelConfig:
    """Read a model's configuration: `path_or_dir` is a config.json file or a directory that
    holds one.

    The file is parsed as JSON and only its top-level keys are read: the five dimension keys
    (vocab_size, hidden_size, intermediate_size, num_hidden_layers, num_attention_heads) are
    required positive integers; num_key_value_heads defaults to num_attention_heads and head_dim
    to hidden_size // num_attention_heads (a key given as null counts as missing); model_type
    (default "qwen2"), rope_theta (10000), rms_norm_eps (1e-6) and tie_word_embeddings (a JSON
    boolean, default true) are taken as written; gptq is set when the file has a top-level
    "quantization_config". Returns the native `ModelConfig`, ready for `ForwardEngine`.

    Raises OSError when the file cannot be read and ValueError, naming the file and the problem,
    for invalid JSON, a top level that is not an object, a missing required key or a value of the
    wrong type.
    """
    file = _config_file(path_or_dir)
    return model_config(read_config_json(file), file)


def read_config_json(file: Path) -> dict[str, Any]:
    """A config.json parsed as one JSON object; ValueError naming the file otherwise."""
    text = file.read_bytes()
    try:
        cfg = json.loads(text, parse_constant=_reject_constant)
    except (ValueError, UnicodeDecodeError) as e:
        raise ValueError(f"{file}: invalid JSON: {e}") from None
    if not isinstance(cfg, dict):
        raise ValueError(f"{file}: expected a JSON object at the top level, got "
                         f"{type(cfg).__name__}")
    return cfg


def model_config(cfg: dict[str, Any], file: Path) -> ModelConfig:
    """The native `ModelConfig` of a parsed config.json (the rules of `load_config`); errors
    name `file`."""
    missing = [key for key in _REQUIRED if cfg.get(key) is None]
    if missing:
        raise ValueError(f"{file}: missing required key(s): {', '.join(missing)}")
    try:
        dims = {key: _positive_int(cfg, key) for key in _REQUIRED}
        heads = dims["num_attention_heads"]
        kv_heads = heads if cfg.get("num_key_value_heads") is None else _positive_int(
            cfg, "num_key_value_heads")
        head_dim = (dims["hidden_size"] // heads if cfg.get("head_dim") is None
                    else _positive_int(cfg, "head_dim"))
        arch = cfg.get("model_type", "qwen2")
        if not isinstance(arch, str):
            raise ValueError(f"model_type must be a string (got {arch!r})")
        tie = cfg.get("tie_word_embeddings", True)
        if tie is None:
            tie = True
        if not isinstance(tie, bool):
            raise ValueError(f"tie_word_embeddings must be true or false (got {tie!r})")
        return ModelConfig(
            arch=arch,
            num_key_value_heads=kv_heads,
            head_dim=head_dim,
            rope_theta=_finite_float(cfg, "rope_theta", 10000.0),
            rms_norm_eps=_finite_float(cfg, "rms_norm_eps", 1e-6),
            tie_word_embeddings=tie,
            gptq="quantization_config" in cfg,
            **dims,
        )
    except ValueError as e:
        raise ValueError(f"{file}: {e}") from None
