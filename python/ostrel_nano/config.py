"""Model configurations: a model's config.json read as JSON into the native `ModelConfig`."""

from __future__ import annotations

import json
import math
import os
import re
from pathlib import Path
from typing import Any

import numpy as np

from _ostrel_nano import ModelConfig

from ._files import _as_path, read_input_bytes

__all__ = ["CONFIG_NAME", "config_file", "load_config", "model_config", "read_config_json",
           "rope_settings"]

CONFIG_NAME = "config.json"

# Keys a decoder's configuration must give; the others have defaults.
_REQUIRED = ("vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
             "num_attention_heads")
_INT32_MAX = 2**31 - 1
_FLOAT32_MAX = 3.4028234663852886e38


# A config.json is a few kilobytes; these bounds only keep a hostile file from costing memory
# or the interpreter's stack.
_FILE_LIMIT = 16 << 20
_NESTING_LIMIT = 100
# Holders of the rotary settings, in the order they are read: the top level (transformers 4),
# then "rope_parameters" (transformers 5), then the older "rope_scaling".
_ROPE_HOLDERS = (None, "rope_parameters", "rope_scaling")


def config_file(path: str | os.PathLike[str]) -> Path:
    """The config.json that a path names: the path itself, or config.json in a folder."""
    p = _as_path(path)
    return p / CONFIG_NAME if p.is_dir() else p


def _reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON number")


def _nesting(text: bytes) -> int:
    """How deep objects and arrays nest in a JSON text (strings skipped)."""
    depth = deepest = 0
    for bracket in re.findall(rb"[\[\]{}]", re.sub(rb'"(?:[^"\\]|\\.)*"', b"", text)):
        depth += 1 if bracket in b"[{" else -1
        deepest = max(deepest, depth)
    return deepest


def _positive_int(cfg: dict[str, Any], key: str) -> int:
    value = cfg[key]
    if isinstance(value, bool) or not isinstance(value, int) or not 0 < value <= _INT32_MAX:
        raise ValueError(f"{key} must be a positive 32-bit integer (got {_shown(value)})")
    return value


