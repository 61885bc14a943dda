"""Kernels, ForwardEngine and generation against an independent numpy float32 reference.

The reference keeps every sum in index order with explicit float32 steps (an accumulator array
over the outputs, one index at a time), so products and norms must match it bit for bit; the
forward pass also goes through cos, sin, pow and exp, whose float32 results may differ from the
C library's in the last place, so logits are compared within a few ulps.
"""
import gc
import json
import math
import struct

import numpy as np
import pytest
from safetensors.numpy import save_file

import _ostrel_nano as on

f32 = np.float32
GPTQ = ("ForwardEngine: model uses GPTQ int4 weights but the native dense engine requires f32 "
        ".weight tensors (dense safetensors)")


# ------------------------------------------------------------------ numpy reference

def seq_matvec(W, x):
    """W (out, in) times x, each output summed in index order."""
    acc = np.zeros(W.shape[0], f32)
    for d in range(W.shape[1]):
        acc = acc + W[:, d] * x[d]
    return acc


def seq_rms_norm(x, w, n, d, eps):
    rows = x[: n * d].reshape(n, d)
    s = np.zeros(n, f32)
    for i in range(d):
        s = s + rows[:, i] * rows[:, i]
    inv = f32(1) / np.sqrt(s / f32(d) + f32(eps))
    return ((rows * inv[:, None]) * w[:d]).reshape(-1)


def f32_of(fn, v):
    """A float32 function value: the double-precision result rounded once."""
    return f32(fn(float(v)))


def rope(vec, n_heads, hd, pos, theta):
    out = vec.copy()
    for i in range(0, hd, 2):
        expo = (f32(i) * f32(-2.0)) / f32(hd)
        freq = f32(float(f32(theta)) ** float(expo))
        angle = freq * f32(pos)
        c, s = f32_of(math.cos, angle), f32_of(math.sin, angle)
        for h in range(n_heads):
            a, b = out[h * hd + i], out[h * hd + i + 1]
            out[h * hd + i] = c * a - s * b
            out[h * hd + i + 1] = s * a + c * b
    return out


