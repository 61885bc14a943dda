"""An OpenAI-compatible HTTP server for one checkpoint (`ostrel-nano serve FOLDER`).

    GET  /v1/models, /v1/models/{id}, /health
    POST /v1/completions, /v1/chat/completions (stream: server-sent events), /v1/embeddings

Requests decode together in one batch that requests join and leave between steps (see
generation.Scheduler). A request's tokens depend only on its own prompt, settings and seed: the
engine gives every sequence of a batch the same bits as decoding it alone. Errors are OpenAI's
error object, {"error": {"message", "type", "param", "code"}}, with a 4xx status (429 when too
many requests wait, 503 when one cannot fit the key/value cache budget at all).
"""
from __future__ import annotations

import asyncio
import base64
import dataclasses
import json
import time
import uuid
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import Annotated, Any, Literal

import numpy as np
from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse, Response
from pydantic import BaseModel, ConfigDict, Field
from sse_starlette.sse import EventSourceResponse
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException as StarletteHTTPException

from .generation import (DecodeSequence, SamplingParams, Scheduler, SchedulerBusy, SchedulerFailed,
                         SchedulerTooSmall, context_length, sampling_params)
from .model import Model

__all__ = ["create_app", "serve", "kv_bytes_per_token"]


class APIError(Exception):
    def __init__(self, status: int, message: str, type: str = "invalid_request_error",
                 param: str | None = None, code: str | None = None):
        super().__init__(message)
        self.status, self.message, self.type, self.param, self.code = status, message, type, param, code


def _error_response(status: int, message: str, type: str = "invalid_request_error",
                    param: str | None = None, code: str | None = None) -> JSONResponse:
    return JSONResponse({"error": {"message": message, "type": type, "param": param, "code": code}},
                        status_code=status)


# ---------------------------------------------------------------------- request bodies

NonNegative = Annotated[float, Field(ge=0)]


class _Body(BaseModel):
    # strict: a string where a number belongs is an error, not a conversion; unknown fields
    # (logit_bias, user, ...) are accepted and ignored
    model_config = ConfigDict(strict=True, extra="ignore")

    model: str
    max_tokens: Annotated[int, Field(ge=1)] | None = None
    temperature: NonNegative | None = None
    top_p: Annotated[float, Field(gt=0, le=1)] | None = None
    top_k: Annotated[int, Field(ge=1)] | None = None
    repetition_penalty: Annotated[float, Field(gt=0)] | None = None
    n: Annotated[int, Field(ge=1, le=16)] = 1
    stream: bool = False
    stream_options: dict[str, Any] | None = None
    stop: str | list[str] | None = None
    seed: int | None = None


class CompletionBody(_Body):
    prompt: str | list[str] | list[int] | list[list[int]]


class ChatMessage(BaseModel):
    model_config = ConfigDict(strict=True, extra="allow")
    role: Literal["system", "developer", "user", "assistant", "tool"]
    content: str | list[dict[str, Any]] | None = None


class ChatBody(_Body):
    messages: Annotated[list[ChatMessage], Field(min_length=1)]
    max_completion_tokens: Annotated[int, Field(ge=1)] | None = None
    tools: list[dict[str, Any]] | None = None


class EmbeddingBody(BaseModel):
    model_config = ConfigDict(strict=True, extra="ignore")
    model: str
    input: str | list[str] | list[int] | list[list[int]]
    encoding_format: Literal["float", "base64"] = "float"
    dimensions: int | None = None


# ---------------------------------------------------------------------- the app

def kv_bytes_per_token(model: Model) -> int:
    """Key and value rows of every layer for one position, float32."""
    cfg = model._native.config
    heads = cfg.num_attention_heads
    head_dim = cfg.head_dim or cfg.hidden_size // heads
    return 2 * cfg.num_hidden_layers * cfg.num_key_value_heads * head_dim * 4


class _State:
    def __init__(self, model: Model, model_id: str, scheduler: Scheduler):
        self.model = model
        self.model_id = model_id
        self.scheduler = scheduler
        self.created = int(time.time())
        self.context = context_length(model)


