"""Weight balancer: blend, blend_with_rotation and the conversion of the weight dicts.

Exact results are checked against float32 references written here with numpy, one operation at
a time in the order the balancer must use; the rotation's sines and cosines come from the C
library's single-precision sincosf, as in the balancer.
"""
import array
import ctypes
import ctypes.util
import math
import os
import subprocess
import sys
import types

import numpy as np
import pytest

import _ostrel_nano as on

F32 = np.float32
BLENDS = ["blend", "blend_with_rotation"]

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.sincosf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_float),
                          ctypes.POINTER(ctypes.c_float)]
_libm.sincosf.restype = None


def bw(alpha, theta=0.0, omega=0.0, phi=0.0):
    w = on.BlendWeight()
    w.alpha, w.theta, w.omega, w.phi = alpha, theta, omega, phi
    return w


def call(method, models, weights):
    return getattr(on.WeightBalancer(), method)(models, weights)


# ------------------------------------------------------------------ references

def sincos32(x):
    s, c = ctypes.c_float(), ctypes.c_float()
    _libm.sincosf(ctypes.c_float(x), ctypes.byref(s), ctypes.byref(c))
    return F32(s.value), F32(c.value)


def ref_quat(theta, omega, phi):
    sin_phi, cos_phi = sincos32(F32(phi))
    sin_om, cos_om = sincos32(F32(omega))
    sin_h, cos_h = sincos32(F32(theta) * F32(0.5))
    s = sin_om * sin_h
    return cos_h, sin_h * cos_om, cos_phi * s, s * sin_phi


@np.errstate(all="ignore")  # inf and NaN inputs are part of the data
def ref_rotate(t, q):
    t = np.array(t, F32)
    w, x, y, z = (F32(v) for v in q)
    m = ((w * w + x * x) + y * y) + z * z
    if m < F32(1e-12):
        return t
    k = F32(1.0) / np.sqrt(m)
    u0, u1, u2, u3 = w * k, x * k, y * k, z * k
    c0, c1, c2, c3 = u0, -u1, -u2, -u3
    g = len(t) // 4
    e = t[:4 * g].reshape(g, 4)
    e0, e1, e2, e3 = e[:, 0], e[:, 1], e[:, 2], e[:, 3]
    p0 = u0 * e0 - u1 * e1 - u2 * e2 - u3 * e3
    p1 = u1 * e0 + u0 * e1 + u2 * e3 - u3 * e2
    p2 = u0 * e2 - u1 * e3 + u2 * e0 + u3 * e1
    p3 = u1 * e2 + u0 * e3 - u2 * e1 + u3 * e0
    r = np.stack([p0 * c0 - p1 * c1 - p2 * c2 - p3 * c3,
                  p0 * c1 + p1 * c0 + p2 * c3 - p3 * c2,
                  p0 * c2 - p1 * c3 + p2 * c0 + p3 * c1,
                  p0 * c3 + p1 * c2 - p2 * c1 + p3 * c0], axis=1)
    t[:4 * g] = r.reshape(-1)
    return t


@np.errstate(all="ignore")
def ref_blend(models, weights, rotate=False):
    first = models[0]
    names = sorted((k for k in first if all(k in m for m in models[1:])), key=str.encode)
    out = {}
    for name in names:
        acc = np.zeros(len(first[name]), F32)
        for m, w in zip(models, weights):
            t = np.asarray(m[name], F32)
            if rotate and w.theta != 0.0:
                t = ref_rotate(t, ref_quat(w.theta, w.omega, w.phi))
            acc = t * F32(w.alpha) + acc
        out[name] = acc
    return out


def assert_same_floats(got, want):
    """Equal bit for bit; NaNs only need to sit in the same places."""
    assert list(got) == list(want)
    for name in want:
        g, w = np.asarray(got[name], F32), np.asarray(want[name], F32)
        assert g.shape == w.shape, name
        nan = np.isnan(w)
        assert np.array_equal(np.isnan(g), nan), name
        assert np.array_equal(g[~nan].view(np.uint32), w[~nan].view(np.uint32)), name


def random_tensor(rng, n):
    t = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(F32)
    special = [-0.0, 0.0, 1e-42, -3e38, 3e38, np.inf, -1.5]
    t[: min(n, len(special))] = special[: min(n, len(special))]
    return t


