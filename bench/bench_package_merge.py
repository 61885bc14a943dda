"""Checkpoint merge: `ostrel-nano merge CONFIG OUT` against `mergekit-yaml CONFIG OUT` with the
same mergekit configuration, for the linear, TIES and slerp merges of Qwen2-0.5B-shaped bfloat16
checkpoints with random weights (linear and TIES: three checkpoints, the first the base of TIES;
slerp: the first two, the first the base).

Both run as separate processes on the same input files (warm in the page cache), taking turns
round by round; each run's wall time and peak resident memory are measured by GNU time, and the
ratios are ours / mergekit's (below 1: faster, smaller). Every output is then compared with a
float32 merge computed here with numpy, rounded to bfloat16: the elements whose bits differ, those
more than one bfloat16 step away (a float32 result on the other side of a rounding is one step
away; near zero, float32 rounding alone may take a result several steps or across zero) and the
largest absolute difference.

mergekit runs from the Python 3.11 venv given by MERGEKIT_VENV (default /work/venv-torch).
Checkpoints are written under BENCH_MERGE_DATA and kept for the next run when it is set, else
under /tmp and removed.

Run: PYTHONPATH=build/release:python .venv/bin/python bench/bench_package_merge.py [METHOD...]
"""
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import ml_dtypes
import numpy as np
from safetensors.numpy import save_file

import ostrel_nano

ROUNDS = 2
MERGEKIT = Path(os.environ.get("MERGEKIT_VENV", "/work/venv-torch")) / "bin" / "mergekit-yaml"
TIME = "/usr/bin/time"

# Qwen2-0.5B: 24 layers, hidden 896, intermediate 4864, 14 heads / 2 key-value heads of 64,
# vocabulary 151936, tied embeddings (no lm_head tensor).
LAYERS, HIDDEN, INTER, HEADS, KV_HEADS, HEAD_DIM, VOCAB = 24, 896, 4864, 14, 2, 64, 151936
CONFIG = {
    "architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": HIDDEN,
    "intermediate_size": INTER, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
    "num_key_value_heads": KV_HEADS, "vocab_size": VOCAB, "max_position_embeddings": 32768,
    "rope_theta": 1000000.0, "rms_norm_eps": 1e-06, "tie_word_embeddings": True,
    "torch_dtype": "bfloat16", "hidden_act": "silu", "attention_dropout": 0.0,
    "initializer_range": 0.02, "use_cache": True, "use_sliding_window": False,
    "sliding_window": 32768, "max_window_layers": 21, "bos_token_id": 151643,
    "eos_token_id": 151643,
}


def shapes():
    kv = KV_HEADS * HEAD_DIM
    out = {"model.embed_tokens.weight": (VOCAB, HIDDEN), "model.norm.weight": (HIDDEN,)}
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        out.update({
            p + "input_layernorm.weight": (HIDDEN,),
            p + "post_attention_layernorm.weight": (HIDDEN,),
            p + "self_attn.q_proj.weight": (HIDDEN, HIDDEN), p + "self_attn.q_proj.bias": (HIDDEN,),
            p + "self_attn.k_proj.weight": (kv, HIDDEN), p + "self_attn.k_proj.bias": (kv,),
            p + "self_attn.v_proj.weight": (kv, HIDDEN), p + "self_attn.v_proj.bias": (kv,),
            p + "self_attn.o_proj.weight": (HIDDEN, HIDDEN),
            p + "mlp.gate_proj.weight": (INTER, HIDDEN), p + "mlp.up_proj.weight": (INTER, HIDDEN),
            p + "mlp.down_proj.weight": (HIDDEN, INTER),
        })
    return out


def write_model(directory, seed):
    """Random bfloat16 weights: windows at random offsets of a pool of normal values. A folder
    left complete by an earlier run (config.json is written last) is kept."""
    if (directory / "config.json").exists():
        return
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    rng = np.random.default_rng(seed)
    pool = (rng.standard_normal(1 << 25, dtype=np.float32) * 0.05).astype(ml_dtypes.bfloat16)
    tensors = {}
    for name, shape in shapes().items():
        n = int(np.prod(shape))
        start = int(rng.integers(0, pool.size - min(n, pool.size) + 1))
        tensors[name] = np.resize(pool[start:], n).reshape(shape)
    save_file(tensors, str(directory / "model.safetensors"), metadata={"format": "pt"})
    (directory / "config.json").write_text(json.dumps(CONFIG, indent=2))


# ------------------------------------------------------------------------- the methods
# Each reference takes the float32 tensors of one name, base (or first model) first, and
# returns the float32 merge; every operation is a float32 one unless it says otherwise.

LINEAR_WEIGHTS = [0.2, 0.3, 0.5]
TIES_PARAMS = [(0.5, 0.5), (0.5, 0.3)]                # (density, weight) of models 1 and 2
SLERP_T = [("self_attn", 0.3), ("mlp", 0.7), ("", 0.5)]   # the first filter in the name decides


