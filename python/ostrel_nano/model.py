"""Qwen2 checkpoints on the native forward engine: token ids, or text with the checkpoint's
tokenizer and chat template.

    model = ostrel_nano.Model.from_pretrained("path/to/qwen2-folder")
    logits = model.logits([1, 2, 3])              # (3, vocab) float32
    ids = model.generate([1, 2, 3], max_new_tokens=32)
    text = model.generate("Hello", max_new_tokens=32)   # with a tokenizer.json in the folder

The engine runs the standard attention of real checkpoints (softmax, causal mask, projection
biases, rotary pairs (j, j + head_dim/2)) in one fixed order of operations, so logits are the
same bits for any thread count, on every instruction-set path, and whether a position was
computed in a prefill of the whole prompt or step by step with the key/value cache.
"""
from __future__ import annotations

import os
import threading
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np

import _ostrel_nano

from . import generation
from ._files import open_input
from ._progress import Bar
from .config import CONFIG_NAME, model_config, read_config_json, rope_settings
from .text import TOKENIZER_NAME, Tokenizer
from .weights import TensorInfo, read_checkpoint

__all__ = ["Model"]

# Stored types the engine computes with.
_FLOAT_TYPES = ("F32", "F16", "BF16")
# Block types a checkpoint may be quantized to at load.
_QUANTIZE = (None, "q8_0", "q4_0", "q5_0")


def _check_supported(config: dict[str, Any], path: Path) -> None:
    """Refuse what the engine does not compute, instead of returning wrong logits."""
    _, rope_type = rope_settings(config)
    if rope_type != "default":
        raise ValueError(f"{path}: rope type {rope_type!r} is not supported (only the default rotary)")
    if config.get("use_sliding_window"):
        raise ValueError(f"{path}: sliding-window attention is not supported")
    act = config.get("hidden_act", "silu")
    if act != "silu":
        raise ValueError(f"{path}: hidden_act {act!r} is not supported (only silu)")


def _expected_shapes(cfg: _ostrel_nano.ModelConfig, tensors: dict[str, TensorInfo]
                     ) -> dict[str, tuple[int, ...]]:
    """The shape of every tensor of the qwen2 layout that the checkpoint holds or must hold."""
    H, V, inter = cfg.hidden_size, cfg.vocab_size, cfg.intermediate_size
    q_dim, kv_dim = cfg.num_attention_heads * cfg.head_dim, cfg.num_key_value_heads * cfg.head_dim
    shapes = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    if not cfg.tie_word_embeddings or "lm_head.weight" in tensors:
        shapes["lm_head.weight"] = (V, H)
    for layer in range(cfg.num_hidden_layers):
        p = f"model.layers.{layer}."
        shapes.update({
            p + "input_layernorm.weight": (H,), p + "post_attention_layernorm.weight": (H,),
            p + "self_attn.q_proj.weight": (q_dim, H), p + "self_attn.k_proj.weight": (kv_dim, H),
            p + "self_attn.v_proj.weight": (kv_dim, H), p + "self_attn.o_proj.weight": (H, q_dim),
            p + "mlp.gate_proj.weight": (inter, H), p + "mlp.up_proj.weight": (inter, H),
            p + "mlp.down_proj.weight": (H, inter)})
        biases = {p + "self_attn.q_proj.bias": (q_dim,), p + "self_attn.k_proj.bias": (kv_dim,),
                  p + "self_attn.v_proj.bias": (kv_dim,)}
        # the q, k and v biases come together or not at all
        if any(name in tensors for name in biases):
            shapes.update(biases)
        if p + "input_layernorm.weight" not in tensors:
            break               # the engine names the first missing layer tensor itself
    return shapes


