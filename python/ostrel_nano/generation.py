"""Choosing tokens and decoding many sequences together.

Scores follow transformers' generate: the repetition penalty (on every token of the sequence so
far, prompt included), then temperature, top-k and top-p, each in float32, and a draw from the
softmax of what is left; without sampling, the largest processed score. Every sequence has its
own key/value cache and its own random generator, and the engine's batched step gives each
sequence the same bits as decoding it alone, so a sequence's tokens never depend on the batch.
"""
from __future__ import annotations

import threading
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .config import read_config_json
from .text import IncrementalDecoder, StopStrings, Tokenizer

__all__ = ["SamplingParams", "process_scores", "choose_token", "DecodeSequence", "decode_together",
           "Scheduler", "SchedulerBusy", "SchedulerTooSmall", "SchedulerFailed"]

f32 = np.float32


@dataclass(frozen=True)
class SamplingParams:
    """How one sequence chooses its tokens and when it ends."""
    max_new_tokens: int
    do_sample: bool = False
    temperature: float = 1.0
    top_k: int | None = None
    top_p: float | None = None
    repetition_penalty: float = 1.0
    seed: int | None = None
    eos_token_ids: frozenset[int] = frozenset()
    stop: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        if self.max_new_tokens < 0:
            raise ValueError("max_new_tokens must be >= 0")
        if not np.isfinite(self.temperature) or self.temperature < 0:
            raise ValueError("temperature must be a finite number >= 0")
        if self.top_k is not None and self.top_k < 1:
            raise ValueError("top_k must be >= 1")
        if self.top_p is not None and not 0.0 < self.top_p <= 1.0:
            raise ValueError("top_p must be in (0, 1]")
        if not np.isfinite(self.repetition_penalty) or self.repetition_penalty <= 0:
            raise ValueError("repetition_penalty must be a finite number > 0")

    @property
    def sampling(self) -> bool:
        """Temperature 0 means the most likely token, as in OpenAI's API."""
        return self.do_sample and self.temperature > 0


def process_scores(logits: np.ndarray, seen: np.ndarray, params: SamplingParams) -> np.ndarray:
    """The scores tokens are chosen from: logits (vocab,) after the repetition penalty over the
    distinct ids seen, and when sampling temperature, top-k and top-p (-inf where removed)."""
    scores = np.array(logits, dtype=f32)
    scores[np.isnan(scores)] = -np.inf
    if params.repetition_penalty != 1.0 and seen.size:
        penalty = f32(params.repetition_penalty)
        s = scores[seen]
        scores[seen] = np.where(s < 0, s * penalty, s / penalty)
    if not params.sampling:
        return scores
    if params.temperature != 1.0:
        scores = scores / f32(params.temperature)
    if params.top_k is not None and params.top_k < scores.size:
        kth = np.partition(scores, scores.size - params.top_k)[scores.size - params.top_k]
        scores[scores < kth] = -np.inf
    if params.top_p is not None and params.top_p < 1.0:
        order = np.argsort(scores, kind="stable")          # smallest first
        z = scores[order]
        p = np.exp(z - z[-1], dtype=f32)
        p /= p.sum(dtype=f32)
        remove = np.cumsum(p, dtype=f32) <= f32(1.0 - params.top_p)
        remove[-1] = False                                 # the most likely token stays
        scores[order[remove]] = -np.inf
    return scores


def choose_token(scores: np.ndarray, params: SamplingParams, rng: np.random.Generator) -> int:
    """The largest score (first on ties), or a draw from softmax(scores)."""
    if np.isneginf(scores).all():
        raise ValueError("every logit is NaN or -inf")
    if not params.sampling:
        return int(np.argmax(scores))
    z = scores.astype(np.float64)
    p = np.exp(z - z.max())
    cdf = np.cumsum(p)
    drawn = int(np.searchsorted(cdf, rng.random() * cdf[-1], side="right"))
    return min(drawn, len(cdf) - 1)