class Ref:
    """The layer step as written: pre-norm block, rotary, top-16 score-weighted attention over
    every cache position, gated feed-forward."""

    def __init__(self, w, cfg):
        self.w, self.cfg = w, cfg
        self.H, self.d = cfg["hidden_size"], cfg["head_dim"]
        self.heads, self.kv = cfg["num_attention_heads"], cfg["num_key_value_heads"]
        self.out = w["lm_head.weight"] if "lm_head.weight" in w else w["model.embed_tokens.weight"]
        self.reset()

    def reset(self):
        self.kc = [[] for _ in range(self.cfg["num_hidden_layers"])]
        self.vc = [[] for _ in range(self.cfg["num_hidden_layers"])]

    def layer(self, l, x, kc, vc, pos0):
        w, H, d, eps = self.w, self.H, self.d, self.cfg["rms_norm_eps"]
        p = f"model.layers.{l}."
        S = len(x)
        xn = [seq_rms_norm(r, w[p + "input_layernorm.weight"], 1, H, eps) for r in x]
        q = [seq_matvec(w[p + "self_attn.q_proj.weight"], r) for r in xn]
        k = [seq_matvec(w[p + "self_attn.k_proj.weight"], r) for r in xn]
        v = [seq_matvec(w[p + "self_attn.v_proj.weight"], r) for r in xn]
        theta = self.cfg["rope_theta"]
        for t in range(S):
            q[t] = rope(q[t], self.heads, d, pos0 + t, theta)
            k[t] = rope(k[t], self.kv, d, pos0 + t, theta)
            kc[pos0 + t], vc[pos0 + t] = k[t], v[t]
        total = pos0 + S
        K, scale, group = min(total, 16), f32(1) / np.sqrt(f32(d)), self.heads // self.kv
        keys, vals = np.array(kc[:total]), np.array(vc[:total])
        out = []
        for t in range(S):
            att = np.zeros(H, f32)
            for h in range(self.heads):
                g = h // group
                qh, kh = q[t][h * d:(h + 1) * d], keys[:, g * d:(g + 1) * d]
                acc = np.zeros(total, f32)
                for c in range(d):
                    acc = acc + kh[:, c] * qh[c]
                score = acc * scale
                order = sorted(range(total), key=lambda j: (-score[j], j))[:K]
                z = f32(0)
                for j in order:
                    z = z + score[j]
                if z < f32(1e-9):
                    z = f32(1)
                mix = np.zeros(d, f32)
                for j in order:
                    mix = mix + vals[j, g * d:(g + 1) * d] * (score[j] / z)
                att[h * d:(h + 1) * d] = mix
            r = x[t] + seq_matvec(w[p + "self_attn.o_proj.weight"], att)
            xn2 = seq_rms_norm(r, w[p + "post_attention_layernorm.weight"], 1, H, eps)
            g_ = seq_matvec(w[p + "mlp.gate_proj.weight"], xn2)
            u = seq_matvec(w[p + "mlp.up_proj.weight"], xn2)
            a = (g_ / (np.array([f32_of(math.exp, -e) for e in g_], f32) + f32(1))) * u
            out.append(r + seq_matvec(w[p + "mlp.down_proj.weight"], a))
        return out

    def logits(self, row):
        xf = seq_rms_norm(row, self.w["model.norm.weight"], 1, self.H, self.cfg["rms_norm_eps"])
        return seq_matvec(self.out, xf)

    def forward(self, hidden, n):
        x = [hidden[t * self.H:(t + 1) * self.H].astype(f32) for t in range(n)]
        for l in range(self.cfg["num_hidden_layers"]):
            kc, vc = [None] * n, [None] * n
            x = self.layer(l, x, kc, vc, 0)
        return np.concatenate([self.logits(r) for r in x])

    def forward_next(self, h):
        x = [h.astype(f32)]
        pos = len(self.kc[0]) if self.kc else 0
        for l in range(self.cfg["num_hidden_layers"]):
            self.kc[l].append(None)
            self.vc[l].append(None)
            x = self.layer(l, x, self.kc[l], self.vc[l], pos)
        return self.logits(x[0])


def assert_ulps(got, want, ulps=8):
    """Elementwise within `ulps` float32 spacings of the largest reference magnitude."""
    assert got.dtype == np.float32 and got.shape == want.shape
    tol = ulps * np.spacing(np.abs(want).max().astype(f32))
    assert np.abs(got - want).max() <= tol, (np.abs(got - want).max(), tol)


# ------------------------------------------------------------------ tiny qwen2-layout models

PROJ = [("self_attn.q_proj", "H", "H"), ("self_attn.k_proj", "KV", "H"),
        ("self_attn.v_proj", "KV", "H"), ("self_attn.o_proj", "H", "H"),
        ("mlp.gate_proj", "I", "H"), ("mlp.up_proj", "I", "H"), ("mlp.down_proj", "H", "I")]


