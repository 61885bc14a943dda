"""ostrel_nano.Model and the engine's standard attention on Qwen2 checkpoints.

Three references: transformers' Qwen2ForCausalLM (eager attention, float32) on small
random-weight checkpoints saved by save_pretrained (tests/python/data/make_qwen2_refs.py made
them), an independent numpy float32 implementation of the same layer on tiny files written here,
and the engine itself run on another path (prefill against steps, thread counts, instruction
sets), where the results must be the same bits.
"""
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import _ostrel_nano
import ostrel_nano
from ostrel_nano import Model
from test_engine import save_model, tiny_weights

f32 = np.float32
DATA = pathlib.Path(__file__).parent / "data" / "qwen2"
CASES = ["gqa_tied", "mha_untied", "sharded"]


@pytest.fixture(scope="module", params=CASES)
def checkpoint(request):
    d = DATA / request.param
    return Model.from_pretrained(d), dict(np.load(d / "ref.npz"))


def close_to(got, want, rel=1e-4):
    """Every logit within rel of the largest reference logit."""
    assert got.shape == want.shape and got.dtype == np.float32
    err = np.abs(got - want).max() / np.abs(want).max()
    assert err <= rel, err


# ------------------------------------------------------------------ transformers references

def test_prompt_logits_match_transformers(checkpoint):
    model, ref = checkpoint
    close_to(model.logits(ref["prompt"]), ref["logits"])
    close_to(model.logits(ref["prompt"], all_positions=False), ref["logits"][-1])


def test_long_sequence_logits_match_transformers(checkpoint):
    model, ref = checkpoint
    seq = np.concatenate([ref["prompt"], ref["continuation"]])
    close_to(model.logits(seq), ref["full_logits"])


def test_greedy_continuation_matches_transformers(checkpoint):
    model, ref = checkpoint
    assert model.generate(ref["prompt"], 32) == ref["continuation"].tolist()
    # the prompt as a list of Python ints, too
    assert model.generate(ref["prompt"].tolist(), 5) == ref["continuation"][:5].tolist()


def test_top16_mode_is_a_different_model():
    # the engine's own mode on the same checkpoint: logits unrelated to the checkpoint's
    d = DATA / "gqa_tied"
    ref = np.load(d / "ref.npz")
    top16 = Model.from_pretrained(d, attention="top16")
    assert top16.attention == "top16"
    err = np.abs(top16.logits(ref["prompt"]) - ref["logits"]).max() / np.abs(ref["logits"]).max()
    assert err > 1e-2


# ------------------------------------------------------------------ independent numpy reference

def rms(x, w, eps):
    return (x / np.sqrt((x * x).mean(-1, keepdims=True, dtype=f32) + f32(eps))).astype(f32) * w


def rope_half(x, pos, heads, d, theta):
    """Pairs (j, j + d/2) turned by pos / theta^(2j/d)."""
    inv = f32(1) / np.power(f32(theta), np.arange(0, d, 2, dtype=f32) / f32(d))
    ang = pos[:, None].astype(f32) * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    x = x.reshape(len(pos), heads, d)
    a, b = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([a * c - b * s, b * c + a * s], -1).reshape(len(pos), heads * d)


