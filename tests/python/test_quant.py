"""Block-quantized weights (Q8_0, Q4_0, Q5_0; Q5_1 as GGUF files hold it): the blocks against
gguf's own quantizer and dequantizer, a quantized model against a numpy reference that uses the dequantized weights and
the engine's rounding of the inputs, and the same bits on every path."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _ostrel_nano
from ostrel_nano import Model
from test_model import IDS, reference_logits, write_checkpoint

gguf = pytest.importorskip("gguf")
from gguf.quants import dequantize, quantize  # noqa: E402

f32 = np.float32
# The types a checkpoint is quantized to at load.
TYPES = {"Q8_0": gguf.GGMLQuantizationType.Q8_0, "Q4_0": gguf.GGMLQuantizationType.Q4_0,
         "Q5_0": gguf.GGMLQuantizationType.Q5_0}
BLOCK_BYTES = {"Q8_0": 34, "Q4_0": 18}


def bits(a):
    return np.ascontiguousarray(a, f32).view(np.uint32)


# ------------------------------------------------------------------ blocks

def hostile_scales():
    """Half scales at the edges: zeros, the smallest subnormal, the largest finite, infinities,
    NaNs."""
    return np.array([0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF,
                     0x7C00, 0xFC00, 0x7E00, 0x7C01, 0x3C00, 0xBC00], np.uint16)


@pytest.mark.parametrize("name", BLOCK_BYTES)
def test_dequantization_equals_gguf_bit_for_bit(name):
    rng = np.random.default_rng(3)
    size = BLOCK_BYTES[name]
    raw = rng.integers(0, 256, (500, size), dtype=np.uint8)       # any half, any codes
    scales = hostile_scales()
    raw[:len(scales), :2] = scales.view(np.uint8).reshape(-1, 2)
    # every code at every position: code (i + j) mod 256 (Q8_0) or mod 16 (Q4_0, both nibbles)
    for j in range(len(scales), len(scales) + 16):
        codes = (np.arange(size - 2) + j) % 256
        raw[j, 2:] = codes if name == "Q8_0" else (codes % 16) | ((codes + 7) % 16) << 4
    raw[-1, :2] = np.array([0x3C00], np.uint16).view(np.uint8)   # scale 1: the codes themselves
    raw[-1, 2:] = np.arange(size - 2) * 17 % 256
    with np.errstate(invalid="ignore", over="ignore"):
        want = dequantize(raw, TYPES[name]).reshape(-1).astype(f32)
    got = _ostrel_nano.dequantize_blocks(raw.reshape(-1), name)
    assert np.array_equal(bits(got), bits(want))
    if name == "Q4_0":
        assert set(np.unique(got[-32:])) == set(np.arange(-8, 8, dtype=f32))


K_TYPES = {"Q4_K": (gguf.GGMLQuantizationType.Q4_K, 144, (0, 2)),
           "Q6_K": (gguf.GGMLQuantizationType.Q6_K, 210, (208,))}


@pytest.mark.parametrize("name", K_TYPES)
def test_k_type_dequantization_equals_gguf_bit_for_bit(name):
    qtype, size, halves = K_TYPES[name]
    rng = np.random.default_rng(8)
    raw = rng.integers(0, 256, (300, size), dtype=np.uint8)    # every code, scale and min
    scales = hostile_scales()
    for at in halves:                                          # edge halves in every slot
        raw[:len(scales), at:at + 2] = scales.view(np.uint8).reshape(-1, 2)
        raw[len(scales):2 * len(scales), at:at + 2] = scales[::-1].copy().view(np.uint8).reshape(-1, 2)
    with np.errstate(invalid="ignore", over="ignore"):
        want = dequantize(raw, qtype).reshape(-1).astype(f32)
    got = _ostrel_nano.dequantize_blocks(raw.reshape(-1), name)
    assert np.array_equal(bits(got), bits(want))


Q5_TYPES = {"Q5_0": (gguf.GGMLQuantizationType.Q5_0, 1), "Q5_1": (gguf.GGMLQuantizationType.Q5_1, 2)}


def q5_blocks(codes, halves):
    """Blocks of 5-bit codes (n, 32) after their halves (n, 1 or 2) as GGUF lays them out: the
    halves, 4 bytes whose bit i (little-endian) is bit 4 of code i, 16 bytes whose low nibbles
    hold the low 4 bits of codes 0 .. 15 and high nibbles those of 16 .. 31."""
    codes = codes.astype(np.uint8)
    qh = np.packbits(codes >> 4, axis=-1, bitorder="little")
    low = codes & 15
    halves = np.ascontiguousarray(halves, np.uint16).view(np.uint8).reshape(len(codes), -1)
    return np.concatenate([halves, qh, low[:, :16] | low[:, 16:] << 4], axis=1)


@pytest.mark.parametrize("name", Q5_TYPES)
def test_q5_dequantization_equals_gguf_bit_for_bit(name):
    qtype, n_halves = Q5_TYPES[name]
    rng = np.random.default_rng(5)
    codes = rng.integers(0, 32, (300, 32))
    pattern = (np.arange(32)[None, :] + np.arange(32)[:, None]) % 32    # every code everywhere
    codes[:32], codes[32:64] = pattern, pattern[::-1]
    halves = rng.integers(0, 1 << 16, (300, n_halves)).astype(np.uint16)  # any half
    scales = hostile_scales()
    halves[:len(scales)] = scales[:, None]                    # edge halves in every slot
    halves[len(scales):2 * len(scales), -1] = scales[::-1]
    halves[-1] = 0x3C00                                       # scale (and minimum) 1
    codes[-1] = rng.permutation(32)
    raw = q5_blocks(codes, halves)
    with np.errstate(invalid="ignore", over="ignore"):
        want = dequantize(raw, qtype).reshape(-1).astype(f32)
    got = _ostrel_nano.dequantize_blocks(raw.reshape(-1), name)
    assert np.array_equal(bits(got), bits(want))
    assert np.array_equal(got[-32:], codes[-1] - 16 if name == "Q5_0" else codes[-1] + 1)
    with pytest.raises(ValueError, match="whole number of blocks"):
        _ostrel_nano.dequantize_blocks(raw.reshape(-1)[:-1], name)


def quantizer_inputs():
    """Blocks of normal values at scales from subnormal to past the half range, zero blocks,
    ties of the rounding, equal magnitudes of both signs, one value dominating its block."""
    rng = np.random.default_rng(4)
    x = rng.standard_normal((300, 32)).astype(f32)
    x *= np.exp2(rng.uniform(-140, 40, (300, 1))).astype(f32)
    x[0] = 0
    x[1] = np.arange(32, dtype=f32) - f32(15.5)                   # ties at every half
    x[2] = (np.arange(32, dtype=f32) - 16) * f32(127 / 16) + f32(0.5)
    x[3, ::2], x[3, 1::2] = 3, -3                                 # |max| of both signs
    x[4] = 1e-3
    x[4, 7] = -1e4
    x[5] = f32(1e-45)                                             # the smallest subnormal
    x[6] = f32(3e38) * np.sign(rng.standard_normal(32))           # scales past the half range
    x[7] = np.linspace(-8.5, 7.5, 32, dtype=f32)                  # Q4_0 codes to 15 and beyond
    x[8] = np.linspace(-16.5, 16.5, 32, dtype=f32)                # Q5_0 codes to 31 and beyond
    return x


@pytest.mark.parametrize("name", TYPES)
def test_quantizer_equals_gguf(name):
    x = quantizer_inputs()
    with np.errstate(over="ignore", invalid="ignore"):
        want = quantize(x, TYPES[name]).reshape(-1)
    assert np.array_equal(_ostrel_nano.quantize_blocks(x.reshape(-1), name), want)


@pytest.mark.parametrize("x,match", [
    (np.zeros(33, f32), "multiple of 32"),
    (np.full(32, np.inf, f32), "finite"),
])
def test_quantizer_errors(x, match):
    with pytest.raises(ValueError, match=match):
        _ostrel_nano.quantize_blocks(x, "Q8_0")
    with pytest.raises(ValueError, match="Q8_0"):
        _ostrel_nano.quantize_blocks(np.zeros(32, f32), "Q5_1")


# ------------------------------------------------------------------ models

def q8_inputs(v):
    """The engine's rounding of a product's inputs: per block of 32, scale amax / 127, codes
    to nearest (ties to even); what the codes stand for."""
    b = v.reshape(-1, 32)
    d = np.abs(b).max(-1, keepdims=True) / f32(127)
    with np.errstate(divide="ignore"):
        inv = np.where(d == 0, f32(0), f32(1) / d).astype(f32)
    return (np.rint(np.clip(b * inv, -127, 127)) * d).astype(f32).reshape(v.shape)


def dequantized(w, name):
    """The weights a model quantized to `name` at load computes with."""
    out = {}
    for k, v in w.items():
        if v.ndim == 2 and v.shape[1] % 32 == 0:
            with np.errstate(over="ignore"):
                v = dequantize(quantize(v, TYPES[name]), TYPES[name]).astype(f32)
        out[k] = v
    return out


DIMS = {"H": 64, "heads": 4, "kv": 2, "I": 96, "V": 100}


@pytest.mark.parametrize("name", TYPES)
@pytest.mark.parametrize("lm_head", [False, True])
def test_quantized_logits_match_numpy_reference(tmp_path, name, lm_head):
    """The engine and the reference multiply the same dequantized weights by the same rounded
    inputs; they differ only in the order of float additions (exact integer sums of four
    products and one fused multiply-add per block, against numpy's pairwise sums of rounded
    products), about in_dim * 2^-24 of a product's scale, which two layers grow to a few
    1e-7 of the largest logit: 2e-5 leaves room. One input code rounded differently would move
    a logit by about 1e-3, and the unquantized weights or unrounded inputs by 1e-2 and more, so
    the tolerance tells them apart."""
    w, cfg = write_checkpoint(tmp_path, "F32", bias=True, lm_head=lm_head, **DIMS)
    ids = IDS % cfg["vocab_size"]
    got = Model.from_pretrained(tmp_path, quantize=name.lower()).logits(ids)
    wq = dequantized(w, name)
    want = reference_logits(wq, cfg, ids, q8_inputs)
    scale = np.abs(want).max()
    assert np.abs(got - want).max() / scale < 2e-5
    assert np.abs(got - reference_logits(wq, cfg, ids)).max() / scale > 1e-3
    assert np.abs(got - reference_logits(w, cfg, ids)).max() / scale > 1e-3


def test_rows_that_are_not_whole_blocks_stay_as_stored(tmp_path):
    # widths 40 and 56: no matrix can be cut into blocks of 32, so nothing changes
    write_checkpoint(tmp_path, "BF16", bias=True, H=40, heads=4, kv=2, I=56, V=50)
    plain = Model.from_pretrained(tmp_path).logits(IDS)
    assert np.array_equal(bits(Model.from_pretrained(tmp_path, quantize="q4_0").logits(IDS)),
                          bits(plain))


def test_quantize_errors(tmp_path):
    w, cfg = write_checkpoint(tmp_path, "F32", **DIMS)
    with pytest.raises(ValueError, match="quantize must be one of"):
        Model.from_pretrained(tmp_path, quantize="q5_k")
    bad = tmp_path / "bad"
    write_checkpoint(bad, "F32", **DIMS)
    from safetensors.numpy import load_file, save_file
    t = load_file(bad / "model.safetensors")
    t["model.layers.1.mlp.up_proj.weight"][3, 5] = np.nan
    save_file(t, bad / "model.safetensors")
    with pytest.raises(RuntimeError, match="up_proj.weight holds a value that is not finite"):
        Model.from_pretrained(bad, quantize="q8_0")


def test_quantized_weights_take_their_block_bytes(tmp_path):
    write_checkpoint(tmp_path, "F32", bias=True, lm_head=True, **DIMS)
    H, I, V, kv = 64, 96, 100, 32
    matrices = 2 * V * H + 2 * (2 * H * H + 2 * kv * H + 3 * H * I)
    small = 2 * (2 * H + H + 2 * kv) + H            # norms and biases, F32
    for name, per_block in (("q8_0", 34), ("q4_0", 18), ("q5_0", 22)):
        m = Model.from_pretrained(tmp_path, quantize=name)
        assert m._native.weight_nbytes == matrices // 32 * per_block + 4 * small


RUN_PATHS = """
import sys, numpy as np, _ostrel_nano, ostrel_nano
model = ostrel_nano.Model.from_pretrained(sys.argv[1], quantize=sys.argv[3] or None)
native = model._native
ids = np.arange(40, dtype=np.int32) * 7 % 100
whole = native.prefill(ids, True)
native.reset()
steps = np.concatenate([native.prefill(ids[i:i + 1], True) for i in range(40)])
# the sequence stepped together with two others, each from its own prefix
caches = [native.new_cache() for _ in range(3)]
native.prefill_cache(caches[0], ids[:30], True)
native.prefill_cache(caches[1], ids[5:9], True)
native.prefill_cache(caches[2], ids[:1], True)
batch = [native.step_caches(caches, np.array([ids[30 + i], 3, 9], np.int32))[0]
         for i in range(10)]
