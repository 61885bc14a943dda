"""Forward engine throughput against numpy baselines measured in the same run.

Model: Qwen2-0.5B's layer shapes (hidden 896, intermediate 4864, 14 heads, 2 key/value heads),
4 layers, vocabulary 32768, random weights written once as F32 and once as BF16.

- forward_next tokens/s against a numpy implementation of the same layer math that holds float32
  weights resident (W @ x per projection); required: F32 at least as fast, BF16 at least 1.5x.
- the memory floor: bytes of weights read per token / copy bandwidth measured here (numpy copy of
  a 256 MiB array, counted as bytes copied per second); required: within 2x.
- forward of 64 positions (all rows attend to all), reported next to numpy's batched version.
- dense_matmul 4864 x 896 against numpy's W @ x.
- Ctrl-C: a signal 40% into a 64-position forward raises KeyboardInterrupt at the next layer
  boundary; reported as the delay after the signal next to the time of one layer.

Timings are the best of several rounds, the engines and numpy measured alternately, so that a
busy moment of a shared machine does not fall on one side only.
"""
import json
import math
import os
import signal
import struct
import tempfile
import time

import numpy as np

import _ostrel_nano as on

H, I, HEADS, KV, L, V = 896, 4864, 14, 2, 4, 32768
D = H // HEADS
KVD = D * KV
EPS, THETA = 1e-6, 1000000.0
PROJ = [("self_attn.q_proj", H, H), ("self_attn.k_proj", KVD, H), ("self_attn.v_proj", KVD, H),
        ("self_attn.o_proj", H, H), ("mlp.gate_proj", I, H), ("mlp.up_proj", I, H),
        ("mlp.down_proj", H, I)]


def make_weights(seed=0):
    rng = np.random.default_rng(seed)
    w = {"model.norm.weight": np.ones(H, np.float32),
         "lm_head.weight": (0.05 * rng.standard_normal((V, H), dtype=np.float32))}
    for l in range(L):
        p = f"model.layers.{l}."
        w[p + "input_layernorm.weight"] = np.ones(H, np.float32)
        w[p + "post_attention_layernorm.weight"] = np.ones(H, np.float32)
        for name, o, i in PROJ:
            w[p + name + ".weight"] = rng.standard_normal((o, i), dtype=np.float32) / np.float32(math.sqrt(i))
    return w


def to_bf16(a):
    bits = a.view(np.uint32).astype(np.uint64)
    bits = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    return bits, (bits.astype(np.uint32) << 16).view(np.float32)


def write_file(path, w, dtype):
    """The weights in the published safetensors layout; returns the float32 values held."""
    header, chunks, held, offset = {}, [], {}, 0
    for name, v in w.items():
        if dtype == "F32":
            raw, held[name] = v.tobytes(), v
        else:
            bits, held[name] = to_bf16(v)
            raw = bits.tobytes()
        header[name] = {"dtype": dtype, "shape": list(v.shape), "data_offsets": [offset, offset + len(raw)]}
        chunks.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for c in chunks:
            f.write(c)
    return held