def reference_logits(w, cfg, ids, act=lambda v: v):
    """Qwen2's layer in plain numpy float32: causal softmax attention with biases. act(v)
    stands for the inputs of every matrix product (rows of v), as a quantized engine rounds
    them."""
    H, heads, kv, d = (cfg["hidden_size"], cfg["num_attention_heads"],
                       cfg["num_key_value_heads"], cfg["head_dim"])
    eps, theta = cfg["rms_norm_eps"], cfg["rope_theta"]
    x = w["model.embed_tokens.weight"][ids].astype(f32)
    n, pos = len(ids), np.arange(len(ids))
    mask = np.triu(np.full((n, n), -np.inf, f32), 1)
    for l in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{l}."
        def proj(name, v):
            y = act(v) @ w[p + name + ".weight"].T
            return y + w[p + name + ".bias"] if p + name + ".bias" in w else y
        xn = rms(x, w[p + "input_layernorm.weight"], eps)
        q = rope_half(proj("self_attn.q_proj", xn), pos, heads, d, theta).reshape(n, heads, d)
        k = rope_half(proj("self_attn.k_proj", xn), pos, kv, d, theta).reshape(n, kv, d)
        v = proj("self_attn.v_proj", xn).reshape(n, kv, d)
        att = np.zeros((n, heads, d), f32)
        for h in range(heads):
            g = h // (heads // kv)
            s = (q[:, h] @ k[:, g].T) * f32(1 / math.sqrt(d)) + mask
            e = np.exp(s - s.max(-1, keepdims=True))
            att[:, h] = (e / e.sum(-1, keepdims=True)) @ v[:, g]
        x = x + act(att.reshape(n, H)) @ w[p + "self_attn.o_proj.weight"].T
        xn = rms(x, w[p + "post_attention_layernorm.weight"], eps)
        g_ = act(xn) @ w[p + "mlp.gate_proj.weight"].T
        u = act(xn) @ w[p + "mlp.up_proj.weight"].T
        x = x + act((g_ / (np.exp(-g_) + f32(1))) * u) @ w[p + "mlp.down_proj.weight"].T
    out = w.get("lm_head.weight", w["model.embed_tokens.weight"])
    return act(rms(x, w["model.norm.weight"], eps)) @ out.T


def write_checkpoint(folder, dtype="F32", bias=True, lm_head=False, shards=1, seed=0, **dims):
    """A tiny qwen2-layout checkpoint folder; returns (weights as the files hold them, config)."""
    dims = {"H": 40, "heads": 4, "kv": 2, "I": 56, "L": 2, "V": 50, **dims}
    w, cfg = tiny_weights(lm_head=lm_head, seed=seed, **dims)
    rng = np.random.default_rng(seed + 7)
    if bias:
        for l in range(cfg["num_hidden_layers"]):
            for name, width in (("q", dims["H"]), ("k", cfg["head_dim"] * dims["kv"]),
                                ("v", cfg["head_dim"] * dims["kv"])):
                w[f"model.layers.{l}.self_attn.{name}_proj.bias"] = (
                    0.5 * rng.standard_normal(width)).astype(f32)
    cfg = {**cfg, "model_type": "qwen2", "rope_theta": 1e6, "tie_word_embeddings": not lm_head}
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps(cfg))
    names = sorted(w)
    held, weight_map = {}, {}
    for s in range(shards):
        part = {k: w[k] for k in names[s::shards]}
        file = "model.safetensors" if shards == 1 else f"model-{s + 1:05d}-of-{shards:05d}.safetensors"
        held.update(save_model(folder / file, part, dtype))
        weight_map.update({k: file for k in part})
    if shards > 1:
        (folder / "model.safetensors.index.json").write_text(
            json.dumps({"metadata": {}, "weight_map": weight_map}))
    return held, cfg


IDS = np.array([3, 17, 0, 49, 8, 8, 21, 35, 2, 44, 13], np.int32)


@pytest.mark.parametrize("dtype,bias,lm_head,shards,dims", [
    ("F32", True, False, 1, {}),
    ("F32", False, True, 1, {}),
    ("BF16", True, True, 3, {}),
    ("F16", True, False, 2, {}),
    ("F32", True, False, 1, {"heads": 2, "kv": 2, "H": 36}),   # plain heads, odd widths
    ("F32", True, True, 1, {"heads": 8, "kv": 1, "H": 64, "L": 3}),
])
def test_logits_match_numpy_reference(tmp_path, dtype, bias, lm_head, shards, dims):
    w, cfg = write_checkpoint(tmp_path, dtype, bias, lm_head, shards, **dims)
    ids = IDS % cfg["vocab_size"]
    close_to(Model.from_pretrained(tmp_path).logits(ids), reference_logits(w, cfg, ids), 2e-5)


