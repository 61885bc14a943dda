"""Checkpoint merge: `ostrel-nano merge` against mergekit's linear merge (`mergekit-yaml`) on
three Qwen2-0.5B-shaped bfloat16 checkpoints with random weights.

Both run as separate processes on the same input files (warm in the page cache), taking turns
round by round; each run's wall time and peak resident memory are measured by GNU time, and the ratios are ours / mergekit's (below 1: faster, smaller). Both outputs are then
compared with a float32 merge computed here with numpy (sum over models in order of
tensor * float32(alpha), from zeros) rounded to bfloat16. Data lives under /tmp and is removed.

mergekit runs from the Python 3.11 venv given by MERGEKIT_VENV (default /work/venv-torch).

Run: PYTHONPATH=build/release:python .venv/bin/python bench/bench_package_merge.py
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import ml_dtypes
import numpy as np
from safetensors.numpy import save_file

import ostrel_nano

ROUNDS = 2
ALPHAS = [0.2, 0.3, 0.5]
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
    """Random bfloat16 weights: windows at random offsets of a pool of normal values."""
    directory.mkdir()
    rng = np.random.default_rng(seed)
    pool = (rng.standard_normal(1 << 25, dtype=np.float32) * 0.05).astype(ml_dtypes.bfloat16)
    tensors = {}
    for name, shape in shapes().items():
        n = int(np.prod(shape))
        start = int(rng.integers(0, pool.size - min(n, pool.size) + 1))
        tensors[name] = np.resize(pool[start:], n).reshape(shape)
    save_file(tensors, str(directory / "model.safetensors"), metadata={"format": "pt"})
    (directory / "config.json").write_text(json.dumps(CONFIG, indent=2))
    return sum(t.size for t in tensors.values())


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


def numpy_reference(inputs, name):
    acc = np.zeros(inputs[0][name].size, np.float32)
    for model, a in zip(inputs, ALPHAS):
        t = model[name].reshape(-1).astype(np.float32)
        acc = np.add(np.multiply(t, np.float32(a), dtype=np.float32), acc, dtype=np.float32)
    return acc.astype(ml_dtypes.bfloat16)


def compare(inputs, output, label):
    names = sorted(inputs[0])
    missing = [n for n in names if n not in output]
    differ_tensors, differ_elems, total = 0, 0, 0
    for name in names:
        if name in missing:
            continue
        ref = numpy_reference(inputs, name)
        got = output[name].reshape(-1)
        if got.dtype != ref.dtype:
            got = got.astype(ref.dtype)
        bad = int(np.count_nonzero(got.view(np.uint16) != ref.view(np.uint16)))
        differ_tensors += bad > 0
        differ_elems += bad
        total += ref.size
    extra = sorted(set(output) - set(names))
    print(f"{label}: {len(names) - len(missing)}/{len(names)} tensors, "
          f"{len(names) - len(missing) - differ_tensors} bit-identical to the numpy float32 merge; "
          f"{differ_elems} of {total} elements differ"
          + (f"; missing {missing[:3]}" if missing else "")
          + (f"; extra tensors {extra[:3]}" if extra else ""))


def main():
    if not MERGEKIT.exists():
        sys.exit(f"mergekit-yaml not found at {MERGEKIT} (set MERGEKIT_VENV)")
    if not Path(TIME).exists():
        sys.exit(f"GNU time not found at {TIME} (Debian package 'time')")
    tmp = Path(tempfile.mkdtemp(prefix="ostrel-bench-merge-", dir="/tmp"))
    try:
        models = [tmp / f"m{i}" for i in range(3)]
        params = [write_model(d, seed) for seed, d in enumerate(models)]
        print(f"3 checkpoints of {params[0]} parameters, "
              f"{(models[0] / 'model.safetensors').stat().st_size / 2**30:.3f} GiB each (bfloat16)")
        config = tmp / "linear.yml"
        config.write_text("merge_method: linear\n" + "models:\n" + "".join(
            f"  - model: {d}\n    parameters:\n      weight: {a}\n" for d, a in zip(models, ALPHAS))
            + "parameters:\n  normalize: false\ndtype: float32\nout_dtype: bfloat16\n")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(Path(ostrel_nano.__file__).resolve().parents[1]),
             str(Path(sys.modules["_ostrel_nano"].__file__).resolve().parent),
             env.get("PYTHONPATH", "")])
        ours_argv = [sys.executable, "-m", "ostrel_nano", "merge", "--out", str(tmp / "ours"),
                     "--weights", ",".join(map(str, ALPHAS)), *map(str, models)]
        kit_argv = [str(MERGEKIT), str(config), str(tmp / "mergekit"), "--no-copy-tokenizer",
                    "--quiet"]
        runs = {"ostrel-nano merge": ([], []), "mergekit-yaml (linear)": ([], [])}
        for _ in range(ROUNDS):
            for label, argv, out in [("ostrel-nano merge", ours_argv, tmp / "ours"),
                                     ("mergekit-yaml (linear)", kit_argv, tmp / "mergekit")]:
                shutil.rmtree(out, ignore_errors=True)
                if argv is ours_argv:
                    out.mkdir()                 # a directory: model.safetensors + config.json
                wall, rss = run_measured(argv, env if argv is ours_argv else None, tmp)
                runs[label][0].append(wall)
                runs[label][1].append(rss)
        print(f"{'':<24}{'wall s':>9}{'peak RSS MiB':>14}")
        for label, (walls, rsss) in runs.items():
            print(f"{label:<24}{statistics.median(walls):>9.2f}{statistics.median(rsss):>14.0f}")
        (ow, orss), (kw, krss) = [(statistics.median(w), statistics.median(r))
                                  for w, r in runs.values()]
        print(f"ratio ours/mergekit: wall {ow / kw:.3f}, peak RSS {orss / krss:.3f}")
        inputs = [read_checkpoint(d) for d in models]
        compare(inputs, read_checkpoint(tmp / "ours"), "ostrel-nano output")
        compare(inputs, read_checkpoint(tmp / "mergekit"), "mergekit output")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