@dataclass(eq=False)
class DecodeSequence:
    """One sequence being decoded: its prompt, settings, cache, generator and text so far."""
    prompt: np.ndarray                         # int32 (n,)
    params: SamplingParams
    tokenizer: Tokenizer | None = None
    max_length: int | None = None              # the context: prompt + new tokens stop here
    tokens: list[int] = field(default_factory=list)
    text: str = ""
    finish_reason: str | None = None           # "stop" (end token or stop string) or "length"
    cache: Any = None

    def __post_init__(self) -> None:
        self.rng = np.random.default_rng(self.params.seed)
        self._seen = np.zeros(0, np.int64)
        if self.params.repetition_penalty != 1.0:
            self._seen = np.unique(self.prompt.astype(np.int64))
        self._decoder = IncrementalDecoder(self.tokenizer) if self.tokenizer is not None else None
        self._stops = StopStrings(self.params.stop)
        if self.params.stop and self._decoder is None:
            raise ValueError("stop strings need the checkpoint's tokenizer")

    @property
    def done(self) -> bool:
        return self.finish_reason is not None

    @property
    def reserved_tokens(self) -> int:
        """The most positions this sequence can hold in its cache."""
        n = self.prompt.size + self.params.max_new_tokens
        return n if self.max_length is None else min(n, self.max_length)

    def accept(self, logits: np.ndarray) -> tuple[int, str]:
        """Choose the next token from the logits of the last position; returns it and the text
        it releases (held back while a character or a stop string may be incomplete)."""
        scores = process_scores(logits, self._seen, self.params)
        tok = choose_token(scores, self.params, self.rng)
        self.tokens.append(tok)
        if self.params.repetition_penalty != 1.0:
            at = int(np.searchsorted(self._seen, tok))
            if at == self._seen.size or self._seen[at] != tok:
                self._seen = np.insert(self._seen, at, tok)
        piece = ""
        if self._decoder is not None:
            piece = self._stops.push(self._decoder.push(tok))
        if tok in self.params.eos_token_ids or self._stops.stopped:
            self.finish_reason = "stop"
        elif len(self.tokens) >= self.params.max_new_tokens or \
                (self.max_length is not None and self.prompt.size + len(self.tokens) >= self.max_length):
            self.finish_reason = "length"
        if self.done and self._decoder is not None:
            piece += self._stops.push(self._decoder.flush()) + self._stops.flush()
        self.text += piece
        return tok, piece

    def finish_empty(self) -> None:
        """A sequence asked for no new tokens."""
        self.finish_reason = "length"


class _Engine:
    """The native calls a decode needs, each under the model's lock (the engine's scratch
    buffers are shared; the per-sequence caches are not)."""

    def __init__(self, native: Any, lock: threading.Lock):
        self.native = native
        self.lock = lock

    def prefill(self, seq: DecodeSequence) -> np.ndarray:
        with self.lock:
            if seq.cache is None:
                seq.cache = self.native.new_cache()
            logits: np.ndarray = self.native.prefill_cache(seq.cache, seq.prompt, False)
        return logits

    def step(self, seqs: Sequence[DecodeSequence]) -> np.ndarray:
        ids = np.array([s.tokens[-1] for s in seqs], np.int32)
        with self.lock:
            logits: np.ndarray = self.native.step_caches([s.cache for s in seqs], ids)
        return logits


def decode_together(native: Any, lock: threading.Lock, seqs: Sequence[DecodeSequence],
                    on_token: Callable[[int, int, str], None] | None = None) -> None:
    """Decode sequences as one batch until each is done: every prompt prefilled in one pass,
    then one batched step per token. on_token(index, token, text piece) follows every token."""
    engine = _Engine(native, lock)
    active = []
    for i, seq in enumerate(seqs):
        if seq.params.max_new_tokens == 0:
            seq.finish_empty()
            continue
        tok, piece = seq.accept(engine.prefill(seq))
        if on_token is not None:
            on_token(i, tok, piece)
        if not seq.done:
            active.append(i)
    try:
        while active:
            logits = engine.step([seqs[i] for i in active])
            for row, i in enumerate(active):
                tok, piece = seqs[i].accept(logits[row])
                if on_token is not None:
                    on_token(i, tok, piece)
            active = [i for i in active if not seqs[i].done]
    finally:
        for seq in seqs:
            seq.cache = None


# ---------------------------------------------------------------------- continuous batching

class SchedulerBusy(Exception):
    """Too many requests wait already."""


class SchedulerTooSmall(Exception):
    """A request needs more key/value cache than the whole budget."""


class SchedulerFailed(Exception):
    """The decoding thread stopped on an error; no request is served any more."""


@dataclass(eq=False)
class _Request:
    seq: DecodeSequence
    sink: Callable[[str, Any], None]     # ("token", (id, piece)) then ("done", finish_reason)
    cancelled: bool = False


