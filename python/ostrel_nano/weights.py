"""Safetensors weight files, numpy first: `safe_open` maps a file and hands out its tensors as
ndarrays of their stored shape and dtype.

The header is parsed by the native module (the same parser as the module's `Safetensors`) and
checked here against the file the way the official safetensors package checks it, so a file it
refuses is refused at open with a ValueError naming the problem.
"""

from __future__ import annotations

import json
import mmap
import operator
import os
import struct
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import EllipsisType, TracebackType
from typing import BinaryIO, NamedTuple, SupportsIndex

import ml_dtypes
import numpy as np
import numpy.typing as npt

import _ostrel_nano

from ._files import INDEX_NAME as INDEX_NAME
from ._files import WEIGHTS_NAME as WEIGHTS_NAME
from ._files import CheckpointFiles, _as_path, open_input, resolve_checkpoint
from ._files import read_shard_index as read_shard_index

__all__ = ["DTYPES", "HEADER_LIMIT", "CheckpointTensors", "SafeFile", "TensorInfo",
           "TensorSlice", "read_checkpoint", "read_header", "safe_open",
           "write_safetensors_header"]

# Stored dtype names and their numpy types (little-endian, as the format stores them).
DTYPES: dict[str, np.dtype[np.generic]] = {
    "BOOL": np.dtype(np.bool_),
    "U8": np.dtype("<u1"),
    "I8": np.dtype("<i1"),
    "U16": np.dtype("<u2"),
    "I16": np.dtype("<i2"),
    "U32": np.dtype("<u4"),
    "I32": np.dtype("<i4"),
    "U64": np.dtype("<u8"),
    "I64": np.dtype("<i8"),
    "F16": np.dtype("<f2"),
    "BF16": np.dtype(ml_dtypes.bfloat16),
    "F32": np.dtype("<f4"),
    "F64": np.dtype("<f8"),
    "C64": np.dtype("<c8"),
    "F8_E4M3": np.dtype(ml_dtypes.float8_e4m3fn),
    "F8_E5M2": np.dtype(ml_dtypes.float8_e5m2),
}
if hasattr(ml_dtypes, "float8_e8m0fnu"):
    DTYPES["F8_E8M0"] = np.dtype(ml_dtypes.float8_e8m0fnu)

# The largest header the official reader accepts, in bytes.
HEADER_LIMIT = 100_000_000

# Byte counts beyond this cannot be addressed (the official reader's overflow check).
_MAX_BYTES = 2**64 - 1


class TensorInfo(NamedTuple):
    """One tensor of a file: its stored dtype name, shape and byte range in the data region."""

    name: str
    dtype: str
    shape: tuple[int, ...]
    begin: int
    end: int

    @property
    def nbytes(self) -> int:
        """Bytes the tensor holds in the file."""
        return self.end - self.begin


def _invalid(reason: str) -> ValueError:
    return ValueError(f"Safetensors: invalid header: {reason}")


def _check_entries(entries: list[tuple[str, str, list[int], int, int]],
                   data_size: int) -> dict[str, TensorInfo]:
    """Entries checked as the official reader checks them: a known dtype, a byte range that holds
    exactly prod(shape) * itemsize bytes, and ranges that follow each other without gap or overlap
    and cover the data region exactly."""
    infos: dict[str, TensorInfo] = {}
    for name, dtype, shape, begin, end in entries:
        if dtype not in DTYPES:
            raise _invalid(f"tensor {name!r} has an unknown dtype {dtype!r}")
        if any(d < 0 for d in shape):
            raise _invalid(f"tensor {name!r} has a negative dimension in shape {shape}")
        if begin < 0 or end < begin:
            raise _invalid(f"tensor {name!r} has invalid data_offsets [{begin}, {end}]")
        count = 1
        for d in shape:
            count *= d
        nbytes = count * DTYPES[dtype].itemsize
        if nbytes > _MAX_BYTES:
            raise _invalid(f"tensor {name!r}: shape {shape} overflows the byte count")
        if end - begin != nbytes:
            raise _invalid(f"tensor {name!r} has {end - begin} bytes in data_offsets "
                           f"[{begin}, {end}] but shape {shape} of {dtype} needs {nbytes}")
        infos[name] = TensorInfo(name, dtype, tuple(shape), begin, end)
    expected = 0
    for info in sorted(infos.values(), key=lambda t: (t.begin, t.end)):
        if info.begin != expected:
            what = "overlaps the tensor before it" if info.begin < expected else "leaves a gap"
            raise _invalid(f"tensor {info.name!r} at data_offsets [{info.begin}, {info.end}] "
                           f"{what} (expected to start at {expected})")
        expected = info.end
    if expected != data_size:
        raise _invalid(f"the tensors cover {expected} bytes but the data region holds "
                       f"{data_size}")
    return infos