def random_alphas(rng, n):
    a = rng.random(n) + 0.05
    return list(a / a.sum())


# ------------------------------------------------------------------ blend

@pytest.mark.parametrize("sizes", [[1, 3], [17, 97, 256], [2047, 2048, 2049, 5000]])
@pytest.mark.parametrize("n_models", [1, 2, 3, 5])
def test_blend_matches_float32_reference(sizes, n_models):
    rng = np.random.default_rng(n_models * 1000 + sizes[0])
    models = [{f"t{i}": random_tensor(rng, n) for i, n in enumerate(sizes)}
              for _ in range(n_models)]
    weights = [bw(a) for a in random_alphas(rng, n_models)]
    assert_same_floats(call("blend", models, weights), ref_blend(models, weights))


def test_blend_accumulates_from_zero():
    # -0 * alpha + 0 is +0; NaN and inf pass through the same two operations.
    out = call("blend", [{"a": [-0.0, 2.0, np.nan, -np.inf]}], [bw(1.0)])["a"]
    assert [math.copysign(1, out[0]), out[1], math.isnan(out[2]), out[3]] == [1, 2.0, True, -np.inf]


@pytest.mark.parametrize("method", BLENDS)
def test_name_selection(method):
    two = [bw(0.5), bw(0.5)]
    assert call(method, [{"a": [2, 4]}, {"a": [4, 8], "b": [1]}], two) == {"a": [3.0, 6.0]}
    assert call(method, [{"a": [2], "b": [1]}, {"a": [4]}], two) == {"a": [3.0]}
    assert call(method, [{}, {"a": [1]}], two) == {}
    # Results come in byte order of the names, whatever the order of the dicts.
    names = ["z", "é", "ab", "a.b", "B", "a", "a\x00", "ä", ""]
    first = {k: [1.0] for k in names}
    second = {k: [3.0] for k in reversed(names + ["only-here"])}
    out = call(method, [first, second], two)
    assert list(out) == sorted(names, key=str.encode)
    assert all(v == [2.0] for v in out.values())


MATCH = "WeightBalancer: models and weights must match and be non-empty"
ALPHA = "WeightBalancer: alpha must be in [0,1]"


def sum_message(got):
    return f"WeightBalancer: sum of alphas must equal 1 (got {got})"


NEXT_ABOVE = math.nextafter(1.0 + 1e-6, 2.0) - 1.0  # makes 1 + x one double past 1 + 1e-6

VALIDATION = [
    # (number of models, alphas, expected message or None)
    (0, [], MATCH),
    (2, [1.0], MATCH),
    (1, [0.5, 0.5], MATCH),
    (2, [-1.0], MATCH),                     # the count is checked before any alpha
    (2, [-0.1, 1.1], ALPHA),                # sums to 1, but both are out of range
    (2, [1.1, -0.1], ALPHA),
    (2, [0.3, -0.5], ALPHA),                # the alpha is checked before the sum
    (1, [float("nan")], ALPHA),             # NaN is not in [0,1] either
    (2, [float("nan"), 1.0], ALPHA),
    (1, [float("inf")], ALPHA),
    (2, [0.3, 0.6], sum_message("0.900000")),
    (2, [0.5, 0.500002], sum_message("1.000002")),
    (2, [0.5, 0.5000005], None),            # 1.0000005
    (2, [1.0, 1e-6], None),                 # |sum - 1| just below 1e-6 in doubles
    (2, [1.0, NEXT_ABOVE], sum_message("1.000001")),
    (1, [1 - 0.999999e-6], None),
    (1, [0.999999], sum_message("0.999999")),  # 1 - 0.999999 is a hair above 1e-6
    (3, [0.0, 1.0, 0.0], None),             # 0 and 1 are valid alphas
    (3, [1.0, 1.0, 1.0], sum_message("3.000000")),
]