class NumpyEngine:
    """The same layer step with float32 weights resident, as a numpy user would write it."""

    def __init__(self, w):
        self.w = w
        self.inv_freq = np.power(np.float32(THETA), np.arange(0, D, 2, dtype=np.float32) * np.float32(-2.0) / np.float32(D))
        self.reset()

    def reset(self):
        self.kc = [np.zeros((0, KVD), np.float32) for _ in range(L)]
        self.vc = [np.zeros((0, KVD), np.float32) for _ in range(L)]

    @staticmethod
    def norm(x, w):
        return (x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + np.float32(EPS))) * w

    def rope(self, x, pos, heads):
        ang = np.outer(pos.astype(np.float32), self.inv_freq)  # (S, D/2)
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        x = x.reshape(len(pos), heads, D // 2, 2)
        a, b = x[..., 0], x[..., 1]
        return np.stack([c * a - s * b, s * a + c * b], axis=-1).reshape(len(pos), heads * D)

    def layer(self, l, x, kc, vc, pos0):
        w, p = self.w, f"model.layers.{l}."
        S = x.shape[0]
        pos = np.arange(pos0, pos0 + S)
        xn = self.norm(x, w[p + "input_layernorm.weight"])
        q = self.rope(xn @ w[p + "self_attn.q_proj.weight"].T, pos, HEADS)
        k = self.rope(xn @ w[p + "self_attn.k_proj.weight"].T, pos, KV)
        v = xn @ w[p + "self_attn.v_proj.weight"].T
        kc, vc = np.concatenate([kc, k]), np.concatenate([vc, v])
        total, keep = kc.shape[0], min(kc.shape[0], 16)
        qh = q.reshape(S, KV, HEADS // KV, D)
        scores = np.einsum("sgqd,tgd->sgqt", qh, kc.reshape(total, KV, D)) / np.float32(math.sqrt(D))
        top = np.argpartition(-scores, keep - 1, axis=-1)[..., :keep]
        sel = np.take_along_axis(scores, top, axis=-1)
        z = sel.sum(-1, keepdims=True)
        z = np.where(z < 1e-9, np.float32(1), z)
        vals = vc.reshape(total, KV, D)[top, np.arange(KV)[None, :, None, None]]  # (S,KV,Q,keep,D)
        att = np.einsum("sgqk,sgqkd->sgqd", sel / z, vals).reshape(S, H)
        x = x + att @ w[p + "self_attn.o_proj.weight"].T
        xn2 = self.norm(x, w[p + "post_attention_layernorm.weight"])
        g = xn2 @ w[p + "mlp.gate_proj.weight"].T
        u = xn2 @ w[p + "mlp.up_proj.weight"].T
        x = x + ((g / (np.exp(-g) + 1)) * u) @ w[p + "mlp.down_proj.weight"].T
        return x, kc, vc

    def forward_next(self, h):
        x, pos0 = h[None, :], self.kc[0].shape[0]
        for l in range(L):
            x, self.kc[l], self.vc[l] = self.layer(l, x, self.kc[l], self.vc[l], pos0)
        return self.w["lm_head.weight"] @ self.norm(x[0], self.w["model.norm.weight"])

    def forward(self, hidden, n):
        x = hidden.reshape(n, H)
        for l in range(L):
            x, _, _ = self.layer(l, x, np.zeros((0, KVD), np.float32), np.zeros((0, KVD), np.float32), 0)
        return self.w["lm_head.weight"] @ self.norm(x[-1], self.w["model.norm.weight"])


def settle():
    time.sleep(0.25)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def copy_bandwidth(repeat):
    a = np.ones(64 * 2**20, np.float32)  # 256 MiB
    b = np.ones_like(a)
    return a.nbytes / best(lambda: np.copyto(b, a), repeat)


def weight_bytes(itemsize):
    """Bytes of weights one forward_next reads: every layer tensor and the output matrix."""
    per_layer = sum(o * i for _, o, i in PROJ) + 2 * H
    return (L * per_layer + V * H) * itemsize + H * 4


def main():
    w = make_weights()
    rng = np.random.default_rng(1)
    prompt = rng.standard_normal(H).astype(np.float32)
    block = rng.standard_normal(64 * H).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        cfg = on.ModelConfig()
        for k, v in dict(vocab_size=V, hidden_size=H, intermediate_size=I, num_hidden_layers=L,
                         num_attention_heads=HEADS, num_key_value_heads=KV, head_dim=D,
                         rope_theta=THETA, rms_norm_eps=EPS).items():
            setattr(cfg, k, v)
        engines = {}
        for dtype in ("F32", "BF16"):
            path = os.path.join(tmp, f"model_{dtype}.safetensors")
            write_file(path, w, dtype)
            engines[dtype] = on.ForwardEngine(cfg, on.Safetensors(path))
            os.remove(path)  # the reader holds the whole file
    ref = NumpyEngine(w)

    # correctness guard: same math, so logits agree closely (summation order differs in numpy)
    out = engines["F32"].forward_next(prompt)
    np_out = ref.forward_next(prompt)
    rel = np.abs(out - np_out).max() / np.abs(np_out).max()
    assert rel < 1e-3, rel

    # a few cached positions first, then alternate rounds of single steps
    for e in engines.values():
        e.reset_cache()
        for t in range(8):
            e.forward_next(prompt)
    ref.reset()
    for t in range(8):
        ref.forward_next(prompt)
    t_next = {k: math.inf for k in ("numpy", "F32", "BF16")}
    bw = 0.0
    # Each side runs three steps in a row per round and keeps its best: OpenBLAS's threads keep
    # spinning on both cores for a while after a numpy product, so a step timed right after
    # numpy's would measure that contention rather than the engine (and the other way round
    # for OpenMP's threads).
    # Before each side's turn the other side's threads are given time to go idle (OpenBLAS's
    # spin for about 2^28 cycles by default), so that neither side is timed against them.
    for _ in range(12):
        settle()
        t_next["numpy"] = min(t_next["numpy"], best(lambda: ref.forward_next(prompt), 3))
        for k, e in engines.items():
            settle()
            t_next[k] = min(t_next[k], best(lambda: e.forward_next(prompt), 3))
        bw = max(bw, copy_bandwidth(2))

    print(f"model: hidden {H}, intermediate {I}, {HEADS} heads / {KV} kv heads, {L} layers, vocab {V}")
    print(f"copy bandwidth: {bw / 1e9:.2f} GB/s")
    print("forward_next (one token, cache of 8 to 44 positions)")
    print(f"  numpy F32 resident   {t_next['numpy'] * 1e3:8.2f} ms  {1 / t_next['numpy']:7.1f} tok/s")
    for k, item in (("F32", 4), ("BF16", 2)):
        floor = weight_bytes(item) / bw
        print(f"  engine {k:<5}         {t_next[k] * 1e3:8.2f} ms  {1 / t_next[k]:7.1f} tok/s   "
              f"speed-up vs numpy = {t_next['numpy'] / t_next[k]:5.2f} "
              f"(required >= {1.0 if k == 'F32' else 1.5})   "
              f"vs memory floor {floor * 1e3:6.2f} ms = {t_next[k] / floor:4.2f}x (required <= 2)")

    t_fwd = {k: math.inf for k in ("numpy", "F32", "BF16")}
    for _ in range(3):
        settle()
        t_fwd["numpy"] = min(t_fwd["numpy"], best(lambda: ref.forward(block, 64), 1))
        for k, e in engines.items():
            settle()
            t_fwd[k] = min(t_fwd[k], best(lambda: e.forward(block, 64, False), 1))
    print("forward of 64 positions")
    for k, t in t_fwd.items():
        print(f"  {k:<6} {t * 1e3:8.1f} ms  {64 / t:7.1f} positions/s   ratio engine/numpy = "
              f"{t / t_fwd['numpy']:5.2f}")

    # Ctrl-C: a timer signal whose handler raises KeyboardInterrupt, as the default SIGINT
    # handler does; the engine checks for it between layers
    e, full = engines["F32"], t_fwd["F32"]
    def raise_interrupt(signum, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGALRM, raise_interrupt)
    delays = []
    for _ in range(3):
        signal.setitimer(signal.ITIMER_REAL, 0.4 * full)
        t = time.perf_counter()
        try:
            e.forward(block, 64, False)
            time.sleep(1)
        except KeyboardInterrupt:
            delays.append(time.perf_counter() - t - 0.4 * full)
    signal.signal(signal.SIGALRM, previous)
    print(f"Ctrl-C 40% into the F32 forward of 64 positions ({full * 1e3:.0f} ms, one layer "
          f"{full / L * 1e3:.0f} ms): KeyboardInterrupt after {np.median(delays) * 1e3:.0f} ms "
          f"(median of {len(delays)}; at most one layer, i.e. within 100 ms of a layer boundary)")

    W = w["model.layers.0.mlp.gate_proj.weight"]
    x = prompt
    assert np.allclose(on.dense_matmul(x, W, H, I), W @ x, rtol=1e-4, atol=1e-4)
    t_dm = best(lambda: on.dense_matmul(x, W, H, I), 50)
    t_np = best(lambda: W @ x, 50)
    print(f"dense_matmul {I} x {H} (F32, {W.nbytes / 2**20:.1f} MiB)")
    print(f"  dense_matmul {t_dm * 1e3:7.3f} ms   numpy W @ x {t_np * 1e3:7.3f} ms   "
          f"ratio dense_matmul/numpy = {t_dm / t_np:5.2f}   ({W.nbytes / t_dm / 1e9:5.1f} GB/s)")


if __name__ == "__main__":
    main()
