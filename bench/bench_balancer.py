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
Every figure is the best of several runs. Each thread count runs in its own process.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

import _ostrel_nano as on

SIZES = {"embed": 3_000_001, "layer0.attn": 2_500_002, "layer0.mlp": 1_500_003, "lm_head": 999_994}
ALPHAS = [0.2, 0.3, 0.5]
ANGLES = [(0.5, 0.3, 0.7), (1.0, 1.1, -0.4), (2.0, 2.5, 1.9)]  # theta, omega, phi per model
REPEATS = 7


def best_ms(variants, repeats=REPEATS):
    """Best time of every variant; the variants take turns so that drifting machine load
    affects them alike."""
    best = {name: float("inf") for name in variants}
    for _ in range(repeats):
        for name, fn in variants.items():
            start = time.perf_counter()
            result = fn()
            elapsed = time.perf_counter() - start
            del result  # freeing the result is not part of the call
            best[name] = min(best[name], elapsed)
    return {name: t * 1e3 for name, t in best.items()}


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


def child():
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

    r = best_ms({
        "numpy": numpy_blend,
        "input": lambda: bal.blend(*convert_only),
        "blend_total": lambda: bal.blend(models, plain),
        "blend_in_native": failing(lambda: bal.blend(poisoned, plain)),
        "rot_total": lambda: bal.blend_with_rotation(models, rotated),
        "rot_in_native": failing(lambda: bal.blend_with_rotation(poisoned, rotated)),
    })
    r["threads"] = int(os.environ["OMP_NUM_THREADS"])
    print(json.dumps(r))


def run(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    total = sum(SIZES.values())
    print(f"3 models x {len(SIZES)} tensors, {total:,} float32 per model, numpy {np.__version__}")
    one, two = run(1), run(2)

    r = two
    native = r["blend_in_native"] - r["input"]
    out = r["blend_total"] - r["blend_in_native"]
    print("\n(a) blend, numpy float32 array inputs (OMP_NUM_THREADS=2)")
    print(f"  numpy sum(np.float32(a) * t ...)      {r['numpy']:8.1f} ms")
    print(f"  blend, whole call                     {r['blend_total']:8.1f} ms")
    print(f"  blend, native part                    {native:8.1f} ms"
          f"   numpy / native = {r['numpy'] / native:.2f}x")
    print(f"  blend, input conversion + native      {r['blend_in_native']:8.1f} ms"
          f"   numpy / (input + native) = {r['numpy'] / r['blend_in_native']:.2f}x")

    print("\n(b) split of the whole blend call")
    for name, ms in (("input conversion", r["input"]), ("native blend", native),
                     ("result conversion (lists)", out)):
        print(f"  {name:<26} {ms:8.1f} ms  {100 * ms / r['blend_total']:5.1f} %")
    gbps = 4 * total * 4 / (native * 1e-3) / 1e9  # 3 inputs read + 1 result written
    print(f"  native blend moves {4 * total * 4 / 1e6:.0f} MB: {gbps:.1f} GB/s")

    print("\n(c) blend_with_rotation, all three models rotated, against blend (native parts)")
    print("  threads   blend   blend_with_rotation   rotation share   whole rotated call")
    share = {}
    for r in (one, two):
        bn = r["blend_in_native"] - r["input"]
        rn = r["rot_in_native"] - r["input"]
        share[r["threads"]] = rn - bn
        print(f"  {r['threads']:>7}  {bn:6.1f} ms  {rn:14.1f} ms  {rn - bn:11.1f} ms"
              f"  {r['rot_total']:14.1f} ms")
    print(f"  rotation share, 1 -> 2 threads: {share[1] / share[2]:.2f}x faster")


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