def tiny_weights(H=16, heads=4, kv=2, I=24, L=2, V=40, lm_head=True, embed=True, seed=0,
                 scale=0.3):
    rng = np.random.default_rng(seed)
    dims = {"H": H, "KV": (H // heads) * kv, "I": I}
    w = {"model.norm.weight": (1 + 0.1 * rng.standard_normal(H)).astype(f32)}
    if embed:
        w["model.embed_tokens.weight"] = rng.standard_normal((V, H)).astype(f32)
    if lm_head:
        w["lm_head.weight"] = rng.standard_normal((V, H)).astype(f32)
    for l in range(L):
        p = f"model.layers.{l}."
        w[p + "input_layernorm.weight"] = (1 + 0.1 * rng.standard_normal(H)).astype(f32)
        w[p + "post_attention_layernorm.weight"] = (1 + 0.1 * rng.standard_normal(H)).astype(f32)
        for name, o, i in PROJ:
            w[p + name + ".weight"] = (scale * rng.standard_normal((dims[o], dims[i]))).astype(f32)
    cfg = dict(vocab_size=V, hidden_size=H, intermediate_size=I, num_hidden_layers=L,
               num_attention_heads=heads, num_key_value_heads=kv, head_dim=H // heads,
               rope_theta=10000.0, rms_norm_eps=1e-6)
    return w, cfg


def make_cfg(**fields):
    cfg = on.ModelConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def write_raw(path, tensors):
    """A safetensors file from (dtype text, shape, raw bytes) entries, in the published layout."""
    header, blob = {}, b""
    for name, (dtype, shape, raw) in tensors.items():
        header[name] = {"dtype": dtype, "shape": list(shape),
                        "data_offsets": [len(blob), len(blob) + len(raw)]}
        blob += raw
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + blob)


def to_bf16(a):
    """Round-to-nearest-even float32 -> bfloat16 bits, and the float32 values they stand for."""
    bits = a.astype(f32).view(np.uint32).astype(np.uint64)
    bits = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    return bits, (bits.astype(np.uint32) << 16).view(f32)


def save_model(path, w, dtype="F32"):
    """Writes w in dtype; returns the float32 weights the file holds."""
    if dtype == "F32":
        save_file(w, str(path))
        return w
    if dtype == "F16":
        half = {k: v.astype(np.float16) for k, v in w.items()}
        save_file(half, str(path))
        return {k: v.astype(f32) for k, v in half.items()}
    raw, held = {}, {}
    for k, v in w.items():
        bits, held[k] = to_bf16(v)
        raw[k] = ("BF16", v.shape, bits.tobytes())
    write_raw(path, raw)
    return held


@pytest.fixture
def tiny(tmp_path):
    """Factory: a tiny model file -> (engine, reference, weights)."""
    def build(dtype="F32", **kw):
        w, cfg = tiny_weights(**kw)
        held = save_model(tmp_path / f"m_{dtype}.safetensors", w, dtype)
        eng = on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / f"m_{dtype}.safetensors")))
        return eng, Ref(held, cfg), held
    return build


def hidden(n, H=16, seed=1):
    return np.random.default_rng(seed).standard_normal(n * H).astype(f32)


# ------------------------------------------------------------------ kernels

SIZES = [(1, 1), (3, 17), (17, 3), (8, 8), (97, 256), (256, 97), (33, 1000)]


@pytest.mark.parametrize("out_dim,in_dim", SIZES)
def test_dense_matmul_is_the_sequential_sum(out_dim, in_dim):
    rng = np.random.default_rng(out_dim * 1000 + in_dim)
    W = rng.standard_normal((out_dim, in_dim)).astype(f32)
    x = rng.standard_normal(in_dim).astype(f32)
    got = on.dense_matmul(x, W, in_dim, out_dim)
    assert got.dtype == f32 and got.shape == (out_dim,)
    np.testing.assert_array_equal(got, seq_matvec(W, x))


def test_dense_matmul_examples():
    W = np.array([[1, 2], [3, 4], [5, 6]], f32)
    np.testing.assert_array_equal(on.dense_matmul([1, 1], W, 2, 3), [3, 7, 11])
    np.testing.assert_array_equal(on.dense_matmul([], [], 0, 5), np.zeros(5, f32))
    assert on.dense_matmul([1.0], [1.0], 1, 0).shape == (0,)
    # extra values beyond in_dim / in_dim * out_dim are ignored; a float64 transposed view is cast
    Wt = np.asfortranarray(np.arange(12, dtype=np.float64).reshape(3, 4))
    np.testing.assert_array_equal(on.dense_matmul([1, 0, 0, 0, 99], Wt, 4, 3), [0, 4, 8])