def _check_tensors(cfg: _ostrel_nano.ModelConfig, tensors: dict[str, TensorInfo],
                   where: Path, types: tuple[str, ...] = _FLOAT_TYPES) -> None:
    """Every tensor the engine reads has the shape the configuration gives it and a float
    type; missing ones that the engine would not notice (lm_head.weight with untied
    embeddings, one bias of the q/k/v three) are named. ValueError naming the tensor and the
    configuration values that decide its shape."""
    dims = (f"hidden_size {cfg.hidden_size}, vocab_size {cfg.vocab_size}, intermediate_size "
            f"{cfg.intermediate_size}, {cfg.num_attention_heads} heads and "
            f"{cfg.num_key_value_heads} key/value heads of head_dim {cfg.head_dim}")
    for name, shape in _expected_shapes(cfg, tensors).items():
        info = tensors.get(name)
        if info is None:
            if name == "lm_head.weight":
                raise ValueError(f"{where}: no tensor lm_head.weight, and tie_word_embeddings "
                                 "is false (the output matrix is not the embedding table)")
            if name.endswith("_proj.bias"):
                raise ValueError(f"{where}: tensor {name} is missing (the layer has other "
                                 "q/k/v biases)")
            continue            # missing required tensors: the engine names them
        if info.shape != shape:
            raise ValueError(f"{where}: tensor {name} has shape {list(info.shape)}, expected "
                             f"{list(shape)} for {dims}")
        if info.dtype not in types:
            raise ValueError(f"{where}: tensor {name} is stored as {info.dtype}; the engine "
                             f"reads {', '.join(types)}")


# Bytes read per step when the files are read ahead under a progress bar.
_READ_BLOCK = 16 << 20


def _read_ahead(files: list[Path], show: bool | None) -> None:
    """Read the weight files once under a progress bar, so the native load that follows finds
    them in the page cache (the bar shows the part that waits on the disk)."""
    total = sum(os.stat(f).st_size for f in files)
    with Bar(total, "loading", show) as bar:
        if not bar.shown:
            return
        buffer = bytearray(_READ_BLOCK)
        for file in files:
            with open_input(file) as f:
                while n := f.readinto(buffer):
                    bar.update(n)


def _gguf_path(path: str | os.PathLike[str]) -> Path | None:
    """The GGUF file a checkpoint path names: a *.gguf file, or the only one in a folder that
    holds no safetensors file; None otherwise."""
    p = Path(os.fspath(path))
    if p.suffix == ".gguf" and not p.is_dir():
        return p
    if p.is_dir() and not any(p.glob("*.safetensors")):
        found = sorted(p.glob("*.gguf"))
        if len(found) > 1:
            raise ValueError(f"{p}: several GGUF files ({', '.join(q.name for q in found)})")
        if found:
            return found[0]
    return None


def _token_ids(token_ids: Sequence[int] | np.ndarray, vocab_size: int) -> np.ndarray:
    ids = np.asarray(token_ids)
    if ids.ndim != 1:
        raise ValueError(f"token ids must be a one-dimensional sequence, got shape {ids.shape}")
    if ids.size and not np.issubdtype(ids.dtype, np.integer):
        raise TypeError(f"token ids must be integers, got {ids.dtype}")
    if ids.size and (ids.min() < 0 or ids.max() >= vocab_size):
        bad = int(ids[(ids < 0) | (ids >= vocab_size)][0])
        raise IndexError(f"token id {bad} out of range [0, {vocab_size})")
    return ids.astype(np.int32)


