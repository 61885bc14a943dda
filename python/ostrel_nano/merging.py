"""Merges: `blend_arrays` for dicts of ndarrays in memory, `merge` (linear) and `merge_config`
(mergekit's configuration and methods) for whole checkpoints, file to file.

The linear merge sums like `WeightBalancer.blend`: per element ((t0 * a0 + 0) + t1 * a1) + ...
in float32, in model order, a multiply then an add (no fused multiply-add), with
a = float32(weight); a model whose weight has a non-zero theta first has each tensor rotated as
`blend_with_rotation` rotates it. The other methods are in `merge_methods`.

Outputs are model folders, written whole under a temporary name beside the target and renamed
into place, so that an interrupted merge never leaves a mix of old and new files.
"""

from __future__ import annotations

import ctypes
import json
import math
import mmap
import os
import queue
import secrets
import shutil
import stat
import sys
import tempfile
import threading
import zlib
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import _ostrel_nano
from _ostrel_nano import BlendWeight
from ostrel_nano import merge_methods as methods
from ostrel_nano._files import (INDEX_NAME, WEIGHTS_NAME, open_input, read_input_bytes,
                                resolve_checkpoint)
from ostrel_nano.merge_config import GTA, Job, Plan, load_recipe, plan_merge
from ostrel_nano.weights import DTYPES, TensorInfo, read_header, write_safetensors_header

__all__ = ["INDEX_NAME", "MergeResult", "blend_arrays", "merge", "merge_config"]

F32 = npt.NDArray[np.float32]


# Values per piece of a tensor that a merge holds at once: 1 MiB of float32 sums, which stay in
# the CPU's cache while every input adds its share. A multiple of four, so that rotation groups
# never straddle two pieces.
PIECE_FLOATS = 1 << 18

# Stored types a merge reads and writes.
_FLOAT_DTYPES = ("F16", "BF16", "F32", "F64")
# dtype names a caller may ask for, and their stored names.
_DTYPE_NAMES = {"float16": "F16", "bfloat16": "BF16", "float32": "F32", "float64": "F64",
                **{name: name for name in _FLOAT_DTYPES}}


def _weights(weights: Sequence[float | BlendWeight], count: int) -> list[BlendWeight]:
    """The weights as BlendWeight records, checked by the balancer's own validation."""
    out = [w if isinstance(w, BlendWeight) else BlendWeight(alpha=float(w)) for w in weights]
    try:
        _ostrel_nano.WeightBalancer().blend([{}] * count, out)
    except RuntimeError as e:
        raise ValueError(str(e)) from None
    return out


def _shared_names(names: Sequence[Sequence[str]]) -> tuple[list[str], list[str]]:
    """(names of the first model that every model has, in byte order; every other name)."""
    others = [set(n) for n in names[1:]]
    first = sorted(set(names[0]), key=lambda s: s.encode())
    shared = [n for n in first if all(n in o for o in others)]
    everything = set(names[0]).union(*others)
    skipped = sorted(everything.difference(shared), key=lambda s: s.encode())
    return shared, skipped


def _stored_kind(arr: npt.NDArray[np.generic]) -> tuple[npt.NDArray[np.generic], str]:
    """arr as the flat bytes the merge kernel reads (F32, F16 or BF16) and their kind."""
    if arr.dtype == DTYPES["BF16"]:
        return np.ascontiguousarray(arr).reshape(-1).view(np.uint16), "BF16"
    if arr.dtype == np.float16:
        return np.ascontiguousarray(arr).reshape(-1), "F16"
    return np.ascontiguousarray(arr, dtype=np.float32).reshape(-1), "F32"


def blend_arrays(models: Sequence[Mapping[str, npt.ArrayLike]],
                 weights: Sequence[float | BlendWeight]) -> dict[str, npt.NDArray[np.float32]]:
    """Blend in-memory models (dicts from name to array-like of any shape) as
    `WeightBalancer.blend` does, or as `blend_with_rotation` for weights with a non-zero theta.

    Weights are floats (alphas) or BlendWeight records. Returns float32 arrays of the first
    model's shapes, in byte order of the names. Raises ValueError for invalid weights (the
    balancer's messages) or a tensor whose size differs between models.
    """
    ws = _weights(weights, len(models))
    shared, _ = _shared_names([list(m) for m in models])
    result: dict[str, npt.NDArray[np.float32]] = {}
    for name in shared:
        arrays = [np.asarray(m[name]) for m in models]
        n = arrays[0].size
        for m, arr in enumerate(arrays):
            if arr.size != n:
                raise ValueError(f"tensor size mismatch for {name}: {n} elements in model 0, "
                                 f"{arr.size} in model {m}")
        acc = np.empty(n, np.float32)
        for m, (arr, w) in enumerate(zip(arrays, ws)):
            src, kind = _stored_kind(arr)
            _ostrel_nano._merge_accumulate(acc, src, kind, w, True, m == 0)
        result[name] = acc.reshape(arrays[0].shape)
    return result