@pytest.mark.parametrize("n,d", [(1, 1), (1, 3), (3, 17), (5, 97), (2, 256)])
def test_rms_norm_is_the_sequential_formula(n, d):
    rng = np.random.default_rng(n * 7 + d)
    x = (3 * rng.standard_normal(n * d)).astype(f32)
    w = rng.standard_normal(d).astype(f32)
    np.testing.assert_array_equal(on.rms_norm(x, w, n, d, 1e-6), seq_rms_norm(x, w, n, d, 1e-6))


def test_rms_norm_examples():
    np.testing.assert_allclose(on.rms_norm([3, 4], [1, 1], 1, 2, 0.0), [0.8485281, 1.1313709],
                               rtol=1e-6)
    np.testing.assert_allclose(on.rms_norm([3, 4], [2, 0.5], 1, 2, 0.0), [1.6970563, 0.5656854],
                               rtol=1e-6)
    # each row by its own mean square, one weight vector for all rows
    rows = on.rms_norm([3, 4, 30, 40, 0.3, 0.4], [2, 0.5], 3, 2, 0.0).reshape(3, 2)
    np.testing.assert_allclose(rows, np.tile([1.6970563, 0.5656854], (3, 1)), rtol=1e-6)
    assert on.rms_norm([1.0], [1.0], 1, 0, 0.0).shape == (0,)


@pytest.mark.parametrize("call,args", [
    ("dense_matmul", ([1, 2], np.ones(6), 3, 2)),      # x shorter than in_dim
    ("dense_matmul", ([1, 2], np.ones(5), 2, 3)),      # W shorter than in_dim * out_dim
    ("dense_matmul", ([1, 2], np.ones(6), -1, 2)),
    ("dense_matmul", ([1, 2], np.ones(6), 2, -3)),
    ("rms_norm", (np.ones(5), np.ones(3), 2, 3, 0.0)),  # x shorter than n * d
    ("rms_norm", (np.ones(6), np.ones(2), 2, 3, 0.0)),  # w shorter than d
    ("rms_norm", (np.ones(6), np.ones(3), -2, 3, 0.0)),
    ("rms_norm", (np.ones(6), np.ones(3), 2, -3, 0.0)),
])
def test_kernels_refuse_short_arrays_and_negative_sizes(call, args):
    with pytest.raises(ValueError):
        getattr(on, call)(*args)


# ------------------------------------------------------------------ construction

def test_param_count_is_the_construction_estimate(tmp_path):
    w, cfg = tiny_weights(H=64, heads=4, kv=4, I=128, L=2, V=100)
    save_model(tmp_path / "m.safetensors", w)
    eng = on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "m.safetensors")))
    assert eng.param_count == 96832
    # kv_dim != H: the estimate still counts 4 H^2 + H kv_dim per layer, not the tensors
    w, cfg = tiny_weights(H=16, heads=4, kv=1, I=24, L=3, V=40, lm_head=False)
    save_model(tmp_path / "g.safetensors", w)
    eng = on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "g.safetensors")))
    assert eng.param_count == 16 + 40 * 16 + 3 * (4 * 256 + 16 * 4 + 3 * 16 * 24 + 2 * 16)


def test_no_layers_is_norm_and_output_matrix(tmp_path):
    w, cfg = tiny_weights(L=0, lm_head=False)
    save_model(tmp_path / "m.safetensors", w)
    eng = on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "m.safetensors")))
    assert eng.param_count == 16 + 40 * 16
    h = hidden(1)
    xf = seq_rms_norm(h, w["model.norm.weight"], 1, 16, 1e-6)
    np.testing.assert_array_equal(eng.forward(h, 1), seq_matvec(w["model.embed_tokens.weight"], xf))