@pytest.mark.parametrize("method", BLENDS)
@pytest.mark.parametrize("n_models, alphas, message", VALIDATION)
def test_validation(method, n_models, alphas, message):
    # Tensors of different lengths: validation runs before any tensor is looked at.
    models = [{"a": [1.0] * (i + 1)} for i in range(n_models)]
    weights = [bw(a, theta=1.0) for a in alphas]
    if message is None:
        models = [{"a": [1.0]} for _ in range(n_models)]
        call(method, models, weights)
    else:
        with pytest.raises(RuntimeError) as err:
            call(method, models, weights)
        assert str(err.value) == message


@pytest.mark.parametrize("method", BLENDS)
def test_size_mismatch_names_first_bad_name_in_byte_order(method):
    weights = [bw(0.5, theta=0.5), bw(0.5, theta=1.5), bw(0.0, theta=2.5)]
    models = [{"b": [1.0] * 5, "a": [1.0] * 6, "c": [1.0]},
              {"b": [1.0] * 5, "a": [1.0] * 6, "c": [1.0]},
              {"b": [1.0] * 4, "a": [1.0] * 7, "c": [1.0]}]  # alpha 0 is still checked
    with pytest.raises(RuntimeError, match="^WeightBalancer: tensor size mismatch for a$"):
        call(method, models, weights)
    # A mismatch under a name that does not take part is no error.
    models = [{"a": [1.0]}, {"a": [2.0], "x": [1.0]}, {"a": [3.0], "x": [1.0, 2.0]}]
    assert list(call(method, models, weights)) == ["a"]


@pytest.mark.parametrize("method", BLENDS)
def test_inputs_are_never_modified(method):
    rng = np.random.default_rng(3)
    arrays = [rng.standard_normal(4 * 9 + 2).astype(F32) for _ in range(2)]
    models = [{"a": arrays[0], "b": list(range(6))},
              {"a": arrays[1], "b": [1.0] * 7}]
    saved = [{k: np.array(v, copy=True) for k, v in m.items()} for m in models]
    weights = [bw(0.5, theta=1.0, omega=0.4), bw(0.5, theta=-2.0, phi=0.3)]
    with pytest.raises(RuntimeError, match="mismatch for b"):
        call(method, models, weights)  # "a" was blended (and rotated) before "b" failed
    models[1]["b"].pop()
    out = call(method, models, weights)
    assert list(out) == ["a", "b"]
    models[1]["b"].append(1.0)
    for m, s in zip(models, saved):
        assert list(m) == list(s)
        for k in m:
            assert np.array_equal(np.asarray(m[k]), s[k])
    assert models[0]["a"] is arrays[0]


# ------------------------------------------------------------------ rotation

ANGLES = [(0.5, 0.3, 0.7), (-2.0, 1.1, -0.4), (3.0, 2.5, 1.9), (100.0, -7.0, 13.0)]


@pytest.mark.parametrize("sizes", [[1, 3, 4], [5, 6, 7, 17], [97, 256, 4 * 20000 + 3]])
@pytest.mark.parametrize("angles", ANGLES)
def test_rotation_matches_float32_reference(sizes, angles):
    rng = np.random.default_rng(len(sizes) + int(abs(angles[0])))
    models = [{f"t{i}": random_tensor(rng, n) for i, n in enumerate(sizes)} for _ in range(3)]
    theta, omega, phi = angles
    weights = [bw(a, theta=th, omega=omega * k, phi=phi + k)
               for k, (a, th) in enumerate(zip(random_alphas(rng, 3), [theta, 0.0, -theta / 3]))]
    got = call("blend_with_rotation", models, weights)
    assert_same_floats(got, ref_blend(models, weights, rotate=True))


def rotate_one(values, theta, omega=0.0, phi=0.0):
    return np.array(call("blend_with_rotation", [{"t": values}], [bw(1.0, theta, omega, phi)])["t"])


