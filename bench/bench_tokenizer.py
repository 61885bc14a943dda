"""Tokenizer throughput against numpy baselines measured in the same run.

encode_batch of a 64 KiB text at embed_dim 64 writes 64 MiB; its floor is numpy.ones of the same
shape (allocate and write the same bytes). The vectorised numpy formula is what a user would
write instead.
"""
import timeit

import numpy as np

import _ostrel_nano as on

N_BYTES = 64 * 1024
EMBED_DIM = 64
TWO_PI, QUARTER_PI, INV_TURN = np.float32(6.2831855), np.float32(0.7853982), np.float32(0.00390625)


def numpy_encode(data: bytes, e: int) -> np.ndarray:
    b = np.frombuffer(data, dtype=np.uint8).astype(np.int32)
    j = (np.arange(len(b), dtype=np.int32) + b)[:, None] + np.arange(e, dtype=np.int32)
    t = (j.astype(np.float32) * TWO_PI) * INV_TURN
    t2 = t + QUARTER_PI
    out = np.empty(j.shape + (4,), dtype=np.float32)
    out[..., 0], out[..., 1], out[..., 2], out[..., 3] = np.cos(t), np.sin(t), np.cos(t2), np.sin(t2)
    return out


def numpy_decode(states: np.ndarray, e: int) -> bytes:
    lane0 = states.reshape(-1, e, 4)[:, 0]
    a = np.arctan2(lane0[:, 1], lane0[:, 0])
    a = np.where(a < 0, a + TWO_PI, a).astype(np.float32)
    c = np.round((a * np.float32(256.0)) / TWO_PI).astype(np.int64)  # (ties differ; timing only)
    return ((c - np.arange(len(c))) & 255).astype(np.uint8).tobytes()


def best(fn, repeat=15):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    # valid UTF-8 (decoders return str), with multi-byte characters among the ASCII
    rng = np.random.default_rng(0)
    data = "".join(rng.choice(list("abcdefgh ✓é€𝄞\n"), N_BYTES)).encode()[:N_BYTES]
    data = data.decode("utf-8", "ignore").encode()
    data += b"x" * (N_BYTES - len(data))
    tok = on.SpectralTokenizer(EMBED_DIM)
    shape = (N_BYTES, EMBED_DIM, 4)
    states = tok.encode_batch(data)

    t_enc = best(lambda: tok.encode_batch(data))
    t_ones = best(lambda: np.ones(shape, dtype=np.float32))
    t_np_enc = best(lambda: numpy_encode(data, EMBED_DIM), repeat=5)
    print(f"encode_batch 64 KiB x embed_dim {EMBED_DIM} ({states.nbytes / 2**20:.0f} MiB out)")
    print(f"  encode_batch        {t_enc * 1e3:8.2f} ms")
    print(f"  numpy.ones          {t_ones * 1e3:8.2f} ms   ratio encode/ones   = {t_enc / t_ones:5.2f}  (required <= 1.5)")
    print(f"  numpy formula       {t_np_enc * 1e3:8.2f} ms   ratio encode/numpy  = {t_enc / t_np_enc:5.3f}")

    t_dec = best(lambda: tok.decode_array(states))
    t_np_dec = best(lambda: numpy_decode(states, EMBED_DIM))
    assert tok.decode_array(states).encode() == data
    print("decode_array of that output")
    print(f"  decode_array        {t_dec * 1e3:8.2f} ms   ratio decode/ones   = {t_dec / t_ones:5.3f}")
    print(f"  numpy formula       {t_np_dec * 1e3:8.2f} ms   ratio decode/numpy  = {t_dec / t_np_dec:5.3f}")


if __name__ == "__main__":
    main()
