"""`ostrel-nano serve`: the OpenAI HTTP API, driven by the official openai client and raw HTTP.

The server runs as `python -m ostrel_nano serve` on 127.0.0.1 and a free port over the small
Qwen2 chat checkpoint; its answers are compared with the library's own generate and with
transformers' references, alone and under load.
"""
import base64
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

httpx = pytest.importorskip("httpx")
openai = pytest.importorskip("openai")
pytest.importorskip("fastapi")

from ostrel_nano import Model  # noqa: E402

CHAT = pathlib.Path(__file__).parent / "data" / "qwen2" / "chat"
REF = json.loads((CHAT / "ref.json").read_text(encoding="utf-8"))
NAME = "chat"

# The openai client marks its legacy text-completions call deprecated; /v1/completions is still
# part of the API that servers offer and that this suite drives.
pytestmark = pytest.mark.filterwarnings("ignore:deprecated:DeprecationWarning")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, *args):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "ostrel_nano", "serve", str(CHAT), "--port", str(self.port),
             "--model-name", NAME, "--log-level", "warning", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(self.url + "/health", timeout=1).status_code == 200:
                    break
            except httpx.TransportError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"server did not start: {self.proc.communicate()[1]}")
            time.sleep(0.1)
        self.client = openai.OpenAI(base_url=self.url + "/v1", api_key="unused", max_retries=0)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode, err


@pytest.fixture(scope="module")
def server():
    s = Server("--max-sequences", "4")
    yield s
    rc, err = s.stop()
    assert rc == 0, err
    assert "Traceback" not in err, err


@pytest.fixture(scope="module")
def model():
    return Model.from_pretrained(CHAT)


# ------------------------------------------------------------------ the API

def test_models_and_health(server):
    assert [m.id for m in server.client.models.list().data] == [NAME]
    assert server.client.models.retrieve(NAME).id == NAME
    health = httpx.get(server.url + "/health").json()
    assert health["status"] == "ok"


def test_completions_match_the_library(server, model):
    c = server.client
    g = REF["greedy"][0]
    r = c.completions.create(model=NAME, prompt=g["prompt"], max_tokens=24, temperature=0)
    assert r.object == "text_completion" and r.choices[0].text == g["text"]
    assert r.choices[0].finish_reason == "length"
    assert (r.usage.prompt_tokens, r.usage.completion_tokens) == (len(g["ids"]), 24)
    # token ids and a batch of prompts
    r = c.completions.create(model=NAME, prompt=g["ids"], max_tokens=24, temperature=0)
    assert r.choices[0].text == g["text"]
    r = c.completions.create(model=NAME, prompt=[REF["greedy"][1]["prompt"], g["prompt"]],
                             max_tokens=24, temperature=0)
    assert [ch.text for ch in r.choices] == [REF["greedy"][1]["text"], g["text"]]
    # a seeded, sampled request is the library's generate with the same seed
    r = c.completions.create(model=NAME, prompt="Numbers like", max_tokens=20, temperature=0.9, seed=5)
    assert r.choices[0].text == model.generate("Numbers like", 20, temperature=0.9, seed=5)
    # n choices of a seeded request: seeds seed, seed + 1, ...
    r = c.completions.create(model=NAME, prompt="Numbers like", max_tokens=20, temperature=0.9,
                             seed=5, n=2)
    assert [ch.text for ch in r.choices] == [model.generate("Numbers like", 20, temperature=0.9, seed=s)
                                             for s in (5, 6)]
    # a stop string ends the text before it
    stop = g["text"][5:8]
    r = c.completions.create(model=NAME, prompt=g["prompt"], max_tokens=24, temperature=0, stop=[stop])
    assert r.choices[0].text == g["text"][:g["text"].index(stop)]
    assert r.choices[0].finish_reason == "stop"


