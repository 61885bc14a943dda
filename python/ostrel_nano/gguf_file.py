"""GGUF files of the qwen2 architecture: metadata through the `gguf` package (the format's own
reader), tensors checked here and handed to the engine, which maps the file and reads every
tensor where it lies.

Every tensor entry is checked before the engine sees it: a type the engine reads (F32, F16,
BF16, Q8_0, Q4_0, Q5_0, Q5_1, Q4_K, Q6_K), one or two positive dimensions whose product fits,
rows that are whole blocks, bytes inside the file on the file's alignment. A file that the reader cannot parse, or
that fails a check, is a ValueError naming the file and the problem.
"""
from __future__ import annotations

import functools
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ._files import check_input_file

__all__ = ["GGUF_TYPES", "GgufModel", "gguf_tokenizer", "read_gguf"]

# GGUF type codes the engine reads: name, elements per block, bytes per block.
GGUF_TYPES: dict[int, tuple[str, int, int]] = {
    0: ("F32", 1, 4), 1: ("F16", 1, 2), 30: ("BF16", 1, 2), 8: ("Q8_0", 32, 34),
    2: ("Q4_0", 32, 18), 12: ("Q4_K", 256, 144), 14: ("Q6_K", 256, 210),
    6: ("Q5_0", 32, 22), 7: ("Q5_1", 32, 24),
}

# llama.cpp's tensor names of a qwen2 layer -> the checkpoint names the engine reads.
_LAYER_NAMES = {
    "attn_norm.weight": "input_layernorm.weight",
    "attn_q.weight": "self_attn.q_proj.weight", "attn_q.bias": "self_attn.q_proj.bias",
    "attn_k.weight": "self_attn.k_proj.weight", "attn_k.bias": "self_attn.k_proj.bias",
    "attn_v.weight": "self_attn.v_proj.weight", "attn_v.bias": "self_attn.v_proj.bias",
    "attn_output.weight": "self_attn.o_proj.weight",
    "ffn_norm.weight": "post_attention_layernorm.weight",
    "ffn_gate.weight": "mlp.gate_proj.weight", "ffn_up.weight": "mlp.up_proj.weight",
    "ffn_down.weight": "mlp.down_proj.weight",
}
_GLOBAL_NAMES = {"token_embd.weight": "model.embed_tokens.weight",
                 "output_norm.weight": "model.norm.weight", "output.weight": "lm_head.weight"}

# No dimension of a real model comes near this; larger ones are refused before any arithmetic.
_MAX_DIM = 1 << 31


@dataclass
class GgufModel:
    """What a GGUF file holds for the engine: config (a config.json equivalent built from the
    metadata), tensors (checkpoint name -> (GGUF type code, shape [rows, columns], byte offset
    in the file, nbytes)), the file's own tensor names, and the metadata as plain values."""

    path: Path
    config: dict[str, Any]
    tensors: dict[str, tuple[int, list[int], int, int]]
    gguf_names: dict[str, str]
    metadata: dict[str, Any]


def _checkpoint_name(name: str) -> str | None:
    if name in _GLOBAL_NAMES:
        return _GLOBAL_NAMES[name]
    parts = name.split(".", 2)
    if len(parts) == 3 and parts[0] == "blk" and parts[1].isdigit() and parts[2] in _LAYER_NAMES:
        return f"model.layers.{int(parts[1])}.{_LAYER_NAMES[parts[2]]}"
    return None


def _field_value(field: Any) -> Any:
    """A metadata field as a Python value (a list for arrays)."""
    from gguf import GGUFValueType

    if not field.types:
        return None
    if field.types[0] == GGUFValueType.ARRAY:
        if len(field.types) > 1 and field.types[1] == GGUFValueType.STRING:
            return [bytes(field.parts[i]).decode("utf-8", "replace") for i in field.data]
        return [field.parts[i].tolist()[0] for i in field.data]
    if field.types[0] == GGUFValueType.STRING:
        return bytes(field.parts[field.data[0]]).decode("utf-8", "replace")
    return field.parts[field.data[0]].tolist()[0]