# ------------------------------------------------------------------------- checkpoints

@dataclass
class _Tensor:
    """Where one tensor of a checkpoint lies."""

    file: int           # index into the checkpoint's files
    offset: int         # absolute byte offset in that file
    info: TensorInfo

    @property
    def count(self) -> int:
        return self.info.nbytes // DTYPES[self.info.dtype].itemsize


@dataclass
class _Checkpoint:
    """A single weight file or the shards of a model.safetensors.index.json."""

    path: Path
    files: list[Path]
    tensors: dict[str, _Tensor]
    metadata: dict[str, str] | None
    config_dir: Path | None = None
    given: Path | None = None           # the path as the caller named it


def _open_checkpoint(path: str | os.PathLike[str]) -> _Checkpoint:
    """The tensors of a checkpoint (a weight file, a shard index or a folder holding either),
    resolved by `resolve_checkpoint`."""
    found = resolve_checkpoint(path)
    given = Path(os.fspath(path))
    if found.index is None:
        start, infos, file_meta = read_header(found.files[0])
        return _Checkpoint(found.files[0], found.files,
                           {n: _Tensor(0, start + i.begin, i) for n, i in infos.items()},
                           file_meta, found.folder, given)
    weight_map = found.weight_map or {}
    tensors: dict[str, _Tensor] = {}
    metadata: dict[str, str] | None = None
    for i, shard_path in enumerate(found.files):
        start, infos, shard_meta = read_header(shard_path)
        if i == 0:
            metadata = shard_meta
        for name, info in infos.items():
            if weight_map.get(name) == shard_path.name:
                tensors[name] = _Tensor(i, start + info.begin, info)
    missing = [n for n in weight_map if n not in tensors]
    if missing:
        raise ValueError(f"{found.index}: tensor {missing[0]!r} is not in its shard "
                         f"{weight_map[missing[0]]}")
    return _Checkpoint(found.index, found.files, tensors, metadata, found.folder, given)


@dataclass
class MergeResult:
    """What a merge wrote: the output folder, its files, the merged tensor names, names left
    out (not in every input), the bytes of tensor data and the metadata of the weight files."""

    files: list[Path]
    tensors: list[str]
    skipped: list[str]
    nbytes: int
    metadata: dict[str, str] = field(default_factory=dict)
    out: Path | None = None
    seed: int | None = None


_MARGIN = 1 << 20


class _Reader:
    """Pieces of the tensors of one file, read through a read-only memory map: a piece is used in
    place (no copy) and its pages are dropped from the process once summed, so that resident
    memory stays at a piece per input whatever the file's size (the page cache keeps them)."""

    def __init__(self, path: Path) -> None:
        with open_input(path) as f:
            self.map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self.map.madvise(mmap.MADV_SEQUENTIAL)

    def piece(self, offset: int, nbytes: int, align: int) -> npt.NDArray[np.uint8]:
        raw = np.frombuffer(self.map, np.uint8, nbytes, offset)
        return raw if offset % align == 0 else raw.copy()

    def release(self, offset: int, nbytes: int) -> None:
        # The kernel maps pages around a faulting one (fault-around), so a margin on either
        # side drops what a piece's faults brought in beyond the piece itself.
        start = max(0, offset - _MARGIN)
        start -= start % mmap.PAGESIZE
        end = min(len(self.map), offset + nbytes + _MARGIN)
        if end > start:
            self.map.madvise(mmap.MADV_DONTNEED, start, end - start)

    def floats(self, t: _Tensor, begin: int = 0, count: int | None = None) -> F32:
        """Elements [begin, begin + count) of a tensor as a new flat float32 array."""
        n = t.count - begin if count is None else count
        item = DTYPES[t.info.dtype].itemsize
        offset = t.offset + begin * item
        raw = self.piece(offset, n * item, item)
        if t.info.dtype == "BF16":
            out = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif t.info.dtype == "F16":
            out = raw.view(np.float16).astype(np.float32)
        elif t.info.dtype == "F32":
            out = raw.view(np.float32).copy()
        else:
            with np.errstate(over="ignore", invalid="ignore"):
                out = raw.view(np.float64).astype(np.float32)
        del raw
        self.release(offset, n * item)
        return out

    def close(self) -> None:
        try:
            self.map.close()
        except BufferError:
            pass        # a piece is still referenced (by a traceback): unmapped when collected


# ------------------------------------------------------------------------- entry points