@pytest.mark.parametrize("fields", [
    dict(head_dim=0),                                      # the heads/head_dim check
    dict(num_attention_heads=0),
    dict(num_key_value_heads=0),
    dict(num_key_value_heads=-2),
    dict(num_key_value_heads=3),                           # 4 heads, not a multiple of 3
    dict(head_dim=8),                                      # 4 * 8 != 16
    dict(hidden_size=12, head_dim=3),                      # odd head_dim, 4 * 3 == 12
    dict(vocab_size=-1),
    dict(intermediate_size=-5),
], ids=str)
def test_invalid_config_is_refused_at_construction(tmp_path, fields):
    w, cfg = tiny_weights()
    save_model(tmp_path / "m.safetensors", w)
    with pytest.raises(RuntimeError, match=r"^ForwardEngine: invalid config"):
        on.ForwardEngine(make_cfg(**{**cfg, **fields}), on.Safetensors(str(tmp_path / "m.safetensors")))


@pytest.mark.parametrize("name,shape", [("model.norm.weight", (15,)),
                                        ("lm_head.weight", (39, 16)),
                                        ("lm_head.weight", (16 * 40 - 1,))])
def test_short_output_matrix_or_final_norm_is_refused(tmp_path, name, shape):
    w, cfg = tiny_weights()
    w[name] = np.ones(shape, f32)
    save_model(tmp_path / "m.safetensors", w)
    with pytest.raises(RuntimeError, match=r"^ForwardEngine: invalid config"):
        on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "m.safetensors")))


@pytest.mark.parametrize("drop,missing", [
    (["model.norm.weight"], "model.norm.weight"),
    (["lm_head.weight", "model.embed_tokens.weight"], "model.embed_tokens.weight"),
])
def test_missing_global_tensor(tmp_path, drop, missing):
    w, cfg = tiny_weights()
    for k in drop:
        del w[k]
    save_model(tmp_path / "m.safetensors", w)
    with pytest.raises(RuntimeError, match=f"^Safetensors: tensor not found: {missing}$"):
        on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "m.safetensors")))


@pytest.mark.parametrize("lm_head,tie", [(True, True), (True, False), (False, True), (False, False)])
def test_output_matrix_follows_the_file_not_tie_word_embeddings(tmp_path, lm_head, tie):
    w, cfg = tiny_weights(L=0, lm_head=lm_head)
    save_model(tmp_path / "m.safetensors", w)
    eng = on.ForwardEngine(make_cfg(**cfg, tie_word_embeddings=tie),
                           on.Safetensors(str(tmp_path / "m.safetensors")))
    out = w["lm_head.weight"] if lm_head else w["model.embed_tokens.weight"]
    h = hidden(1)
    np.testing.assert_array_equal(eng.forward(h, 1),
                                  seq_matvec(out, seq_rms_norm(h, w["model.norm.weight"], 1, 16, 1e-6)))


def test_engine_keeps_its_reader_alive_and_copies_its_config(tmp_path):
    w, cfg = tiny_weights()
    save_model(tmp_path / "m.safetensors", w)
    config = make_cfg(**cfg)
    eng = on.ForwardEngine(config, on.Safetensors(str(tmp_path / "m.safetensors")))
    gc.collect()
    before = eng.forward(hidden(2), 2)
    config.hidden_size, config.num_hidden_layers, config.vocab_size = 8, 0, 3
    gc.collect()
    np.testing.assert_array_equal(eng.forward(hidden(2), 2), before)


# ------------------------------------------------------------------ layer tensors

def _engine(tmp_path, w, cfg):
    save_model(tmp_path / "m.safetensors", w)
    return on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "m.safetensors")))


