"""Text in and out: a checkpoint's tokenizer, its chat template and incremental detokenizing.

The tokenizer is the checkpoint's own `tokenizer.json` run by the `tokenizers` library, so ids are
transformers' ids; `tokenizer_config.json` names the special tokens and holds the chat template,
which renders with jinja2 in the environment transformers uses (trim_blocks, lstrip_blocks, a
sandbox, `tojson`, `raise_exception`, `strftime_now`).
"""
from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime
from functools import lru_cache
from pathlib import Path
from typing import Any

from .config import read_config_json

__all__ = ["Tokenizer", "IncrementalDecoder", "StopStrings", "TOKENIZER_NAME", "TOKENIZER_CONFIG_NAME"]

TOKENIZER_NAME = "tokenizer.json"
TOKENIZER_CONFIG_NAME = "tokenizer_config.json"
CHAT_TEMPLATE_NAME = "chat_template.jinja"

_SPECIAL_KEYS = ("bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token",
                 "mask_token")


def _token_text(value: Any) -> str | None:
    """A special token as tokenizer_config.json writes it: a string or an AddedToken dict."""
    if isinstance(value, Mapping):
        value = value.get("content")
    return value if isinstance(value, str) else None


def _clean_up_tokenization(text: str) -> str:
    """transformers' clean_up_tokenization: spaces before punctuation and English contractions."""
    for before, after in ((" .", "."), (" ?", "?"), (" !", "!"), (" ,", ","), (" ' ", "'"),
                          (" n't", "n't"), (" 'm", "'m"), (" 's", "'s"), (" 've", "'ve"),
                          (" 're", "'re")):
        text = text.replace(before, after)
    return text


@lru_cache(maxsize=8)
def _compile_template(source: str) -> Any:
    import jinja2
    import jinja2.ext
    from jinja2.sandbox import ImmutableSandboxedEnvironment

    def raise_exception(message: str) -> None:
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x: Any, ensure_ascii: bool = False, indent: int | None = None,
               separators: tuple[str, str] | None = None, sort_keys: bool = False) -> str:
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                          sort_keys=sort_keys)

    def strftime_now(format: str) -> str:
        return datetime.now().strftime(format)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env.from_string(source)


class Tokenizer:
    """A checkpoint's tokenizer: `encode` and `decode` give transformers' ids and text, and
    `apply_chat_template` renders a conversation as transformers renders it."""

    def __init__(self, backend: Any, config: Mapping[str, Any] | None = None,
                 chat_template: str | None = None):
        self._backend = backend
        self._config = dict(config or {})
        self.chat_template: str | None = chat_template
        self.special_tokens: dict[str, str] = {}
        for key in _SPECIAL_KEYS:
            text = _token_text(self._config.get(key))
            if text is not None:
                self.special_tokens[key] = text
        extra = self._config.get("additional_special_tokens") or []
        self.additional_special_tokens: list[str] = [t for t in map(_token_text, extra) if t]
        self.clean_up_tokenization_spaces = bool(self._config.get("clean_up_tokenization_spaces", False))
        self.model_max_length: int | None = self._config.get("model_max_length")

    @classmethod
    def from_folder(cls, path: str | os.PathLike[str]) -> "Tokenizer":
        """Load tokenizer.json, with tokenizer_config.json and chat_template.jinja when present."""
        from tokenizers import Tokenizer as Backend

        folder = Path(os.fspath(path))
        backend: Any = Backend.from_file(os.fspath(folder / TOKENIZER_NAME))
        if not hasattr(backend, "encode"):
            # tokenizers 1.x splits building from running: a built tokenizer is compiled into
            # the object that encodes and decodes (the same ids and text as 0.x's Tokenizer).
            backend = backend.compile()
        config: dict[str, Any] = {}
        if (folder / TOKENIZER_CONFIG_NAME).is_file():
            config = read_config_json(folder / TOKENIZER_CONFIG_NAME)
        template = config.get("chat_template")
        if isinstance(template, list):  # named templates: the default one
            named = {t.get("name"): t.get("template") for t in template if isinstance(t, dict)}
            template = named.get("default")
        if (folder / CHAT_TEMPLATE_NAME).is_file():
            template = (folder / CHAT_TEMPLATE_NAME).read_text(encoding="utf-8")
        return cls(backend, config, template if isinstance(template, str) else None)

    # ------------------------------------------------------------------ special tokens

    def token_to_id(self, token: str) -> int | None:
        found = self._backend.token_to_id(token)
        return None if found is None else int(found)

    def _special_id(self, key: str) -> int | None:
        text = self.special_tokens.get(key)
        return None if text is None else self.token_to_id(text)

    @property
    def eos_token(self) -> str | None:
        return self.special_tokens.get("eos_token")

    @property
    def eos_token_id(self) -> int | None:
        return self._special_id("eos_token")

    @property
    def bos_token_id(self) -> int | None:
        return self._special_id("bos_token")

    @property
    def pad_token_id(self) -> int | None:
        return self._special_id("pad_token")

    @property
    def vocab_size(self) -> int:
        """Every id the tokenizer knows, added tokens included."""
        return int(self._backend.get_vocab_size(with_added_tokens=True))

    # ------------------------------------------------------------------ text <-> ids

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, got {type(text).__name__}")
        return list(self._backend.encode(text, add_special_tokens=add_special_tokens).ids)

    def encode_batch(self, texts: Sequence[str], add_special_tokens: bool = True) -> list[list[int]]:
        for text in texts:
            if not isinstance(text, str):
                raise TypeError(f"text must be a str, got {type(text).__name__}")
        return [list(e.ids) for e in self._backend.encode_batch(list(texts),
                                                                add_special_tokens=add_special_tokens)]

    def decode(self, ids: Iterable[int], skip_special_tokens: bool = False) -> str:
        text = self._backend.decode([int(i) for i in ids], skip_special_tokens=skip_special_tokens)
        return _clean_up_tokenization(text) if self.clean_up_tokenization_spaces else text

    def _decode_raw(self, ids: Sequence[int], skip_special_tokens: bool) -> str:
        return str(self._backend.decode(list(ids), skip_special_tokens=skip_special_tokens))

    # ------------------------------------------------------------------ chat

    def apply_chat_template(self, messages: Sequence[Mapping[str, Any]], *, tools: Any = None,
                            documents: Any = None, add_generation_prompt: bool = False,
                            tokenize: bool = True, chat_template: str | None = None,
                            **kwargs: Any) -> list[int] | str:
        """Render a conversation (a list of {"role", "content"} dicts) with the chat template:
        the token ids (encoded without adding special tokens, as transformers does) or, with
        tokenize=False, the text."""
        import jinja2

        source = chat_template or self.chat_template
        if source is None:
            raise ValueError("this tokenizer has no chat template (no \"chat_template\" in "
                             f"{TOKENIZER_CONFIG_NAME})")
        check_messages(messages)
        context = {**self.special_tokens,
                   "additional_special_tokens": self.additional_special_tokens, **kwargs}
        try:
            text = _compile_template(source).render(
                messages=[dict(m) for m in messages], tools=tools, documents=documents,
                add_generation_prompt=add_generation_prompt, **context)
        except jinja2.exceptions.TemplateError as e:
            raise ValueError(f"chat template: {e}") from None
        return self.encode(text, add_special_tokens=False) if tokenize else text