def test_rotation_geometry():
    e = np.array([0.5, 1.0, 2.0, -3.0, 4.0, -5.0, 6.0, 7.0], F32)
    # pi about the first imaginary axis: (e0, e1, -e2, -e3)
    np.testing.assert_allclose(rotate_one(e, math.pi), [0.5, 1, -2, 3, 4, -5, -6, -7], atol=1e-5)
    # pi/2 about the second imaginary axis turns the first imaginary unit into minus the third
    np.testing.assert_allclose(rotate_one([0.0, 1.0, 0.0, 0.0], math.pi / 2, math.pi / 2, 0.0),
                               [0, 0, 0, -1], atol=1e-6)
    # a full turn leaves every group as it was
    np.testing.assert_allclose(rotate_one(e, 2 * math.pi, 0.3, 0.4), e, atol=1e-5)
    # any angles keep the real part and the length of the imaginary part
    rng = np.random.default_rng(4)
    t = rng.standard_normal(4 * 50).astype(F32)
    r = rotate_one(t, 1.3, 0.8, -2.1)
    np.testing.assert_allclose(r[::4], t[::4], rtol=1e-5, atol=1e-5)
    norm = lambda v: np.linalg.norm(v.reshape(-1, 4)[:, 1:], axis=1)  # noqa: E731
    np.testing.assert_allclose(norm(r), norm(t), rtol=1e-5)


def test_rotation_remainder_floats_are_untouched():
    assert rotate_one([1.0, 2.0, 3.0], 1.0, 0.5, 0.5).tolist() == [1.0, 2.0, 3.0]
    r = rotate_one([1.0, 2.0, 3.0, 4.0, 1e-40, 6.5], 1.0, 0.5, 0.5)
    assert r[4:].tolist() == [F32(1e-40), 6.5]
    assert r[1:4].tolist() != [2.0, 3.0, 4.0]


@pytest.mark.parametrize("theta", [0.0, -0.0])
def test_theta_zero_is_exactly_blend(theta):
    rng = np.random.default_rng(5)
    models = [{"a": random_tensor(rng, 4 * 7 + 1), "b": random_tensor(rng, 3)} for _ in range(2)]
    rot = [bw(0.25, theta, omega=1.0, phi=2.0), bw(0.75, theta, omega=-1.0)]
    assert_same_floats(call("blend_with_rotation", models, rot), call("blend", models, rot))


def test_nan_theta_rotates():
    r = rotate_one([1.0, 2.0, 3.0, 4.0, 5.0], float("nan"))
    assert np.isnan(r[:4]).all() and r[4] == 5.0


def test_rotation_independent_of_thread_count():
    code = (
        "import numpy as np, _ostrel_nano as on, hashlib\n"
        "t = np.random.default_rng(6).standard_normal(4 * 40000 + 3).astype(np.float32)\n"
        "w = on.BlendWeight(); w.alpha = 1.0; w.theta = 1.1; w.omega = 0.7; w.phi = -0.2\n"
        "r = on.WeightBalancer().blend_with_rotation([{'t': t}], [w])['t']\n"
        "print(hashlib.sha256(np.asarray(r, np.float32).tobytes()).hexdigest())\n")
    digests = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        digests.add(subprocess.run([sys.executable, "-c", code], env=env, check=True,
                                   capture_output=True, text=True).stdout)
    assert len(digests) == 1


# ------------------------------------------------------------------ conversion

def _unaligned(values):
    out = np.frombuffer(bytearray(len(values) * 4 + 1), dtype=F32, offset=1)
    out[:] = values
    assert not out.flags.aligned
    return out


class Doubled(np.ndarray):
    """An array subclass whose items differ from its buffer."""

    def __getitem__(self, i):
        return np.ndarray.__getitem__(self, i) * 2


VALUES = np.array([1.5, -0.0, 1e-42, 3.4e38, -7.25, 0.1, 123456.789, 2.0 ** -130], np.float64)
AS_VALUE = {
    "float32": lambda v: v.astype(F32),
    "float64": lambda v: v.copy(),
    "float32 reversed": lambda v: v[::-1].astype(F32)[::-1],
    "float64 every third": lambda v: np.repeat(v, 3)[::3],
    "float32 column": lambda v: np.stack([v, v], axis=1).astype(F32)[:, 1],
    "float32 unaligned": lambda v: _unaligned(v.astype(F32)),
    "float32 big-endian": lambda v: v.astype(">f4"),
    "float64 big-endian reversed": lambda v: v[::-1].astype(">f8")[::-1],
    "float32 broadcast": lambda v: np.broadcast_to(F32(v[0]), v.shape),
    "memoryview float32": lambda v: memoryview(v.astype(F32)),
    "memoryview float64 strided": lambda v: memoryview(np.repeat(v, 2))[::2],
    "array.array d": lambda v: array.array("d", v),
    "float16": lambda v: v.astype(np.float16),
    "int32": lambda v: v.astype(np.int32),
    "object": lambda v: v.astype(object),
    "tuple": lambda v: tuple(v),
    "float32 subclass": lambda v: v.astype(F32).view(Doubled),
}