class Scheduler:
    """Decodes the sequences of many requests as one batch, on a thread of its own.

    A request waits until a slot is free (at most max_sequences decode at once) and its
    reservation fits the key/value cache budget (prompt plus max_new_tokens positions, so a
    running batch never grows past it); it then joins the running batch at the next step.
    At most max_waiting requests wait; submit refuses more."""

    def __init__(self, native: Any, lock: threading.Lock, *, max_sequences: int,
                 kv_cache_bytes: int, bytes_per_token: int, max_waiting: int = 64):
        if max_sequences < 1:
            raise ValueError("max_sequences must be >= 1")
        self._engine = _Engine(native, lock)
        self.max_sequences = max_sequences
        self.kv_cache_bytes = kv_cache_bytes
        self.bytes_per_token = bytes_per_token
        self.max_waiting = max_waiting
        self._cond = threading.Condition()
        self._waiting: deque[_Request] = deque()
        self._active: list[_Request] = []
        self._reserved = 0
        self._stopping = False
        self._thread: threading.Thread | None = None
        self.error: BaseException | None = None

    def needed_bytes(self, seq: DecodeSequence) -> int:
        return seq.reserved_tokens * self.bytes_per_token

    @property
    def running(self) -> int:
        with self._cond:
            return len(self._active)

    @property
    def waiting(self) -> int:
        with self._cond:
            return len(self._waiting)

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="ostrel-nano-decode", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stop decoding: every waiting and running request ends with finish reason "abort"."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def submit(self, seq: DecodeSequence, sink: Callable[[str, Any], None]) -> _Request:
        need = self.needed_bytes(seq)
        if need > self.kv_cache_bytes:
            raise SchedulerTooSmall(
                f"the request needs {need} bytes of key/value cache for {seq.reserved_tokens} "
                f"positions; the server's budget is {self.kv_cache_bytes} bytes")
        req = _Request(seq, sink)
        with self._cond:
            if self.error is not None:
                raise SchedulerFailed(f"decoding failed: {self.error}")
            if self._stopping:
                raise SchedulerBusy("the server is shutting down")
            # queued requests that the next step admits are not waiting: count the others
            queue = [*self._waiting, req]
            if len(queue) - self._admissible(queue) > self.max_waiting:
                raise SchedulerBusy(f"{len(self._waiting)} requests are waiting already; "
                                    "try again later")
            self._waiting.append(req)
            self._cond.notify_all()
        return req

    def cancel(self, req: _Request) -> None:
        """The client went away: the request leaves the batch at the next step."""
        with self._cond:
            req.cancelled = True
            if req in self._waiting:
                self._waiting.remove(req)
            self._cond.notify_all()

    def _admissible(self, queue: Sequence[_Request]) -> int:
        """Under the condition: how many requests at the front of queue the batch takes in, in
        order, while a slot is free and their reservations fit the budget."""
        slots, reserved = self.max_sequences - len(self._active), self._reserved
        for i, req in enumerate(queue):
            reserved += self.needed_bytes(req.seq)
            if i >= slots or reserved > self.kv_cache_bytes:
                return i
        return len(queue)

    def _admit(self) -> list[_Request]:
        """Under the condition: move waiting requests that fit into the batch, in order."""
        admitted = [self._waiting.popleft() for _ in range(self._admissible(self._waiting))]
        self._reserved += sum(self.needed_bytes(req.seq) for req in admitted)
        self._active.extend(admitted)
        return admitted

    def _retire(self, req: _Request, reason: str | None = None) -> None:
        with self._cond:
            if req in self._active:
                self._active.remove(req)
                self._reserved -= self.needed_bytes(req.seq)
        req.seq.cache = None
        if not req.cancelled:
            req.sink("done", reason or req.seq.finish_reason)

    def _emit(self, req: _Request, tok: int, piece: str) -> None:
        if not req.cancelled:
            req.sink("token", (tok, piece))

    def _run(self) -> None:
        try:
            self._loop()
        except BaseException as e:  # the engine failed: every request ends with the error
            self.error = e
            with self._cond:
                pending = list(self._active) + list(self._waiting)
                self._active.clear()
                self._waiting.clear()
                self._reserved = 0
            for req in pending:
                if not req.cancelled:
                    req.sink("error", e)

    def _loop(self) -> None:
        while True:
            with self._cond:
                while not self._stopping and not self._active and not self._waiting:
                    self._cond.wait()
                if self._stopping:
                    pending = list(self._active) + list(self._waiting)
                    self._waiting.clear()
                    break
                admitted = self._admit()
                cancelled = [r for r in self._active if r.cancelled]
            for req in cancelled:
                self._retire(req)
            for req in admitted:
                if req.cancelled:
                    continue
                if req.seq.params.max_new_tokens == 0:
                    req.seq.finish_empty()
                else:
                    self._emit(req, *req.seq.accept(self._engine.prefill(req.seq)))
                if req.seq.done:
                    self._retire(req)
            with self._cond:
                batch = [r for r in self._active if not r.cancelled and not r.seq.done]
            if not batch:
                continue
            logits = self._engine.step([r.seq for r in batch])
            for row, req in enumerate(batch):
                self._emit(req, *req.seq.accept(logits[row]))
                if req.seq.done:
                    self._retire(req)
        for req in pending:
            self._retire(req, "abort")


