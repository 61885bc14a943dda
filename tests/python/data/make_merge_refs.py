"""mergekit's outputs for the merge tests: three tiny Qwen2 checkpoints and each configuration of
CASES merged by `mergekit-yaml`.

Run once with the Python that has mergekit (not the test venv):

    /work/venv-torch/bin/python tests/python/data/make_merge_refs.py

The inputs are not stored: `write_models` makes them from a fixed seed, here and in the tests.
The outputs go to merge_refs.npz, per case: "<case>" the float32 values of all output tensors,
flat and concatenated in byte order of their names, "<case>:names" those names, and
"<case>:layers" (num_hidden_layers of the output's config.json). The stacking case keeps
three layers: transformers refuses to save a config whose layer count differs from its
per-layer "layer_types" list, so mergekit cannot write a deeper Qwen2 here.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "merge_refs.npz"

HIDDEN, INTER, HEADS, KV_HEADS, VOCAB, LAYERS = 8, 8, 2, 1, 8, 3
CONFIG = {
    "architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": HIDDEN,
    "intermediate_size": INTER, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
    "num_key_value_heads": KV_HEADS, "vocab_size": VOCAB, "max_position_embeddings": 64,
    "rope_theta": 1000000.0, "rms_norm_eps": 1e-06, "tie_word_embeddings": True,
    "torch_dtype": "float32", "hidden_act": "silu",
}


def shapes():
    kv = KV_HEADS * HIDDEN // HEADS
    out = {"model.embed_tokens.weight": (VOCAB, HIDDEN), "model.norm.weight": (HIDDEN,)}
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        out.update({
            p + "input_layernorm.weight": (HIDDEN,), p + "post_attention_layernorm.weight": (HIDDEN,),
            p + "self_attn.q_proj.weight": (HIDDEN, HIDDEN), p + "self_attn.q_proj.bias": (HIDDEN,),
            p + "self_attn.k_proj.weight": (kv, HIDDEN), p + "self_attn.k_proj.bias": (kv,),
            p + "self_attn.v_proj.weight": (kv, HIDDEN), p + "self_attn.v_proj.bias": (kv,),
            p + "self_attn.o_proj.weight": (HIDDEN, HIDDEN),
            p + "mlp.gate_proj.weight": (INTER, HIDDEN), p + "mlp.up_proj.weight": (INTER, HIDDEN),
            p + "mlp.down_proj.weight": (HIDDEN, INTER),
        })
    return out


def model_tensors(seed=7):
    """Three float32 models: a base and two fine-tunes of it (base + small deltas)."""
    rng = np.random.default_rng(seed)
    base = {n: (rng.standard_normal(s) * 0.5).astype(np.float32) for n, s in shapes().items()}
    models = [base]
    for _ in range(2):
        models.append({n: (t + rng.standard_normal(t.shape) * 0.05).astype(np.float32)
                       for n, t in base.items()})
    return models


def write_models(folder):
    """The three models as folders m0 (the base), m1, m2 under folder; returns their paths."""
    from safetensors.numpy import save_file
    paths = []
    for i, tensors in enumerate(model_tensors()):
        d = pathlib.Path(folder) / f"m{i}"
        d.mkdir(parents=True, exist_ok=True)
        save_file(tensors, str(d / "model.safetensors"), metadata={"format": "pt"})
        (d / "config.json").write_text(json.dumps(CONFIG, indent=2))
        paths.append(d)
    return paths


# Configurations in mergekit's syntax; {m0}, {m1}, {m2} stand for the models' paths.
CASES = {
    "linear": """
merge_method: linear
models:
  - model: {m0}
    parameters:
      weight: 1.0
  - model: {m1}
    parameters:
      weight: 0.3
  - model: {m2}
    parameters:
      weight: 0.5
dtype: float32
""",
    "linear_raw": """
merge_method: linear
models:
  - model: {m1}
    parameters:
      weight: [1.5, 0.5]
  - model: {m2}
    parameters:
      weight:
        - filter: mlp
          value: -0.25
        - value: 0.75