def merge(inputs: Sequence[str | os.PathLike[str]], weights: Sequence[float | BlendWeight],
          out: str | os.PathLike[str], *, dtype: str | None = None,
          normalize: bool = True, max_shard_size: int | None = None, overwrite: bool = False,
          progress: bool | Callable[[int, int], None] | None = None) -> MergeResult:
    """Linear merge of two or more checkpoints into a new model folder, streamed a piece of a
    tensor at a time (memory: a few MiB of buffers, never a whole model or tensor).

    `inputs` are safetensors files, model.safetensors.index.json files of sharded checkpoints, or
    folders holding either. `weights` are real numbers or BlendWeight records (a non-zero theta
    rotates that model's tensors as `blend_with_rotation` does). Every tensor of the output is
    the float32 sum over models in order of tensor * float32(weight), divided by the float32 sum
    of the weights when `normalize` (as mergekit's linear merge; a sum of exactly 1 divides
    nothing), over the names of the first input that every input has (the others are reported
    in `skipped`). It is stored as the first input stores it or as `dtype` ("float32",
    "float16", "bfloat16", "float64"; narrowing rounds to nearest even).

    `out` is the model folder written: model.safetensors (or, with `max_shard_size` bytes per
    shard, model-0000i-of-0000n.safetensors shards and an index), and the first input's
    config.json, generation_config.json and tokenizer files. It is written beside `out` under a
    temporary name and renamed into place when complete; an existing `out` is replaced only
    with `overwrite`. `progress` is True for a progress bar on stderr, or a callable
    progress(done, total) of output bytes.
    """
    if len(inputs) < 2:
        raise ValueError("merge needs two or more inputs")
    if len(weights) != len(inputs):
        raise ValueError(f"{len(inputs)} inputs but {len(weights)} weights")
    records = [w if isinstance(w, BlendWeight) else BlendWeight(alpha=_finite(w, "weight"))
               for w in weights]
    for w in records:
        for name in ("alpha", "theta", "omega", "phi"):
            _finite(getattr(w, name), f"BlendWeight {name}")
    if dtype is not None and dtype not in _DTYPE_NAMES:
        raise ValueError(f"unsupported output dtype {dtype!r}: float32, float16, bfloat16 "
                         "or float64")
    refs = [f"#{i}" for i in range(len(inputs))]
    doc = {"merge_method": "linear", "parameters": {"normalize": bool(normalize)},
           "models": [{"model": r, "parameters": {"weight": w.alpha}}
                      for r, w in zip(refs, records)]}
    paths = dict(zip(refs, inputs))
    record_extra = {"weights": [[w.alpha, w.theta, w.omega, w.phi] for w in records]}
    return _run(doc, paths, out, out_kind=None if dtype is None else _DTYPE_NAMES[dtype],
                max_shard_size=max_shard_size, overwrite=overwrite, progress=progress,
                seed=None, rotations=records, record_extra=record_extra)


def merge_config(config: str | os.PathLike[str] | Mapping[str, Any],
                 out: str | os.PathLike[str], *, max_shard_size: int | None = None,
                 overwrite: bool = False, seed: int | None = None,
                 progress: bool | Callable[[int, int], None] | None = None) -> MergeResult:
    """Merge as a mergekit configuration says (a YAML file, or its content as a dict): the
    methods linear, slerp, task_arithmetic, ties, dare_linear, dare_ties, breadcrumbs,
    breadcrumbs_ties, model_stock and passthrough, with `models` or `slices`, per-model and
    global `parameters`, filters and interpolated lists, `dtype`, `out_dtype` and
    `tokenizer_source: base`. Keys it does not support are an error naming them.

    Every tensor is merged in float32 and stored as `out_dtype`, else `dtype`, else as the base
    model (or first model) stores it. DARE's random masks come from `seed` (a fresh one when
    None), recorded in the output's metadata: the same seed gives the same bits. `out`,
    `max_shard_size`, `overwrite` and `progress` as for `merge`.
    """
    doc, _ = load_recipe(config)
    out_dtype = doc.get("out_dtype") or doc.get("dtype")
    if seed is None and doc["merge_method"] in ("dare_linear", "dare_ties"):
        seed = secrets.randbits(63)
    if seed is not None and (not isinstance(seed, int) or isinstance(seed, bool) or seed < 0):
        raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
    return _run(doc, {}, out, out_kind=None if out_dtype is None else _DTYPE_NAMES[out_dtype],
                max_shard_size=max_shard_size, overwrite=overwrite, progress=progress,
                seed=seed, rotations=None, record_extra={})


def _finite(value: object, what: str) -> float:
    try:
        number = float(value)       # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a number, got {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{what} must be a finite number, got {number}")
    return number


# ------------------------------------------------------------------------- the merge