def create_app(model: Model, model_id: str, *, max_sequences: int = 8,
               kv_cache_bytes: int = 1 << 30, max_waiting: int = 64) -> FastAPI:
    """The ASGI app serving model under the name model_id; its lifespan starts and stops the
    decoding thread."""
    scheduler = Scheduler(model._native, model._lock, max_sequences=max_sequences,
                          kv_cache_bytes=kv_cache_bytes, bytes_per_token=kv_bytes_per_token(model),
                          max_waiting=max_waiting)
    state = _State(model, model_id, scheduler)

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        scheduler.start()
        try:
            yield
        finally:
            scheduler.stop()

    app = FastAPI(title="ostrel-nano", lifespan=lifespan, docs_url=None, redoc_url=None)
    app.state.scheduler = scheduler

    @app.exception_handler(APIError)
    async def api_error(request: Request, e: APIError) -> JSONResponse:
        return _error_response(e.status, e.message, e.type, e.param, e.code)

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, e: RequestValidationError) -> JSONResponse:
        errors = e.errors()
        first = errors[0] if errors else {}
        if first.get("type") == "json_invalid":
            return _error_response(400, f"the request body is not valid JSON: {first.get('msg')}")
        loc = [str(p) for p in first.get("loc", ()) if p != "body"]
        param = ".".join(loc) or None
        where = f"'{param}': " if param else ""
        return _error_response(400, f"{where}{first.get('msg', 'invalid request')}", param=param)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, e: StarletteHTTPException) -> JSONResponse:
        return _error_response(e.status_code, str(e.detail),
                               "not_found_error" if e.status_code == 404 else "invalid_request_error")

    @app.get("/health")
    async def health() -> JSONResponse:
        if scheduler.error is not None:
            return _error_response(503, f"decoding failed: {scheduler.error}", "server_error")
        return JSONResponse({"status": "ok", "running": scheduler.running,
                             "waiting": scheduler.waiting})

    @app.get("/v1/models")
    async def models() -> dict[str, Any]:
        return {"object": "list", "data": [_model_card(state)]}

    @app.get("/v1/models/{model_id:path}")
    async def model_card(model_id: str) -> dict[str, Any]:
        _check_model(state, model_id)
        return _model_card(state)

    @app.post("/v1/completions")
    async def completions(body: CompletionBody, request: Request) -> Any:
        _check_model(state, body.model)
        prompts = _completion_prompts(state, body.prompt)
        return await _run(state, request, body, prompts, chat=False)

    @app.post("/v1/chat/completions")
    async def chat_completions(body: ChatBody, request: Request) -> Any:
        _check_model(state, body.model)
        if body.max_completion_tokens is not None:
            body.max_tokens = body.max_completion_tokens
        tok = state.model.tokenizer
        if tok is None or tok.chat_template is None:
            raise APIError(400, "this model has no chat template; use /v1/completions")
        messages = [_plain_message(m) for m in body.messages]
        try:
            ids = tok.apply_chat_template(messages, tools=body.tools, add_generation_prompt=True)
        except ValueError as e:
            raise APIError(400, str(e), param="messages") from None
        assert isinstance(ids, list)
        return await _run(state, request, body, [ids], chat=True)

    @app.post("/v1/embeddings")
    async def embeddings(body: EmbeddingBody) -> dict[str, Any]:
        _check_model(state, body.model)
        if body.dimensions is not None and body.dimensions != state.model.hidden_size:
            raise APIError(400, f"this model's embeddings have {state.model.hidden_size} dimensions",
                           param="dimensions")
        prompts = _completion_prompts(state, body.input, param="input")
        for i, ids in enumerate(prompts):
            if not ids:
                raise APIError(400, f"input {i} has no tokens", param="input")
            if state.context is not None and len(ids) > state.context:
                raise APIError(400, f"input {i} has {len(ids)} tokens; this model's maximum "
                                    f"context length is {state.context} tokens", param="input")
        vectors = await run_in_threadpool(state.model._pooled_hidden, prompts)
        data = []
        for i, v in enumerate(vectors):
            emb: Any = base64.b64encode(v.astype("<f4").tobytes()).decode("ascii") \
                if body.encoding_format == "base64" else v.tolist()
            data.append({"object": "embedding", "index": i, "embedding": emb})
        used = sum(len(p) for p in prompts)
        return {"object": "list", "data": data, "model": state.model_id,
                "usage": {"prompt_tokens": used, "total_tokens": used}}

    return app


def _model_card(state: _State) -> dict[str, Any]:
    return {"id": state.model_id, "object": "model", "created": state.created, "owned_by": "ostrel-nano"}


def _check_model(state: _State, name: str) -> None:
    if name != state.model_id:
        raise APIError(404, f"The model '{name}' does not exist", param="model", code="model_not_found")


def _plain_message(m: ChatMessage) -> dict[str, Any]:
    msg = m.model_dump(exclude_none=True)
    content = msg.get("content")
    if isinstance(content, list):  # content parts: the text ones, joined
        texts = []
        for part in content:
            if part.get("type") != "text" or not isinstance(part.get("text"), str):
                raise APIError(400, "only text content parts are supported", param="messages")
            texts.append(part["text"])
        msg["content"] = "".join(texts)
    msg.setdefault("content", "")
    return msg