def _header_of(f: BinaryIO, size: int) -> tuple[int, dict[str, TensorInfo],
                                                dict[str, str] | None]:
    """The checked header of an open weight file of `size` bytes (see `read_header`)."""
    if size < 8:
        raise _invalid(f"the file holds {size} bytes, fewer than the 8 of the header length")
    (n,) = struct.unpack("<Q", f.read(8))
    if n > HEADER_LIMIT:
        raise _invalid(f"header length {n} exceeds the limit of {HEADER_LIMIT} bytes")
    if 8 + n > size:
        raise _invalid(f"header length {n} runs past the end of the file ({size} bytes)")
    header = f.read(n)
    entries, metadata = _ostrel_nano._parse_safetensors_header(header)
    return 8 + n, _check_entries(entries, size - 8 - n), metadata


def read_header(path: str | os.PathLike[str]) -> tuple[int, dict[str, TensorInfo],
                                                        dict[str, str] | None]:
    """The header of a weight file, checked against the file: (offset of the data region,
    tensors by name in header order, metadata or None). Reads the header bytes only; only
    regular files are opened (ValueError naming the path otherwise)."""
    with open_input(path) as f:
        return _header_of(f, os.fstat(f.fileno()).st_size)


@dataclass
class CheckpointTensors:
    """The tensors of a checkpoint (see `read_checkpoint`): files and index as resolved, every
    tensor with the file that serves it, per file the names it holds but must not serve, and
    the metadata of the first file."""

    checkpoint: CheckpointFiles
    tensors: dict[str, tuple[int, int, TensorInfo]]     # name -> (file, data start, info)
    exclude: list[list[str]]
    metadata: dict[str, str] | None


def read_checkpoint(path: str | os.PathLike[str]) -> CheckpointTensors:
    """Resolve a checkpoint path (`resolve_checkpoint`) and read every weight file's header
    with the checks of `safe_open`. With a shard index each tensor comes from the shard its
    weight_map names (a copy in another shard is ignored; a name the index gives a shard that
    lacks it is a ValueError naming the index); without one, from the first file holding it."""
    ckpt = resolve_checkpoint(path)
    tensors: dict[str, tuple[int, int, TensorInfo]] = {}
    exclude: list[list[str]] = [[] for _ in ckpt.files]
    metadata: dict[str, str] | None = None
    for i, file in enumerate(ckpt.files):
        start, infos, file_meta = read_header(file)
        if i == 0:
            metadata = file_meta
        for name, info in infos.items():
            owner = None if ckpt.weight_map is None else ckpt.weight_map.get(name)
            if (owner is not None and owner != file.name) or (owner is None and name in tensors):
                exclude[i].append(name)
            else:
                tensors[name] = (i, start, info)
    if ckpt.weight_map is not None:
        for name, shard in ckpt.weight_map.items():
            if name not in tensors:
                raise ValueError(f"{ckpt.index}: tensor {name!r} is not in its shard {shard}")
    return CheckpointTensors(ckpt, tensors, exclude, metadata)


