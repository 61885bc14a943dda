"""A tour of ostrel-nano on data made on the spot (no downloads).

Run with `make demo`. Each section shows one subsystem.
"""
import json
import os
import struct
import tempfile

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


def write_safetensors(path, tensors):
    """A minimal safetensors file: 8-byte header length, JSON header, float32 data."""
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        blob = np.ascontiguousarray(array, dtype=np.float32).tobytes()
        header[name] = {"dtype": "F32", "shape": list(array.shape),
                        "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def xfactor_tour():
    section("Spectral factorization")
    # 500 rows of 16 floats: three strong directions plus a little noise
    rng = np.random.default_rng(0)
    directions = np.linalg.qr(rng.standard_normal((16, 3)))[0].T           # (3, 16), orthonormal
    table = (rng.standard_normal((500, 3)) * [4.0, 2.0, 1.0]) @ directions
    table = (table + 0.05 * rng.standard_normal((500, 16))).astype(np.float32)

    projector, rank, captured = on.compute_xfactor(table, 500, 16, variance_tau=0.9)
    print(f"compute_xfactor: rank {rank}, variance captured {captured:.4f}, projector {projector.shape}")
    v = directions[0] + 0.5 * rng.standard_normal(16).astype(np.float32)
    p = projector @ v
    print(f"projecting a vector: |v| = {np.linalg.norm(v):.3f} -> |P v| = {np.linalg.norm(p):.3f}, "
          f"|P v - P P v| = {np.linalg.norm(p - projector @ p):.1e}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "embed.safetensors")
        write_safetensors(path, {"model.embed_tokens.weight": table})
        sample = on.sample_embeddings(on.Safetensors(path), "model.embed_tokens.weight", n=4, seed=7)
    print("sample_embeddings(n=4, seed=7):", sample.shape, "rows of the table:",
          all(any(np.array_equal(r, t) for t in table) for r in sample))
    print("expand_spectral([3, 4], d=2, D=4) ->", on.expand_spectral(np.array([3, 4], np.float32), 2, 4))


def main():
    print(on.__doc__)
    tokenizer_tour()
    xfactor_tour()


if __name__ == "__main__":
    main()
