"""Stream engine cost: index build and search per chunk, and the whole loop against a plain loop.

The baseline is the same next_chunk_fn called 64 times in a Python loop (no retrieval), measured
in the same run, so the printed overhead is what the per-chunk retrieval costs.
"""
import time

import _ostrel_nano as on

CHUNKS = 64


def next_chunk(text, context):
    return f" chunk{len(text) % 97}"


def plain_loop():
    text, out = "the prompt", ""
    for _ in range(CHUNKS):
        chunk = next_chunk(text, [text])
        text += chunk
        out += chunk
    return out


def main():
    for embed_dim in (64, 256):
        opts = on.StreamOptions()
        opts.embed_dim = embed_dim
        engine = on.StreamEngine(opts)
        best_stream, best_plain, records = float("inf"), float("inf"), []
        for _ in range(5):
            run = []
            t0 = time.perf_counter()
            engine.stream("the prompt", next_chunk, lambda c: run.append((c.build_ms, c.search_ms)))
            t1 = time.perf_counter()
            plain_loop()
            t2 = time.perf_counter()
            if t1 - t0 < best_stream:
                best_stream, records = t1 - t0, run[:-1]
            best_plain = min(best_plain, t2 - t1)
        build = sum(r[0] for r in records) / len(records)
        search = sum(r[1] for r in records) / len(records)
        print(f"embed_dim {embed_dim}, {len(records)} chunks (best of 5)")
        print(f"  mean build_ms  {build:8.4f}   mean search_ms {search:8.4f}")
        print(f"  stream {best_stream * 1e3:8.2f} ms   plain loop {best_plain * 1e3:6.3f} ms   "
              f"overhead {(best_stream - best_plain) * 1e3:8.2f} ms "
              f"({(best_stream - best_plain) / CHUNKS * 1e3:.3f} ms per chunk)")


if __name__ == "__main__":
    main()