def _as_dtype(arr: npt.NDArray[np.generic], dtype: npt.DTypeLike) -> npt.NDArray[np.generic]:
    """arr converted to dtype; bfloat16 widens to float32 exactly by a shift of its bits."""
    target = np.dtype(dtype)
    if arr.dtype == target:
        return arr
    if arr.dtype == DTYPES["BF16"] and target == np.float32:
        wide = np.empty(arr.shape, np.uint32)
        np.left_shift(arr.view(np.uint16), 16, out=wide, dtype=np.uint32)
        return wide.view(np.float32)
    return arr.astype(target)


class SafeFile:
    """An open weight file (see `safe_open`). Tensors come back as new ndarrays that own their
    memory, so they stay valid after the file is closed."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._map: mmap.mmap | None = None
        self.path = _as_path(path)
        with open_input(self.path) as f:
            size = os.fstat(f.fileno()).st_size
            self._data_start, self._infos, self._metadata = _header_of(f, size)
            # The map and the header come from one open file, so a file replaced in between
            # cannot pair one file's header with another's bytes.
            self._map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)

    # ---- lifetime
    def close(self) -> None:
        """Unmap the file; later reads raise ValueError."""
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:
                pass    # a view is still referenced (by a traceback): unmapped when collected
            self._map = None

    def __enter__(self) -> SafeFile:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._map is None else f"{len(self._infos)} tensors"
        return f"<ostrel_nano.SafeFile {str(self.path)!r}, {state}>"

    # ---- listing
    def keys(self) -> list[str]:
        """Tensor names, sorted."""
        return sorted(self._infos)

    def offset_keys(self) -> list[str]:
        """Tensor names in the order of their bytes in the file (reading in this order walks
        the file front to back)."""
        return [t.name for t in sorted(self._infos.values(), key=lambda t: (t.begin, t.end))]

    def __contains__(self, name: object) -> bool:
        return name in self._infos

    def __len__(self) -> int:
        return len(self._infos)

    def metadata(self) -> dict[str, str] | None:
        """The header's "__metadata__" as a dict of str, or None when the file has none."""
        return None if self._metadata is None else dict(self._metadata)

    def info(self, name: str) -> TensorInfo:
        """Stored dtype name, shape and byte range of one tensor (KeyError when absent)."""
        try:
            return self._infos[name]
        except KeyError:
            raise KeyError(f"no tensor named {name!r} in {self.path}") from None

    def infos(self) -> list[TensorInfo]:
        """Every tensor's info, in the order of the header."""
        return list(self._infos.values())

    # ---- reading
    def _stored(self, info: TensorInfo) -> npt.NDArray[np.generic]:
        """A read-only view of the tensor's bytes in the mapping (not copied)."""
        if self._map is None:
            raise ValueError(f"{self.path}: the file is closed")
        dtype = DTYPES[info.dtype]
        count = info.nbytes // dtype.itemsize
        return np.frombuffer(self._map, dtype, count,
                             self._data_start + info.begin).reshape(info.shape)

    def get_tensor(self, name: str, dtype: npt.DTypeLike | None = None) -> npt.NDArray[np.generic]:
        """A new array of the tensor's stored shape and dtype (or converted to `dtype`, e.g.
        np.float32 whatever is stored). Only the tensor's own bytes are read."""
        view = self._stored(self.info(name))
        if dtype is not None and np.dtype(dtype) != view.dtype:
            return _as_dtype(view, dtype)
        return view.copy()

    def get_slice(self, name: str, dtype: npt.DTypeLike | None = None) -> TensorSlice:
        """A lazy handle on one tensor: index it as a numpy array (`f.get_slice(n)[10:20]`,
        `[0:1, 1:3, ::2]`, `[:, 1]`, `[..., 0]`) to read just those elements."""
        return TensorSlice(self, self.info(name), dtype)


# One item of a TensorSlice index: an integer, a slice or the ellipsis.
_SliceItem = SupportsIndex | slice | EllipsisType


def _index_item(item: object) -> int | slice | EllipsisType:
    if isinstance(item, (slice, EllipsisType)):
        return item
    try:
        return operator.index(item)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("a slice is indexed by integers, slices and ... (one per axis, as "
                        f"numpy basic indexing), not by {type(item).__name__}") from None