@dataclass
class _Work:
    """One output tensor ready to run: its job, readers and tensors of its sources, output
    stored type and shape."""

    job: Job
    sources: list[tuple[_Reader, _Tensor]]
    kind: str
    shape: tuple[int, ...]

    @property
    def nbytes(self) -> int:
        return self.sources[0][1].count * DTYPES[self.kind].itemsize


def _run(doc: Mapping[str, Any], paths: Mapping[str, str | os.PathLike[str]],
         out: str | os.PathLike[str], *, out_kind: str | None, max_shard_size: int | None,
         overwrite: bool, progress: bool | Callable[[int, int], None] | None,
         seed: int | None, rotations: list[BlendWeight] | None,
         record_extra: Mapping[str, Any]) -> MergeResult:
    if max_shard_size is not None and max_shard_size <= 0:
        raise ValueError("max_shard_size must be a positive number of bytes")
    opened: dict[str, _Checkpoint] = {}

    def checkpoint(ref: str) -> _Checkpoint:
        if ref not in opened:
            opened[ref] = _open_checkpoint(paths.get(ref, ref))
        return opened[ref]

    plan = plan_merge(doc, lambda ref: list(checkpoint(ref).tensors))
    checkpoints = [checkpoint(ref) for ref in plan.models]
    out_path = _check_output(Path(os.fspath(out)), checkpoints, overwrite)

    # Every check runs before anything is written.
    handles = {id(c): [_Reader(f) for f in c.files] for c in checkpoints}
    try:
        works = []
        for job in plan.jobs:
            sources = []
            for m, name in job.sources:
                t = checkpoints[m].tensors[name]
                if t.info.dtype not in _FLOAT_DTYPES:
                    raise ValueError(f"tensor {name!r} of {checkpoints[m].path} is "
                                     f"{t.info.dtype}: only floating-point tensors (F16, BF16, "
                                     "F32, F64) are merged")
                sources.append((handles[id(checkpoints[m])][t.file], t))
            first_m, first_name = job.sources[0]
            shape = sources[0][1].info.shape
            for (m, name), (_, t) in zip(job.sources, sources):
                if t.info.shape != shape:
                    raise ValueError(
                        f"tensor shape mismatch for {job.name}: {list(shape)} in "
                        f"{checkpoints[first_m].path} ({first_name}), {list(t.info.shape)} in "
                        f"{checkpoints[m].path} ({name})")
            if plan.method == "linear" and job.shared["normalize"]:
                if _weight_sum([p["weight"] for p in job.per_input]) == 0:
                    raise ValueError(f"the weights of {job.name} sum to zero: nothing to "
                                     "normalize by (set normalize: false)")
            works.append(_Work(job, sources, out_kind or sources[0][1].info.dtype, shape))

        def label(c: _Checkpoint) -> str:
            return c.path.name if c.path.name not in (WEIGHTS_NAME, INDEX_NAME) \
                else c.path.parent.name

        record: dict[str, Any] = {
            "method": plan.method,
            "version": _ostrel_nano.__version__,
            "inputs": [label(c) for c in checkpoints],
            **({"base": label(checkpoints[plan.base])} if plan.base is not None else {}),
            **({"seed": seed} if seed is not None else {}),
            **record_extra,
            "skipped": plan.skipped,
        }
        donor = checkpoints[plan.donor]
        metadata = dict(donor.metadata or {})
        metadata["ostrel_nano.merge"] = json.dumps(record)

        shards = _split(works, max_shard_size)
        total = sum(w.nbytes for w in works)
        report = _progress_callback(progress)
        with _OutputFolder(out_path, overwrite) as folder:
            written = _write_weights(folder.tmp, shards, metadata, total, report, plan, seed,
                                     rotations, max_shard_size is not None)
            written += _copy_companions(donor, folder.tmp, plan.layers, plan.out_dtype
                                        or plan.dtype)
        if report is not None:
            report(None, None)
    finally:
        for readers in handles.values():
            for reader in readers:
                reader.close()
    return MergeResult([out_path / p.name for p in written], [w.job.name for w in works],
                       plan.skipped, total, metadata, out_path, seed)


def _weight_sum(weights: Sequence[float]) -> np.float32:
    """The float32 sum of float32 weights in order."""
    s = np.float32(0)
    for w in weights:
        s = np.float32(s + np.float32(w))
    return s


def _split(works: list[_Work], max_bytes: int | None) -> list[list[_Work]]:
    """Consecutive tensors grouped into shards of at most max_bytes of data (a larger tensor
    gets a shard of its own); one shard when max_bytes is None."""
    if max_bytes is None:
        return [works]
    shards: list[list[_Work]] = [[]]
    size = 0
    for w in works:
        if shards[-1] and size + w.nbytes > max_bytes:
            shards.append([])
            size = 0
        shards[-1].append(w)
        size += w.nbytes
    return shards