def eos_ids(value: int | Iterable[int] | None) -> frozenset[int]:
    if value is None:
        return frozenset()
    if isinstance(value, (int, np.integer)):
        return frozenset({int(value)})
    return frozenset(int(t) for t in value)


# ---------------------------------------------------------------------- prompts and settings

GENERATION_CONFIG_NAME = "generation_config.json"
DEFAULT_MAX_NEW_TOKENS = 20   # as transformers' default length, counted in new tokens


def read_generation_config(path: Any) -> dict[str, Any]:
    """generation_config.json of a checkpoint folder (read as config.json is), or {} when there
    is none."""
    file = Path(path) / GENERATION_CONFIG_NAME
    return read_config_json(file) if file.is_file() else {}


def _is_ids(x: Any) -> bool:
    if isinstance(x, np.ndarray):
        return x.ndim == 1
    return isinstance(x, (list, tuple)) and len(x) > 0 and \
        all(isinstance(t, (int, np.integer)) and not isinstance(t, bool) for t in x)


def _is_messages(x: Any) -> bool:
    return isinstance(x, (list, tuple)) and len(x) > 0 and all(isinstance(m, dict) for m in x)


@dataclass
class Prompt:
    ids: np.ndarray          # int32 (n,)
    text_out: bool           # text in (a string or a conversation): text out


def _one_prompt(model: Any, x: Any, mask: Any = None) -> Prompt:
    tok: Tokenizer | None = model.tokenizer
    if isinstance(x, str):
        if tok is None:
            raise ValueError("text prompts need the checkpoint's tokenizer (tokenizer.json)")
        encoded = tok.encode(x)
        if not encoded:
            raise ValueError("the prompt is empty")
        return Prompt(np.array(encoded, np.int32), True)
    if _is_messages(x):
        if tok is None:
            raise ValueError("conversations need the checkpoint's tokenizer (tokenizer.json)")
        return Prompt(np.array(tok.apply_chat_template(x, add_generation_prompt=True), np.int32), True)
    from .model import _token_ids
    ids = _token_ids(x, model.vocab_size)
    if mask is not None:
        keep = np.asarray(mask)
        if keep.shape != ids.shape:
            raise ValueError(f"attention_mask has shape {keep.shape}, the ids {ids.shape}")
        ids = ids[keep.astype(bool)]
    if ids.size == 0:
        raise ValueError("token_ids is empty")
    return Prompt(ids, False)


def _prompt_batch(model: Any, prompts: Any, attention_mask: Any) -> list[Prompt]:
    """Each prompt of a batch with its row of attention_mask (all of it when None)."""
    masks = [None] * len(prompts) if attention_mask is None else list(attention_mask)
    if len(masks) != len(prompts):
        raise ValueError("attention_mask must have one row per prompt")
    return [_one_prompt(model, p, m) for p, m in zip(prompts, masks)]


def resolve_prompts(model: Any, prompt: Any, attention_mask: Any = None) -> tuple[list[Prompt], bool]:
    """The prompts of a call and whether it was a batch: text, a conversation, 1-D ids, or a
    list (or 2-D array) of those."""
    if hasattr(prompt, "numpy") and not isinstance(prompt, np.ndarray):   # a CPU torch tensor
        prompt = prompt.numpy()
    if attention_mask is not None and hasattr(attention_mask, "numpy"):
        attention_mask = attention_mask.numpy()
    if isinstance(prompt, np.ndarray) and prompt.ndim == 2:
        rows = None if attention_mask is None else np.asarray(attention_mask)
        return _prompt_batch(model, prompt, rows), True
    if isinstance(prompt, str) or _is_ids(prompt) or _is_messages(prompt) or \
            isinstance(prompt, np.ndarray):
        return [_one_prompt(model, prompt, attention_mask)], False
    if isinstance(prompt, (list, tuple)) and prompt:
        return _prompt_batch(model, prompt, attention_mask), True
    if isinstance(prompt, (list, tuple)):
        raise ValueError("token_ids is empty")
    raise TypeError("prompt must be text, a list of messages, token ids, or a list of those; "
                    f"got {type(prompt).__name__}")