@functools.cache
def _reader_class() -> Any:
    """gguf's reader, reading the metadata's values from a plain array view of the mapped file.

    The stock reader slices its numpy memmap once per value, and each memmap slice runs the
    memmap finalizer: a tokenizer's 150,000 strings took 5.5 s of a 6 s load. The override
    returns the same arrays (same bytes, dtypes and byte order) from an ndarray view of the same
    mapping; a test compares it with the stock reader field by field.
    """
    import gguf
    import numpy as np
    import numpy.typing as npt

    class Reader(gguf.GGUFReader):
        def _get(self, offset: int, dtype: npt.DTypeLike, count: int = 1,
                 override_order: Any = None) -> npt.NDArray[Any]:
            plain = self.__dict__.get("_plain")
            if plain is None:
                plain = self.__dict__["_plain"] = self.data.view(np.ndarray)
            count = int(count)
            end = offset + np.dtype(dtype).itemsize * count
            arr = plain[offset:end].view(dtype=dtype)[:count]
            order = self.byte_order if override_order is None else override_order
            return arr.view(arr.dtype.newbyteorder(order))

    return Reader


def _open(path: Path) -> Any:
    try:
        return _reader_class()(path, "r")
    except (ValueError, IndexError, KeyError, TypeError, OverflowError, UnicodeDecodeError,
            MemoryError) as e:
        if "cannot reshape" in str(e):
            # the reader views every tensor's bytes at once: a view cut short by the end of
            # the file is the only reshape that can fail
            raise ValueError(f"{path}: not a readable GGUF file: a tensor's data lies past the "
                             "end of the file (truncated?)") from None
        raise ValueError(f"{path}: not a readable GGUF file ({type(e).__name__}: {e})") from None


def read_gguf(path: str | os.PathLike[str]) -> GgufModel:
    """Read a qwen2 GGUF file's metadata and tensor table (no tensor data is read)."""
    p = check_input_file(path)
    size = os.stat(p).st_size
    reader = _open(p)
    try:
        meta: dict[str, Any] = {}
        for key, field in reader.fields.items():
            if key.startswith("GGUF."):
                continue
            # the tokenizer's long arrays are read only when a tokenizer is built from them
            meta[key] = field if key.startswith("tokenizer.ggml.") else _field_value(field)
        arch = meta.get("general.architecture")
        if arch != "qwen2":
            raise ValueError(f"{p}: architecture {arch!r} is not supported (only qwen2)")
        alignment = int(meta.get("general.alignment", 32))
        tensors: dict[str, tuple[int, list[int], int, int]] = {}
        gguf_names: dict[str, str] = {}
        for t in reader.tensors:
            _tensor_entry(p, t, size, alignment, tensors, gguf_names)
    finally:
        del reader
    config = _config(p, meta, tensors)
    return GgufModel(p, config, tensors, gguf_names, meta)


def _tensor_entry(p: Path, t: Any, size: int, alignment: int,
                  tensors: dict[str, tuple[int, list[int], int, int]],
                  gguf_names: dict[str, str]) -> None:
    """Check one tensor of the reader's table and add it under its checkpoint name."""
    code = int(t.tensor_type)
    if code not in GGUF_TYPES:
        known = ", ".join(v[0] for v in GGUF_TYPES.values())
        raise ValueError(f"{p}: tensor {t.name} has type {t.tensor_type.name}, which the engine "
                         f"does not read ({known})")
    type_name, block, block_bytes = GGUF_TYPES[code]
    dims = [int(d) for d in t.shape]
    if not 1 <= len(dims) <= 2 or any(not 0 < d < _MAX_DIM for d in dims):
        raise ValueError(f"{p}: tensor {t.name} has dimensions {dims} (one or two, each from 1 "
                         f"to {_MAX_DIM - 1})")
    if dims[0] % block:
        raise ValueError(f"{p}: tensor {t.name} has rows of {dims[0]} elements, not whole "
                         f"blocks of {block} ({type_name})")
    count = 1
    for d in dims:
        count *= d
    nbytes = count // block * block_bytes
    offset = int(t.data_offset)
    if offset % alignment:
        raise ValueError(f"{p}: tensor {t.name} starts at offset {offset}, off the file's "
                         f"alignment of {alignment}")
    if offset + nbytes > size:
        raise ValueError(f"{p}: tensor {t.name} ({nbytes} bytes at offset {offset}) lies past "
                         f"the end of the file ({size} bytes)")
    name = _checkpoint_name(t.name)
    if name is None:
        return                  # a tensor the engine does not use
    # GGUF lists the row length first: [columns, rows]
    tensors[name] = (code, list(reversed(dims)), offset, nbytes)
    gguf_names[name] = t.name


