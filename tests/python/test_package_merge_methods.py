"""ostrel_nano.merge_config: mergekit's configurations and methods, against mergekit's own
outputs (tests/python/data/merge_refs.npz, made by make_merge_refs.py with mergekit-yaml)."""
import importlib.util
import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from safetensors.numpy import save_file

import ostrel_nano
import ostrel_nano.merging as merging
from ostrel_nano import merge_methods

DATA = pathlib.Path(__file__).resolve().parent / "data"
_spec = importlib.util.spec_from_file_location("make_merge_refs", DATA / "make_merge_refs.py")
refs_script = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(refs_script)
REFS = np.load(DATA / "merge_refs.npz")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return refs_script.write_models(tmp_path_factory.mktemp("models"))


def config_file(tmp_path, text, models, name="config.yml"):
    path = tmp_path / name
    path.write_text(text.format(**{f"m{i}": p for i, p in enumerate(models)}))
    return path


def load_folder(folder):
    folder = pathlib.Path(folder)
    out = {}
    index = folder / "model.safetensors.index.json"
    files = ([folder / f for f in dict.fromkeys(json.loads(index.read_text())["weight_map"].values())]
             if index.exists() else [folder / "model.safetensors"])
    for f in files:
        with ostrel_nano.safe_open(f) as st:
            out.update({n: st.get_tensor(n) for n in st.keys()})
    return out


def reference(case):
    names = [str(n) for n in REFS[case + ":names"]]
    flat = REFS[case]
    tensors, at = {}, 0
    shapes = refs_script.shapes()
    for n in names:
        shape = shapes[n]
        size = math.prod(shape)
        tensors[n] = flat[at:at + size].reshape(shape)
        at += size
    return tensors, int(REFS[case + ":layers"])


def assert_close_f32(got, want, name):
    """Equal within float32 rounding: a few units in the last place of the tensor's largest
    magnitude (sums of terms that nearly cancel keep their terms' absolute rounding)."""
    got = np.asarray(got, np.float32)
    assert got.shape == want.shape, name
    scale = np.abs(want).max() + 1e-6
    err = np.abs(got.astype(np.float64) - want.astype(np.float64)) / scale
    assert err.max() < 8 * np.finfo(np.float32).eps, (name, float(err.max()))


DETERMINISTIC = [c for c in refs_script.CASES if not c.startswith("dare")]


@pytest.mark.parametrize("pieces", [None, 8, 27])
@pytest.mark.parametrize("case", DETERMINISTIC)
def test_method_matches_mergekit(tmp_path, models, monkeypatch, case, pieces):
    """Whole tensors, and tensors streamed in pieces of 8 or 27 floats."""
    if pieces is not None:
        monkeypatch.setattr(merging, "PIECE_FLOATS", pieces)
    config = config_file(tmp_path, refs_script.CASES[case], models)
    result = ostrel_nano.merge_config(config, tmp_path / "out")
    want, layers = reference(case)
    got = load_folder(tmp_path / "out")
    assert sorted(got) == sorted(want)
    assert result.tensors == sorted(want, key=str.encode)
    for name, value in want.items():
        assert got[name].dtype == np.float32
        assert_close_f32(got[name], value, f"{case} {name}")
    config_out = json.loads((tmp_path / "out" / "config.json").read_text())
    assert config_out["num_hidden_layers"] == layers


def test_passthrough_renumbers_layers_and_counts_them(tmp_path, models):
    """A deeper stack than its inputs: layers renumbered from 0, the count in config.json."""
    text = """
merge_method: passthrough
slices:
  - sources:
    - model: {m0}
      layer_range: [0, 3]
  - sources:
    - model: {m1}
      layer_range: [1, 3]
    parameters:
      scale:
        - filter: o_proj
          value: 0.5
        - value: 1.0
"""
    ostrel_nano.merge_config(config_file(tmp_path, text, models), tmp_path / "out")
    got = load_folder(tmp_path / "out")
    inputs = refs_script.model_tensors()
    for name, value in got.items():
        parts = name.split(".")
        if parts[1] != "layers":
            assert np.array_equal(value, inputs[0 if "embed" in name else 1][name]), name
            continue
        layer = int(parts[2])
        src, src_layer = (0, layer) if layer < 3 else (1, layer - 2)
        src_name = ".".join(parts[:2] + [str(src_layer)] + parts[3:])
        want = inputs[src][src_name] * (np.float32(0.5) if src == 1 and "o_proj" in name else 1)
        assert np.array_equal(value, want), name
    assert {int(n.split(".")[2]) for n in got if ".layers." in n} == set(range(5))
    assert json.loads((tmp_path / "out" / "config.json").read_text())["num_hidden_layers"] == 5