def test_chat_and_streaming(server):
    c = server.client
    g = REF["greedy"][3]
    r = c.chat.completions.create(model=NAME, messages=g["prompt"], max_tokens=24, temperature=0)
    assert r.choices[0].message.role == "assistant" and r.choices[0].message.content == g["text"]
    assert r.usage.prompt_tokens == len(g["ids"])
    chunks = list(c.chat.completions.create(model=NAME, messages=g["prompt"], max_tokens=24,
                                            temperature=0, stream=True,
                                            stream_options={"include_usage": True}))
    assert chunks[0].choices[0].delta.role == "assistant"
    assert "".join(ch.choices[0].delta.content or "" for ch in chunks if ch.choices) == g["text"]
    assert [ch.choices[0].finish_reason for ch in chunks if ch.choices][-1] == "length"
    assert chunks[-1].choices == [] and chunks[-1].usage.completion_tokens == 24
    # completions stream too; the raw stream ends with [DONE]
    text = "".join(ch.choices[0].text for ch in c.completions.create(
        model=NAME, prompt=REF["greedy"][0]["prompt"], max_tokens=24, temperature=0, stream=True))
    assert text == REF["greedy"][0]["text"]
    with httpx.stream("POST", server.url + "/v1/chat/completions",
                      json={"model": NAME, "messages": g["prompt"], "max_tokens": 3, "stream": True}) as resp:
        assert resp.headers["content-type"].startswith("text/event-stream")
        lines = [line for line in resp.iter_lines() if line.startswith("data:")]
    assert lines[-1] == "data: [DONE]"


def test_embeddings_float_and_base64(server):
    texts, want = REF["embed"]["texts"], np.array(REF["embed"]["vectors"], np.float32)
    r = server.client.embeddings.create(model=NAME, input=texts)          # base64 by default
    got = np.array([d.embedding for d in r.data], np.float32)
    assert np.abs(got - want).max() <= 1e-5
    raw = httpx.post(server.url + "/v1/embeddings",
                     json={"model": NAME, "input": texts[0], "encoding_format": "base64"}).json()
    vec = np.frombuffer(base64.b64decode(raw["data"][0]["embedding"]), "<f4")
    assert np.array_equal(vec, got[0])
    r = server.client.embeddings.create(model=NAME, input=texts[:2], encoding_format="float")
    assert np.array_equal(np.array([d.embedding for d in r.data], np.float32), got[:2])
    assert r.usage.prompt_tokens > 0


@pytest.mark.parametrize("kwargs,status,param", [
    (dict(model="gpt-4", prompt="x"), 404, "model"),
    (dict(model=NAME, prompt="x", max_tokens=0), 400, "max_tokens"),
    (dict(model=NAME, prompt="x", max_tokens=300), 400, "max_tokens"),
    (dict(model=NAME, prompt="x", temperature=-0.5), 400, "temperature"),
    (dict(model=NAME, prompt="x", top_p=0), 400, "top_p"),
    (dict(model=NAME, prompt=[5] * 300), 400, "prompt"),
    (dict(model=NAME, prompt=[9999]), 400, "prompt"),
])
def test_errors_through_the_client(server, kwargs, status, param):
    with pytest.raises(openai.APIStatusError) as info:
        server.client.completions.create(**kwargs)
    assert info.value.status_code == status
    err = info.value.body
    assert set(err) >= {"message", "type", "param", "code"} and err["param"] == param


RAW_ERRORS = [
    ("POST", "/v1/completions", b"{not json", 400, "not valid JSON"),
    ("POST", "/v1/completions", b"[1, 2]", 400, None),
    ("POST", "/v1/completions", b'{"prompt": "x"}', 400, "model"),
    ("POST", "/v1/completions", b'{"model": "chat"}', 400, "prompt"),
    ("POST", "/v1/completions", b'{"model": "chat", "prompt": 5}', 400, "prompt"),
    ("POST", "/v1/completions", b'{"model": "chat", "prompt": "x", "max_tokens": "9"}', 400, "max_tokens"),
    ("POST", "/v1/completions", b'{"model": "chat", "prompt": "x", "stream": "yes"}', 400, "stream"),
    ("POST", "/v1/completions", b'{"model": "chat", "prompt": []}', 400, "prompt"),
    ("POST", "/v1/chat/completions", b'{"model": "chat", "messages": []}', 400, "messages"),
    ("POST", "/v1/chat/completions", b'{"model": "chat", "messages": [{"role": "robot", "content": "x"}]}',
     400, "messages"),
    ("POST", "/v1/chat/completions", b'{"model": "chat", "messages": [{"role": "user"}], "n": 0}', 400, "n"),
    ("POST", "/v1/embeddings", b'{"model": "chat", "input": ""}', 400, "input"),
    ("POST", "/v1/embeddings", b'{"model": "chat", "input": "x", "encoding_format": "hex"}', 400,
     "encoding_format"),
    ("GET", "/v1/nothing", b"", 404, None),
    ("GET", "/v1/completions", b"", 405, None),
]