def _completion_prompts(state: _State, prompt: Any, param: str = "prompt") -> list[list[int]]:
    """Token ids of each prompt: a string, a list of strings, a list of ids or of id lists."""
    tok = state.model.tokenizer
    items = [prompt] if isinstance(prompt, str) or (prompt and isinstance(prompt[0], int)) else prompt
    if not items:
        raise APIError(400, f"'{param}' is empty", param=param)
    out = []
    for item in items:
        if isinstance(item, str):
            if tok is None:
                raise APIError(400, "this model has no tokenizer; send token ids", param=param)
            out.append(tok.encode(item, add_special_tokens=param == "prompt"))
        else:
            bad = [t for t in item if not 0 <= t < state.model.vocab_size]
            if bad:
                raise APIError(400, f"token id {bad[0]} out of range [0, {state.model.vocab_size})",
                               param=param)
            out.append(list(item))
    return out


def _params(state: _State, body: _Body, prompt_len: int, chat: bool) -> SamplingParams:
    """The settings of a prompt's sequences (their seeds apart, see `_seed`)."""
    ctx = state.context
    if prompt_len == 0:
        raise APIError(400, "the prompt is empty", param="messages" if chat else "prompt")
    if ctx is not None:
        if prompt_len >= ctx:
            raise APIError(400, f"This model's maximum context length is {ctx} tokens. However, "
                                f"your prompt has {prompt_len} tokens.",
                           param="messages" if chat else "prompt", code="context_length_exceeded")
        if body.max_tokens is not None and prompt_len + body.max_tokens > ctx:
            raise APIError(400, f"This model's maximum context length is {ctx} tokens. However, you "
                                f"requested {prompt_len + body.max_tokens} tokens ({prompt_len} in "
                                f"the prompt, {body.max_tokens} in the completion).",
                           param="max_tokens", code="context_length_exceeded")
    max_tokens = body.max_tokens
    if max_tokens is None:
        max_tokens = (ctx - prompt_len) if chat and ctx is not None else 16 if ctx is None \
            else min(16, ctx - prompt_len)
    try:
        return sampling_params(state.model, max_new_tokens=max_tokens,
                               do_sample=body.temperature is None or body.temperature > 0,
                               temperature=body.temperature, top_k=body.top_k, top_p=body.top_p,
                               repetition_penalty=body.repetition_penalty, stop=body.stop)
    except ValueError as e:
        raise APIError(400, str(e)) from None


def _seed(body: _Body, index: int) -> int:
    """The seed of a request's sequence `index`: the request's seed plus index, or, unseeded,
    fresh entropy (every sequence still owns a generator)."""
    if body.seed is None:
        return int(np.random.SeedSequence().entropy % (1 << 63))  # type: ignore[operator]
    return body.seed + index


class _Run:
    """The sequences of one request on the scheduler, their events in one asyncio queue."""

    def __init__(self, state: _State, seqs: list[DecodeSequence]):
        self.scheduler = state.scheduler
        self.seqs = seqs
        self.queue: asyncio.Queue[tuple[int, str, Any]] = asyncio.Queue()
        loop = asyncio.get_running_loop()

        def sink(i: int) -> Callable[[str, Any], None]:
            def put(kind: str, payload: Any) -> None:
                loop.call_soon_threadsafe(self.queue.put_nowait, (i, kind, payload))
            return put

        self.reqs: list[Any] = []
        try:
            for i, seq in enumerate(seqs):
                self.reqs.append(self.scheduler.submit(seq, sink(i)))
        except SchedulerBusy as e:
            self.cancel()
            raise APIError(429, str(e), "rate_limit_exceeded", code="rate_limit_exceeded") from None
        except SchedulerFailed as e:
            self.cancel()
            raise APIError(503, str(e), "server_error") from None
        except SchedulerTooSmall as e:
            self.cancel()
            raise APIError(503, str(e), "server_error", param="max_tokens",
                           code="kv_cache_budget_exceeded") from None

    def cancel(self) -> None:
        for req in self.reqs:
            self.scheduler.cancel(req)

    async def events(self) -> AsyncIterator[tuple[int, str, Any]]:
        left = len(self.seqs)
        while left:
            i, kind, payload = await self.queue.get()
            if kind == "error":
                raise APIError(500, f"decoding failed: {payload}", "server_error")
            if kind == "done":
                left -= 1
            yield i, kind, payload


