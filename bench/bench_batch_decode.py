"""Batched decoding: tokens per second of 8 sequences decoding together against 1 sequence.

Model: Qwen2-0.5B's shapes (24 layers, hidden 896, intermediate 4864, 14 query / 2 key-value
heads, vocabulary 151936, tied output matrix), random weights in the scales of
../shared/bench/make_checkpoint.py, written once as F32 and as BF16 (the same weights rounded)
under $OSTREL_BENCH_DATA (default /work/data/bench_batch_decode, else a temporary folder).

Each round decodes greedily, STEPS steps with the per-sequence caches (CausalModel.step_caches):
once one sequence alone, once eight sequences of different prompt lengths together (each step
one pass over the weights for all eight). The two sides alternate round by round, each after
the other's threads have gone idle; figures are medians over the rounds. Goal: 8 together
>= 4x the tokens per second of one. The first sequence of the batch has the single run's prompt,
so the run also checks that its logits are the same bits.

    OMP_NUM_THREADS=2 PYTHONPATH=build/release:python .venv/bin/python bench/bench_batch_decode.py \
        [--dtype bf16|f32|both] [--rounds 3] [--steps 16] [--prompt 32]
"""
import argparse
import json
import math
import os
import pathlib
import statistics
import struct
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "2")
THREADS = os.environ["OMP_NUM_THREADS"]

import numpy as np  # noqa: E402

import _ostrel_nano  # noqa: E402
from ostrel_nano import Model  # noqa: E402

H, I, L, HEADS, KV, V = 896, 4864, 24, 14, 2, 151936
D = H // HEADS
CONFIG = dict(model_type="qwen2", architectures=["Qwen2ForCausalLM"], hidden_size=H,
              intermediate_size=I, num_hidden_layers=L, num_attention_heads=HEADS,
              num_key_value_heads=KV, vocab_size=V, tie_word_embeddings=True,
              rope_theta=1000000.0, rms_norm_eps=1e-6, max_position_embeddings=32768,
              hidden_act="silu", use_sliding_window=False)
BATCH = 8


def tensors():
    """(name, shape, mean, std) of every tensor, in file order."""
    resid = 1.0 / math.sqrt(2 * L)
    out = [("model.embed_tokens.weight", (V, H), 0.0, 0.02)]
    for l in range(L):
        p = f"model.layers.{l}."
        out += [(p + "input_layernorm.weight", (H,), 1.0, 0.1),
                (p + "post_attention_layernorm.weight", (H,), 1.0, 0.1),
                (p + "self_attn.q_proj.weight", (H, H), 0.0, 0.05),
                (p + "self_attn.q_proj.bias", (H,), 0.0, 0.3),
                (p + "self_attn.k_proj.weight", (KV * D, H), 0.0, 0.05),
                (p + "self_attn.k_proj.bias", (KV * D,), 0.0, 0.3),
                (p + "self_attn.v_proj.weight", (KV * D, H), 0.0, 0.03),
                (p + "self_attn.v_proj.bias", (KV * D,), 0.0, 0.05),
                (p + "self_attn.o_proj.weight", (H, H), 0.0, 0.03 * resid),
                (p + "mlp.gate_proj.weight", (I, H), 0.0, 0.03),
                (p + "mlp.up_proj.weight", (I, H), 0.0, 0.03),
                (p + "mlp.down_proj.weight", (H, I), 0.0, 0.03 * resid)]
    return out + [("model.norm.weight", (H,), 6.0, 0.5)]