@pytest.mark.parametrize("method,path,body,status,mentions", RAW_ERRORS)
def test_malformed_requests(server, method, path, body, status, mentions):
    r = httpx.request(method, server.url + path, content=body,
                      headers={"content-type": "application/json"})
    assert r.status_code == status
    err = r.json()["error"]
    assert set(err) == {"message", "type", "param", "code"} and isinstance(err["message"], str)
    if mentions:
        assert mentions in err["message"] or mentions == err["param"]


# ------------------------------------------------------------------ under load

def stream_text(client, prompt, seed, max_tokens=24):
    out = client.chat.completions.create(model=NAME, messages=[{"role": "user", "content": prompt}],
                                         max_tokens=max_tokens, temperature=1.0, seed=seed, stream=True)
    return "".join(ch.choices[0].delta.content or "" for ch in out if ch.choices)


def test_concurrent_streams_equal_their_serial_output(server):
    words = ["sea", "fox", "Zürich", "mountains", "café", "numbers", "Paris", "日本語"]
    jobs = [(f"Tell me about the {words[i % 8]} #{i}", 100 + i, 12 + i) for i in range(16)]
    serial = [stream_text(server.client, p, s, n) for p, s, n in jobs]
    assert len(set(serial)) == 16

    # one more client goes away mid-stream while the others run
    def killed():
        body = {"model": NAME, "max_tokens": 200, "stream": True,
                "messages": [{"role": "user", "content": "a long answer"}]}
        with httpx.stream("POST", server.url + "/v1/chat/completions", json=body) as r:
            for n, _ in enumerate(r.iter_lines()):
                if n == 4:
                    return "left"

    with ThreadPoolExecutor(17) as pool:
        gone = pool.submit(killed)
        futures = [pool.submit(stream_text, server.client, p, s, n) for p, s, n in jobs]
        together = [f.result() for f in futures]
        assert gone.result() == "left"
    assert together == serial
    deadline = time.monotonic() + 10
    while httpx.get(server.url + "/health").json()["running"] and time.monotonic() < deadline:
        time.sleep(0.05)
    health = httpx.get(server.url + "/health").json()
    assert (health["running"], health["waiting"]) == (0, 0)


# ------------------------------------------------------------------ limits and stopping

def test_a_request_larger_than_the_cache_budget_gets_503():
    # 2 layers x 2 key/value heads x 16 dims x key and value x 4 bytes = 512 bytes a position
    s = Server("--max-sequences", "2", "--kv-cache-memory", "32KiB")
    try:
        r = httpx.post(s.url + "/v1/completions", json={"model": NAME, "prompt": "x", "max_tokens": 60})
        assert r.status_code == 200
        r = httpx.post(s.url + "/v1/completions", json={"model": NAME, "prompt": "x", "max_tokens": 80})
        assert r.status_code == 503 and "budget" in r.json()["error"]["message"]
    finally:
        assert s.stop()[0] == 0


class GatedNative:
    """The real engine, but each batched step waits for a gate: requests stay in flight."""

    def __init__(self, native):
        self._native = native
        self.gate = threading.Event()
        self.stepping = threading.Event()

    def __getattr__(self, name):
        return getattr(self._native, name)

    def step_caches(self, caches, ids):
        self.stepping.set()
        self.gate.wait(30)
        return self._native.step_caches(caches, ids)


