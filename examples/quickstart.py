"""A tour of ostrel-nano on data made on the spot (no downloads).

Run with `make demo`. Each section shows one subsystem.
"""
import math

import numpy as np

import _ostrel_nano as on


def section(title):
    print(f"\n=== {title} ===")


def tokenizer_tour():
    section("Spectral tokenizer")
    tok = on.SpectralTokenizer(embed_dim=8)
    text = "Hello, ostrel! ✓"
    states = tok.encode(text)
    print(f"{text!r}: {len(text.encode())} bytes -> {len(states)} states of embed_dim {tok.embed_dim}")
    q = states[0]
    print(f"first state: w={q.w:+.4f} x={q.x:+.4f} y={q.y:+.4f} z={q.z:+.4f}")
    print("decode(encode(text)) ->", repr(tok.decode(states)))

    batch = tok.encode_batch(text.encode())
    print("encode_batch shape:", batch.shape, batch.dtype, "-> decode_array:", repr(tok.decode_array(batch)))
    compact = tok.encode_compact(text)
    print("encode_compact:", len(compact), "states -> decode_compact:", repr(tok.decode_compact(compact)))

    hist = np.array(tok.encode_histogram(text, bins=16))
    print("histogram (16 bins):", np.round(hist, 3), "norm", round(float(np.linalg.norm(hist)), 6))


def balancer_tour():
    section("Weight balancer")
    rng = np.random.default_rng(0)
    # Two small "models" with the same layout; the fine-tuned one has an extra adapter tensor.
    base = {"embed": rng.standard_normal(8).astype(np.float32),
            "head": rng.standard_normal(6).astype(np.float32)}
    tuned = {name: t + np.float32(0.5) for name, t in base.items()}
    tuned["adapter"] = np.ones(4, np.float32)

    w_base, w_tuned = on.BlendWeight(), on.BlendWeight()
    w_base.alpha, w_tuned.alpha = 0.75, 0.25
    bal = on.WeightBalancer()
    blended = bal.blend([base, tuned], [w_base, w_tuned])
    print("blend names:", list(blended), "(adapter dropped: the first model lacks it)")
    print("embed[:3] base  ", np.round(base["embed"][:3], 4))
    print("embed[:3] blend ", np.round(blended["embed"][:3], 4), "= base + 0.25 * 0.5")

    # Rotate the tuned model's tensors before blending: every group of four floats is turned by
    # theta about the axis given by omega and phi; the first float of a group stays.
    w_tuned.theta, w_tuned.omega, w_tuned.phi = math.pi / 2, math.pi / 2, 0.0
    rotated = bal.blend_with_rotation([base, tuned], [w_base, w_tuned])
    head = np.array(rotated["head"])
    print("head  blend     ", np.round(blended["head"], 4))
    print("head  rotated   ", np.round(head, 4), "(floats 4 and 5 form no group: unrotated)")

    try:
        w_tuned.alpha = 0.2
        bal.blend([base, tuned], [w_base, w_tuned])
    except RuntimeError as e:
        print("alphas 0.75 + 0.2:", e)


def main():
    print(on.__doc__)
    tokenizer_tour()
    balancer_tour()


if __name__ == "__main__":
    main()