def _shown(value: Any) -> str:
    """repr of a config value, shortened (a hostile file may hold numbers of thousands of
    digits)."""
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _finite_float(value: Any, key: str) -> float:
    """A JSON number as float32 will hold it: finite, in range; ValueError naming key."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            (isinstance(value, float) and not math.isfinite(value)):
        raise ValueError(f"{key} must be a finite number (got {_shown(value)})")
    if abs(value) > _FLOAT32_MAX:
        raise ValueError(f"{key} is out of the float32 range (got {_shown(value)})")
    return float(value)


def _positive_float(value: Any, key: str) -> float:
    """A positive finite JSON number whose float32 value is not 0 either."""
    x = _finite_float(value, key)
    if x <= 0:
        raise ValueError(f"{key} must be positive (got {_shown(value)})")
    if np.float32(x) == 0:
        raise ValueError(f"{key} {_shown(value)} is 0 in float32")
    return x


def rope_settings(cfg: dict[str, Any]) -> tuple[float | None, str]:
    """(rope_theta, rope type) of a parsed config.json, the way every reader of this package
    takes them: rope_theta from the top level, else from "rope_parameters" (transformers 5),
    else from "rope_scaling"; the type from "rope_type" (or "type") of the first of those two
    objects that exists ("default" without one). rope_theta is None when no holder gives it;
    ValueError naming the key for a value that is not a positive finite float32."""
    theta = None
    for holder_key in _ROPE_HOLDERS:
        holder = cfg if holder_key is None else cfg.get(holder_key)
        if isinstance(holder, dict) and holder.get("rope_theta") is not None:
            name = "rope_theta" if holder_key is None else f"{holder_key}.rope_theta"
            theta = _positive_float(holder["rope_theta"], name)
            break
    rope_type = "default"
    for holder_key in _ROPE_HOLDERS[1:]:
        holder = cfg.get(holder_key)
        if isinstance(holder, dict):
            kind = holder.get("rope_type", holder.get("type"))
            rope_type = "default" if kind is None else str(kind)
            break
    return theta, rope_type


def load_config(path_or_dir: str | os.PathLike[str]) -> ModelConfig:
    """Read a model's configuration: `path_or_dir` is a config.json file or a directory that
    holds one.

    The file is parsed as JSON and its top-level keys are read: the five dimension keys
    (vocab_size, hidden_size, intermediate_size, num_hidden_layers, num_attention_heads) are
    required positive integers; num_key_value_heads defaults to num_attention_heads (and must
    divide it) and head_dim to hidden_size // num_attention_heads (hidden_size must then be a
    multiple of the head count; a key given as null counts as missing); model_type (default
    "qwen2") and tie_word_embeddings (a JSON boolean, default true) are taken as written;
    rope_theta (default 10000) is read from the top level or, as transformers 5 writes it,
    from "rope_parameters", the same way `Model.from_pretrained` reads it; rope_theta and
    rms_norm_eps (default 1e-6) must be positive and finite in float32; gptq is set when the
    file has a top-level "quantization_config". Returns the native `ModelConfig`, ready for
    `ForwardEngine`.

    Only a regular file is read (a FIFO, device or folder raises ValueError naming the path,
    never blocks; a missing file raises FileNotFoundError). ValueError, naming the file and the
    key, for invalid JSON, JSON nested deeper than 100 levels, a top level that is not an
    object, a missing required key or a value of the wrong type or out of range.
    """
    file = config_file(path_or_dir)
    return model_config(read_config_json(file), file)


def read_config_json(file: str | os.PathLike[str]) -> dict[str, Any]:
    """A config.json parsed as one JSON object (the file checks of `load_config`); ValueError
    naming the file otherwise."""
    text = read_input_bytes(file, _FILE_LIMIT)
    if _nesting(text) > _NESTING_LIMIT:
        raise ValueError(f"{file}: JSON nested deeper than {_NESTING_LIMIT} levels")
    try:
        cfg = json.loads(text, parse_constant=_reject_constant)
    except (ValueError, UnicodeDecodeError, RecursionError) as e:
        raise ValueError(f"{file}: invalid JSON: {e}") from None
    if not isinstance(cfg, dict):
        raise ValueError(f"{file}: expected a JSON object at the top level, got "
                         f"{type(cfg).__name__}")
    return cfg


def model_config(cfg: dict[str, Any], file: str | os.PathLike[str]) -> ModelConfig:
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
        if heads % kv_heads:
            raise ValueError(f"num_key_value_heads {kv_heads} does not divide "
                             f"num_attention_heads {heads}")
        if cfg.get("head_dim") is None:
            if dims["hidden_size"] % heads:
                raise ValueError(f"hidden_size {dims['hidden_size']} is not a multiple of "
                                 f"num_attention_heads {heads} (and no head_dim is given)")
            head_dim = dims["hidden_size"] // heads
        else:
            head_dim = _positive_int(cfg, "head_dim")
        arch = cfg.get("model_type", "qwen2")
        if not isinstance(arch, str):
            raise ValueError(f"model_type must be a string (got {_shown(arch)})")
        tie = cfg.get("tie_word_embeddings", True)
        if tie is None:
            tie = True
        if not isinstance(tie, bool):
            raise ValueError(f"tie_word_embeddings must be true or false (got {_shown(tie)})")
        theta, _ = rope_settings(cfg)
        eps = cfg.get("rms_norm_eps")
        return ModelConfig(
            arch=arch,
            num_key_value_heads=kv_heads,
            head_dim=head_dim,
            rope_theta=10000.0 if theta is None else theta,
            rms_norm_eps=1e-6 if eps is None else _positive_float(eps, "rms_norm_eps"),
            tie_word_embeddings=tie,
            gptq="quantization_config" in cfg,
            **dims,
        )
    except ValueError as e:
        raise ValueError(f"{file}: {e}") from None