class Model:
    """A causal language model of the qwen2 layout on the native engine.

    Calls release the interpreter lock while the engine computes; one call runs at a time
    per model (the key/value cache is shared state)."""

    def __init__(self, native: _ostrel_nano.CausalModel, config: dict[str, Any], path: Path):
        self._native = native
        self._config = dict(config)
        self._path = path
        self._lock = threading.Lock()
        cfg = native.config
        self.vocab_size: int = cfg.vocab_size
        self.hidden_size: int = cfg.hidden_size
        self.num_hidden_layers: int = cfg.num_hidden_layers
        self.tokenizer: Tokenizer | None = None
        self.generation_config: dict[str, Any] = {}

    @classmethod
    def from_pretrained(cls, path: str | os.PathLike[str], *, attention: str = "standard",
                        progress: bool | None = None, quantize: str | None = None) -> "Model":
        """Load a checkpoint: a folder holding config.json and model.safetensors, the shards
        that model.safetensors.index.json names (each tensor from the shard the index names),
        or its only *.safetensors file; or a weight file or index with config.json beside it.
        attention "top16" runs the engine's own mode.

        Before any weight is read, every file passes the checks of `safe_open` (regular files
        only, headers as the official safetensors package accepts them) and every tensor's
        shape is checked against the configuration: ValueError naming the tensor. Missing
        layer tensors raise the engine's RuntimeError("Safetensors: tensor not found: ...").
        `progress` shows a bar while the files are read: True always, False never, None (the
        default) on a terminal when the load takes more than a couple of seconds.

        quantize "q8_0", "q4_0" or "q5_0" quantizes the checkpoint's matrices at load into
        GGUF's blocks of that type (rounded as GGUF's reference quantizer rounds; a matrix whose
        rows are not whole blocks of 32 stays as stored, and so do norms and biases); the engine
        then runs integer products with the inputs quantized to blocks of 32 (8 bits) and the same
        guarantees of identical bits. The files are not kept in memory."""
        if quantize not in _QUANTIZE:
            raise ValueError(f"quantize must be one of {sorted(q for q in _QUANTIZE if q)} or None, "
                             f"got {quantize!r}")
        gguf_path = _gguf_path(path)
        if gguf_path is not None:
            if quantize is not None:
                raise ValueError(f"{gguf_path}: a GGUF file is used as its types are; quantize "
                                 "applies to safetensors checkpoints")
            return cls._from_gguf(gguf_path, attention)
        weights = read_checkpoint(path)
        ckpt = weights.checkpoint
        folder = ckpt.folder if ckpt.folder is not None else ckpt.files[0].parent
        config_path = folder / CONFIG_NAME
        config = read_config_json(config_path)
        cfg = model_config(config, config_path)
        _check_supported(config, config_path)
        _check_tensors(cfg, {name: t[2] for name, t in weights.tensors.items()},
                       ckpt.index or ckpt.files[0])
        _read_ahead(ckpt.files, progress)
        native = _ostrel_nano.CausalModel(cfg, [os.fspath(p) for p in ckpt.files], attention,
                                          weights.exclude, quantize=quantize or "")
        model = cls(native, config, folder)
        if (folder / TOKENIZER_NAME).is_file():
            model.tokenizer = Tokenizer.from_folder(folder)
        model.generation_config = generation.read_generation_config(folder)
        return model

    @classmethod
    def _from_gguf(cls, path: Path, attention: str) -> "Model":
        """A qwen2 GGUF file: its metadata as the configuration, its tensors mapped where they
        lie; its tokenizer when the file holds one that `gguf_tokenizer` can build."""
        from .gguf_file import GGUF_TYPES, gguf_tokenizer, read_gguf

        g = read_gguf(path)
        cfg = model_config(g.config, path)
        _check_supported(g.config, path)
        infos = {name: TensorInfo(name, GGUF_TYPES[code][0], tuple(shape), offset, offset + nbytes)
                 for name, (code, shape, offset, nbytes) in g.tensors.items()}
        _check_tensors(cfg, infos, path, tuple(v[0] for v in GGUF_TYPES.values()))
        table = [(name, code, shape, offset, nbytes)
                 for name, (code, shape, offset, nbytes) in g.tensors.items()]
        native = _ostrel_nano.CausalModel.from_mapped_file(cfg, os.fspath(path), table, attention)
        model = cls(native, g.config, path)
        model.tokenizer = gguf_tokenizer(g)
        return model

    @property
    def config(self) -> dict[str, Any]:
        """The checkpoint's config.json, parsed."""
        return dict(self._config)

    @property
    def attention(self) -> str:
        """The engine's attention mode: "standard" (softmax, causal) or "top16"."""
        return self._native.attention

    def __repr__(self) -> str:
        return (f"Model({str(self._path)!r}, layers={self.num_hidden_layers}, "
                f"hidden={self.hidden_size}, vocab={self.vocab_size}, attention={self.attention!r})")

    # ------------------------------------------------------------------ passes

    def logits(self, token_ids: Sequence[int] | np.ndarray, *, all_positions: bool = True) -> np.ndarray:
        """Logits of a token sequence from position 0, the whole prompt in one pass:
        float32 (seq, vocab), or the last row (vocab,) when all_positions is False."""
        ids = _token_ids(token_ids, self.vocab_size)
        if ids.size == 0:
            raise ValueError("token_ids is empty")
        with self._lock:
            self._native.reset()
            return self._native.prefill(ids, all_positions)

    def logits_from_hidden(self, hidden: np.ndarray, *, all_positions: bool = True) -> np.ndarray:
        """As logits, from input hidden states of shape (seq, hidden_size) or (hidden_size,)."""
        with self._lock:
            self._native.reset()
            return self._native.prefill_hidden(hidden, all_positions)

    def embed(self, token_ids: Sequence[int] | np.ndarray | str | Sequence[str]) -> np.ndarray:
        """Token ids: rows of model.embed_tokens.weight, float32 (seq, hidden_size).
        Text (a string or a list of strings): one vector per text, float32 (n, hidden_size):
        the last hidden state after the final norm averaged over the text's tokens (encoded
        without special tokens), L2-normalised."""
        if isinstance(token_ids, str) or (isinstance(token_ids, (list, tuple)) and token_ids
                                          and all(isinstance(t, str) for t in token_ids)):
            return self.embed_text([token_ids] if isinstance(token_ids, str) else list(token_ids))
        return self._native.embed(_token_ids(token_ids, self.vocab_size))  # type: ignore[arg-type]

    def embed_text(self, texts: Sequence[str]) -> np.ndarray:
        """Normalised mean hidden states of texts, float32 (n, hidden_size); see embed."""
        if self.tokenizer is None:
            raise ValueError("embedding text needs the checkpoint's tokenizer (tokenizer.json)")
        ids = self.tokenizer.encode_batch(texts, add_special_tokens=False)
        ctx = generation.context_length(self)
        for i, row in enumerate(ids):
            if not row:
                raise ValueError(f"text {i} has no tokens")
            if ctx is not None and len(row) > ctx:
                raise ValueError(f"text {i} has {len(row)} tokens; the context holds {ctx}")
        return self._pooled_hidden(ids)

    def _pooled_hidden(self, ids: Sequence[Sequence[int]]) -> np.ndarray:
        """Mean over positions of the final hidden states of each id list, L2-normalised."""
        out = np.empty((len(ids), self.hidden_size), np.float32)
        for i, row in enumerate(ids):
            with self._lock:
                hidden = self._native.hidden_states(_token_ids(row, self.vocab_size))
            v = hidden.mean(axis=0, dtype=np.float32)
            out[i] = v / np.float32(np.linalg.norm(v))
        return out

    def generate(self, prompt: Any = None, max_new_tokens: int | None = None,
                 eos_token_id: int | Iterable[int] | None = None, temperature: float | None = None,
                 top_k: int | None = None, top_p: float | None = None, seed: int | None = None, *,
                 input_ids: Any = None, attention_mask: Any = None, do_sample: bool | None = None,
                 repetition_penalty: float | None = None, stop: str | Sequence[str] | None = None,
                 streamer: Any = None, pad_token_id: int | None = None) -> Any:
        """Continue a prompt: text (returns the new text), a conversation as a list of
        {"role", "content"} messages (rendered with the chat template; returns the reply),
        token ids (returns the new ids, an end token kept), or a list or 2-D array of those
        (a batch decoded together; returns one result per prompt). input_ids is another
        name for the prompt, attention_mask drops the positions it marks 0.

        Greedy unless sampling (do_sample, or a temperature above 0 given alone), with
        transformers' processing: repetition_penalty, temperature, top_k, top_p; seed seeds the
        sequence's own generator. Settings not given come from generation_config.json. Stops
        after max_new_tokens (default 20), an end token (eos_token_id, else the checkpoint's),
        or a stop string (cut from the text). streamer receives put(ids) and end() as
        transformers' streamers do."""
        if input_ids is not None:
            if prompt is not None:
                raise TypeError("give the prompt or input_ids, not both")
            prompt = input_ids
        if prompt is None:
            raise TypeError("generate() needs a prompt")
        params = generation.sampling_params(
            self, max_new_tokens=max_new_tokens, eos_token_id=eos_token_id, do_sample=do_sample,
            temperature=temperature, top_k=top_k, top_p=top_p, repetition_penalty=repetition_penalty,
            seed=seed, stop=stop, pad_token_id=pad_token_id)
        return generation.generate(self, prompt, params, attention_mask, streamer)

    def stream(self, prompt: Any, max_new_tokens: int | None = None, **kwargs: Any) -> Iterator[str]:
        """Text pieces of generate(prompt, ...) as tokens arrive; the bytes of a character split
        over tokens, and text that may begin a stop string, are held until they are settled."""
        params = generation.sampling_params(self, max_new_tokens=max_new_tokens, **kwargs)
        return iter(generation.stream(self, prompt, params))