parameters:
  normalize: false
dtype: float32
""",
    "slerp": """
merge_method: slerp
base_model: {m0}
slices:
  - sources:
      - model: {m0}
        layer_range: [0, 3]
      - model: {m1}
        layer_range: [0, 3]
parameters:
  t:
    - filter: self_attn
      value: [0, 0.5, 0.3, 0.7, 1]
    - filter: mlp
      value: [1, 0.5, 0.7, 0.3, 0]
    - value: 0.5
dtype: float32
""",
    "task_arithmetic": """
merge_method: task_arithmetic
base_model: {m0}
models:
  - model: {m1}
    parameters:
      weight: 0.7
  - model: {m2}
    parameters:
      weight: -0.4
parameters:
  lambda: 1.5
dtype: float32
""",
    "ties": """
merge_method: ties
base_model: {m0}
models:
  - model: {m0}
  - model: {m1}
    parameters:
      density: [1, 0.7, 0.1]
      weight: 1.0
  - model: {m2}
    parameters:
      density:
        - filter: mlp
          value: 0.3
        - value: 0.6
      weight: [0, 0.3, 0.7, 1]
parameters:
  normalize: true
dtype: float32
""",
    "breadcrumbs": """
merge_method: breadcrumbs
base_model: {m0}
models:
  - model: {m1}
    parameters:
      weight: 0.6
      density: 0.8
      gamma: 0.05
  - model: {m2}
    parameters:
      weight: 0.5
      density: 0.7
dtype: float32
""",
    "breadcrumbs_ties": """
merge_method: breadcrumbs_ties
base_model: {m0}
models:
  - model: {m1}
    parameters:
      weight: 0.6
      density: 0.8
      gamma: 0.1
  - model: {m2}
    parameters:
      weight: 0.5
      density: 0.6
parameters:
  normalize: true
dtype: float32
""",
    "model_stock": """
merge_method: model_stock
base_model: {m0}
models:
  - model: {m1}
  - model: {m2}
dtype: float32
""",
    "model_stock_rows": """
merge_method: model_stock
base_model: {m0}
models:
  - model: {m1}
  - model: {m2}
parameters:
  filter_wise: true
dtype: float32
""",
    "passthrough": """
slices:
  - sources:
    - model: {m0}
      layer_range: [0, 1]
  - sources:
    - model: {m1}
      layer_range: [2, 3]
  - sources:
    - model: {m2}
      layer_range: [0, 1]
merge_method: passthrough
dtype: float32
""",
    "dare_linear": """
merge_method: dare_linear
base_model: {m0}
models:
  - model: {m1}
    parameters:
      weight: 1.0
      density: 0.5
dtype: float32
""",
}


def main():
    from safetensors.numpy import load_file
    mergekit = pathlib.Path(sys.executable).parent / "mergekit-yaml"
    arrays = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        paths = write_models(tmp)
        for case, text in CASES.items():
            config = tmp / f"{case}.yml"
            config.write_text(text.format(**{f"m{i}": p for i, p in enumerate(paths)}))
            out = tmp / f"out_{case}"
            subprocess.run([str(mergekit), str(config), str(out), "--no-copy-tokenizer",
                            "--quiet"], check=True)
            tensors = {}
            for f in sorted(out.glob("*.safetensors")):
                tensors.update(load_file(str(f)))
            names = sorted(tensors, key=str.encode)
            arrays[case] = np.concatenate([tensors[n].astype(np.float32).reshape(-1)
                                           for n in names])
            arrays[case + ":names"] = np.array(names)
            cfg = json.loads((out / "config.json").read_text())
            arrays[case + ":layers"] = np.array(cfg["num_hidden_layers"], np.int32)
    np.savez_compressed(OUT, **arrays)
    print(f"{len(arrays)} arrays, {OUT.stat().st_size} bytes -> {OUT}")


if __name__ == "__main__":
    main()
