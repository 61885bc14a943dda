"""ostrel_nano.Model against torch + transformers on Qwen2-0.5B shapes, same weights, 2 threads.

Model: 24 layers, hidden 896, intermediate 4864, 14 query / 2 key-value heads, vocabulary
151936, tied output matrix, random weights (torch's initialisation, saved by save_pretrained as
float32; the BF16 files are the same weights rounded to bfloat16).

- decode: seconds per greedy token with the key/value cache, after a 16-token prompt;
  goals: F32 >= 1.0x torch F32, BF16 >= 1.5x torch.
- prefill: one pass over a 128-token prompt (logits of the last position); goal >= 0.5x torch.

torch runs in another interpreter (/work/venv-torch, or $OSTREL_TORCH_PYTHON) as a worker process
that stays loaded; the engines take turns round by round, and the figures are the medians of the
rounds, so that a busy moment of the shared machine does not fall on one side only.

    PYTHONPATH=build/release:python .venv/bin/python bench/bench_qwen2_torch.py [rounds]
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "2")
THREADS = os.environ["OMP_NUM_THREADS"]

import numpy as np  # noqa: E402
from safetensors.numpy import load_file  # noqa: E402

import _ostrel_nano  # noqa: E402
from ostrel_nano import Model  # noqa: E402

TORCH_PY = os.environ.get("OSTREL_TORCH_PYTHON", "/work/venv-torch/bin/python")
WORKER = pathlib.Path(__file__).parent / "helpers" / "qwen2_torch_worker.py"
CONFIG = dict(hidden_size=896, intermediate_size=4864, num_hidden_layers=24,
              num_attention_heads=14, num_key_value_heads=2, vocab_size=151936,
              tie_word_embeddings=True, rope_theta=1000000.0, rms_norm_eps=1e-6,
              max_position_embeddings=4096)
PROMPT, STEPS, PREFILL = 16, 16, 128


def write_bf16(src, dst):
    """The checkpoint of src with every tensor rounded to bfloat16 (nearest even)."""
    dst.mkdir()
    (dst / "config.json").write_text((src / "config.json").read_text())
    header, blobs, at = {}, [], 0
    for name, v in load_file(str(src / "model.safetensors")).items():
        bits = v.astype(np.float32).view(np.uint32).astype(np.uint64)
        raw = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16).tobytes()
        header[name] = {"dtype": "BF16", "shape": list(v.shape), "data_offsets": [at, at + len(raw)]}
        blobs.append(raw)
        at += len(raw)
    text = json.dumps(header).encode()
    with open(dst / "model.safetensors", "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text)
        for b in blobs:
            f.write(b)


def ours_round(model, vocab):
    rng = np.random.default_rng(1)
    native = model._native
    native.reset()
    logits = native.prefill(rng.integers(0, vocab, PROMPT).astype(np.int32), False)
    t = time.perf_counter()
    for _ in range(STEPS):
        logits = native.prefill(np.array([int(np.argmax(logits))], np.int32), False)
    decode = (time.perf_counter() - t) / STEPS
    block = rng.integers(0, vocab, PREFILL).astype(np.int32)
    native.reset()
    t = time.perf_counter()
    native.prefill(block, False)
    return {"decode": decode, "prefill": time.perf_counter() - t}


class TorchWorker:
    def __init__(self, folder, dtype):
        self.p = subprocess.Popen([TORCH_PY, str(WORKER), "serve", str(folder), dtype, THREADS],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env={**os.environ, "OMP_NUM_THREADS": THREADS})
        ready = json.loads(self.p.stdout.readline())
        assert ready["threads"] == int(THREADS), ready

    def round(self):
        self.p.stdin.write(f"round {PROMPT} {STEPS} {PREFILL}\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        self.p.wait()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if not os.access(TORCH_PY, os.X_OK):
        print(f"skipped: no torch interpreter at {TORCH_PY} (set OSTREL_TORCH_PYTHON)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        f32 = pathlib.Path(tmp) / "f32"
        subprocess.run([TORCH_PY, str(WORKER), "make", str(f32), json.dumps(CONFIG)], check=True,
                       env={**os.environ, "OMP_NUM_THREADS": THREADS})
        bf16 = pathlib.Path(tmp) / "bf16"
        write_bf16(f32, bf16)
        ours = {"F32": Model.from_pretrained(f32), "BF16": Model.from_pretrained(bf16)}
        times = {k: [] for k in ("ours F32", "ours BF16", "torch F32", "torch BF16")}
        for dtype in ("F32", "BF16"):
            worker = TorchWorker(f32, dtype)
            for _ in range(rounds):
                # each side starts once the other side's spinning threads have gone idle
                time.sleep(0.5)
                times[f"torch {dtype}"].append(worker.round())
                time.sleep(0.5)
                times[f"ours {dtype}"].append(ours_round(ours[dtype], CONFIG["vocab_size"]))
            worker.close()

    med = {k: {m: statistics.median(r[m] for r in v) for m in ("decode", "prefill")}
           for k, v in times.items()}
    print(f"Qwen2-0.5B shapes (24 layers, hidden 896, intermediate 4864, 14/2 heads, vocab 151936, "
          f"tied), random weights; {THREADS} threads; ostrel_nano on {_ostrel_nano.instruction_set()}; "
          f"medians of {rounds} interleaved rounds")
    print(f"decode: {STEPS} greedy steps after a {PROMPT}-token prompt; prefill: {PREFILL} tokens")
    for k, m in med.items():
        print(f"  {k:<11} decode {m['decode'] * 1e3:8.1f} ms/token ({1 / m['decode']:6.2f} tok/s)   "
              f"prefill {m['prefill'] * 1e3:8.1f} ms ({PREFILL / m['prefill']:7.1f} tok/s)")
    def ratio(a, b, what):
        return med[b][what] / med[a][what]
    print("ratios (speed of ours / speed of torch):")
    print(f"  decode  F32  vs torch F32  = {ratio('ours F32', 'torch F32', 'decode'):5.2f}  (goal >= 1.0)")
    print(f"  decode  BF16 vs torch BF16 = {ratio('ours BF16', 'torch BF16', 'decode'):5.2f}  (goal >= 1.5)")
    print(f"  decode  BF16 vs torch F32  = {ratio('ours BF16', 'torch F32', 'decode'):5.2f}")
    print(f"  prefill F32  vs torch F32  = {ratio('ours F32', 'torch F32', 'prefill'):5.2f}  (goal >= 0.5)")
    print(f"  prefill BF16 vs torch BF16 = {ratio('ours BF16', 'torch BF16', 'prefill'):5.2f}  (goal >= 0.5)")


if __name__ == "__main__":
    main()
