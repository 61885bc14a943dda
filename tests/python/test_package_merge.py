"""ostrel_nano.merge and blend_arrays: the float32 sums of WeightBalancer.blend, file to file."""
import json
import math
import struct
import subprocess
import sys
import textwrap

import ml_dtypes
import numpy as np
import pytest
import safetensors.numpy
from safetensors.numpy import save_file

import _ostrel_nano as on
import ostrel_nano
import ostrel_nano.merging as merging

BF16 = ml_dtypes.bfloat16


def reference(models, alphas):
    """Independent float32 reference: acc = t * a + acc in model order, from zeros."""
    acc = np.zeros(np.asarray(models[0]).size, np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for t, a in zip(models, alphas):
            prod = np.multiply(np.asarray(t, np.float32).reshape(-1), np.float32(a),
                               dtype=np.float32)
            acc = np.add(prod, acc, dtype=np.float32)
    return acc


def flat(models):
    return [{k: np.asarray(v).reshape(-1) for k, v in m.items()} for m in models]


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def same_up_to_nan_bits(a, b):
    """Bit for bit, except that NaNs only need to be NaN: the rotation's vector and scalar loops
    may propagate different NaN payloads, and pieces move the tails between them."""
    a, b = np.asarray(a), np.asarray(b)
    nan = np.isnan(a)
    return (a.shape == b.shape and np.array_equal(nan, np.isnan(b))
            and a[~nan].tobytes() == b[~nan].tobytes())


def models_for(sizes, n_models, seed=0, dtype=np.float32):
    rng = np.random.default_rng(seed)
    return [{f"t{s}": (rng.standard_normal(s) * 3).astype(dtype) for s in sizes}
            for _ in range(n_models)]


ALPHAS = [[1.0, 0.0], [0.5, 0.5], [0.3, 0.7], [0.2, 0.3, 0.5], [0.1, 0.2, 0.3, 0.4],
          [1 / 3, 1 / 3, 1 / 3]]


@pytest.mark.parametrize("alphas", ALPHAS)
def test_blend_arrays_is_blend_bit_for_bit(alphas):
    models = models_for([1, 3, 17, 97, 256], len(alphas), seed=len(alphas))
    weights = [on.BlendWeight(alpha=a) for a in alphas]
    native = on.WeightBalancer().blend(models, weights)
    got = ostrel_nano.blend_arrays(models, alphas)
    assert list(got) == list(native)
    for name, values in native.items():
        assert same(got[name], np.array(values, np.float32))
        assert same(got[name], reference([m[name] for m in models], alphas))


ROTATIONS = [
    [on.BlendWeight(alpha=0.5, theta=math.pi), on.BlendWeight(alpha=0.5)],
    [on.BlendWeight(alpha=0.25, theta=1.0, omega=0.5, phi=2.0),
     on.BlendWeight(alpha=0.75, theta=-0.3, omega=1.5, phi=-1.0)],
    [on.BlendWeight(alpha=1.0, theta=float("nan")), on.BlendWeight(alpha=0.0, theta=2.0)],
]


@pytest.mark.parametrize("weights", ROTATIONS)
def test_blend_arrays_rotates_as_blend_with_rotation(weights):
    models = models_for([1, 3, 6, 17, 97, 4 * 5000 + 2], 2, seed=9)
    native = on.WeightBalancer().blend_with_rotation(models, weights)
    got = ostrel_nano.blend_arrays(models, weights)
    for name, values in native.items():
        assert same(got[name], np.array(values, np.float32)), name


def test_blend_arrays_shapes_dtypes_and_names():
    rng = np.random.default_rng(1)
    a = {"w": rng.standard_normal((4, 3, 2)).astype(BF16), "b": np.arange(3.0),
         "only_a": np.ones(2, np.float32)}
    b = {"w": rng.standard_normal((4, 3, 2)).astype(np.float16), "b": [1.0, 2.0, 3.0],
         "only_b": np.ones(2, np.float32)}
    got = ostrel_nano.blend_arrays([a, b], [0.25, 0.75])
    assert list(got) == ["b", "w"]
    assert got["w"].shape == (4, 3, 2) and got["w"].dtype == np.float32
    assert same(got["w"].reshape(-1), reference([a["w"].astype(np.float32),
                                                 b["w"].astype(np.float32)], [0.25, 0.75]))
    assert same(got["b"], reference([a["b"], b["b"]], [0.25, 0.75]))


@pytest.mark.parametrize("models, weights, message", [
    ([{"a": [1.0]}], [0.5], "^WeightBalancer: sum of alphas must equal 1 \\(got 0.500000\\)$"),
    ([{"a": [1.0]}, {"a": [1.0]}], [-0.1, 1.1], "^WeightBalancer: alpha must be in \\[0,1\\]$"),
    ([{"a": [1.0]}, {"a": [1.0]}], [1.0], "must match and be non-empty"),
    ([], [], "must match and be non-empty"),
    ([{"a": [1.0, 2.0]}, {"a": np.ones((1, 1))}], [0.5, 0.5],
     "^tensor size mismatch for a: 2 elements in model 0, 1 in model 1$"),
])
def test_blend_arrays_errors(models, weights, message):
    with pytest.raises(ValueError, match=message):
        ostrel_nano.blend_arrays(models, weights)


# ---------------------------------------------------------------- files

def write_models(tmp_path, models, dtype=None, metadata=None, prefix="m"):
    paths = []
    for i, m in enumerate(models):
        path = tmp_path / f"{prefix}{i}.safetensors"
        save_file({k: (v if dtype is None else v.astype(dtype)) for k, v in m.items()}, str(path),
                  metadata=metadata)
        paths.append(path)
    return paths


def load(path):
    """Tensors and metadata of a weight file, or of the single weight file of a model folder."""
    if path.is_dir():
        path = path / "model.safetensors"
    with ostrel_nano.safe_open(path) as f:
        return {n: f.get_tensor(n) for n in f.keys()}, f.metadata()


@pytest.fixture
def small_pieces(monkeypatch):
    """Pieces of 8 floats, so that every tensor here spans several pieces."""
    monkeypatch.setattr(merging, "PIECE_FLOATS", 8)


@pytest.mark.parametrize("alphas", [[0.5, 0.5], [0.2, 0.3, 0.5]])
@pytest.mark.parametrize("pieces", ["whole", "small"])
def test_float32_merge_is_blend_bit_for_bit(tmp_path, request, alphas, pieces):
    if pieces == "small":
        request.getfixturevalue("small_pieces")
    models = models_for([1, 3, 17, 97, 256], len(alphas), seed=4)
    for i, m in enumerate(models):
        m["mat"] = np.random.default_rng(5 + i).standard_normal((9, 7)).astype(np.float32)
    paths = write_models(tmp_path, models)
    result = ostrel_nano.merge(paths, alphas, tmp_path / "out.safetensors")
    out, _ = load(tmp_path / "out.safetensors")
    native = on.WeightBalancer().blend(flat(models), [on.BlendWeight(alpha=a) for a in alphas])
    assert list(out) == sorted(native) and result.tensors == list(native)
    for name, values in native.items():
        assert same(out[name].reshape(-1), np.array(values, np.float32)), name
    assert out["mat"].shape == (9, 7)


@pytest.mark.usefixtures("small_pieces")
@pytest.mark.parametrize("weights", ROTATIONS[:2])      # a NaN angle is refused by merge
def test_rotated_merge_is_blend_with_rotation(tmp_path, weights):
    models = models_for([1, 3, 6, 17, 97, 130], 2, seed=8)
    paths = write_models(tmp_path, models)
    ostrel_nano.merge(paths, weights, tmp_path / "out.safetensors")
    out, _ = load(tmp_path / "out.safetensors")
    for name, values in on.WeightBalancer().blend_with_rotation(models, weights).items():
        assert same_up_to_nan_bits(out[name], np.array(values, np.float32)), name


def rounding_cases():
    """float32 values at every bfloat16 rounding boundary: ties to even both ways, just above
    and below a tie, the largest finite floats (which round to infinity), NaNs, infinities,
    signed zeros, subnormals."""
    bits = []
    for upper in [0x3F80, 0x3F81, 0xBF80, 0xBF81, 0x0001, 0x7F7F, 0xFF7F, 0x0000]:
        for lower in [0x0000, 0x7FFF, 0x8000, 0x8001, 0xFFFF]:
            bits.append((upper << 16) | lower)
    bits += [0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001, 0x7F800001, 0x80000000, 0x00000001]
    return np.array(bits, np.uint32).view(np.float32)


@pytest.mark.parametrize("kind, dtype", [("bfloat16", BF16), ("float16", np.float16)])
def test_narrow_output_is_the_rounded_float32_merge(tmp_path, kind, dtype):
    values = rounding_cases()
    other = np.random.default_rng(2).standard_normal(values.size).astype(np.float32)
    paths = write_models(tmp_path, [{"x": values, "y": other}, {"x": other, "y": values}])
    ostrel_nano.merge(paths, [1.0, 0.0], tmp_path / "out.safetensors", dtype=kind)
    out, _ = load(tmp_path / "out.safetensors")
    for name, first in [("x", values), ("y", other)]:
        f32 = reference([first, values if name == "y" else other], [1.0, 0.0])
        assert out[name].dtype == dtype
        with np.errstate(over="ignore"):
            assert same(out[name], f32.astype(dtype)), name


def test_output_dtype_follows_the_first_input(tmp_path):
    rng = np.random.default_rng(3)
    first = {"a": rng.standard_normal(33).astype(BF16), "b": rng.standard_normal(5).astype(np.float16),
             "c": rng.standard_normal(5).astype(np.float32), "d": rng.standard_normal(4)}
    second = {k: rng.standard_normal(v.shape).astype(np.float32) for k, v in first.items()}
    paths = write_models(tmp_path, [first, second])
    ostrel_nano.merge(paths, [0.6, 0.4], tmp_path / "out.safetensors")
    out, _ = load(tmp_path / "out.safetensors")
    for name in first:
        f32 = reference([first[name].astype(np.float32), second[name]], [0.6, 0.4])
        with np.errstate(over="ignore"):
            assert same(out[name], f32.astype(first[name].dtype)), name


def test_metadata_and_skipped_names(tmp_path):
    a = {"shared": np.ones(2, np.float32), "only_first": np.ones(1, np.float32)}
    b = {"shared": np.ones(2, np.float32), "only_second": np.ones(1, np.float32)}
    paths = [tmp_path / "a.safetensors", tmp_path / "b.safetensors"]
    save_file(a, str(paths[0]), metadata={"format": "pt", "origin": "a"})
    save_file(b, str(paths[1]), metadata={"origin": "b"})
    result = ostrel_nano.merge(paths, [on.BlendWeight(alpha=0.5), 0.5],
                               tmp_path / "out.safetensors")
    assert result.skipped == ["only_first", "only_second"] and result.tensors == ["shared"]
    out, meta = load(tmp_path / "out.safetensors")
    assert list(out) == ["shared"]
    record = json.loads(meta.pop("ostrel_nano.merge"))
    assert meta == {"format": "pt", "origin": "a"}
    assert record["inputs"] == ["a.safetensors", "b.safetensors"]
    assert record["weights"] == [[0.5, 0.0, 0.0, 0.0], [0.5, 0.0, 0.0, 0.0]]
    assert record["skipped"] == ["only_first", "only_second"] and record["method"] == "linear"
    assert safetensors.numpy.load_file(str(tmp_path / "out.safetensors" / "model.safetensors"))["shared"].tolist() == [1, 1]


def shard(tmp_path, name, tensors, groups):
    """A sharded checkpoint directory: one shard per group of names, plus the index."""
    d = tmp_path / name
    d.mkdir()
    weight_map = {}
    for i, group in enumerate(groups):
        fname = f"model-{i + 1:05d}-of-{len(groups):05d}.safetensors"
        save_file({k: tensors[k] for k in group}, str(d / fname), metadata={"shard": str(i)})
        weight_map.update({k: fname for k in group})
    (d / "model.safetensors.index.json").write_text(json.dumps(
        {"metadata": {"total_size": 0}, "weight_map": weight_map}))
    (d / "config.json").write_text('{"model_type": "qwen2"}')
    return d


def read_sharded(d):
    index = json.loads((d / "model.safetensors.index.json").read_text())
    out = {}
    for name, fname in index["weight_map"].items():
        with ostrel_nano.safe_open(d / fname) as f:
            out[name] = f.get_tensor(name)
    return out, index


@pytest.mark.usefixtures("small_pieces")
def test_sharded_in_and_out(tmp_path):
    models = models_for([3, 17, 40, 97], 2, seed=11)
    names = sorted(models[0])
    a = shard(tmp_path, "a", models[0], [names[:1], names[1:]])
    b = shard(tmp_path, "b", models[1], [names[:3], names[3:]])
    single = write_models(tmp_path, models, prefix="single")
    ostrel_nano.merge(single, [0.4, 0.6], tmp_path / "ref.safetensors")
    ref, _ = load(tmp_path / "ref.safetensors")

    # directory, index file and single file as inputs; shards of at most 200 bytes out
    result = ostrel_nano.merge([a, b / "model.safetensors.index.json"], [0.4, 0.6],
                               tmp_path / "out", max_shard_size=200)
    out, index = read_sharded(tmp_path / "out")
    assert {k: v.tobytes() for k, v in out.items()} == {k: v.tobytes() for k, v in ref.items()}
    assert index["metadata"]["total_size"] == sum(v.nbytes for v in ref.values())
    shards = sorted(set(index["weight_map"].values()))
    assert len(shards) == 3 and shards[0] == "model-00001-of-00003.safetensors"
    assert (tmp_path / "out" / "config.json").read_text() == '{"model_type": "qwen2"}'
    assert result.files[-1].name == "config.json"
    _, meta = load(tmp_path / "out" / shards[0])
    assert meta["shard"] == "0" and "ostrel_nano.merge" in meta

    ostrel_nano.merge([tmp_path / "out", single[1]], [1.0, 0.0], tmp_path / "again.safetensors")
    again, _ = load(tmp_path / "again.safetensors")
    assert {k: v.tobytes() for k, v in again.items()} == {k: v.tobytes() for k, v in ref.items()}


@pytest.mark.parametrize("setup, kwargs, message", [
    (lambda t: [{"a": np.ones(3, np.float32)}, {"a": np.ones(4, np.float32)}], {},
     r"tensor shape mismatch for a: \[3\] in .*m0.safetensors \(a\), \[4\] in "
     r".*m1.safetensors \(a\)"),
    (lambda t: [{"a": np.ones((2, 3), np.float32)}, {"a": np.ones((3, 2), np.float32)}], {},
     r"tensor shape mismatch for a: \[2, 3\] in .*m0.safetensors \(a\), \[3, 2\] in"),
    (lambda t: [{"a": np.ones((2, 3), np.float32)}, {"a": np.ones(6, np.float32)}], {},
     r"tensor shape mismatch for a: \[2, 3\] in .*, \[6\] in"),
    (lambda t: [{"a": np.ones(3, np.int32)}, {"a": np.ones(3, np.int32)}], {},
     "tensor 'a' of .* is I32: only floating-point tensors"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2, {"dtype": "int8"}, "unsupported output dtype"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2, {"weights": [0.5, float("inf")]},
     "weight must be a finite number, got inf"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2,
     {"weights": [on.BlendWeight(alpha=0.5, theta=float("nan")), 0.5]},
     "BlendWeight theta must be a finite number, got nan"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2,
     {"weights": [on.BlendWeight(alpha=0.5, phi=float("-inf")), 0.5]},
     "BlendWeight phi must be a finite number"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2, {"weights": [0.5, -0.5]}, "sum to zero"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2, {"weights": [0.5]}, "2 inputs but 1 weights"),
    (lambda t: [{"a": np.ones(3, np.float32)}], {"weights": [1.0]}, "two or more inputs"),
    (lambda t: [{"a": np.ones(3, np.float32)}] * 2, {"max_shard_size": 0}, "max_shard_size"),
])
def test_merge_errors_leave_no_output(tmp_path, setup, kwargs, message):
    paths = write_models(tmp_path, setup(tmp_path))
    weights = kwargs.pop("weights", [1.0 / len(paths)] * len(paths))
    with pytest.raises(ValueError, match=message):
        ostrel_nano.merge(paths, weights, tmp_path / "out.safetensors", **kwargs)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in paths)