def _write_weights(folder: Path, shards: list[list[_Work]], metadata: dict[str, str],
                   total: int, report: Callable[[int | None, int | None], None] | None,
                   plan: Plan, seed: int | None, rotations: list[BlendWeight] | None,
                   sharded: bool) -> list[Path]:
    n = len(shards)
    names = ([f"model-{i + 1:05d}-of-{n:05d}.safetensors" for i in range(n)] if sharded
             else [WEIGHTS_NAME])
    done = 0
    if report is not None:
        report(0, total)
    written = []
    for shard, fname in zip(shards, names):
        with open(folder / fname, "wb") as f:
            write_safetensors_header(f, [(w.job.name, w.kind, w.shape) for w in shard], metadata)
            with _BackgroundWriter(f) as writer:
                for w in shard:
                    for piece in _pieces(w, plan, seed, rotations):
                        for begin in range(0, piece.size, PIECE_FLOATS):
                            done += writer.write(piece[begin:begin + PIECE_FLOATS], w.kind)
                            if report is not None:
                                report(done, total)
        written.append(folder / fname)
    if sharded:
        weight_map = {w.job.name: fname for shard, fname in zip(shards, names) for w in shard}
        index = {"metadata": {"total_size": total}, "weight_map": weight_map}
        (folder / INDEX_NAME).write_text(json.dumps(index, indent=2) + "\n")
        written.append(folder / INDEX_NAME)
    return written


def _pieces(w: _Work, plan: Plan, seed: int | None,
            rotations: list[BlendWeight] | None) -> Iterator[F32]:
    """The float32 values of one output tensor, in order, as one or more flat arrays."""
    job = w.job
    count = w.sources[0][1].count
    if plan.method in ("linear", "passthrough"):
        # Streamed: acc = t * a + acc per model in order, from zeros, a piece at a time.
        if plan.method == "passthrough":
            ws = [BlendWeight(alpha=job.per_input[0]["scale"])]
            divisor = np.float32(1)
        else:
            ws = ([rotations[m] for m, _ in job.sources] if rotations is not None else
                  [BlendWeight(alpha=p["weight"]) for p in job.per_input])
            divisor = (_weight_sum([p["weight"] for p in job.per_input])
                       if job.shared["normalize"] else np.float32(1))
        acc_buf = np.empty(min(PIECE_FLOATS, max(count, 1)), np.float32)
        for begin in range(0, count, PIECE_FLOATS):
            size = min(PIECE_FLOATS, count - begin)
            acc = acc_buf[:size]
            for m, ((reader, t), bw) in enumerate(zip(w.sources, ws)):
                item = DTYPES[t.info.dtype].itemsize
                offset = t.offset + begin * item
                raw = reader.piece(offset, size * item, item)
                if t.info.dtype == "F64":
                    with np.errstate(over="ignore", invalid="ignore"):
                        narrow = raw.view(np.float64).astype(np.float32)
                    _ostrel_nano._merge_accumulate(acc, narrow, "F32", bw, True, m == 0)
                else:
                    _ostrel_nano._merge_accumulate(acc, raw, t.info.dtype, bw, True, m == 0)
                del raw
                reader.release(offset, size * item)
            if divisor != 1:
                with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
                    np.divide(acc, divisor, out=acc)
            yield acc
        return
    if plan.method == "slerp":
        yield from _slerp_streamed(w)
        return
    if plan.method in GTA and GTA[plan.method][1] in (None, "magnitude") and \
            not job.shared["rescale"]:
        yield from _task_arithmetic_streamed(w, plan.method)
        return
    arrays = [reader.floats(t).reshape(w.shape) for reader, t in w.sources]
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        if plan.method == "slerp":
            merged = methods.slerp(job.shared["t"], arrays[0], arrays[1])
        elif plan.method == "model_stock":
            merged = methods.model_stock(arrays[0], arrays[1:], job.shared["filter_wise"])
        else:
            merged = _task_arithmetic(job, arrays, plan.method, seed)
    yield merged.reshape(-1)


_ONE = BlendWeight(alpha=1.0)


def _piece_f32(reader: _Reader, t: _Tensor, begin: int, size: int, out: F32) -> F32:
    """Elements [begin, begin + size) of a tensor as float32, into out[:size]."""
    item = DTYPES[t.info.dtype].itemsize
    offset = t.offset + begin * item
    acc = out[:size]
    if t.info.dtype == "F64":
        acc[:] = reader.floats(t, begin, size)
        return acc
    raw = reader.piece(offset, size * item, item)
    _ostrel_nano._merge_accumulate(acc, raw, t.info.dtype, _ONE, False, True)
    del raw
    reader.release(offset, size * item)
    return acc