def sampling_params(model: Any, *, max_new_tokens: int | None = None,
                    eos_token_id: int | Iterable[int] | None = None, do_sample: bool | None = None,
                    temperature: float | None = None, top_k: int | None = None,
                    top_p: float | None = None, repetition_penalty: float | None = None,
                    seed: int | None = None, stop: str | Iterable[str] | None = None,
                    pad_token_id: int | None = None) -> SamplingParams:
    """Settings of a call: the arguments given, else generation_config.json's, else plain
    defaults (greedy, no penalty). A temperature given without do_sample samples when it is
    above 0, as the earlier id-only generate did."""
    del pad_token_id  # batches are never padded
    gc: dict[str, Any] = model.generation_config
    if do_sample is None:
        do_sample = bool(temperature > 0) if temperature is not None else bool(gc.get("do_sample", False))
    if temperature is None:
        temperature = float(gc.get("temperature", 1.0) if gc.get("temperature") is not None else 1.0)
    if top_k is None and gc.get("top_k"):
        top_k = int(gc["top_k"])
    if top_p is None and gc.get("top_p") is not None:
        top_p = float(gc["top_p"])
    if repetition_penalty is None:
        repetition_penalty = float(gc.get("repetition_penalty") or 1.0)
    if max_new_tokens is None:
        max_new_tokens = int(gc.get("max_new_tokens") or DEFAULT_MAX_NEW_TOKENS)
    if eos_token_id is None:
        eos_token_id = gc.get("eos_token_id")
        if eos_token_id is None and model.tokenizer is not None:
            eos_token_id = model.tokenizer.eos_token_id
    stops = (stop,) if isinstance(stop, str) else tuple(stop or ())
    return SamplingParams(max_new_tokens=int(max_new_tokens), do_sample=bool(do_sample),
                          temperature=float(temperature), top_k=None if top_k is None else int(top_k),
                          top_p=top_p, repetition_penalty=float(repetition_penalty), seed=seed,
                          eos_token_ids=eos_ids(eos_token_id), stop=stops)


def context_length(model: Any) -> int | None:
    n = model.config.get("max_position_embeddings")
    return int(n) if isinstance(n, int) and n > 0 else None


def make_sequence(model: Any, prompt: Prompt, params: SamplingParams) -> DecodeSequence:
    ctx = context_length(model)
    if ctx is not None and prompt.ids.size >= ctx:
        raise ValueError(f"the prompt has {prompt.ids.size} tokens; the context holds {ctx}")
    return DecodeSequence(prompt.ids, params, model.tokenizer, ctx)


def generate(model: Any, prompt: Any, params: SamplingParams, attention_mask: Any = None,
             streamer: Any = None) -> Any:
    prompts, batch = resolve_prompts(model, prompt, attention_mask)
    if streamer is not None and len(prompts) != 1:
        raise ValueError("a streamer takes one prompt, not a batch")
    seqs = [make_sequence(model, p, params) for p in prompts]
    on_token = None
    if streamer is not None:
        streamer.put(prompts[0].ids.astype(np.int64))
        on_token = lambda i, tok, piece: streamer.put(np.array([tok], np.int64))  # noqa: E731
    try:
        decode_together(model._native, model._lock, seqs, on_token)
    finally:
        if streamer is not None:
            streamer.end()
    results = [s.text if p.text_out else list(s.tokens) for s, p in zip(seqs, prompts)]
    return results if batch else results[0]


def stream(model: Any, prompt: Any, params: SamplingParams) -> Iterable[str]:
    """Text pieces of one prompt as its tokens arrive."""
    if model.tokenizer is None:
        raise ValueError("streaming text needs the checkpoint's tokenizer (tokenizer.json)")
    prompts, batch = resolve_prompts(model, prompt)
    if batch:
        raise ValueError("stream takes one prompt, not a batch")
    seq = make_sequence(model, prompts[0], params)
    return _stream_pieces(_Engine(model._native, model._lock), seq)


def _stream_pieces(engine: _Engine, seq: DecodeSequence) -> Iterable[str]:
    if seq.params.max_new_tokens == 0:
        return
    try:
        _, piece = seq.accept(engine.prefill(seq))
        while True:
            if piece:
                yield piece
            if seq.done:
                return
            _, piece = seq.accept(engine.step([seq])[0])
    finally:
        seq.cache = None
