"""Writes the seed corpus of fuzz_load_index into fuzz/corpus/fuzz_load_index/ (small files).

Index files are "OTAVRIN1", dim, count, m1, m2 (int32), then the arrays. The seeds are complete
files of both code widths (1 byte: int8 codes, 4 bytes: float32), with and without stage 2,
cut and edited copies, and hand-made headers. Run from the repository root:
.venv/bin/python fuzz/make_index_corpus.py
"""
import pathlib
import random
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus" / "fuzz_load_index"


def header(dim, count, m1, m2, magic=b"OTAVRIN1"):
    return magic + struct.pack("<4i", dim, count, m1, m2)


def floats(values):
    return struct.pack(f"<{len(values)}f", *values)


def index_file(dim, count, m1, m2, code_width, seed):
    rng = random.Random(seed)
    two = m2 > 0
    m2p = m2 if two else 0
    body = floats([rng.uniform(-1, 1) for _ in range((m1 + m2p) * dim)])
    if code_width == 1:
        body += bytes(rng.randrange(256) for _ in range(count * (m1 + m2p)))
    else:
        body += floats([rng.uniform(-3, 3) for _ in range(count * (m1 + m2p))])
    body += floats([rng.uniform(1e-3, 0.1) for _ in range(m1 + m2p)])
    body += floats([rng.uniform(0, 2) for _ in range(count * (4 if two else 3))])
    return header(dim, count, m1, m2) + body


def seeds():
    out = {}
    for width in (1, 4):
        out[f"full_w{width}"] = index_file(4, 6, 2, 3, width, width)
        out[f"no_stage2_w{width}"] = index_file(3, 5, 2, 0, width, 10 + width)
        out[f"negative_m2_w{width}"] = index_file(2, 4, 1, -2, width, 20 + width)
        out[f"wide_w{width}"] = index_file(40, 3, 17, 33, width, 30 + width)
    full = out["full_w1"]
    out["cut_header"] = full[:19]
    out["cut_body"] = full[: len(full) - 5]
    out["extra_bytes"] = full + b"\x00" * 9
    out["bad_magic"] = b"OTAVRIN2" + full[8:]
    special = bytearray(out["full_w4"])
    special[24:36] = floats([float("nan"), float("inf"), -0.0])
    out["specials_w4"] = bytes(special)
    out["huge_header"] = header(2147483647, 2147483647, 256, 256) + b"\x01" * 64
    out["m1_limit"] = header(1, 1, 257, 0) + b"\x00" * 2048
    out["count_zero"] = header(4, 0, 2, 3)
    out["magic_only"] = b"OTAVRIN1"
    return out


def main():
    ROOT.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (ROOT / name).write_bytes(data)
    print(f"wrote {len(seeds())} seeds to {ROOT}")


if __name__ == "__main__":
    main()