def _slerp_streamed(w: _Work) -> Iterator[F32]:
    """slerp a piece at a time: one pass for the norms and the dot product (float64 sums of
    float32 piece sums), one for c0 * v0 + c1 * v1 (a float32 multiply-add per model)."""
    (ra, ta), (rb, tb) = w.sources
    count = ta.count
    size0 = min(PIECE_FLOATS, max(count, 1))
    xa, xb = np.empty(size0, np.float32), np.empty(size0, np.float32)
    aa = bb = ab = 0.0
    for begin in range(0, count, PIECE_FLOATS):
        size = min(PIECE_FLOATS, count - begin)
        x = _piece_f32(ra, ta, begin, size, xa)
        y = _piece_f32(rb, tb, begin, size, xb)
        aa += float(np.dot(x, x))
        bb += float(np.dot(y, y))
        ab += float(np.dot(x, y))
    ca, cb = methods.slerp_coefficients(w.job.shared["t"], math.sqrt(aa), math.sqrt(bb), ab)
    weights = [BlendWeight(alpha=float(ca)), BlendWeight(alpha=float(cb))]
    for begin in range(0, count, PIECE_FLOATS):
        size = min(PIECE_FLOATS, count - begin)
        acc = xa[:size]
        for m, ((reader, t), bw) in enumerate(zip(w.sources, weights)):
            item = DTYPES[t.info.dtype].itemsize
            offset = t.offset + begin * item
            if t.info.dtype == "F64":
                src = reader.floats(t, begin, size)
                _ostrel_nano._merge_accumulate(acc, src, "F32", bw, False, m == 0)
            else:
                raw = reader.piece(offset, size * item, item)
                _ostrel_nano._merge_accumulate(acc, raw, t.info.dtype, bw, False, m == 0)
                del raw
                reader.release(offset, size * item)
        yield acc


def _deltas(w: _Work, m: int, bufs: tuple[F32, F32]) -> Iterator[F32]:
    """The float32 delta (model m - base) of one tensor, a piece at a time."""
    (rb, tb), (rm, tm) = w.sources[0], w.sources[m]
    count = tb.count
    for begin in range(0, count, PIECE_FLOATS):
        size = min(PIECE_FLOATS, count - begin)
        base = _piece_f32(rb, tb, begin, size, bufs[0])
        x = _piece_f32(rm, tm, begin, size, bufs[1])
        yield np.subtract(x, base, out=x)


def _magnitude_cut(w: _Work, m: int, k: int, bufs: tuple[F32, F32]) -> tuple[int, int]:
    """(T, r): the k largest magnitudes of a delta are those whose float32 magnitude bits exceed
    T, plus the first r (in index order) equal to T. Found by two histogram passes, of the
    upper and of the lower 16 bits of the magnitudes' bit patterns (which order as the
    magnitudes do)."""
    high = np.zeros(1 << 15, np.int64)
    for d in _deltas(w, m, bufs):
        _ostrel_nano._merge_histogram(d, high, -1)
    above = np.cumsum(high[::-1])
    j = int(np.searchsorted(above, k))
    top = (1 << 15) - 1 - j
    need = k - (int(above[j - 1]) if j > 0 else 0)
    low = np.zeros(1 << 16, np.int64)
    for d in _deltas(w, m, bufs):
        _ostrel_nano._merge_histogram(d, low, top)
    above = np.cumsum(low[::-1])
    j = int(np.searchsorted(above, need))
    cut = (top << 16) | ((1 << 16) - 1 - j)
    return cut, need - (int(above[j - 1]) if j > 0 else 0)


def _task_arithmetic_streamed(w: _Work, method: str) -> Iterator[F32]:
    """Task arithmetic and TIES a piece at a time: for each model with a density below 1, two
    passes find its magnitude cut, then one pass merges with the native kernel (the float32
    arithmetic of `merge_methods.task_arithmetic` on whole tensors)."""
    job = w.job
    consensus, sparsify = GTA[method]
    count = w.sources[0][1].count
    size0 = min(PIECE_FLOATS, max(count, 1))
    bufs = (np.empty(size0, np.float32), np.empty(size0, np.float32))
    models = range(1, len(w.sources))
    cuts: dict[int, tuple[int, int]] = {}      # model -> (cut, equal-to-cut deltas kept)
    zeros: set[int] = set()
    for m in models:
        density = job.per_input[m]["density"]
        if sparsify != "magnitude" or density >= 1:
            continue
        if density <= 0 or count == 0:
            zeros.add(m)
            continue
        cuts[m] = _magnitude_cut(w, m, max(1, int(density * count)), bufs)
    weights = [np.float32(job.per_input[m]["weight"]) for m in models]
    total_weight = np.float32(0)
    for x in weights:
        total_weight = np.float32(total_weight + x)
    plain_divisor = np.float32(1) if abs(total_weight) < 1e-8 else total_weight
    lam = np.float32(job.shared["lambda"])
    codes = [-2 if m in zeros else cuts.get(m, (-1, 0))[0] for m in models]
    tie_counts = [cuts.get(m, (-1, 0))[1] for m in models]
    base_buf = np.empty(size0, np.float32)
    model_bufs = [np.empty(size0, np.float32) for _ in models]
    out_buf = np.empty(size0, np.float32)
    for begin in range(0, count, PIECE_FLOATS):
        size = min(PIECE_FLOATS, count - begin)
        base = _piece_f32(*w.sources[0], begin, size, base_buf)
        xs = [_piece_f32(*w.sources[m], begin, size, buf) for m, buf in zip(models, model_bufs)]
        out = out_buf[:size]
        tie_counts = _ostrel_nano._merge_deltas(out, base, xs, weights, codes, tie_counts,
                                                consensus, job.shared["normalize"],
                                                plain_divisor, lam)
        yield out


