"""Weight balancer benchmark: 3 models of 4 tensors, 8 million floats per model.

(a) blend with numpy-array inputs against the numpy expression sum(np.float32(a) * t for ...);
(b) how a blend call splits between input conversion, the native blend and result conversion;
(c) blend_with_rotation with every model rotated against blend, with OMP_NUM_THREADS=1 and 2.

The split of (b) is measured through the public interface only:
- input conversion: a call whose first model holds a single name no other model has, so the
  three large models are converted and nothing is blended or returned;
- conversion + blend: the same models plus one tiny tensor that sorts last and has a different
  length in the last model, so every real tensor is blended and the call then fails before any
  result is converted;
- result conversion: the full call minus the previous one.

bench_balancer.cpp times the same native calls without Python around them.

Each thread count runs in its own worker process (OMP_NUM_THREADS is read when OpenMP starts).
The two workers take turns, one round of every measurement each, so that changing load on the
machine affects both alike. Derived figures (differences) are taken within a round; every figure
printed is the median over the rounds.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import _ostrel_nano as on

SIZES = {"embed": 3_000_001, "layer0.attn": 2_500_002, "layer0.mlp": 1_500_003, "lm_head": 999_994}
ALPHAS = [0.2, 0.3, 0.5]
ANGLES = [(0.5, 0.3, 0.7), (1.0, 1.1, -0.4), (2.0, 2.5, 1.9)]  # theta, omega, phi per model
ROUNDS = 7


def weights(rotate):
    out = []
    for alpha, (theta, omega, phi) in zip(ALPHAS, ANGLES):
        w = on.BlendWeight()
        w.alpha = alpha
        if rotate:
            w.theta, w.omega, w.phi = theta, omega, phi
        out.append(w)
    return out


def failing(fn):
    def call():
        try:
            fn()
        except RuntimeError:
            return None
        raise AssertionError("expected the size mismatch")
    return call


def worker():
    """Answers every line on stdin with one round of timings (ms) as a JSON line."""
    rng = np.random.default_rng(7)
    models = [{k: rng.standard_normal(n, dtype=np.float32) for k, n in SIZES.items()}
              for _ in ALPHAS]
    plain, rotated = weights(False), weights(True)
    bal = on.WeightBalancer()

    # First model with a name nobody else has: all conversion, no blending, empty result.
    w_one = on.BlendWeight()
    w_one.alpha = 1.0
    convert_only = ([{"\0": [0.0]}] + models, [w_one] + [on.BlendWeight() for _ in models])
    # "~" sorts after every real name; its length differs in the last model.
    poisoned = [dict(m, **{"~": np.zeros(2 if i == len(models) - 1 else 1, np.float32)})
                for i, m in enumerate(models)]

    def numpy_blend():
        return {k: sum(np.float32(a) * m[k] for m, a in zip(models, ALPHAS)) for k in SIZES}

    # The numpy expression is the reference: it must agree bit for bit.
    got = bal.blend(models, plain)
    want = numpy_blend()
    assert all(np.array_equal(np.asarray(got[k], np.float32), want[k]) for k in SIZES)
    del got, want

    variants = {
        "numpy": numpy_blend,
        "input": lambda: bal.blend(*convert_only),
        "blend_total": lambda: bal.blend(models, plain),
        "blend_in_native": failing(lambda: bal.blend(poisoned, plain)),
        "rot_total": lambda: bal.blend_with_rotation(models, rotated),
        "rot_in_native": failing(lambda: bal.blend_with_rotation(poisoned, rotated)),
    }
    print("ready", flush=True)
    for _ in sys.stdin:
        times = {}
        for name, fn in variants.items():
            start = time.perf_counter()
            result = fn()
            times[name] = (time.perf_counter() - start) * 1e3
            del result  # freeing the result is not part of the call
        print(json.dumps(times), flush=True)


def measure():
    workers = {}
    for threads in (1, 2):
        # numpy's BLAS threads have no work here; keep them from starting beside ours.
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
        workers[threads] = subprocess.Popen([sys.executable, __file__, "--worker"], env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            text=True)
    for p in workers.values():
        assert p.stdout.readline().strip() == "ready"
    rounds = {threads: [] for threads in workers}
    for _ in range(ROUNDS):
        for threads, p in workers.items():
            p.stdin.write("round\n")
            p.stdin.flush()
            rounds[threads].append(derive(json.loads(p.stdout.readline())))
    for p in workers.values():
        p.stdin.close()
        assert p.wait() == 0
    return {threads: {k: statistics.median(r[k] for r in rs) for k in rs[0]}
            for threads, rs in rounds.items()}


def derive(t):
    """The figures of one round, from its raw timings."""
    t["blend_native"] = t["blend_in_native"] - t["input"]
    t["result"] = t["blend_total"] - t["blend_in_native"]
    t["rot_native"] = t["rot_in_native"] - t["input"]
    t["rot_share"] = t["rot_native"] - t["blend_native"]
    return t


def main():
    total = sum(SIZES.values())
    print(f"3 models x {len(SIZES)} tensors, {total:,} float32 per model, numpy {np.__version__}")
    best = measure()

    r = best[2]
    print("\n(a) blend, numpy float32 array inputs (OMP_NUM_THREADS=2)")
    print(f"  numpy sum(np.float32(a) * t ...)      {r['numpy']:8.1f} ms")
    print(f"  blend, whole call                     {r['blend_total']:8.1f} ms")
    print(f"  blend, native part                    {r['blend_native']:8.1f} ms"
          f"   numpy / native = {r['numpy'] / r['blend_native']:.2f}x")
    print(f"  blend, input conversion + native      {r['blend_in_native']:8.1f} ms"
          f"   numpy / (input + native) = {r['numpy'] / r['blend_in_native']:.2f}x")

    print("\n(b) split of the whole blend call")
    for name, key in (("input conversion", "input"), ("native blend", "blend_native"),
                      ("result conversion (lists)", "result")):
        print(f"  {name:<26} {r[key]:8.1f} ms  {100 * r[key] / r['blend_total']:5.1f} %")
    mb = 4 * total * 4 / 1e6  # 3 inputs read, 1 result written
    print(f"  native blend moves {mb:.0f} MB: {mb / r['blend_native']:.1f} GB/s")

    print("\n(c) blend_with_rotation, all three models rotated, against blend (native parts)")
    print("  threads   blend   blend_with_rotation   rotation share   whole rotated call")
    for threads, r in best.items():
        print(f"  {threads:>7}  {r['blend_native']:6.1f} ms  {r['rot_native']:14.1f} ms"
              f"  {r['rot_share']:11.1f} ms  {r['rot_total']:14.1f} ms")
    print(f"  rotation share, 1 -> 2 threads: {best[1]['rot_share'] / best[2]['rot_share']:.2f}x"
          f" faster; blend_with_rotation native part"
          f" {best[1]['rot_native'] / best[2]['rot_native']:.2f}x")


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