def test_wide_heads_over_a_long_prompt_match_numpy_reference(tmp_path):
    # heads of 40 components (the attention's blocks of 32 and a rest) over 70 positions (keys
    # in three blocks of 32, the last one partly past the cache)
    w, cfg = write_checkpoint(tmp_path, heads=2, kv=1, H=80)
    assert cfg["head_dim"] == 40
    ids = np.random.default_rng(3).integers(0, cfg["vocab_size"], 70).astype(np.int32)
    close_to(Model.from_pretrained(tmp_path).logits(ids), reference_logits(w, cfg, ids), 2e-5)


def test_biases_are_added(tmp_path):
    w, cfg = write_checkpoint(tmp_path, bias=True)
    no_bias = {k: v for k, v in w.items() if not k.endswith(".bias")}
    got = Model.from_pretrained(tmp_path).logits(IDS)
    close_to(got, reference_logits(w, cfg, IDS), 2e-5)
    assert np.abs(got - reference_logits(no_bias, cfg, IDS)).max() > 1e-2


# ------------------------------------------------------------------ the same bits

@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tiny")
    write_checkpoint(folder, "F32", bias=True, lm_head=True, H=72, heads=4, kv=2, I=120, V=200)
    return folder


def test_prefill_equals_steps_bit_for_bit(tiny_model):
    model = Model.from_pretrained(tiny_model)
    ids = np.arange(40, dtype=np.int32) * 7 % 200
    whole = model.logits(ids)
    native = model._native
    for split in ([1] * 40, [5, 1, 1, 20, 13], [39, 1]):
        native.reset()
        rows, at = [], 0
        for n in split:
            rows.append(native.prefill(ids[at:at + n], True))
            at += n
        assert np.array_equal(np.concatenate(rows).view(np.uint32), whole.view(np.uint32)), split
    assert native.cache_len == 40


def test_hidden_states_in_seq_by_hidden_shape(tiny_model):
    model = Model.from_pretrained(tiny_model)
    ids = np.array([1, 5, 9], np.int32)
    emb = model.embed(ids)
    assert emb.shape == (3, 72)
    assert np.array_equal(model.logits_from_hidden(emb), model.logits(ids))
    assert np.array_equal(model.logits_from_hidden(emb[0]), model.logits(ids[:1]))
    for bad in (emb.reshape(-1), emb[:, :71], emb[None]):
        with pytest.raises(ValueError, match=r"hidden must have shape \(seq, 72\)"):
            model.logits_from_hidden(bad)


RUN_PATHS = """
import sys, numpy as np, ostrel_nano, _ostrel_nano
model = ostrel_nano.Model.from_pretrained(sys.argv[1])
ids = np.arange(40, dtype=np.int32) * 7 % 200
whole = model.logits(ids)
model._native.reset()
steps = np.concatenate([model._native.prefill(ids[i:i + 1], True) for i in range(40)])
np.save(sys.argv[2], np.stack([whole, steps]))
print(_ostrel_nano.instruction_set())
"""


def test_threads_and_instruction_sets_give_the_same_bits(tiny_model, tmp_path):
    runs = {}
    for isa in ("scalar", "avx2", "avx512"):
        for threads in ("1", "2"):
            out = tmp_path / f"{isa}_{threads}.npy"
            env = {**os.environ, "OSTREL_ISA": isa, "OMP_NUM_THREADS": threads}
            used = subprocess.run([sys.executable, "-c", RUN_PATHS, str(tiny_model), str(out)],
                                  env=env, check=True, capture_output=True, text=True).stdout.strip()
            runs[(used, threads)] = np.load(out)
    assert ("scalar", "1") in runs and ("scalar", "2") in runs
    first = runs[("scalar", "1")]
    assert np.array_equal(first[0].view(np.uint32), first[1].view(np.uint32))
    for key, got in runs.items():
        assert np.array_equal(got.view(np.uint32), first.view(np.uint32)), key