def linear_reference(name, xs):
    """Sum over models in order of tensor * float32(weight), from zeros."""
    acc = np.zeros_like(xs[0])
    for x, w in zip(xs, LINEAR_WEIGHTS):
        acc = acc + x * np.float32(w)
    return acc


def top_magnitudes(d, density):
    """d with all but its max(1, int(density * n)) largest magnitudes zeroed; equal magnitudes
    at the cut kept in index order (np.partition finds the cut)."""
    k = max(1, int(density * d.size))
    mag = np.abs(d)
    cut = np.partition(mag, d.size - k)[d.size - k]
    keep = mag > cut
    keep[np.flatnonzero(mag == cut)[:k - int(np.count_nonzero(keep))]] = True
    return d * keep


def ties_reference(name, xs):
    """TIES: base + sum of the sparsified weighted deltas whose sign agrees with their sum's,
    over the sum of the agreeing weights."""
    base = xs[0]
    deltas = [top_magnitudes(x - base, density) * np.float32(w)
              for x, (density, w) in zip(xs[1:], TIES_PARAMS)]
    majority = np.where(deltas[0] + deltas[1] >= 0, np.float32(1), np.float32(-1))
    agree = [np.sign(d) == majority for d in deltas]
    mixed = deltas[0] * agree[0] + deltas[1] * agree[1]
    divisor = (np.float32(TIES_PARAMS[0][1]) * agree[0]
               + np.float32(TIES_PARAMS[1][1]) * agree[1]).astype(np.float32)
    divisor[divisor == 0] = 1
    return base + mixed / divisor


def slerp_reference(name, xs):
    """c0 * v0 + c1 * v1, the coefficients of the great circle through both (flattened), from
    float64 norms and dot product; linear when their cosine exceeds 0.9995 in magnitude."""
    t = next(v for f, v in SLERP_T if f in name)
    a, b = xs[0].astype(np.float64), xs[1].astype(np.float64)
    cos = min(max(float(a @ b) / (math.sqrt(a @ a) * math.sqrt(b @ b)), -1.0), 1.0)
    if abs(cos) > 0.9995:
        c0, c1 = 1 - t, t
    else:
        theta = math.acos(cos)
        c0, c1 = math.sin((1 - t) * theta) / math.sin(theta), math.sin(t * theta) / math.sin(theta)
    return xs[0] * np.float32(c0) + xs[1] * np.float32(c1)


def linear_config(models):
    return ("merge_method: linear\nmodels:\n" + "".join(
        f"  - model: {d}\n    parameters:\n      weight: {w}\n"
        for d, w in zip(models, LINEAR_WEIGHTS)) + "parameters:\n  normalize: false\n")


def ties_config(models):
    return (f"merge_method: ties\nbase_model: {models[0]}\nmodels:\n  - model: {models[0]}\n"
            + "".join(f"  - model: {d}\n    parameters:\n      density: {density}\n"
                      f"      weight: {w}\n" for d, (density, w) in zip(models[1:], TIES_PARAMS))
            + "parameters:\n  normalize: true\n")


def slerp_config(models):
    return (f"merge_method: slerp\nbase_model: {models[0]}\nmodels:\n"
            + "".join(f"  - model: {d}\n" for d in models[:2]) + "parameters:\n  t:\n"
            + "".join(f"    - filter: {f}\n      value: {v}\n" if f else f"    - value: {v}\n"
                      for f, v in SLERP_T))


@dataclass
class Method:
    models: int                                     # inputs taken, from the first
    config: Callable[[list[Path]], str]             # the YAML both sides run
    reference: Callable[[str, list[np.ndarray]], np.ndarray]


METHODS = {
    "linear": Method(3, linear_config, linear_reference),
    "ties": Method(3, ties_config, ties_reference),
    "slerp": Method(2, slerp_config, slerp_reference),
}


# ------------------------------------------------------------------------- measuring

def run_measured(argv, env, scratch):
    """(wall seconds, peak resident MiB) of one run, as GNU time reports them for its child
    (measured from a small process, so the figures are the command's own)."""
    report = scratch / "time.txt"
    proc = subprocess.run([TIME, "-f", "%e %M", "-o", str(report), *argv], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}):\n"
                           f"{proc.stderr.decode(errors='replace')[-3000:]}")
    wall, kib = report.read_text().split()[-2:]
    return float(wall), int(kib) / 1024


def read_checkpoint(directory):
    index = directory / "model.safetensors.index.json"
    files = ([directory / f for f in dict.fromkeys(json.loads(index.read_text())["weight_map"]
                                                    .values())]
             if index.exists() else [directory / "model.safetensors"])
    out = {}
    for f in files:
        with ostrel_nano.safe_open(f) as st:
            out.update({n: st.get_tensor(n) for n in st.keys()})
    return out


def ordered(bits):
    """bfloat16 bit patterns as integers in the order of their values (adjacent values one
    apart; both zeros 0)."""
    mag = (bits & 0x7FFF).astype(np.int32)
    return np.where(bits & 0x8000, -mag, mag)