def _task_arithmetic(job: Job, arrays: list[F32], method: str, seed: int | None) -> F32:
    consensus, sparsify = GTA[method]
    base = arrays[0]
    rescale = job.shared["rescale"]
    deltas = []
    for i, (x, params) in enumerate(zip(arrays[1:], job.per_input[1:]), start=1):
        d = x - base
        density = params["density"]
        if sparsify == "magnitude":
            d = methods.sparsify_magnitude(d, density, rescale)
        elif sparsify == "outliers":
            d = methods.sparsify_outliers(d, density, params["gamma"], rescale)
        elif sparsify == "random" and density < 1:
            assert seed is not None
            rng = np.random.default_rng([seed, zlib.crc32(job.name.encode()), i])
            kept = d * methods.dare_mask(rng, d.size, density).reshape(d.shape)
            d = methods._rescaled(d, kept) if rescale else kept
        deltas.append(d)
    return methods.task_arithmetic(base, deltas, [p["weight"] for p in job.per_input[1:]],
                                   consensus=consensus, normalize=job.shared["normalize"],
                                   lam=job.shared["lambda"])


# ------------------------------------------------------------------------- the output folder

# Files of the donor model copied beside the weights, as mergekit copies them.
COMPANION_FILES = ["generation_config.json", "tokenizer_config.json", "special_tokens_map.json",
                   "tokenizer.json", "tokenizer.model", "added_tokens.json", "vocab.json",
                   "merges.txt", "chat_template.jinja", "chat_template.json"]


def _copy_companions(donor: _Checkpoint, folder: Path, layers: int | None,
                     dtype: str | None) -> list[Path]:
    source = donor.config_dir
    if source is None:
        return []
    written = []
    config = source / "config.json"
    if config.exists():
        raw = read_input_bytes(config, 64 << 20)
        if layers is not None or dtype is not None:
            try:
                doc = json.loads(raw)
            except ValueError as e:
                raise ValueError(f"{config}: invalid JSON: {e}") from None
            if isinstance(doc, dict):
                if layers is not None:
                    doc["num_hidden_layers"] = layers
                if dtype is not None and "torch_dtype" in doc:
                    doc["torch_dtype"] = dtype
                raw = (json.dumps(doc, indent=2) + "\n").encode()
        (folder / "config.json").write_bytes(raw)
        written.append(folder / "config.json")
    for name in COMPANION_FILES:
        path = source / name
        if path.exists():
            with open_input(path) as src, open(folder / name, "wb") as dst:
                shutil.copyfileobj(src, dst)
            written.append(folder / name)
    return written


def _inside(a: Path, b: Path) -> bool:
    """a is b or lies inside b."""
    return a == b or b in a.parents


def _check_output(out: Path, inputs: Sequence[_Checkpoint], overwrite: bool) -> Path:
    """Refuse an output that would lose or mix up a checkpoint: an existing path that is not a
    folder, an existing folder without overwrite, or a folder equal to, inside or around an
    input."""
    if os.path.lexists(out):
        st = os.lstat(out)
        if not stat.S_ISDIR(st.st_mode):
            raise ValueError(f"{out}: exists and is not a folder (the output of a merge is a "
                             "model folder)")
        if not overwrite:
            raise ValueError(f"{out}: already exists (overwrite to replace it)")
    real = out.resolve()
    for c in inputs:
        places = [p.resolve() for p in [c.path, *c.files]]
        if c.given is not None and c.given.is_dir():
            places.append(c.given.resolve())
        if c.path.name.endswith(".index.json"):
            places.append(c.path.resolve().parent)
        for place in places:
            if _inside(real, place) or _inside(place, real):
                raise ValueError(f"{out}: the output may not be, hold or lie inside an input "
                                 f"({c.given or c.path})")
    return out