def _config(p: Path, meta: dict[str, Any],
            tensors: dict[str, tuple[int, list[int], int, int]]) -> dict[str, Any]:
    """A config.json equivalent of the qwen2 metadata."""
    def get(key: str, default: Any = None) -> Any:
        value = meta.get("qwen2." + key, default)
        if value is None:
            raise ValueError(f"{p}: metadata qwen2.{key} is missing")
        return value

    scaling = meta.get("qwen2.rope.scaling.type")
    if scaling not in (None, "none"):
        raise ValueError(f"{p}: rope scaling {scaling!r} is not supported")
    embed = tensors.get("model.embed_tokens.weight")
    if embed is None:
        raise ValueError(f"{p}: tensor token_embd.weight is missing")
    heads = get("attention.head_count")
    cfg: dict[str, Any] = {
        "model_type": "qwen2",
        "hidden_size": get("embedding_length"),
        "num_hidden_layers": get("block_count"),
        "intermediate_size": get("feed_forward_length"),
        "num_attention_heads": heads,
        "num_key_value_heads": get("attention.head_count_kv", heads),
        "rope_theta": float(get("rope.freq_base", 10000.0)),
        "rms_norm_eps": float(get("attention.layer_norm_rms_epsilon", 1e-6)),
        "vocab_size": embed[1][0],
        "tie_word_embeddings": "lm_head.weight" not in tensors,
    }
    if meta.get("qwen2.context_length") is not None:
        cfg["max_position_embeddings"] = get("context_length")
    if meta.get("qwen2.attention.key_length") is not None:
        cfg["head_dim"] = get("attention.key_length")
    for key in ("bos_token_id", "eos_token_id", "padding_token_id"):
        value = meta.get("tokenizer.ggml." + key)
        if value is not None:
            cfg[key.replace("padding", "pad")] = int(_field_value(value))
    return cfg


# Qwen2's pre-tokenizer split (tokenizer.ggml.pre "qwen2").
_QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                r"|\s*[\r\n]+|\s+(?!\S)|\s+")
_CONTROL = 3  # tokenizer.ggml.token_type of special tokens


def gguf_tokenizer(g: GgufModel) -> Any:
    """The tokenizer stored in the file as a `Tokenizer` (the text layer's): a byte-level BPE
    ("gpt2" model) with Qwen2's pre-tokenizer, control tokens as special tokens, the end and
    start tokens and the chat template of the metadata. None when the file stores no tokenizer
    or another kind (then the model takes token ids only)."""
    if g.metadata.get("tokenizer.ggml.model") is None:
        return None
    import json

    from .text import Tokenizer

    def value(key: str) -> Any:
        field = g.metadata.get("tokenizer.ggml." + key)
        return None if field is None else _field_value(field)

    if value("model") != "gpt2" or value("pre") not in ("qwen2", None):
        return None
    tokens = value("tokens")
    if not isinstance(tokens, list):
        return None
    merges = value("merges") or []
    types = value("token_type") or [1] * len(tokens)
    specials = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True}
                for i, (t, kind) in enumerate(zip(tokens, types)) if kind == _CONTROL]
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                  "use_regex": False}
    spec = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": specials,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": _QWEN2_SPLIT}, "behavior": "Isolated",
             "invert": False}, byte_level]},
        "post_processor": byte_level, "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
                  "byte_fallback": False, "ignore_merges": False,
                  "vocab": {t: i for i, t in enumerate(tokens)}, "merges": merges},
    }
    from tokenizers import Tokenizer as Backend

    backend: Any = Backend.from_str(json.dumps(spec))
    if not hasattr(backend, "encode"):
        backend = backend.compile()     # tokenizers 1.x, as Tokenizer.from_folder
    config: dict[str, Any] = {}
    for key, name in (("eos_token_id", "eos_token"), ("bos_token_id", "bos_token"),
                      ("padding_token_id", "pad_token")):
        tid = value(key)
        if isinstance(tid, int) and 0 <= tid < len(tokens):
            config[name] = tokens[tid]
    template = g.metadata.get("tokenizer.chat_template")
    return Tokenizer(backend, config, template if isinstance(template, str) else None)