def check_messages(messages: Any) -> None:
    """A conversation is a non-empty list of dicts with a string "role"."""
    if isinstance(messages, (str, bytes)) or not isinstance(messages, Sequence) or not messages:
        raise ValueError("messages must be a non-empty list of {\"role\", \"content\"} dicts")
    for i, m in enumerate(messages):
        if not isinstance(m, Mapping):
            raise ValueError(f"messages[{i}] must be a dict, got {type(m).__name__}")
        if not isinstance(m.get("role"), str):
            raise ValueError(f"messages[{i}] has no string \"role\"")


class IncrementalDecoder:
    """Text of a growing list of token ids, piece by piece.

    A piece is released only when it does not end in an incomplete character: the bytes of a
    multi-byte character split over several tokens are held until the character is whole.
    `flush` releases what is held at the end (as the full decode writes it), so the pieces
    always join to decode(all ids)."""

    # Decoding restarts a few tokens back from the text already released, so that decoders
    # that look at neighbouring tokens (spaces, byte fallback) see the same context.
    def __init__(self, tokenizer: Tokenizer, skip_special_tokens: bool = True):
        self._tok = tokenizer
        self._skip = skip_special_tokens
        self._ids: list[int] = []
        self._prefix = 0   # decoding starts here
        self._read = 0     # ids before this have been released as text

    @property
    def ids(self) -> list[int]:
        return list(self._ids)

    def push(self, token_id: int) -> str:
        self._ids.append(int(token_id))
        prefix_text = self._tok._decode_raw(self._ids[self._prefix:self._read], self._skip)
        new_text = self._tok._decode_raw(self._ids[self._prefix:], self._skip)
        if len(new_text) > len(prefix_text) and not new_text.endswith("\ufffd"):
            piece = new_text[len(prefix_text):]
            self._prefix, self._read = self._read, len(self._ids)
            return piece
        return ""

    def flush(self) -> str:
        prefix_text = self._tok._decode_raw(self._ids[self._prefix:self._read], self._skip)
        new_text = self._tok._decode_raw(self._ids[self._prefix:], self._skip)
        self._prefix = self._read = len(self._ids)
        return new_text[len(prefix_text):]


class StopStrings:
    """Text released as it grows, cut before the first stop string.

    Text that could still become the start of a stop string is held back until it cannot."""

    def __init__(self, stops: Iterable[str] = ()):
        self.stops = tuple(s for s in stops if s)
        self._pending = ""
        self.stopped = False

    def push(self, piece: str) -> str:
        """The text that is safe to release after piece; sets `stopped` at a stop string."""
        if self.stopped:
            return ""
        text = self._pending + piece
        if not self.stops:
            self._pending = ""
            return text
        cut = min((i for i in (text.find(s) for s in self.stops) if i >= 0), default=-1)
        if cut >= 0:
            self.stopped = True
            self._pending = ""
            return text[:cut]
        hold = 0
        for s in self.stops:  # the longest end of text that begins a stop string
            for n in range(min(len(s) - 1, len(text)), hold, -1):
                if text.endswith(s[:n]):
                    hold = n
                    break
        self._pending = text[len(text) - hold:] if hold else ""
        return text[:len(text) - hold]

    def flush(self) -> str:
        """What is held at the end of generation (no stop string came)."""
        text, self._pending = self._pending, ""
        return "" if self.stopped else text