@pytest.mark.parametrize("index, message", [
    ("{", "invalid index"),
    ('{"weight_map": []}', "invalid index"),
    ('{"weight_map": {"a": "../a.safetensors"}}', "not a file name beside the index"),
    ('{"weight_map": {"zz": "s.safetensors"}}', "tensor 'zz' is not in its shard"),
])
def test_invalid_index(tmp_path, index, message):
    d = tmp_path / "ckpt"
    d.mkdir()
    save_file({"a": np.ones(2, np.float32)}, str(d / "s.safetensors"))
    (d / "model.safetensors.index.json").write_text(index)
    with pytest.raises(ValueError, match=message):
        ostrel_nano.merge([d, d], [0.5, 0.5], tmp_path / "out.safetensors")


def test_merge_streams_in_bounded_memory(tmp_path, child_env):
    """Two inputs of one 256 MiB tensor each (sparse files, all zeros): the merge's peak resident
    memory stays far below one tensor."""
    n = 1 << 26
    paths = []
    for i in range(2):
        header = json.dumps({"w": {"dtype": "F32", "shape": [n], "data_offsets": [0, 4 * n]}})
        header += " " * (-len(header) % 8)
        path = tmp_path / f"big{i}.safetensors"
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(header)) + header.encode())
            f.truncate(8 + len(header) + 4 * n)
        paths.append(str(path))
    code = textwrap.dedent(f"""
        import resource, ostrel_nano
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        ostrel_nano.merge({paths!r}, [0.5, 0.5], {str(tmp_path / "out")!r})
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print((after - before) // 1024)
    """)
    grew = int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True, env=child_env).stdout)
    assert grew < 128, grew                  # MiB, against 256 MiB per tensor
    with ostrel_nano.safe_open(tmp_path / "out" / "model.safetensors") as f:
        assert f.info("w").shape == (n,) and not f.get_slice("w")[n - 5:].any()


