"""Linear merges: `blend_arrays` for dicts of ndarrays in memory and `merge` for whole
checkpoints, file to file.

Both sum like `WeightBalancer.blend`: per element ((t0 * a0 + 0) + t1 * a1) + ... in float32, in
model order, a multiply then an add (no fused multiply-add), with a = float32(alpha); a model
whose weight has a non-zero theta first has each tensor rotated as `blend_with_rotation` rotates
it. Only names of the first model that every model has take part.
"""

from __future__ import annotations

import json
import mmap
import os
import shutil
import tempfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO

import numpy as np
import numpy.typing as npt

import _ostrel_nano
from _ostrel_nano import BlendWeight
from ostrel_nano.weights import (DTYPES, INDEX_NAME, WEIGHTS_NAME, TensorInfo, read_header,
                                 read_shard_index, write_safetensors_header)

__all__ = ["INDEX_NAME", "MergeResult", "blend_arrays", "merge"]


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


def _open_checkpoint(path: str | os.PathLike[str]) -> _Checkpoint:
    p = Path(os.fspath(path))
    if p.is_dir():
        if (p / INDEX_NAME).is_file():
            p = p / INDEX_NAME
        elif (p / WEIGHTS_NAME).is_file():
            p = p / WEIGHTS_NAME
        else:
            raise ValueError(f"{p}: directory holds neither {WEIGHTS_NAME} nor {INDEX_NAME}")
    config_dir = p.parent if (p.parent / "config.json").is_file() else None
    if not p.name.endswith(".index.json"):
        start, infos, file_meta = read_header(p)
        return _Checkpoint(p, [p], {n: _Tensor(0, start + i.begin, i) for n, i in infos.items()},
                           file_meta, config_dir)
    weight_map, files = read_shard_index(p)
    tensors: dict[str, _Tensor] = {}
    metadata: dict[str, str] | None = None
    for i, shard_path in enumerate(files):
        start, infos, shard_meta = read_header(shard_path)
        if i == 0:
            metadata = shard_meta
        for name, info in infos.items():
            if weight_map.get(name) == shard_path.name:
                tensors[name] = _Tensor(i, start + info.begin, info)
    missing = [n for n in weight_map if n not in tensors]
    if missing:
        raise ValueError(f"{p}: tensor {missing[0]!r} is not in its shard {weight_map[missing[0]]}")
    return _Checkpoint(p, files, tensors, metadata, config_dir)


@dataclass
class MergeResult:
    """What a merge wrote."""

    files: list[Path]
    tensors: list[str]
    skipped: list[str]
    nbytes: int
    metadata: dict[str, str] = field(default_factory=dict)


_MARGIN = 1 << 20


class _Reader:
    """Pieces of the tensors of one file, read through a read-only memory map: a piece is used in
    place (no copy) and its pages are dropped from the process once summed, so that resident
    memory stays at a piece per input whatever the file's size (the page cache keeps them)."""

    def __init__(self, path: Path) -> None:
        with open(path, "rb") as f:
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

    def close(self) -> None:
        try:
            self.map.close()
        except BufferError:
            pass        # a piece is still referenced (by a traceback): unmapped when collected