def dare_kept(out, inputs, name):
    """(kept mask, kept output delta, input delta, base) of a dare_linear merge of one model
    with weight 1 into the base, for one tensor."""
    base = inputs[0][name].astype(np.float64)
    delta = inputs[1][name].astype(np.float64) - base
    merged = np.asarray(out[name], np.float64) - base
    kept = merged != 0
    return kept, merged, delta, base


def check_dare(out, inputs, density):
    kept_total, n_total = 0, 0
    for name in out:
        kept, merged, delta, base = dare_kept(out, inputs, name)
        kept_total += int(kept.sum())
        n_total += kept.size
        if kept.any():
            # every kept delta scaled by one factor: the delta's L1 norm over the kept part's
            # (up to the rounding of base + scaled delta)
            scale = np.abs(delta).sum() / np.abs(delta[kept]).sum()
            tolerance = 4 * np.finfo(np.float32).eps * (np.abs(base) + np.abs(merged))
            assert np.all(np.abs(merged[kept] - delta[kept] * scale) <= tolerance[kept]), name
    sigma = math.sqrt(density * (1 - density) / n_total)
    assert abs(kept_total / n_total - density) < 5 * sigma, (kept_total / n_total)


def test_dare_rescales_as_mergekit_with_its_density(tmp_path, models):
    inputs = refs_script.model_tensors()
    mergekit_out, _ = reference("dare_linear")
    check_dare(mergekit_out, inputs, 0.5)
    config = config_file(tmp_path, refs_script.CASES["dare_linear"], models)
    result = ostrel_nano.merge_config(config, tmp_path / "out", seed=1234)
    check_dare(load_folder(tmp_path / "out"), inputs, 0.5)
    assert result.seed == 1234


def test_dare_seed_gives_the_same_bits_and_is_recorded(tmp_path, models):
    text = """
merge_method: dare_ties
base_model: {m0}
models:
  - model: {m1}
    parameters: {{weight: 0.6, density: 0.4}}
  - model: {m2}
    parameters: {{weight: 0.5, density: 0.7}}
dtype: float32
"""
    config = config_file(tmp_path, text, models)
    outs = {}
    for label, seed in [("a", 7), ("b", 7), ("c", 8), ("d", None)]:
        result = ostrel_nano.merge_config(config, tmp_path / label, seed=seed)
        with ostrel_nano.safe_open(tmp_path / label / "model.safetensors") as f:
            record = json.loads(f.metadata()["ostrel_nano.merge"])
        assert record["seed"] == result.seed and record["method"] == "dare_ties"
        if seed is not None:
            assert result.seed == seed
        outs[label] = (tmp_path / label / "model.safetensors").read_bytes()
    assert outs["a"] == outs["b"]
    assert outs["a"] != outs["c"]
    again = ostrel_nano.merge_config(config, tmp_path / "e",
                                     seed=json.loads(ostrel_nano.safe_open(
                                         tmp_path / "d" / "model.safetensors")
                                         .metadata()["ostrel_nano.merge"])["seed"])
    assert (tmp_path / "e" / "model.safetensors").read_bytes() == outs["d"] and again.seed