def test_full_queue_gets_429_and_waiting_requests_join_later():
    from starlette.testclient import TestClient

    from ostrel_nano.server import create_app
    m = Model.from_pretrained(CHAT)
    gated = GatedNative(m._native)
    m._native = gated
    app = create_app(m, NAME, max_sequences=1, max_waiting=1)
    body = {"model": NAME, "prompt": REF["greedy"][0]["prompt"], "max_tokens": 24, "temperature": 0}
    with TestClient(app) as client, ThreadPoolExecutor(2) as pool:
        first = pool.submit(client.post, "/v1/completions", json=body)
        assert gated.stepping.wait(30)                    # running, holding the only slot
        second = pool.submit(client.post, "/v1/completions", json=body)
        deadline = time.monotonic() + 10
        while client.get("/health").json()["waiting"] < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        third = client.post("/v1/completions", json=body)
        assert third.status_code == 429
        assert third.json()["error"]["code"] == "rate_limit_exceeded"
        gated.gate.set()
        for f in (first, second):
            r = f.result(timeout=30)
            assert r.status_code == 200 and r.json()["choices"][0]["text"] == REF["greedy"][0]["text"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_and_sigterm_stop_the_server_cleanly(sig):
    s = Server()
    body = {"model": NAME, "max_tokens": 200, "stream": True, "prompt": "x"}
    with httpx.stream("POST", s.url + "/v1/completions", json=body, timeout=20) as r:
        lines = r.iter_lines()
        next(lines)
        rc, err = s.stop(sig)
        list(lines)  # the stream ends instead of hanging
    assert rc == 0, err
    assert "Traceback" not in err, err


class CountingGate(GatedNative):
    def __init__(self, native):
        super().__init__(native)
        self.steps = 0

    def step_caches(self, caches, ids):
        self.steps += 1
        return super().step_caches(caches, ids)


@pytest.mark.parametrize("stream", [True, False])
def test_a_client_that_leaves_frees_its_slot(stream):
    import uvicorn

    from ostrel_nano.server import create_app
    m = Model.from_pretrained(CHAT)
    gated = CountingGate(m._native)
    m._native = gated
    port = free_port()
    app = create_app(m, NAME, max_sequences=2)
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=server.run)
    thread.start()
    try:
        while not server.started:
            time.sleep(0.01)
        url = f"http://127.0.0.1:{port}"
        body = {"model": NAME, "prompt": "x", "max_tokens": 200, "stream": stream}
        if stream:
            with httpx.stream("POST", url + "/v1/completions", json=body) as r:
                assert gated.stepping.wait(30)
        else:
            with pytest.raises(httpx.ReadTimeout):
                httpx.post(url + "/v1/completions", json=body, timeout=1)
        # the server notices the departure while the step is held
        deadline = time.monotonic() + 10
        while not all(r.cancelled for r in app.state.scheduler._active) and time.monotonic() < deadline:
            time.sleep(0.01)
        gated.gate.set()
        while httpx.get(url + "/health").json()["running"] and time.monotonic() < deadline:
            time.sleep(0.01)
        assert httpx.get(url + "/health").json()["running"] == 0
        assert gated.steps < 10          # left after a step or two, not 200
    finally:
        gated.gate.set()
        server.should_exit = True
        thread.join()


class FakeNative:
    """Logits that always pick token 1, and caches that count their positions."""

    class Cache:
        length = 0

    def new_cache(self):
        return FakeNative.Cache()

    def prefill_cache(self, cache, ids, all_positions=False):
        cache.length += len(ids)
        return np.eye(4, dtype=np.float32)[1]

    def step_caches(self, caches, ids):
        return np.tile(np.eye(4, dtype=np.float32)[1], (len(caches), 1))


@pytest.mark.parametrize("max_sequences,max_waiting,budget_tokens,requests,refused", [
    (2, 0, 100, [5, 5, 5], [2]),            # two start at once, no room to wait
    (1, 1, 100, [5, 5, 5], [2]),            # one starts, one waits
    (4, 0, 12, [5, 5, 5], [2]),             # the budget holds two of them
    (4, 1, 12, [5, 5, 5, 5], [3]),
    (4, 8, 12, [13], ["too small"]),        # more than the whole budget
])
def test_scheduler_admission(max_sequences, max_waiting, budget_tokens, requests, refused):
    """Submissions before the decoding thread runs: what starts, what waits, what is refused."""
    from ostrel_nano.generation import (DecodeSequence, SamplingParams, Scheduler, SchedulerBusy,
                                        SchedulerTooSmall)
    sched = Scheduler(FakeNative(), threading.Lock(), max_sequences=max_sequences,
                      kv_cache_bytes=budget_tokens * 10, bytes_per_token=10, max_waiting=max_waiting)
    got = []
    for i, n in enumerate(requests):   # prompt of 1 token + n - 1 new ones
        seq = DecodeSequence(np.array([0], np.int32), SamplingParams(max_new_tokens=n - 1))
        try:
            sched.submit(seq, lambda kind, payload: None)
        except SchedulerBusy:
            got.append(i)
        except SchedulerTooSmall:
            got.append("too small")
    assert got == refused