np.save(sys.argv[2], np.stack([whole, steps, np.concatenate([whole[:30], np.stack(batch)])]))
print(_ostrel_nano.instruction_set())
"""


@pytest.mark.parametrize("name", ["q8_0", "q4_0", "q5_0", "Q5_1"])
def test_same_bits_for_threads_instruction_sets_prefill_steps_and_batches(tmp_path, name):
    """Lower case: quantized at load; upper case: a GGUF file of that type (gguf's quantizer)."""
    w, cfg = write_checkpoint(tmp_path, "BF16", bias=True, lm_head=True, **DIMS)
    model, quantize = tmp_path, name
    if name.isupper():
        from test_gguf import write_gguf
        model, quantize = tmp_path / "model.gguf", ""
        write_gguf(model, w, cfg, name)
    runs = {}
    for isa in ("scalar", "avx2", "avx512"):
        for threads in ("1", "3"):
            out = tmp_path / f"{isa}_{threads}.npy"
            env = {**os.environ, "OSTREL_ISA": isa, "OMP_NUM_THREADS": threads}
            used = subprocess.run([sys.executable, "-c", RUN_PATHS, str(model), str(out), quantize],
                                  env=env, check=True, capture_output=True, text=True,
                                  timeout=120).stdout.strip()
            runs[(used, threads)] = np.load(out)
    first = runs[("scalar", "1")]
    assert np.array_equal(bits(first[0]), bits(first[1]))
    assert np.array_equal(bits(first[0]), bits(first[2]))
    for key, got in runs.items():
        assert np.array_equal(bits(got), bits(first)), key