# mergekit's documented example configurations, unchanged but for the model names.
EXAMPLES = {
    "linear.yml": """models:
  - model: {m0}
    parameters:
      weight: 1.0
  - model: {m1}
    parameters:
      weight: 0.3
  - model: {m2}
    parameters:
      weight: 0.5
merge_method: linear
dtype: float16
""",
    "gradient-slerp.yml": """slices:
  - sources:
      - model: {m0}
        layer_range: [0, 3]
      - model: {m1}
        layer_range: [0, 3]
merge_method: slerp
base_model: {m0}
parameters:
  t:
    - filter: self_attn
      value: [0, 0.5, 0.3, 0.7, 1]
    - filter: mlp
      value: [1, 0.5, 0.7, 0.3, 0]
    - value: 0.5 # fallback for rest of tensors
dtype: float16
""",
    "ties.yml": """models:
  - model: {m0}
    # no parameters necessary for base model
  - model: {m1}
    parameters:
      density: 0.5
      weight: 0.5
  - model: {m2}
    parameters:
      density: 0.5
      weight: 0.3
merge_method: ties
base_model: {m0}
parameters:
  normalize: true
dtype: float16
""",
    "orcamini-platy-44layer.yml": """slices:
  - sources:
    - model: {m0}
      layer_range: [0, 2]
  - sources:
    - model: {m1}
      layer_range: [1, 3]
merge_method: passthrough
dtype: float16
""",
}


@pytest.mark.parametrize("example", sorted(EXAMPLES))
def test_documented_examples_run_unchanged(tmp_path, models, example):
    config = config_file(tmp_path, EXAMPLES[example], models, example)
    result = ostrel_nano.merge_config(config, tmp_path / "out")
    got = load_folder(tmp_path / "out")
    assert got and all(v.dtype == np.float16 for v in got.values())
    assert result.out == tmp_path / "out"
    if example == "linear.yml":
        inputs = refs_script.model_tensors()
        for name, value in got.items():
            acc = np.zeros(value.shape, np.float32)
            for m, w in zip(inputs, [1.0, 0.3, 0.5]):
                acc = np.add(np.multiply(m[name], np.float32(w), dtype=np.float32), acc,
                             dtype=np.float32)
            want = (acc / np.float32(1.8)).astype(np.float16)
            assert np.abs(value.astype(np.float32) - want.astype(np.float32)).max() <= \
                np.abs(want.astype(np.float32)).max() * 2e-3, name


@pytest.mark.parametrize("text, message", [
    ("merge_method: linear\nmodels: [{{model: {m0}}}]\ntokenizer: {{source: union}}\n",
     "unsupported key tokenizer"),
    ("merge_method: linear\nmodels: [{{model: {m0}}}]\nchat_template: auto\nname: x\n",
     "unsupported keys chat_template, name"),
    ("merge_method: linear\nmodels: [{{model: {m0}, lora: x, parameters: {{weight: 1}}}}]\n",
     r"models\[0\]: unsupported key lora"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: 1, density: 1}}}}]\n",
     r"models\[0\].parameters: unsupported key density"),
    ("merge_method: slerp\nbase_model: {m0}\nmodels: [{{model: {m0}}}, {{model: {m1}}}]\n"
     "parameters: {{t: [{{pattern: mlp, value: 0.3}}]}}\n", "unsupported key pattern"),
    ("merge_method: nuslerp\nmodels: [{{model: {m0}}}]\n", "merge_method 'nuslerp' is not supported"),
    ("merge_method: linear\nmodels: [{{model: {m0}}}, {{model: {m1}, parameters: {{weight: 1}}}}]\n",
     "missing parameter 'weight'"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: .nan}}}}]\n",
     "not a finite number"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: [0, .inf]}}}}]\n",
     "not a finite number"),
    ("merge_method: slerp\nbase_model: {m0}\nmodels: [{{model: {m0}}}, {{model: {m1}}}, {{model: {m2}}}]\n"
     "parameters: {{t: 0.5}}\n", "takes exactly 2 inputs"),
    ("merge_method: model_stock\nbase_model: {m0}\nmodels: [{{model: {m1}}}]\n",
     "takes at least 3 inputs"),
    ("merge_method: ties\nmodels: [{{model: {m1}, parameters: {{weight: 1}}}}]\n",
     "needs a base_model"),
    ("merge_method: passthrough\nmodels: [{{model: {m0}}}]\nslices: []\n",
     "exactly one of 'models' and 'slices'"),
    ("merge_method: passthrough\nslices: [{{sources: [{{model: {m0}, layer_range: [0, 4]}}]}}]\n",
     "goes past its 3 layers"),
    ("merge_method: linear\nslices: [{{sources: [{{model: {m0}, layer_range: [0, 2]}}, "
     "{{model: {m1}, layer_range: [0, 1]}}]}}]\nparameters: {{weight: 1}}\n",
     "same number of layers"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: 1}}}}]\n"
     "tokenizer_source: union\n", "tokenizer_source 'union' is not supported"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: 1}}}}]\ndtype: int8\n",
     "dtype 'int8' is not supported"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: yes}}}}]\n",
     "expected a number"),
    ("merge_method: linear\nmodels: [{{model: {m0}, parameters: {{weight: 1}}}},\n"
     "  {{model: {m1}, parameters: {{weight: -1}}}}]\n", "sum to zero"),
    ("- just a list\n", "expected a mapping at the top level"),
    ("merge_method: linear\nmodels: [\n", "invalid YAML"),
])
def test_configuration_errors_name_the_problem(tmp_path, models, text, message):
    config = config_file(tmp_path, text, models)
    with pytest.raises(ValueError, match=message):
        ostrel_nano.merge_config(config, tmp_path / "out")
    assert not (tmp_path / "out").exists()
    assert [p.name for p in tmp_path.iterdir()] == ["config.yml"]


