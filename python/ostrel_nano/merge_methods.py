"""The per-tensor arithmetic of the merge methods, on whole float32 tensors.

Each method follows mergekit's definition, so that a merge written from a mergekit
configuration matches mergekit's output within float32 rounding:

- task arithmetic and its relatives (ties, dare_linear, dare_ties, breadcrumbs) sum the deltas
  of the models from the base, each first sparsified (ties: the `density` share of largest
  magnitudes; DARE: a random `density` share, then rescaled to the delta's L1 norm;
  breadcrumbs: the largest `gamma` share and the smallest dropped), times its `weight`; ties
  and dare_ties keep only deltas whose sign agrees with the sign of their sum; `normalize`
  divides by the sum of the weights that took part, `lambda` scales the sum;
- slerp interpolates along the great circle between the base and the other tensor (both
  flattened), linearly when they are nearly parallel;
- model_stock moves from the base towards the mean of the others by a ratio taken from the
  mean cosine between their deltas.

The arrays passed in are float32 and never modified; the base comes first where a method has
one. Sums over models run in model order.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

F32 = npt.NDArray[np.float32]

__all__ = ["dare_mask", "model_stock", "slerp", "slerp_coefficients", "sparsify_magnitude",
           "sparsify_outliers", "task_arithmetic"]


def _rescaled(delta: F32, kept: F32) -> F32:
    """kept scaled so that its L1 norm equals delta's (unless either is below 1e-7)."""
    before = np.abs(delta).sum(dtype=np.float32)
    after = np.abs(kept).sum(dtype=np.float32)
    if before < np.float32(1e-7) or after < np.float32(1e-7):
        return kept
    return kept * np.float32(before / after)


def sparsify_magnitude(delta: F32, density: float, rescale: bool) -> F32:
    """delta with all but the max(1, int(density * n)) largest magnitudes set to zero. Equal
    magnitudes at the cut are kept in index order."""
    if density >= 1:
        return delta
    if density <= 0 or delta.size == 0:
        return np.zeros_like(delta)
    flat = delta.reshape(-1)
    k = max(1, int(density * flat.size))
    # Stable sort of the negated magnitudes: the largest first, equal ones in index order.
    order = np.argsort(-np.abs(flat), kind="stable")[:k]
    kept = np.zeros_like(flat)
    kept[order] = flat[order]
    kept = kept.reshape(delta.shape)
    return _rescaled(delta, kept) if rescale else kept


def sparsify_outliers(delta: F32, density: float, gamma: float, rescale: bool) -> F32:
    """Breadcrumbs: of the magnitudes in ascending order, the int(gamma * n) largest and the
    smallest beyond the int(density * n) kept are set to zero."""
    if density >= 1:
        return delta
    flat = delta.reshape(-1)
    n = flat.size
    target = int(density * n)
    top = int(gamma * n)
    bottom = max(0, n - target - top)
    order = np.argsort(np.abs(flat), kind="stable")[bottom:bottom + target]
    kept = np.zeros_like(flat)
    kept[order] = flat[order]
    kept = kept.reshape(delta.shape)
    return _rescaled(delta, kept) if rescale else kept


def dare_mask(rng: np.random.Generator, n: int, density: float) -> npt.NDArray[np.bool_]:
    """Each of n elements kept with probability density: a uniform float32 draw below it."""
    return rng.random(n, dtype=np.float32) < np.float32(density)