@pytest.mark.parametrize("case", ["quantised", "one_projection"])
def test_missing_projection_is_the_gptq_error_on_first_pass(tmp_path, case):
    w, cfg = tiny_weights()
    if case == "quantised":
        for k in [k for k in w if k.endswith("_proj.weight")]:
            w[k.replace(".weight", ".qweight")] = w.pop(k).view(np.int32)
    else:
        del w["model.layers.1.mlp.down_proj.weight"]
    eng = _engine(tmp_path, w, cfg)  # construction touches no layer tensor
    for call in (lambda: eng.forward(hidden(1), 1), lambda: eng.forward_next(hidden(1)),
                 lambda: eng.generate(hidden(1), 2)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == GPTQ


def test_missing_layer_norm_names_the_tensor(tmp_path):
    w, cfg = tiny_weights()
    del w["model.layers.1.post_attention_layernorm.weight"]
    eng = _engine(tmp_path, w, cfg)
    with pytest.raises(RuntimeError, match="^Safetensors: tensor not found: "
                                           "model.layers.1.post_attention_layernorm.weight$"):
        eng.forward(hidden(1), 1)


@pytest.mark.parametrize("name,shape", [
    ("model.layers.0.input_layernorm.weight", (15,)),
    ("model.layers.0.self_attn.k_proj.weight", (16, 16)),    # H x H where kv_dim x H is due
    ("model.layers.1.mlp.down_proj.weight", (24, 17)),
    ("model.layers.1.self_attn.q_proj.weight", (16, 15)),
])
def test_layer_tensor_with_wrong_element_count_is_refused(tmp_path, name, shape):
    w, cfg = tiny_weights()
    w[name] = np.ones(shape, f32)
    eng = _engine(tmp_path, w, cfg)
    with pytest.raises(RuntimeError, match=f"^ForwardEngine: tensor {name} has "):
        eng.forward_next(hidden(1))


def test_layer_index_is_plain_decimal(tmp_path):
    w, cfg = tiny_weights(L=11, H=8, heads=2, kv=1, I=8, V=8)
    w["model.layers.10.mlp.up_proj.weight"] = np.ones((8, 7), f32)
    eng = _engine(tmp_path, w, cfg)
    with pytest.raises(RuntimeError, match="^ForwardEngine: tensor model.layers.10.mlp.up_proj.weight"):
        eng.forward(hidden(1, H=8), 1)


def test_non_float_projection_is_the_reader_error(tmp_path):
    w, cfg = tiny_weights()
    raw = {k: ("F32", v.shape, v.tobytes()) for k, v in w.items()}
    name = "model.layers.0.self_attn.v_proj.weight"
    raw[name] = ("I32", w[name].shape, w[name].view(np.int32).tobytes())
    write_raw(tmp_path / "m.safetensors", raw)
    eng = on.ForwardEngine(make_cfg(**cfg), on.Safetensors(str(tmp_path / "m.safetensors")))
    with pytest.raises(RuntimeError, match=f"^Safetensors: to_float on non-float tensor {name}$"):
        eng.forward(hidden(1), 1)


@pytest.mark.parametrize("name", ["lm_head.weight", "model.layers.1.self_attn.o_proj.weight"])
def test_entry_outside_the_data_region_is_refused(tmp_path, name):
    # weights are read in place: an entry whose bytes leave the data region is refused before
    # any read (the output matrix at construction, a layer tensor on the first pass)
    w, cfg = tiny_weights()
    tensors = {k: ("F32", v.shape, v.tobytes()) for k, v in w.items()}
    write_raw(tmp_path / "m.safetensors", tensors)
    blob = (tmp_path / "m.safetensors").read_bytes()
    n = struct.unpack("<Q", blob[:8])[0]
    header, data = json.loads(blob[8:8 + n]), blob[8 + n:]
    header[name]["data_offsets"][1] = len(data) + 4
    text = json.dumps(header).encode()
    (tmp_path / "m.safetensors").write_bytes(struct.pack("<Q", len(text)) + text + data)
    st = on.Safetensors(str(tmp_path / "m.safetensors"))
    with pytest.raises(RuntimeError, match=f"^Safetensors: .*{name}"):
        on.ForwardEngine(make_cfg(**cfg), st).forward(hidden(1), 1)


# ------------------------------------------------------------------ forward pass

@pytest.mark.parametrize("dtype", ["F32", "F16", "BF16"])
def test_forward_matches_reference(tiny, dtype):
    eng, ref, _ = tiny(dtype)
    h = hidden(5)
    got = eng.forward(h, 5, True)
    assert got.shape == (5 * 40,)
    assert_ulps(got, ref.forward(h, 5))
    np.testing.assert_array_equal(eng.forward(h, 5), got[-40:])


def test_forward_over_more_than_16_positions(tiny):
    # with 20 positions only the 16 best-scoring ones of each query and head are mixed
    eng, ref, _ = tiny(kv=1)
    h = hidden(20, seed=4)
    assert_ulps(eng.forward(h, 20, True), ref.forward(h, 20))


def test_forward_next_matches_reference_past_16_positions(tiny):
    eng, ref, _ = tiny("BF16")
    h = hidden(19, seed=2)
    for t in range(19):
        assert_ulps(eng.forward_next(h[t * 16:(t + 1) * 16]), ref.forward_next(h[t * 16:(t + 1) * 16]))


def test_forward_has_no_causal_mask(tiny):
    eng, _, _ = tiny()
    h = hidden(3)
    first = eng.forward(h, 3, True)[:40]
    h[2 * 16] += 1.0
    assert not np.array_equal(eng.forward(h, 3, True)[:40], first)


def test_fresh_and_reset_forward_next_equal_forward_of_one(tiny):
    eng, _, _ = tiny()
    h = hidden(1)
    one = eng.forward(h, 1)
    np.testing.assert_array_equal(eng.forward_next(h), one)  # caches exist from construction
    eng.forward_next(hidden(1, seed=5))
    eng.reset_cache()
    np.testing.assert_array_equal(eng.forward_next(h), one)


def test_forward_leaves_the_cache_alone(tiny):
    eng, _, _ = tiny()
    a, b, c = hidden(1, seed=1), hidden(1, seed=2), hidden(4, seed=3)
    eng.forward_next(a)
    plain = eng.forward_next(b)
    eng.reset_cache()
    eng.forward_next(a)
    eng.forward(c, 4, True)
    np.testing.assert_array_equal(eng.forward_next(b), plain)


@pytest.mark.parametrize("sign", [1, -1])
def test_single_position_mixes_score_times_value_without_softmax(tmp_path, sign):
    # one layer whose keys are +-queries, values the normed input, o_proj the identity and a
    # feed-forward of zeros: the layer adds the head's value when its score is positive and
    # score * value when it is negative (the sum falls to the floor and divides by 1)
    H, heads = 8, 2
    rng = np.random.default_rng(3)
    wq = rng.standard_normal((H, H)).astype(f32)
    eye = np.eye(H, dtype=f32)
    w = {"model.norm.weight": np.ones(H, f32), "lm_head.weight": eye,
         "model.layers.0.input_layernorm.weight": np.ones(H, f32),
         "model.layers.0.post_attention_layernorm.weight": np.ones(H, f32),
         "model.layers.0.self_attn.q_proj.weight": wq,
         "model.layers.0.self_attn.k_proj.weight": (sign * wq).astype(f32),
         "model.layers.0.self_attn.v_proj.weight": eye,
         "model.layers.0.self_attn.o_proj.weight": eye,
         "model.layers.0.mlp.gate_proj.weight": np.zeros((4, H), f32),
         "model.layers.0.mlp.up_proj.weight": np.zeros((4, H), f32),
         "model.layers.0.mlp.down_proj.weight": np.zeros((H, 4), f32)}
    cfg = dict(vocab_size=H, hidden_size=H, intermediate_size=4, num_hidden_layers=1,
               num_attention_heads=heads, num_key_value_heads=heads, head_dim=H // heads)
    eng = _engine(tmp_path, w, cfg)
    h = rng.standard_normal(H).astype(f32)
    xn = seq_rms_norm(h, np.ones(H, f32), 1, H, 1e-6)
    q = wq.astype(np.float64) @ xn
    x = h.astype(np.float64).copy()
    for g in range(heads):
        s = slice(g * 4, (g + 1) * 4)
        score = sign * float(q[s] @ q[s]) / 2.0
        x[s] += xn[s] * (1.0 if score >= 1e-9 else score)
    want = x / np.sqrt(np.mean(x * x) + 1e-6)
    np.testing.assert_allclose(eng.forward_next(h), want, rtol=1e-5, atol=1e-5)


def test_hidden_size_errors(tiny):
    eng, _, _ = tiny()
    assert eng.forward(np.zeros(0, f32), 0).shape == (0,)
    assert eng.forward(np.zeros(0, f32), 0, True).shape == (0,)
    for n, size in [(2, 31), (2, 33), (-1, 16), (0, 16)]:
        with pytest.raises(RuntimeError, match="^ForwardEngine: hidden size mismatch$"):
            eng.forward(np.zeros(size, f32), n)
    for size in [15, 17, 0]:
        with pytest.raises(RuntimeError,
                           match="^ForwardEngine::forward_next: hidden must be length H$"):
            eng.forward_next(np.zeros(size, f32))
        with pytest.raises(RuntimeError,
                           match="^ForwardEngine::generate: h_prompt must be length H$"):
            eng.generate(np.zeros(size, f32), 3)


def test_hidden_is_the_leading_values_of_the_first_dimension(tiny):
    eng, _, _ = tiny()
    h = hidden(1)
    block = np.zeros((16, 3), f32)
    block.reshape(-1)[:16] = h
    np.testing.assert_array_equal(eng.forward(block, 1), eng.forward(h, 1))
    with pytest.raises(RuntimeError, match="hidden must be length H"):
        eng.forward_next(np.zeros((16, 0), f32))  # first dimension 16, no values


# ------------------------------------------------------------------ generation

@pytest.mark.parametrize("logits,want", [([1.0, 3.0, 3.0], 1), ([], -1), ([2.0], 0),
                                         ([float("nan"), 5.0], 0), ([1.0, float("nan"), 2.0], 2),
                                         ((-3, -1, -2), 1)])
def test_argmax(logits, want):
    assert on.ForwardEngine.argmax(logits) == want


def test_generate_feeds_back_rows_of_the_output_matrix(tiny):
    eng, _, w = tiny()
    h = hidden(1)
    got = eng.generate(h, 6)
    assert len(got) == 6  # eos_id defaults to -1
    eng.reset_cache()
    want, x = [], h
    for _ in range(6):
        want.append(int(np.argmax(eng.forward_next(x))))
        x = w["lm_head.weight"][want[-1]]
    assert got == want
    assert eng.generate(h, 6) == got  # every call starts from a reset cache


def test_generate_stops_at_eos_and_keeps_it(tiny):
    eng, _, _ = tiny()
    h = hidden(1)
    first = eng.generate(h, 1)[0]
    assert eng.generate(h, 5, eos_id=first) == [first]
    seq = eng.generate(h, 8)
    later = seq[3]
    stop = seq.index(later)
    assert eng.generate(h, 8, later) == seq[:stop + 1]


def test_generate_zero_and_negative_counts_reset_the_cache(tiny):
    eng, _, _ = tiny()
    h = hidden(1)
    one = eng.forward(h, 1)
    for n, error in [(0, None), (-1, ValueError)]:
        eng.forward_next(hidden(1, seed=9))
        if error is None:
            assert eng.generate(h, n) == []
        else:
            with pytest.raises(error, match="vector::reserve"):
                eng.generate(h, n)
        np.testing.assert_array_equal(eng.forward_next(h), one)  # position 0 again


def test_generate_leaves_the_sequence_in_the_cache(tiny):
    eng, _, w = tiny()
    h = hidden(1)
    toks = eng.generate(h, 3)
    after = eng.forward_next(w["lm_head.weight"][toks[-1]])
    eng.reset_cache()
    x = h
    for t in toks:
        eng.forward_next(x)
        x = w["lm_head.weight"][t]
    np.testing.assert_array_equal(eng.forward_next(x), after)