def merge(inputs: Sequence[str | os.PathLike[str]], weights: Sequence[float | BlendWeight],
          out: str | os.PathLike[str], *, dtype: str | None = None,
          max_shard_size: int | None = None,
          progress: Callable[[int, int], None] | None = None) -> MergeResult:
    """Linear merge of two or more checkpoints into a new one, streamed a piece of a tensor at a
    time (memory: a few MiB of buffers, never a whole model or tensor).

    `inputs` are safetensors files, model.safetensors.index.json files of sharded checkpoints, or
    directories holding either. `weights` are floats (alphas) or BlendWeight records (a non-zero
    theta rotates that model's tensors as `blend_with_rotation` does); alphas lie in [0, 1] and
    sum to 1. Every tensor of the output is the float32 sum of `blend` over the names of the first
    input that every input has (the others are reported in `skipped`), stored as the first input
    stores it or as `dtype` ("float32", "float16", "bfloat16", "float64"; narrowing rounds to
    nearest even). The output keeps the first input's metadata and adds a record of the merge
    under "ostrel_nano.merge".

    `out` is a file, unless `max_shard_size` (bytes per shard) is given: then `out` is a
    directory that receives model-0000i-of-0000n.safetensors shards and a
    model.safetensors.index.json. When the first input's directory has a config.json and the
    output is a directory, config.json is copied beside the weights. `progress(done, total)` is
    called with output bytes written. Files appear only when complete.
    """
    if len(inputs) < 2:
        raise ValueError("merge needs two or more inputs")
    ws = _weights(weights, len(inputs))
    if dtype is not None and dtype not in _DTYPE_NAMES:
        raise ValueError(f"unsupported output dtype {dtype!r}: float32, float16, bfloat16 "
                         "or float64")
    out_kind = None if dtype is None else _DTYPE_NAMES[dtype]
    if max_shard_size is not None and max_shard_size <= 0:
        raise ValueError("max_shard_size must be a positive number of bytes")
    checkpoints = [_open_checkpoint(p) for p in inputs]
    names, skipped = _shared_names([list(c.tensors) for c in checkpoints])

    # Plan every output tensor before writing anything: all checks fail before a file exists.
    plan: list[tuple[str, str, tuple[int, ...], int]] = []
    for name in names:
        first = checkpoints[0].tensors[name]
        for c in checkpoints:
            t = c.tensors[name]
            if t.info.dtype not in _FLOAT_DTYPES:
                raise ValueError(f"tensor {name!r} of {c.path} is {t.info.dtype}: only "
                                 "floating-point tensors (F16, BF16, F32, F64) are merged")
            if t.count != first.count:
                raise ValueError(f"tensor size mismatch for {name}: {first.count} elements in "
                                 f"{checkpoints[0].path}, {t.count} in {c.path}")
        kind = out_kind or first.info.dtype
        plan.append((name, kind, first.info.shape, first.count * DTYPES[kind].itemsize))

    record = {
        "method": "linear",
        "version": _ostrel_nano.__version__,
        "inputs": [c.path.name if c.path.name not in (WEIGHTS_NAME, INDEX_NAME)
                   else c.path.parent.name for c in checkpoints],
        "weights": [[w.alpha, w.theta, w.omega, w.phi] for w in ws],
        "skipped": skipped,
    }
    metadata = dict(checkpoints[0].metadata or {})
    metadata["ostrel_nano.merge"] = json.dumps(record)

    shards = _split(plan, max_shard_size)
    out_path = Path(os.fspath(out))
    sharded = max_shard_size is not None
    out_dir = out_path if sharded or out_path.is_dir() else None
    if sharded:
        out_path.mkdir(parents=True, exist_ok=True)
        n = len(shards)
        shard_files = [out_path / f"model-{i + 1:05d}-of-{n:05d}.safetensors" for i in range(n)]
    else:
        if out_path.is_dir():
            out_path = out_path / WEIGHTS_NAME
        shard_files = [out_path]

    total = sum(p[3] for p in plan)
    done = 0
    if progress is not None:
        progress(0, total)
    handles = [[_Reader(f) for f in c.files] for c in checkpoints]
    written: list[Path] = []
    try:
        # Pages of these buffers are touched only as far as pieces reach.
        acc_buf = np.empty(PIECE_FLOATS, np.float32)
        out_buf = np.empty(PIECE_FLOATS * 2, np.uint8)
        for shard, target in zip(shards, shard_files):
            with _AtomicFile(target) as f:
                write_safetensors_header(f, [(n, k, s) for n, k, s, _ in shard], metadata)
                for name, kind, _, _ in shard:
                    sources = [(handles[i][c.tensors[name].file], c.tensors[name])
                               for i, c in enumerate(checkpoints)]
                    count = sources[0][1].count
                    for begin in range(0, count, PIECE_FLOATS):
                        size = min(PIECE_FLOATS, count - begin)
                        acc = acc_buf[:size]
                        for m, ((reader, t), w) in enumerate(zip(sources, ws)):
                            item = DTYPES[t.info.dtype].itemsize
                            offset = t.offset + begin * item
                            raw = reader.piece(offset, size * item, item)
                            if t.info.dtype == "F64":
                                with np.errstate(over="ignore", invalid="ignore"):
                                    narrow = raw.view(np.float64).astype(np.float32)
                                _ostrel_nano._merge_accumulate(acc, narrow, "F32", w, True, m == 0)
                            else:
                                _ostrel_nano._merge_accumulate(acc, raw, t.info.dtype, w, True,
                                                               m == 0)
                            del raw
                            reader.release(offset, size * item)
                        f.write(_stored_bytes(acc, kind, out_buf))
                        done += size * DTYPES[kind].itemsize
                        if progress is not None:
                            progress(done, total)
            written.append(target)
        if sharded:
            weight_map = {name: target.name for shard, target in zip(shards, shard_files)
                          for name, *_ in shard}
            index = {"metadata": {"total_size": total}, "weight_map": weight_map}
            with _AtomicFile(out_path / INDEX_NAME) as f:
                f.write(json.dumps(index, indent=2).encode() + b"\n")
            written.append(out_path / INDEX_NAME)
        config_dir = checkpoints[0].config_dir
        if out_dir is not None and config_dir is not None and \
                config_dir.resolve() != out_dir.resolve():
            shutil.copyfile(config_dir / "config.json", out_dir / "config.json")
            written.append(out_dir / "config.json")
    finally:
        for readers in handles:
            for reader in readers:
                reader.close()
    return MergeResult(written, names, skipped, total, metadata)