async def _run(state: _State, request: Request, body: _Body, prompts: list[list[int]], chat: bool) -> Any:
    seqs: list[DecodeSequence] = []
    for p in prompts:
        params = _params(state, body, len(p), chat)
        for _ in range(body.n):
            seqs.append(DecodeSequence(np.array(p, np.int32),
                                       dataclasses.replace(params, seed=_seed(body, len(seqs))),
                                       state.model.tokenizer, state.context))
    run = _Run(state, seqs)
    rid = ("chatcmpl-" if chat else "cmpl-") + uuid.uuid4().hex
    created = int(time.time())
    if body.stream:
        include_usage = bool((body.stream_options or {}).get("include_usage"))
        return EventSourceResponse(_stream(state, run, rid, created, chat, include_usage), sep="\n",
                                   ping=600)
    collect = asyncio.ensure_future(_collect(run))
    gone = asyncio.ensure_future(_disconnected(request))
    try:
        await asyncio.wait([collect, gone], return_when=asyncio.FIRST_COMPLETED)
    finally:
        gone.cancel()
        if not collect.done():  # the client left: its sequences leave the batch
            collect.cancel()
            run.cancel()
    if collect.cancelled():
        return Response(status_code=499)  # nobody reads it: the client closed the request
    finish = collect.result()
    choices = []
    for i, seq in enumerate(seqs):
        reason = finish[i]
        if chat:
            choices.append({"index": i, "message": {"role": "assistant", "content": seq.text},
                            "logprobs": None, "finish_reason": reason})
        else:
            choices.append({"index": i, "text": seq.text, "logprobs": None, "finish_reason": reason})
    return {"id": rid, "object": "chat.completion" if chat else "text_completion",
            "created": created, "model": state.model_id, "choices": choices,
            "usage": _usage(seqs)}


async def _collect(run: _Run) -> dict[int, str]:
    finish: dict[int, str] = {}
    async for i, kind, payload in run.events():
        if kind == "done":
            finish[i] = payload
    return finish


async def _disconnected(request: Request) -> None:
    while True:
        message = await request.receive()
        if message["type"] == "http.disconnect":
            return


def _usage(seqs: list[DecodeSequence]) -> dict[str, int]:
    prompt = sum(int(s.prompt.size) for s in seqs)
    completion = sum(len(s.tokens) for s in seqs)
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


async def _stream(state: _State, run: _Run, rid: str, created: int, chat: bool,
                  include_usage: bool) -> AsyncIterator[dict[str, str]]:
    obj = "chat.completion.chunk" if chat else "text_completion"

    def chunk(choices: list[dict[str, Any]], **extra: Any) -> dict[str, str]:
        doc = {"id": rid, "object": obj, "created": created, "model": state.model_id,
               "choices": choices, **extra}
        return {"data": json.dumps(doc, ensure_ascii=False)}

    def choice(i: int, text: str | None, reason: str | None, role: bool = False) -> dict[str, Any]:
        if not chat:
            return {"index": i, "text": text or "", "logprobs": None, "finish_reason": reason}
        delta: dict[str, Any] = {}
        if role:
            delta["role"] = "assistant"
        if text is not None:
            delta["content"] = text
        return {"index": i, "delta": delta, "logprobs": None, "finish_reason": reason}

    try:
        if chat:
            for i in range(len(run.seqs)):
                yield chunk([choice(i, "", None, role=True)])
        try:
            async for i, kind, payload in run.events():
                if kind == "token":
                    if payload[1]:
                        yield chunk([choice(i, payload[1], None)])
                else:
                    yield chunk([choice(i, None if chat else "", payload)])
        except APIError as e:  # the status line is sent already: the error is the last event
            yield {"data": json.dumps({"error": {"message": e.message, "type": e.type,
                                                 "param": e.param, "code": e.code}})}
            return
        if include_usage:
            yield chunk([], usage=_usage(run.seqs))
        yield {"data": "[DONE]"}
    finally:
        run.cancel()   # a no-op for finished sequences; frees the slots of a client that left


# ---------------------------------------------------------------------- running it

def serve(folder: str, *, host: str = "127.0.0.1", port: int = 8000, model_id: str | None = None,
          max_sequences: int = 8, kv_cache_bytes: int = 1 << 30, max_waiting: int = 64,
          log_level: str = "info") -> None:
    """Load the checkpoint and serve it until Ctrl-C or SIGTERM, which stop it cleanly:
    no new connections, running streams end, the decoding thread stops."""
    import os

    import uvicorn

    class _Server(uvicorn.Server):
        def handle_exit(self, sig: int, frame: Any) -> None:
            super().handle_exit(sig, frame)
            # a stop signal ends the server and then returns normally, not re-raised at exit
            captured = getattr(self, "_captured_signals", None)
            if isinstance(captured, list):
                captured.clear()

    model = Model.from_pretrained(folder)
    name = model_id or os.path.basename(os.path.normpath(folder))
    app = create_app(model, name, max_sequences=max_sequences, kv_cache_bytes=kv_cache_bytes,
                     max_waiting=max_waiting)
    config = uvicorn.Config(app, host=host, port=port, log_level=log_level,
                            timeout_graceful_shutdown=5, lifespan="on")
    _Server(config).run()
