"""compute_xfactor against numpy on a 20,000 x 896 float32 table, measured side by side.

The table has a realistic spectrum: eigenvalues exp(-i / 64) + 0.002 (a decaying head over a
noise floor), in a random orthonormal basis, plus a mean offset. numpy's baseline is what a user
would write instead: np.cov in float32 and np.linalg.eigh, the rank being the first k whose
largest eigenvalues reach tau of the trace.

The covariance step alone is timed by the native benchmark (build/release/bench_xfactor --cov,
built by `make bench`) on the same table and compared with numpy's X.T @ X.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import timeit

import numpy as np

import _ostrel_nano as on

N, D = 20000, 896
TAUS = (0.5, 0.95)
NATIVE = pathlib.Path(__file__).resolve().parent.parent / "build" / "release" / "bench_xfactor"


def make_table():
    rng = np.random.default_rng(0)
    eig = np.exp(-np.arange(D) / 64.0) + 0.002
    q, _ = np.linalg.qr(rng.standard_normal((D, D)))
    z = rng.standard_normal((N, D)) * np.sqrt(eig)
    return (z @ q.T + 0.1 * rng.standard_normal(D)).astype(np.float32)


def numpy_factor(E, tau):
    S = np.cov(E, rowvar=False, dtype=np.float32)
    w, V = np.linalg.eigh(S)
    w, V = w[::-1], V[:, ::-1]
    k = int(np.searchsorted(np.cumsum(w) / w.sum(), tau) + 1)
    return V[:, :k] @ V[:, :k].T, k


def best(fn, repeat):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def native_covariance_ms(path):
    out = subprocess.run([str(NATIVE), "--cov", path, str(N), str(D)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[1])


def covariance_step(E, rounds=5):
    """Best of `rounds` interleaved runs of numpy's X.T @ X and the native covariance, so that
    both see the same load on a shared machine."""
    t_np, t_on = [], []
    with tempfile.NamedTemporaryFile(suffix=".f32", delete=False) as f:
        f.write(E.tobytes())
    try:
        for _ in range(rounds):
            t_np.append(best(lambda: E.T @ E, 1) * 1e3)
            if NATIVE.exists():
                t_on.append(native_covariance_ms(f.name))
    finally:
        os.unlink(f.name)
    return min(t_np), (min(t_on) if t_on else None)


def main():
    E = make_table()
    print(f"table {N} x {D} float32, eigenvalues exp(-i/64) + 0.002, {os.cpu_count()} cores")

    xtx_ms, cov_ms = covariance_step(E)
    print("covariance step (best of 5 interleaved runs)")
    print(f"  numpy X.T @ X               {xtx_ms:9.1f} ms")
    if cov_ms is None:
        print("  ostrel covariance           (build/release/bench_xfactor missing: run `make bench`)")
    else:
        print(f"  ostrel covariance           {cov_ms:9.1f} ms   ratio ostrel/numpy = "
              f"{cov_ms / xtx_ms:5.2f}  (required <= 2)")

    print("compute_xfactor against np.cov(float32) + np.linalg.eigh")
    for tau in TAUS:
        t_np = best(lambda: numpy_factor(E, tau), 3)
        P_np, k_np = numpy_factor(E, tau)
        t_on = best(lambda: on.compute_xfactor(E, N, D, tau), 1)
        P, k, frac = on.compute_xfactor(E, N, D, tau)
        gap = float(np.abs(P - P_np).max()) if k == k_np else float("nan")
        print(f"  tau {tau:4.2f}: ostrel {t_on * 1e3:9.1f} ms rank {k:4d} (captured {frac:.4f})"
              f" | numpy {t_np * 1e3:7.1f} ms rank {k_np:4d} | ratio {t_on / t_np:6.2f}"
              f" | max |P - P_numpy| {gap:.1e}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
