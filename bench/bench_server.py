"""Serving under load: 16 concurrent streaming clients against `ostrel-nano serve` and against
llama.cpp's OpenAI-compatible server (llama-cpp-python[server]) on the same weights and type.

Model: Qwen2-0.5B's shapes with random weights, the folders bench_batch_decode.py writes
($OSTREL_BENCH_DATA, default /work/data/bench_batch_decode/<dtype>), and a GGUF of the same
weights made by ../shared/bench/make_gguf.py (--gguf). Both sides get the same byte-level BPE
vocabulary (make_gguf.py's: 256 byte tokens, five merges, fillers, Qwen's end tokens); this script
writes it as tokenizer.json beside symbolic links to our checkpoint, so both servers read the
same text prompts as the same ids.

A round sends CLIENTS streaming /v1/completions requests at once (different prompts of PROMPT
words, greedy, MAX_TOKENS new tokens) and measures aggregate new tokens per second
(tokens over the wall time from the first request to the last token) and each client's time to
first token. Rounds alternate the servers (order reversed every other round) and both run with
2 threads; figures are medians over rounds, and the ratios compare them in the same run.
llama-cpp-python's server decodes one request at a time, and by default a request that arrives
cuts the running stream short (`interrupt_requests`); it runs here with that off, so every
client gets all its tokens and waits its turn.

    PYTHONPATH=build/release:python .venv/bin/python bench/bench_server.py \\
        --gguf /work/data/bench_server/gguf/model-BF16.gguf [--dtype bf16] [--rounds 3] \\
        [--llama-python /work/venv-llama/bin/python]
"""
import argparse
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import httpx

THREADS = "2"
EOS = 151643
VOCAB = 151936


def byte_alphabet():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    table = dict(zip(bs, map(chr, cs)))
    return [table[b] for b in range(256)]


def write_tokenizer(folder: pathlib.Path) -> None:
    """make_gguf.py's vocabulary as a tokenizers file with Qwen2's pre-tokenizer, written as the
    file's JSON (the same for every tokenizers release that reads it)."""
    merges = [("Ġ", "t"), ("Ġ", "a"), ("h", "e"), ("i", "n"), ("Ġt", "he")]
    tokens = byte_alphabet() + ["".join(m) for m in merges]
    ends = {EOS: "<|endoftext|>", EOS + 1: "<|im_start|>", EOS + 2: "<|im_end|>"}
    for i in range(len(tokens), VOCAB):
        tokens.append(ends[i] if i in ends else f"<|extra_{i - EOS - 3}|>" if i > EOS else f"Ġw{i}")
    split = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
             r"|\s*[\r\n]+|\s+(?!\S)|\s+")
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                  "use_regex": False}
    doc = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": i, "content": t, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}
                         for i, t in ends.items()],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": split}, "behavior": "Isolated", "invert": False},
            byte_level]},
        "post_processor": None,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": False,
                  "byte_fallback": False, "ignore_merges": False,
                  "vocab": {t: i for i, t in enumerate(tokens)}, "merges": [list(m) for m in merges]},
    }
    (folder / "tokenizer.json").write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")