def _stored_bytes(acc: npt.NDArray[np.float32], kind: str,
                  out_buf: npt.NDArray[np.uint8]) -> memoryview:
    """The floats of acc as `kind` stores them (narrowing rounds to nearest even)."""
    if kind == "F32":
        return memoryview(acc).cast("B")
    if kind == "BF16":
        raw = out_buf[:acc.size * 2]
        _ostrel_nano._merge_round(acc, raw, "BF16")
        return memoryview(raw)
    with np.errstate(over="ignore", invalid="ignore"):      # to infinity as rounding says
        return memoryview(acc.astype(DTYPES[kind])).cast("B")


def _split(plan: list[tuple[str, str, tuple[int, ...], int]],
           max_bytes: int | None) -> list[list[tuple[str, str, tuple[int, ...], int]]]:
    """Consecutive tensors grouped into shards of at most max_bytes of data (a larger tensor
    gets a shard of its own); one shard when max_bytes is None."""
    if max_bytes is None:
        return [plan]
    shards: list[list[tuple[str, str, tuple[int, ...], int]]] = [[]]
    size = 0
    for entry in plan:
        if shards[-1] and size + entry[3] > max_bytes:
            shards.append([])
            size = 0
        shards[-1].append(entry)
        size += entry[3]
    return shards


class _AtomicFile:
    """A file written under a temporary name in the target's directory and renamed over the
    target when the block ends without an exception (removed otherwise)."""

    def __init__(self, target: Path) -> None:
        self.target = target
        fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
        self.tmp = Path(tmp)
        self.file = os.fdopen(fd, "wb")

    def __enter__(self) -> BinaryIO:
        return self.file

    def __exit__(self, exc_type: type[BaseException] | None, *_: object) -> None:
        self.file.close()
        if exc_type is None:
            os.replace(self.tmp, self.target)
        else:
            self.tmp.unlink(missing_ok=True)