def write_checkpoints(root):
    """root/f32 and root/bf16, written tensor by tensor (the F32 file is about 2 GB)."""
    spec = tensors()
    folders = {"F32": root / "f32", "BF16": root / "bf16"}
    if all((f / "model.safetensors").is_file() for f in folders.values()):
        return folders
    files = {}
    for dtype, folder in folders.items():
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "config.json").write_text(json.dumps({**CONFIG, "torch_dtype": dtype.lower()}))
        header, at, size = {}, 0, 4 if dtype == "F32" else 2
        for name, shape, _, _ in spec:
            n = math.prod(shape) * size
            header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [at, at + n]}
            at += n
        text = json.dumps(header).encode()
        files[dtype] = open(folder / "model.safetensors.part", "wb")
        files[dtype].write(struct.pack("<Q", len(text)) + text)
    rng = np.random.default_rng(0)
    for name, shape, mean, std in spec:
        v = (mean + std * rng.standard_normal(shape, dtype=np.float32)).astype(np.float32)
        files["F32"].write(v.tobytes())
        bits = v.view(np.uint32).astype(np.uint64)
        files["BF16"].write(((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16).tobytes())
    for dtype, f in files.items():
        f.close()
        (folders[dtype] / "model.safetensors.part").rename(folders[dtype] / "model.safetensors")
    return folders


def decode(native, prompts, steps):
    """Greedy decoding of the prompts together; (seconds of the steps, logits of the first
    sequence, one row per step)."""
    caches = [native.new_cache() for _ in prompts]
    last = np.stack([native.prefill_cache(c, p) for c, p in zip(caches, prompts)])
    first = []
    t = time.perf_counter()
    for _ in range(steps):
        ids = np.argmax(last, axis=1).astype(np.int32)
        last = native.step_caches(caches, ids)
        first.append(last[0])
    return time.perf_counter() - t, np.stack(first)


def bench(folder, rounds, steps, prompt_len):
    native = Model.from_pretrained(folder)._native
    rng = np.random.default_rng(1)
    # prompts of different lengths around prompt_len; the first one is also the single run's
    prompts = [rng.integers(0, V, prompt_len + 3 * k).astype(np.int32) for k in range(BATCH)]
    decode(native, prompts[:1], 1)  # first touch of the weights
    one, eight, same = [], [], True
    for r in range(rounds):
        sides = [("one", prompts[:1]), ("eight", prompts)]
        if r % 2:
            sides.reverse()
        for side, batch in sides:
            time.sleep(0.5)  # the other side's spinning threads go idle
            seconds, rows = decode(native, batch, steps)
            (one if side == "one" else eight).append(len(batch) * steps / seconds)
            if side == "one":
                single = rows
            else:
                batched = rows
        same = same and np.array_equal(single.view(np.uint32), batched.view(np.uint32))
        print(f"  round {r + 1}: one {one[-1]:6.2f} tok/s, eight {eight[-1]:6.2f} tok/s")
    a, b = statistics.median(one), statistics.median(eight)
    return a, b, same


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dtype", choices=["bf16", "f32", "both"], default="both")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--steps", type=int, default=16)
    ap.add_argument("--prompt", type=int, default=32, help="tokens of the shortest prompt")
    args = ap.parse_args()
    root = pathlib.Path(os.environ.get("OSTREL_BENCH_DATA", "/work/data/bench_batch_decode"))
    try:
        root.mkdir(parents=True, exist_ok=True)
    except OSError:
        root = pathlib.Path(tempfile.mkdtemp(prefix="bench_batch_decode_"))
    folders = write_checkpoints(root)
    print(f"Qwen2-0.5B shapes (24 layers, hidden 896, intermediate 4864, 14/2 heads, vocab 151936, "
          f"tied), random weights; {THREADS} threads; {_ostrel_nano.instruction_set()}; "
          f"{args.steps} greedy steps after prompts of {args.prompt} .. "
          f"{args.prompt + 3 * (BATCH - 1)} tokens; medians of {args.rounds} interleaved rounds")
    dtypes = ["BF16", "F32"] if args.dtype == "both" else [args.dtype.upper()]
    for dtype in dtypes:
        print(f"{dtype}:")
        one, eight, same = bench(folders[dtype], args.rounds, args.steps, args.prompt)
        ratio = eight / one
        print(f"  1 sequence  {one:7.2f} tok/s")
        print(f"  8 sequences {eight:7.2f} tok/s (together)")
        print(f"  ratio 8 / 1 = {ratio:5.2f}  (goal >= 4.0: {'met' if ratio >= 4.0 else 'NOT met'}); "
              f"batch's first sequence the same bits as alone: {same}")


if __name__ == "__main__":
    main()