def elementwise(value):
    """What converting item by item gives: the items as Python floats, rounded to float32."""
    return np.array([float(x) for x in value], np.float64).astype(F32)


@pytest.mark.parametrize("kind", list(AS_VALUE))
@np.errstate(all="ignore")  # casts to float16 and int32 overflow on purpose
def test_array_values_convert_like_element_wise(kind):
    value = AS_VALUE[kind](VALUES)
    got = np.asarray(call("blend", [{"a": value}], [bw(1.0)])["a"], F32)
    want = elementwise(value) * F32(1.0) + F32(0.0)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    listed = np.asarray(call("blend", [{"a": list(value)}], [bw(1.0)])["a"], F32)
    assert np.array_equal(got.view(np.uint32), listed.view(np.uint32))


@np.errstate(all="ignore")
def test_float_buffers_keep_exact_element_wise_bits():
    # Rounding of float64 (ties, overflow, underflow, subnormals) and NaN payloads: the identity
    # blend (x * 1 + 0) keeps every bit except that a signalling NaN comes back quiet.
    f32_bits = np.array([0x7FA00001, 0xFFA00000, 0x7FC00123, 0x00000001, 0x80000000], np.uint32)
    f64 = np.array([1 + 2.0 ** -24, 1 + 3 * 2.0 ** -24, 1e300, -1e300, 1e-50, 2.0 ** -149 * 1.5,
                    np.nan], np.float64)
    for value in (f32_bits.view(F32), f32_bits.view(F32)[::-1], f64, f64[::-2]):
        from_buffer = np.asarray(call("blend", [{"a": value}], [bw(1.0)])["a"], F32)
        from_items = np.asarray(call("blend", [{"a": [x for x in value]}], [bw(1.0)])["a"], F32)
        assert np.array_equal(from_buffer.view(np.uint32), from_items.view(np.uint32))
    got = np.asarray(call("blend", [{"a": f32_bits.view(F32)}], [bw(1.0)])["a"], F32)
    assert got.view(np.uint32)[:3].tolist() == [0x7FE00001, 0xFFE00000, 0x7FC00123]
    got = np.asarray(call("blend", [{"a": f64[:6]}], [bw(1.0)])["a"], F32)
    assert np.array_equal(got, f64[:6].astype(F32))


@pytest.mark.parametrize("value", [
    np.ones((3, 2), F32),                # two-dimensional: items are rows
    np.ones((2, 2), np.float64).T,
    b"\x00\x00\x80\x3f",                 # bytes are not a sequence of floats
    "1.0",
    np.array(["a", "b"]),
    [1.0, "x"],
])
def test_values_element_wise_conversion_refuses(value):
    with pytest.raises(TypeError):
        call("blend", [{"a": value}], [bw(1.0)])


def test_mappings_sequences_and_keys():
    w = [bw(0.5), bw(0.5)]
    proxy = types.MappingProxyType({"a": np.array([1.0, 2.0])})
    assert call("blend", (proxy, {"a": (3, 5)}), w) == {"a": [2.0, 3.5]}
    assert call("blend", [{b"a": [1.0]}, {"a": [3.0]}], w) == {"a": [2.0]}  # bytes keys too
    with pytest.raises(UnicodeDecodeError):
        call("blend", [{b"\xff": [1.0]}], [bw(1.0)])  # result keys must be valid UTF-8
    with pytest.raises(TypeError):
        call("blend", [{"a": [1.0]}], [1.0])  # weights must be BlendWeight objects


def test_blend_weight_fields():
    w = on.BlendWeight()
    assert (w.alpha, w.theta, w.omega, w.phi) == (0.0, 0.0, 0.0, 0.0)
    w.alpha, w.theta = 1, 0.1  # ints are accepted; values are float64
    assert (w.alpha, w.theta) == (1.0, 0.1)