def _umask() -> int:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _exchange(a: Path, b: Path) -> bool:
    """Swap two paths in one step (Linux renameat2 RENAME_EXCHANGE); False where the system
    cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    return bool(renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b),
                          rename_exchange) == 0)


class _OutputFolder:
    """A model folder written under a temporary name beside its target and moved into place
    when the block ends without an exception (removed otherwise): an interrupted merge leaves
    the target as it was."""

    def __init__(self, target: Path, overwrite: bool) -> None:
        self.target = target
        self.overwrite = overwrite
        target.parent.mkdir(parents=True, exist_ok=True)
        self.tmp = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".tmp",
                                         dir=target.parent))
        os.chmod(self.tmp, 0o777 & ~_umask())

    def __enter__(self) -> _OutputFolder:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, *_: object) -> None:
        if exc_type is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            return
        try:
            _commit(self.tmp, self.target, self.overwrite)
        except BaseException:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise


def _commit(tmp: Path, target: Path, overwrite: bool) -> None:
    """Move the finished folder tmp to target; an existing target (allowed by overwrite) is
    swapped out in the same step where the system can, then removed."""
    if os.path.lexists(target):
        if not overwrite:
            raise ValueError(f"{target}: already exists (overwrite to replace it)")
        if not stat.S_ISDIR(os.lstat(target).st_mode):
            raise ValueError(f"{target}: exists and is not a folder")
        if _exchange(tmp, target):
            shutil.rmtree(tmp)
            return
        old = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old",
                                    dir=target.parent))
        os.replace(target, old / "old")
        os.replace(tmp, target)
        shutil.rmtree(old)
        return
    os.rename(tmp, target)


def _progress_callback(progress: bool | Callable[[int, int], None] | None
                       ) -> Callable[[int | None, int | None], None] | None:
    """progress(done, total) for a callable, a tqdm bar on stderr for True; called with
    (None, None) once at the end."""
    if progress is None or progress is False:
        return None
    if callable(progress):
        user = progress

        def call(done: int | None, total: int | None) -> None:
            if done is not None and total is not None:
                user(done, total)
        return call
    if progress is not True:
        raise ValueError(f"progress must be True, False, None or a callable, got {progress!r}")
    bars: list[Any] = []

    def bar(done: int | None, total: int | None) -> None:
        if done is None:
            for b in bars:
                b.close()
            return
        if not bars:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
            bars.append(tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024,
                             desc="merging", file=sys.stderr))
        bars[0].update(done - bars[0].n)
    return bar


def _store(acc: npt.NDArray[np.float32], kind: str, buf: npt.NDArray[np.uint8]) -> int:
    """Put the floats of acc into buf as `kind` stores them (narrowing rounds to nearest even);
    returns the bytes put."""
    n = acc.size * DTYPES[kind].itemsize
    raw = buf[:n]
    if kind == "BF16":
        _ostrel_nano._merge_round(acc, raw, "BF16")
    else:
        with np.errstate(over="ignore", invalid="ignore"):  # to infinity as rounding says
            np.copyto(raw.view(DTYPES[kind]), acc, casting="unsafe")
    return n


class _BackgroundWriter:
    """Writes the stored bytes of merged pieces to an open file on a second thread, so that the
    merge of the next piece overlaps the write of the last. Two buffers of a piece take turns:
    one is filled while the thread writes the other. A failed write is raised at the next
    piece or when the block ends; leaving the block waits for the writes already handed over."""

    BUFFERS = 2

    def __init__(self, f: Any) -> None:
        self.f = f
        self.free: queue.Queue[npt.NDArray[np.uint8]] = queue.Queue()
        for _ in range(self.BUFFERS):
            self.free.put(np.empty(PIECE_FLOATS * 8, np.uint8))     # up to float64 pieces
        self.full: queue.Queue[tuple[npt.NDArray[np.uint8], int] | None] = queue.Queue()
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self._run, name="ostrel-nano-merge-writer",
                                       daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while (item := self.full.get()) is not None:
            buf, n = item
            if self.error is None:
                try:
                    self.f.write(memoryview(buf)[:n])
                except BaseException as e:          # handed to the merging thread
                    self.error = e
            self.free.put(buf)

    def _raise_error(self) -> None:
        if self.error is not None:
            raise self.error

    def write(self, piece: npt.NDArray[np.float32], kind: str) -> int:
        """Hand over a piece of at most PIECE_FLOATS floats, stored as `kind`; returns its
        stored bytes."""
        buf = self.free.get()
        try:
            self._raise_error()
            n = _store(piece, kind, buf)
        except BaseException:
            self.free.put(buf)
            raise
        self.full.put((buf, n))
        return n

    def __enter__(self) -> _BackgroundWriter:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, *_: object) -> None:
        self.full.put(None)
        self.thread.join()
        if exc_type is None:
            self._raise_error()