def our_folder(src: pathlib.Path, dst: pathlib.Path) -> pathlib.Path:
    dst.mkdir(parents=True, exist_ok=True)
    for name in ("config.json", "model.safetensors"):
        link = dst / name
        if not link.exists():
            link.symlink_to(src / name)
    if not (dst / "tokenizer.json").exists():
        write_tokenizer(dst)
    return dst


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(cmd: list[str], port: int, env: dict[str, str], log: pathlib.Path) -> subprocess.Popen:
    # The server's log goes to a file: an unread pipe fills up and stalls a chatty server.
    with open(log, "w") as sink:
        proc = subprocess.Popen(cmd, env=env, stdout=sink, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        try:
            if httpx.get(f"http://127.0.0.1:{port}/v1/models", timeout=2).status_code == 200:
                return proc
        except httpx.TransportError:
            pass
        if proc.poll() is not None:
            raise RuntimeError(f"{cmd[:4]} exited: {log.read_text()[-2000:]}")
        time.sleep(0.5)
    proc.kill()
    raise RuntimeError(f"{cmd[:4]} did not start")


def one_client(url: str, model: str, prompt: str, max_tokens: int, t0: float, out: list, k: int,
               usage: bool) -> None:
    body = {"model": model, "prompt": prompt, "max_tokens": max_tokens, "temperature": 0,
            "stream": True}
    if usage:
        body["stream_options"] = {"include_usage": True}
    first = None
    chunks = 0
    tokens = None
    with httpx.stream("POST", url + "/v1/completions", json=body, timeout=600) as r:
        r.raise_for_status()
        for line in r.iter_lines():
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            doc = json.loads(line[6:])
            if doc.get("usage"):
                tokens = doc["usage"]["completion_tokens"]
            for ch in doc.get("choices", []):
                if ch.get("text"):
                    chunks += 1
                    if first is None:
                        first = time.perf_counter()
    out[k] = (first - t0 if first is not None else float("nan"), tokens if tokens is not None else chunks,
              time.perf_counter())


def run_round(url: str, model: str, prompts: list[str], max_tokens: int, usage: bool) -> dict:
    out: list = [None] * len(prompts)
    t0 = time.perf_counter()
    threads = [threading.Thread(target=one_client, args=(url, model, p, max_tokens, t0, out, k, usage))
               for k, p in enumerate(prompts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ttft = sorted(o[0] for o in out)
    tokens = sum(o[1] for o in out)
    wall = max(o[2] for o in out) - t0
    return {"tok_s": tokens / wall, "tokens": tokens, "p50": statistics.median(ttft),
            "p99": ttft[min(len(ttft) - 1, int(round(0.99 * (len(ttft) - 1))))]}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dtype", default="bf16", choices=["bf16", "f32"])
    ap.add_argument("--gguf", required=True, help="GGUF of the same weights and type")
    ap.add_argument("--llama-python", default="/work/venv-llama/bin/python")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--prompt", type=int, default=4, help="words per prompt (about 5 tokens each)")
    ap.add_argument("--max-tokens", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    data = pathlib.Path(os.environ.get("OSTREL_BENCH_DATA", "/work/data/bench_batch_decode"))
    folder = our_folder(data / args.dtype, pathlib.Path("/work/data/bench_server") / args.dtype)
    env = {**os.environ, "OMP_NUM_THREADS": THREADS}
    ours_port, llama_port = free_port(), free_port()
    ours = start([sys.executable, "-m", "ostrel_nano", "serve", str(folder), "--port", str(ours_port),
                  "--model-name", "bench", "--max-sequences", str(args.clients), "--log-level", "warning"],
                 ours_port, env, folder.parent / "ours.log")
    llama = start([args.llama_python, "-m", "llama_cpp.server", "--model", args.gguf,
                   "--model_alias", "bench", "--host", "127.0.0.1", "--port", str(llama_port),
                   "--n_threads", THREADS, "--n_threads_batch", THREADS, "--n_ctx", "4096",
                   # by default a new request cuts the running stream short; queue them instead
                   "--interrupt_requests", "False"],
                  llama_port, env, folder.parent / "llama.log")
    words = "the sea and mountains fox river light stone green small house north cold".split()
    try:
        print(f"{args.clients} concurrent streaming clients, ~{args.prompt}-word prompts, "
              f"{args.max_tokens} new tokens each, greedy, {THREADS} threads, {args.dtype}; "
              f"ours: max {args.clients} sequences together; llama.cpp: {pathlib.Path(args.gguf).name}")
        results: dict[str, list[dict]] = {"ours": [], "llama.cpp": []}
        servers = {"ours": (f"http://127.0.0.1:{ours_port}", True),
                   "llama.cpp": (f"http://127.0.0.1:{llama_port}", False)}
        for name, (url, usage) in servers.items():   # warm-up, not counted
            run_round(url, "bench", ["warm up the caches"] * 2, 4, usage)
        for r in range(args.rounds):
            prompts = [" ".join(words[(r * 7 + k * 3 + j) % len(words)] for j in range(args.prompt))
                       + f" {k}" for k in range(args.clients)]
            order = ["ours", "llama.cpp"] if r % 2 == 0 else ["llama.cpp", "ours"]
            for name in order:
                url, usage = servers[name]
                res = run_round(url, "bench", prompts, args.max_tokens, usage)
                results[name].append(res)
                print(f"round {r}: {name:9s} {res['tok_s']:8.1f} tok/s ({res['tokens']} tokens)  "
                      f"TTFT p50 {res['p50'] * 1e3:8.1f} ms  p99 {res['p99'] * 1e3:8.1f} ms", flush=True)
        med = {n: {k: statistics.median(x[k] for x in rs) for k in ("tok_s", "p50", "p99")}
               for n, rs in results.items()}
        for n, m in med.items():
            print(f"median {n:9s} {m['tok_s']:8.1f} tok/s  TTFT p50 {m['p50'] * 1e3:8.1f} ms  "
                  f"p99 {m['p99'] * 1e3:8.1f} ms")
        ratios = [o["tok_s"] / l["tok_s"] for o, l in zip(results["ours"], results["llama.cpp"])]
        print(f"aggregate throughput ours / llama.cpp: median {statistics.median(ratios):.2f}x "
              f"(rounds: {', '.join(f'{x:.2f}' for x in ratios)}); goal >= 1.0x")
        print(f"TTFT p50 llama.cpp / ours: {med['llama.cpp']['p50'] / med['ours']['p50']:.2f}x, "
              f"p99: {med['llama.cpp']['p99'] / med['ours']['p99']:.2f}x (above 1: ours answers sooner)")
    finally:
        for proc in (ours, llama):
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
