"""A tour of ostrel-nano on data made on the spot (no downloads).

Run with `make demo`. Each section shows one subsystem.
"""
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


def main():
    print(on.__doc__)
    tokenizer_tour()


if __name__ == "__main__":
    main()