def test_instruction_set_override_never_exceeds_the_cpu():
    def used(value):
        env = {**os.environ, "OSTREL_ISA": value}
        return subprocess.run([sys.executable, "-c", "import _ostrel_nano as o; print(o.instruction_set())"],
                              env=env, check=True, capture_output=True, text=True).stdout.strip()
    best = used("")
    order = ["scalar", "avx2", "avx512"]
    assert used("scalar") == "scalar"
    assert used("avx2") == order[min(1, order.index(best))]
    assert used("avx512") == best


# ------------------------------------------------------------------ generation

def test_generate_stops_at_an_end_token_and_keeps_it(checkpoint):
    model, ref = checkpoint
    cont = ref["continuation"].tolist()
    stop = cont[3]
    got = model.generate(ref["prompt"], 32, eos_token_id=stop)
    assert got == cont[:cont.index(stop) + 1]
    assert model.generate(ref["prompt"], 32, eos_token_id=[10**6, stop]) == got
    assert model.generate(ref["prompt"], 0) == []
    assert model.generate(ref["prompt"], 2) == cont[:2]


def test_sampling_is_seeded_and_restricted(tiny_model):
    model = Model.from_pretrained(tiny_model)
    prompt = [4, 8, 15]
    a = model.generate(prompt, 12, temperature=1.5, seed=7)
    assert a == model.generate(prompt, 12, temperature=1.5, seed=7)
    assert len({tuple(model.generate(prompt, 12, temperature=1.5, seed=s)) for s in range(6)}) > 1
    greedy = model.generate(prompt, 12)
    assert model.generate(prompt, 12, temperature=0.7, top_k=1, seed=3) == greedy
    assert model.generate(prompt, 12, temperature=0.7, top_p=1e-9, seed=3) == greedy
    # top_k bounds every choice to the k most likely tokens of its step
    toks = model.generate(prompt, 8, temperature=5.0, top_k=3, seed=1)
    seq = list(prompt)
    for t in toks:
        top3 = np.argsort(-model.logits(seq, all_positions=False))[:3]
        assert t in top3
        seq.append(t)