def compare(inputs, output, reference):
    """'differing / beyond one step / total elements, largest |difference|' of output against
    the reference, with the missing and extra tensors."""
    names = sorted(inputs[0])
    missing = [n for n in names if n not in output]
    differ, beyond, total, largest = 0, 0, 0, 0.0
    for name in names:
        if name in missing:
            continue
        ref = reference(name, [m[name].reshape(-1).astype(np.float32) for m in inputs])
        ref = ref.astype(ml_dtypes.bfloat16).view(np.uint16)
        got = output[name].reshape(-1)
        got = (got if got.dtype == ml_dtypes.bfloat16 else got.astype(ml_dtypes.bfloat16)
               ).view(np.uint16)
        differ += int(np.count_nonzero(got != ref))
        beyond += int(np.count_nonzero(np.abs(ordered(got) - ordered(ref)) > 1))
        total += ref.size
        diff = np.abs(got.view(ml_dtypes.bfloat16).astype(np.float32)
                      - ref.view(ml_dtypes.bfloat16).astype(np.float32))
        largest = max(largest, float(diff.max(initial=0)))
    extra = sorted(set(output) - set(names))
    return (f"{differ} differ, {beyond} by more than a step, of {total}; "
            f"max |diff| {largest:.3g}"
            + (f"; missing {missing[:3]}" if missing else "")
            + (f"; extra tensors {extra[:3]}" if extra else ""))


def race(name, method, models, env, tmp):
    """Median (wall, RSS) of ours and of mergekit over interleaved rounds, for one method."""
    config = tmp / f"{name}.yml"
    config.write_text(method.config(models[:method.models])
                      + "dtype: float32\nout_dtype: bfloat16\n")
    ours, kit = tmp / f"ours-{name}", tmp / f"mergekit-{name}"
    sides = {    # side: (command, environment, output folder)
        "ours": ([sys.executable, "-m", "ostrel_nano", "merge", str(config), str(ours)], env, ours),
        "mergekit": ([str(MERGEKIT), str(config), str(kit), "--no-copy-tokenizer", "--quiet"],
                     None, kit),
    }
    runs = {side: ([], []) for side in sides}
    for _ in range(ROUNDS):
        for side, (argv, side_env, out) in sides.items():
            shutil.rmtree(out, ignore_errors=True)
            wall, rss = run_measured(argv, side_env, tmp)
            runs[side][0].append(wall)
            runs[side][1].append(rss)
    return {side: (statistics.median(w), statistics.median(r)) for side, (w, r) in runs.items()}


def main():
    chosen = sys.argv[1:] or list(METHODS)
    unknown = [m for m in chosen if m not in METHODS]
    if unknown:
        sys.exit(f"unknown methods {unknown}: choose from {list(METHODS)}")
    if not MERGEKIT.exists():
        sys.exit(f"mergekit-yaml not found at {MERGEKIT} (set MERGEKIT_VENV)")
    if not Path(TIME).exists():
        sys.exit(f"GNU time not found at {TIME} (Debian package 'time')")
    keep = os.environ.get("BENCH_MERGE_DATA")
    data = Path(keep) if keep else Path(tempfile.mkdtemp(prefix="ostrel-bench-merge-",
                                                         dir="/tmp"))
    tmp = Path(tempfile.mkdtemp(prefix="ostrel-bench-merge-out-", dir=data))
    try:
        models = [data / f"m{i}" for i in range(3)]
        for seed, d in enumerate(models):
            write_model(d, seed)
        print(f"3 checkpoints of {sum(int(np.prod(s)) for s in shapes().values())} parameters, "
              f"{(models[0] / 'model.safetensors').stat().st_size / 2**30:.3f} GiB each "
              f"(bfloat16); {ROUNDS} rounds, medians")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(Path(ostrel_nano.__file__).resolve().parents[1]),
             str(Path(sys.modules["_ostrel_nano"].__file__).resolve().parent),
             env.get("PYTHONPATH", "")])
        results = {name: race(name, METHODS[name], models, env, tmp) for name in chosen}
        print(f"{'method':<8}{'ours s':>9}{'mergekit s':>12}{'ratio':>8}"
              f"{'ours MiB':>11}{'mergekit MiB':>14}{'ratio':>8}")
        for name, r in results.items():
            (ow, orss), (kw, krss) = r["ours"], r["mergekit"]
            print(f"{name:<8}{ow:>9.2f}{kw:>12.2f}{ow / kw:>8.3f}"
                  f"{orss:>11.0f}{krss:>14.0f}{orss / krss:>8.3f}")
        inputs = [read_checkpoint(d) for d in models]
        print("outputs against the numpy float32 merge rounded to bfloat16:")
        for name in chosen:
            method = METHODS[name]
            for side in ("ours", "mergekit"):
                got = read_checkpoint(tmp / f"{side}-{name}")
                print(f"  {name:<7}{side:<9}{compare(inputs[:method.models], got, method.reference)}")
    finally:
        shutil.rmtree(tmp if keep else data, ignore_errors=True)


if __name__ == "__main__":
    main()