class TensorSlice:
    """One tensor read on demand: index it as a numpy array with integers, slices (steps
    included) and `...`, one item per axis (`s[0:1, 1:3, ::2]`, `s[:, 1]`, `s[...]`); only the
    selected elements are copied out of the file."""

    def __init__(self, file: SafeFile, info: TensorInfo, dtype: npt.DTypeLike | None) -> None:
        self._file = file
        self.info = info
        self._dtype = dtype

    @property
    def shape(self) -> tuple[int, ...]:
        """The tensor's stored shape."""
        return self.info.shape

    def get_shape(self) -> list[int]:
        """The tensor's stored shape as a list (as the official package gives it)."""
        return list(self.info.shape)

    def get_dtype(self) -> str:
        """The tensor's stored dtype name, e.g. "F32" or "BF16"."""
        return self.info.dtype

    def __len__(self) -> int:
        if not self.info.shape:
            raise TypeError("a scalar tensor has no rows")
        return self.info.shape[0]

    def __getitem__(self, key: _SliceItem | tuple[_SliceItem, ...]) -> npt.NDArray[np.generic]:
        items = tuple(_index_item(k) for k in (key if isinstance(key, tuple) else (key,)))
        if not self.info.shape and any(k is not Ellipsis for k in items):
            raise IndexError(f"tensor {self.info.name!r} is a scalar: it has no rows to index")
        view = self._file._stored(self.info)[items]
        if self._dtype is not None and np.dtype(self._dtype) != view.dtype:
            return _as_dtype(np.asarray(view), self._dtype)
        return np.array(view, copy=True)

    def __repr__(self) -> str:
        return f"<TensorSlice {self.info.name!r} {self.info.dtype} {list(self.info.shape)}>"


_FRAMEWORKS = ("np", "numpy")


def safe_open(filename: str | os.PathLike[str], framework: str = "np",
              device: str = "cpu") -> SafeFile:
    """Open a safetensors file for reading; use it as a context manager.

    A drop-in for `safetensors.safe_open(filename, framework="np")`: `framework` (positional or
    keyword) is "np" or "numpy" (tensors come back as ndarrays; other frameworks raise
    ValueError), `device` is "cpu". The file is memory-mapped: opening reads and checks the
    header only, and each tensor read copies only that tensor's bytes. A header the official
    package would refuse (longer than 100,000,000 bytes or than the file, invalid JSON, an
    unknown dtype, offsets that leave the data region, overlap, leave gaps or disagree with
    shape and dtype) raises ValueError naming the problem. Only regular files are opened: a
    FIFO, device, folder or symlink loop raises ValueError naming the path (never blocks), a
    missing file FileNotFoundError.
    """
    if framework not in _FRAMEWORKS:
        raise ValueError(f"framework {framework!r} is not served: ostrel_nano.safe_open hands "
                         "out numpy arrays (framework=\"np\" or \"numpy\")")
    if device != "cpu":
        raise ValueError(f"device {device!r} is not served: numpy arrays live on \"cpu\"")
    return SafeFile(filename)


def write_safetensors_header(f: BinaryIO, entries: Sequence[tuple[str, str, tuple[int, ...]]],
                             metadata: Mapping[str, str] | None) -> list[TensorInfo]:
    """Write the length and header of a weight file whose tensors (name, stored dtype name,
    shape) follow each other in the given order; the caller then writes their bytes in that
    order. The header is padded with spaces to a multiple of 8 bytes, as the official writer
    pads it. Returns the tensors' infos."""
    header: dict[str, object] = {}
    if metadata:
        header["__metadata__"] = dict(metadata)
    infos = []
    offset = 0
    for name, dtype, shape in entries:
        count = 1
        for d in shape:
            count *= d
        end = offset + count * DTYPES[dtype].itemsize
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, end]}
        infos.append(TensorInfo(name, dtype, tuple(shape), offset, end))
        offset = end
    text = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode()
    text += b" " * (-len(text) % 8)
    f.write(struct.pack("<Q", len(text)) + text)
    return infos