@pytest.mark.parametrize("kwargs,exc,match", [
    ({"max_new_tokens": -1}, ValueError, "max_new_tokens"),
    ({"max_new_tokens": 3, "temperature": -1.0}, ValueError, "temperature"),
    ({"max_new_tokens": 3, "temperature": 1.0, "top_k": 0}, ValueError, "top_k"),
    ({"max_new_tokens": 3, "temperature": 1.0, "top_p": 1.5}, ValueError, "top_p"),
])
def test_generate_argument_errors(tiny_model, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        Model.from_pretrained(tiny_model).generate([1, 2], **kwargs)


@pytest.mark.parametrize("ids,exc,match", [
    ([], ValueError, "empty"),
    ([1, 200], IndexError, r"token id 200 out of range \[0, 200\)"),
    ([-1], IndexError, "token id -1"),
    ([[1, 2]], ValueError, "one-dimensional"),
    ([1.5], TypeError, "integers"),
])
def test_token_id_errors(tiny_model, ids, exc, match):
    with pytest.raises(exc, match=match):
        Model.from_pretrained(tiny_model).logits(ids)


def test_native_token_range_check(tiny_model):
    native = Model.from_pretrained(tiny_model)._native
    with pytest.raises(IndexError, match=r"ForwardEngine: token id 200 out of range \[0, 200\)"):
        native.prefill(np.array([200], np.int32))
    assert native.cache_len == 0


# ------------------------------------------------------------------ files

def drop_tensor(folder, name):
    """Rewrites the folder's single file without one tensor."""
    from safetensors.numpy import load_file, save_file
    path = folder / "model.safetensors"
    w = load_file(str(path))
    del w[name]
    save_file(w, str(path))


@pytest.mark.parametrize("name", ["model.layers.1.mlp.up_proj.weight",
                                  "model.layers.0.self_attn.q_proj.weight",
                                  "model.layers.1.input_layernorm.weight"])
def test_missing_tensor_is_named_at_load(tmp_path, name):
    write_checkpoint(tmp_path)
    drop_tensor(tmp_path, name)
    with pytest.raises(RuntimeError, match=f"^Safetensors: tensor not found: {name}$"):
        Model.from_pretrained(tmp_path)


def test_missing_embeddings_are_named_when_used(tmp_path):
    write_checkpoint(tmp_path, lm_head=True)
    drop_tensor(tmp_path, "model.embed_tokens.weight")
    model = Model.from_pretrained(tmp_path)  # hidden states in still work
    model.logits_from_hidden(np.zeros((2, 40), f32))
    with pytest.raises(RuntimeError, match="tensor not found: model.embed_tokens.weight"):
        model.logits([1])


@pytest.mark.parametrize("name,shape", [("model.layers.1.self_attn.k_proj.bias", (19,)),
                                        ("model.layers.0.mlp.down_proj.weight", (40, 55))])
def test_wrong_size_tensor_is_named(tmp_path, name, shape):
    from safetensors.numpy import load_file, save_file
    write_checkpoint(tmp_path)
    path = tmp_path / "model.safetensors"
    w = load_file(str(path))
    w[name] = np.zeros(shape, f32)
    save_file(w, str(path))
    with pytest.raises(ValueError, match=re.escape(f"tensor {name} has shape {list(shape)}, expected")):
        Model.from_pretrained(tmp_path)


def test_more_layers_than_the_files_hold_fails_at_load(tmp_path):
    write_checkpoint(tmp_path)
    cfg = json.loads((tmp_path / "config.json").read_text())
    (tmp_path / "config.json").write_text(json.dumps({**cfg, "num_hidden_layers": 2**31 - 1}))
    with pytest.raises(RuntimeError, match="tensor not found: model.layers.2.input_layernorm.weight"):
        Model.from_pretrained(tmp_path)


@pytest.mark.parametrize("edit,exc,match", [
    (lambda d: (d / "model-00002-of-00003.safetensors").unlink(), FileNotFoundError, "does not exist"),
    (lambda d: (d / "model.safetensors.index.json").write_text('{"weight_map": {"a": "../x"}}'),
     ValueError, "not a file name"),
    (lambda d: (d / "model.safetensors.index.json").write_text('{"weight_map": []}'),
     ValueError, "weight_map"),
])
def test_bad_shard_index(tmp_path, edit, exc, match):
    write_checkpoint(tmp_path, shards=3)
    edit(tmp_path)
    with pytest.raises(exc, match=match):
        Model.from_pretrained(tmp_path)


@pytest.mark.parametrize("change,match", [
    ({"rope_parameters": {"rope_type": "yarn", "rope_theta": 1e6}}, "rope type 'yarn'"),
    ({"use_sliding_window": True}, "sliding-window"),
    ({"hidden_act": "gelu"}, "hidden_act 'gelu'"),
])
def test_unsupported_configurations_are_refused(tmp_path, change, match):
    write_checkpoint(tmp_path)
    cfg = json.loads((tmp_path / "config.json").read_text())
    (tmp_path / "config.json").write_text(json.dumps({**cfg, **change}))
    with pytest.raises(ValueError, match=match):
        Model.from_pretrained(tmp_path)


def test_rope_theta_from_rope_parameters(tmp_path):
    w, cfg = write_checkpoint(tmp_path)
    raw = json.loads((tmp_path / "config.json").read_text())
    del raw["rope_theta"]
    raw["rope_parameters"] = {"rope_type": "default", "rope_theta": 1e6}
    (tmp_path / "config.json").write_text(json.dumps(raw))
    close_to(Model.from_pretrained(tmp_path).logits(IDS), reference_logits(w, cfg, IDS), 2e-5)


def test_model_surface(tmp_path):
    write_checkpoint(tmp_path)
    model = Model.from_pretrained(pathlib.PurePath(tmp_path) if False else tmp_path)
    assert (model.vocab_size, model.hidden_size, model.num_hidden_layers) == (50, 40, 2)
    assert repr(model).startswith("Model(") and "vocab=50" in repr(model)
    assert model.config["model_type"] == "qwen2"
    # a weight file with config.json beside it names the same checkpoint as its folder
    same = Model.from_pretrained(tmp_path / "model.safetensors")
    assert np.array_equal(same.logits(IDS), model.logits(IDS))
    with pytest.raises(ValueError, match="attention"):
        Model.from_pretrained(tmp_path, attention="softmax")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "model.safetensors").rename(tmp_path / "elsewhere" / "model.safetensors")
    with pytest.raises(FileNotFoundError, match="config.json"):
        Model.from_pretrained(tmp_path / "elsewhere" / "model.safetensors")
    assert ostrel_nano.Model is Model
    assert isinstance(model._native, _ostrel_nano.CausalModel)