def test_bfloat16_rounding_kernel_on_every_upper_half():
    """Every bfloat16 value (upper halves 0 .. 0xFFFF) with the lower halves around a tie:
    the merge's rounding against ml_dtypes' round-to-nearest-even."""
    upper = np.arange(1 << 16, dtype=np.uint32) << 16
    bits = (upper[:, None] | np.array([0, 1, 0x7FFF, 0x8000, 0x8001, 0xFFFF], np.uint32)).ravel()
    values = bits.view(np.float32)
    out = np.empty(values.size, np.uint16)
    on._merge_round(values, out, "BF16")
    with np.errstate(over="ignore", invalid="ignore"):
        assert np.array_equal(out, values.astype(BF16).view(np.uint16))


@pytest.mark.parametrize("n", [1, 3, 17, 97, 256])
def test_magnitude_histogram_kernel_counts_as_bincount(n):
    """Both levels of the magnitude histogram against numpy's bincount of the bit patterns,
    over values with signed zeros, subnormals, infinities and NaNs mixed in."""
    rng = np.random.default_rng(n)
    values = rng.standard_normal(n).astype(np.float32) * np.float32(1e-3)
    special = np.array([0.0, -0.0, 1e-45, -1e-45, np.inf, -np.inf, np.nan], np.float32)
    values[rng.integers(0, n, n // 3)] = rng.choice(special, n // 3)
    bits = values.view(np.uint32) & np.uint32(0x7FFFFFFF)
    high = np.full(1 << 15, 5, np.int64)            # counts are added to what is there
    on._merge_histogram(values, high, -1)
    assert np.array_equal(high - 5, np.bincount(bits >> 16, minlength=1 << 15))
    for top in sorted(set((bits >> 16).tolist()))[:3] + [0x7FFF]:
        low = np.zeros(1 << 16, np.int64)
        on._merge_histogram(values, low, top)
        want = np.bincount(bits[(bits >> 16) == top] & 0xFFFF, minlength=1 << 16)
        assert np.array_equal(low, want), top


def deltas_reference(base, xs, weights, cuts, ties, consensus, normalize, divisor, lam):
    """Task arithmetic / TIES of one piece in numpy float32 operations, and the tie counts
    left: deltas kept above the cut (the first `ties` equal to it too), weighted, then summed
    over all models or over those agreeing with the sign of the sum."""
    f32 = np.float32
    ds, left = [], []
    for x, w, cut, t in zip(xs, weights, cuts, ties):
        d = x - base
        if cut == -2:
            d = np.zeros_like(d)
        elif cut != -1:
            bits = d.view(np.uint32) & np.uint32(0x7FFFFFFF)
            keep = bits > np.uint32(cut)
            equal = np.flatnonzero(bits == np.uint32(cut))[:t]
            keep[equal] = True
            t -= equal.size
            d = d * keep
        ds.append(d * f32(w))
        left.append(t)
    if consensus:
        total = ds[0].copy()
        for d in ds[1:]:
            total = total + d
        majority = np.where(total >= 0, f32(1), f32(-1))
        mixed, div = np.zeros_like(base), np.zeros_like(base)
        for d, w in zip(ds, weights):
            agree = np.sign(d) == majority
            mixed = mixed + d * agree
            div = div + f32(w) * agree
        div[div == 0] = 1
    else:
        mixed = ds[0]
        for d in ds[1:]:
            mixed = mixed + d
        div = f32(divisor)
    if normalize:
        mixed = mixed / div
    if lam != 1:
        mixed = mixed * f32(lam)
    return base + mixed, left


QUARTER = int(np.float32(0.25).view(np.uint32))


# (consensus, normalize, divisor, lam, weights, cuts, ties): TIES, task arithmetic, negative
# and zero weights, a dropped model, a cut whose ties run out inside a block, across blocks
# (of 1024 values) or never.
DELTA_CASES = [
    (True, True, 1.0, 1.0, [0.5, 0.3], [QUARTER, QUARTER], [0, 0]),
    (True, True, 1.0, 0.7, [0.5, -0.3, 1.0], [QUARTER, -1, QUARTER], [5, 0, 900]),
    (True, False, 1.0, 1.0, [0.0, 2.0], [-2, QUARTER], [0, 10 ** 6]),
    (False, True, 0.8, 1.0, [0.5, 0.3], [-1, -1], [0, 0]),
    (False, True, 0.8, 1.5, [0.5, 0.3], [QUARTER, -2], [1500, 0]),
    (False, False, 1.0, 1.0, [-1.0, 1.0], [0, QUARTER - 1], [3, 0]),
]


@pytest.mark.parametrize("n", [1, 3, 17, 1030, 2100])
@pytest.mark.parametrize("case", DELTA_CASES)
def test_deltas_kernel_is_the_numpy_float32_merge(n, case):
    """The streamed task-arithmetic / TIES kernel bit for bit against numpy, over deltas with
    many equal magnitudes (so that cuts have ties), signed zeros, infinities and NaNs."""
    consensus, normalize, divisor, lam, weights, cuts, ties = case
    rng = np.random.default_rng(n)
    grid = np.array([-0.5, -0.25, -0.0, 0.0, 0.25, 0.5, 0.75], np.float32)
    base = rng.choice(grid, n) * np.float32(0.5)
    xs = [rng.choice(grid, n) for _ in weights]
    special = np.array([np.inf, -np.inf, np.nan, 1e-45], np.float32)
    for x in xs:
        x[rng.integers(0, n, max(1, n // 50))] = rng.choice(special, max(1, n // 50))
    out = np.empty(n, np.float32)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        want, left = deltas_reference(base, xs, weights, cuts, ties, consensus, normalize,
                                      divisor, lam)
        got = on._merge_deltas(out, base, xs, weights, cuts, ties, consensus, normalize,
                               divisor, lam)
    assert got == left
    assert np.array_equal(out.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("call, message", [
    (lambda: on._merge_accumulate(np.zeros(4, np.float64), np.zeros(4, np.float32), "F32",
                                  on.BlendWeight(alpha=1.0), False), "float32"),
    (lambda: on._merge_accumulate(np.zeros(4, np.float32), np.zeros(3, np.float32), "F32",
                                  on.BlendWeight(alpha=1.0), False), "holds 12 bytes, expected 16"),
    (lambda: on._merge_accumulate(np.zeros(4, np.float32), np.zeros(9, np.uint8)[1:], "BF16",
                                  on.BlendWeight(alpha=1.0), False), "aligned"),
    (lambda: on._merge_accumulate(np.zeros(4, np.float32), np.zeros(4, np.int32), "I32",
                                  on.BlendWeight(alpha=1.0), False), "unsupported dtype I32"),
    (lambda: on._merge_round(np.zeros(4, np.float32), np.zeros(4, np.uint8), "BF16"),
     "holds 4 bytes, expected 8"),
    (lambda: on._merge_deltas(np.zeros(4, np.float32), np.zeros(4, np.float32),
                              [np.zeros(3, np.float32)], [1.0], [-1], [0], True, True, 1.0, 1.0),
     "model 0 holds 3 values, expected 4"),
    (lambda: on._merge_deltas(np.zeros(4, np.float32), np.zeros(4, np.float32),
                              [np.zeros(4, np.float32)], [1.0, 2.0], [-1], [0], True, True, 1.0,
                              1.0), "one weight, cut and tie count per model"),
    (lambda: on._merge_deltas(np.zeros(4, np.float32), np.zeros(4, np.float32),
                              [np.zeros(4, np.float32)], [1.0], [-3], [0], True, True, 1.0, 1.0),
     "invalid cut -3"),
    (lambda: on._merge_histogram(np.zeros(4, np.float32), np.zeros(1 << 16, np.int64), -1),
     "of 32768 counts"),
    (lambda: on._merge_histogram(np.zeros(4, np.float32), np.zeros(1 << 16, np.int32), 3),
     "int64"),
    (lambda: on._merge_histogram(np.zeros(4, np.float32), np.zeros(1 << 16, np.int64), 1 << 15),
     "below 32768"),
])
def test_kernel_argument_checks(call, message):
    with pytest.raises(ValueError, match=message):
        call()