def task_arithmetic(base: F32, deltas: Sequence[F32], weights: Sequence[float], *,
                    consensus: bool, normalize: bool, lam: float) -> F32:
    """base + lam * (sum of weight * delta [over agreeing signs]) [/ sum of their weights].

    The deltas are already sparsified. With `consensus`, an element of a model's weighted delta
    takes part only when its sign equals the sign of the sum over models (zero counts as
    positive), and the divisor sums the weights of the models taking part at that element (1
    where none does); without, the divisor is the sum of all weights (1 when below 1e-8)."""
    w32 = [np.float32(w) for w in weights]
    weighted = [d * w for d, w in zip(deltas, w32)]
    if consensus:
        total = weighted[0].copy()
        for d in weighted[1:]:
            total += d
        majority = np.where(total >= 0, np.float32(1), np.float32(-1))
        del total
        mixed = np.zeros_like(base)
        divisor: npt.NDArray[np.float32] | np.float32 = np.zeros_like(base)
        for d, w in zip(weighted, w32):
            agree = np.sign(d) == majority
            mixed += d * agree
            divisor += w * agree
        divisor = np.where(divisor == 0, np.float32(1), divisor)
    else:
        mixed = weighted[0].copy()
        for d in weighted[1:]:
            mixed += d
        s = np.float32(0)
        for w in w32:
            s = np.float32(s + w)
        divisor = np.float32(1) if abs(s) < 1e-8 else s
    if normalize:
        mixed /= divisor
    if lam != 1:
        mixed *= np.float32(lam)
    return base + mixed


def slerp(t: float, v0: F32, v1: F32, dot_threshold: float = 0.9995, eps: float = 1e-8) -> F32:
    """Spherical interpolation from v0 (t = 0) to v1 (t = 1) over the flattened tensors; linear
    where the normalised dot product's magnitude exceeds dot_threshold."""
    a = v0.reshape(-1)
    b = v1.reshape(-1)
    t32 = np.float32(t)
    one = np.float32(1)
    if a.size == 0:
        return ((one - t32) * a + t32 * b).reshape(v0.shape)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    ca, cb = slerp_coefficients(t, math.sqrt(np.dot(a64, a64)), math.sqrt(np.dot(b64, b64)),
                                float(np.dot(a64, b64)), dot_threshold, eps)
    return (ca * a + cb * b).reshape(v0.shape)


def slerp_coefficients(t: float, norm0: float, norm1: float, dot: float,
                       dot_threshold: float = 0.9995, eps: float = 1e-8
                       ) -> tuple[np.float32, np.float32]:
    """(c0, c1) of slerp's c0 * v0 + c1 * v1 from the norms and the dot product of v0 and v1
    (norms of at most eps count as 1)."""
    t32 = np.float32(t)
    one = np.float32(1)
    na = norm0 if norm0 > eps else 1.0
    nb = norm1 if norm1 > eps else 1.0
    cos = np.float32(min(max(dot / (na * nb), -1.0), 1.0))
    if abs(cos) > dot_threshold:
        return one - t32, t32
    theta = np.arccos(cos)
    s = np.sin(theta)
    return np.float32(np.sin((one - t32) * theta) / s), np.float32(np.sin(t32 * theta) / s)


def model_stock(base: F32, others: Sequence[F32], filter_wise: bool) -> F32:
    """The base moved towards the mean of the others by t = k cos / (1 + (k - 1) cos), cos the
    mean cosine between the others' deltas from the base (per row with filter_wise), k their
    count; t = 0 where the denominator is below 1e-6."""
    shape = base.shape
    if filter_wise:
        w0 = base.reshape(1, -1) if base.ndim == 1 else base.reshape(base.shape[0], -1)
    else:
        w0 = base.reshape(1, -1)
    ws = [w.reshape(w0.shape) for w in others]
    offsets = [w - w0 for w in ws]
    cosines = []
    for i, a in enumerate(offsets):
        for b in offsets[i + 1:]:
            norms = np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1)
            cos = (a * b).sum(axis=-1, dtype=np.float32) / np.maximum(norms, np.float32(1e-6))
            cosines.append(np.clip(cos, -1, 1).astype(np.float32))
    cos = np.mean(np.stack(cosines), axis=0, dtype=np.float32)[:, None]
    k = np.float32(len(ws))
    denominator = np.float32(1) + (k - np.float32(1)) * cos
    singular = np.abs(denominator) < 1e-6
    t = np.where(singular, np.float32(0),
                 (k * cos) / np.where(singular, np.float32(1), denominator)).astype(np.float32)
    average = ws[0].copy()
    for w in ws[1:]:
        average += w
    average /= k
    return (t * average + (np.float32(1) - t) * w0).reshape(shape).astype(np.float32)