def test_cli_runs_a_configuration(tmp_path, models, child_env):
    config = config_file(tmp_path, refs_script.CASES["ties"], models)
    proc = subprocess.run([sys.executable, "-m", "ostrel_nano", "merge", str(config),
                           str(tmp_path / "out"), "--no-progress"],
                          capture_output=True, text=True, env=child_env)
    assert proc.returncode == 0, proc.stderr
    want, _ = reference("ties")
    got = load_folder(tmp_path / "out")
    for name, value in want.items():
        assert_close_f32(got[name], value, name)
    proc = subprocess.run([sys.executable, "-m", "ostrel_nano", "merge", str(config),
                           str(tmp_path / "out")], capture_output=True, text=True,
                          env=child_env)
    assert proc.returncode == 1 and "already exists" in proc.stderr


@pytest.mark.parametrize("pieces", [5, 64, 1 << 18])
@pytest.mark.parametrize("density", [0.05, 0.3, 0.5, 0.97])
def test_ties_cut_keeps_equal_magnitudes_in_index_order(tmp_path, monkeypatch, pieces, density):
    """Deltas of a few distinct magnitudes, so that the k-th largest is shared by many
    elements: the streamed cut keeps exactly k, the largest, ties in index order, as a stable
    sort of the whole tensor does."""
    monkeypatch.setattr(merging, "PIECE_FLOATS", pieces)
    rng = np.random.default_rng(3)
    base = rng.standard_normal((16, 13)).astype(np.float32)
    steps = [rng.choice([-2, -1, -0.5, 0, 0.5, 1, 2], size=base.shape).astype(np.float32)
             for _ in range(2)]
    paths = []
    for i, t in enumerate([base, base + steps[0], base + steps[1]]):
        d = tmp_path / f"m{i}"
        d.mkdir()
        save_file({"w": t.astype(np.float32)}, str(d / "model.safetensors"))
        paths.append(str(d))
    config = {"merge_method": "ties", "base_model": paths[0],
              "models": [{"model": p, "parameters": {"weight": w, "density": density}}
                         for p, w in zip(paths[1:], [0.7, 0.4])]}
    ostrel_nano.merge_config(config, tmp_path / "out")
    got = load_folder(tmp_path / "out")["w"]
    x1 = (base + steps[0]).astype(np.float32)
    x2 = (base + steps[1]).astype(np.float32)
    deltas = [merge_methods.sparsify_magnitude(x - base, density, False) for x in (x1, x2)]
    for d in deltas:
        assert np.count_nonzero(d) <= max(1, int(density * d.size))
    want = merge_methods.task_arithmetic(base, deltas, [0.7, 0.4], consensus=True,
                                         normalize=True, lam=1.0)
    assert got.tobytes() == want.tobytes()