# ------------------------------------------------------------------ Ctrl-C

def interrupt_after(seconds):
    """A SIGINT to this process from outside, as a terminal's Ctrl-C sends it: it arrives
    whether or not the call in progress holds the interpreter lock."""
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])


LONG_PASS = 1024


@pytest.fixture(scope="module")
def long_model(tmp_path_factory):
    """Thirty-two layers: a pass over LONG_PASS tokens lasts several times as long as a signal
    sent 50 ms after its start takes to arrive (about 0.2 s with 15 threads)."""
    folder = tmp_path_factory.mktemp("long")
    w, cfg = write_checkpoint(folder, H=128, heads=8, kv=2, I=256, L=32, V=64)
    return folder, cfg


@pytest.mark.parametrize("mode", ["standard", "top16"])
def test_ctrl_c_interrupts_a_long_pass_between_layers(long_model, mode):
    folder, cfg = long_model
    n = LONG_PASS if mode == "standard" else 256  # top-16 attention sorts n scores a query
    ids = np.arange(n, dtype=np.int32) % cfg["vocab_size"]
    if mode == "standard":
        model = Model.from_pretrained(folder)
        run = lambda: model.logits(ids)  # releases the interpreter lock
        short = lambda: model.logits(ids[:3])
    else:
        # the listed wrapper, which keeps the interpreter lock for the whole call
        reader = _ostrel_nano.Safetensors(str(folder / "model.safetensors"))
        cfg_n = ostrel_nano.load_config(folder / "config.json")
        engine = _ostrel_nano.ForwardEngine(cfg_n, reader)
        hidden = np.tile(np.linspace(-1, 1, cfg["hidden_size"], dtype=f32), n)
        run = lambda: engine.forward(hidden, n, False)
        short = lambda: engine.forward(hidden[:3 * cfg["hidden_size"]], 3, False)
    before = short()
    t = time.perf_counter()
    run()
    full = time.perf_counter() - t
    killer = interrupt_after(0.05)
    t = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        run()
        time.sleep(5)  # the signal came after the call: wait for it here instead
    elapsed = time.perf_counter() - t
    killer.wait()
    print(f"{mode}: full pass {full * 1e3:.0f} ms, interrupted after {elapsed * 1e3:.0f} ms")
    assert elapsed < full, (elapsed, full)
    # the engine is left usable and gives the same bits
    assert np.array_equal(short().view(np.uint32), before.view(np.uint32))


def test_interrupted_prefill_leaves_the_cache_as_it_was(long_model):
    folder, cfg = long_model
    model = Model.from_pretrained(folder)
    native = model._native
    ids = np.arange(LONG_PASS, dtype=np.int32) % cfg["vocab_size"]
    first = native.prefill(ids[:5], True)
    killer = interrupt_after(0.05)
    with pytest.raises(KeyboardInterrupt):
        native.prefill(ids[5:], True)
        time.sleep(5)
    killer.wait()
    assert native.cache_len == 5
    rest = native.prefill(ids[5:8], True)
    assert np.array_equal(np.concatenate([first, rest]).view(np.uint32),
                          model.logits(ids[:8]).view(np.uint32))
