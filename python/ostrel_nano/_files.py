"""The one gate for every file the package opens, and the one resolver of checkpoint folders.

Files that users name may be anything: a FIFO (an open would wait for a writer forever), a
device, a folder, a symlink loop, a path with a NUL in it. `open_input` opens without blocking
and keeps only regular files, so a hostile path is a clear error instead of a hang.
"""

from __future__ import annotations

import errno
import io
import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Any

__all__ = ["CheckpointFiles", "INDEX_NAME", "WEIGHTS_NAME", "check_input_file", "open_input",
           "read_input_bytes", "resolve_checkpoint"]

INDEX_NAME = "model.safetensors.index.json"
WEIGHTS_NAME = "model.safetensors"


def _as_path(path: str | os.PathLike[str]) -> Path:
    p = os.fspath(path)
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    if "\0" in p:
        raise ValueError(f"{p!r}: embedded null byte in path")
    return Path(p)


def _refuse(p: Path, st_mode: int) -> None:
    if stat.S_ISDIR(st_mode):
        raise ValueError(f"{p}: is a directory, not a file")
    if not stat.S_ISREG(st_mode):
        raise ValueError(f"{p}: not a regular file")


def open_input(path: str | os.PathLike[str]) -> io.BufferedReader:
    """Open a file for reading, refusing (never blocking on) anything but a regular file.

    FileNotFoundError when it is absent; ValueError naming the path for a NUL in it, a folder,
    a FIFO, device or socket, or a symlink loop."""
    p = _as_path(path)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(p, flags)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise ValueError(f"{p}: too many levels of symbolic links") from None
        raise
    try:
        _refuse(p, os.fstat(fd).st_mode)
        # Reads of a regular file never block; clear the flag so buffered reads behave as usual.
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def check_input_file(path: str | os.PathLike[str]) -> Path:
    """The path as a Path after checking, without opening it, that it names a regular file
    (the errors of `open_input`). For callers that hand the path on to a native reader, which
    makes the same check again when it opens the file."""
    p = _as_path(path)
    try:
        st = p.stat()
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise ValueError(f"{p}: too many levels of symbolic links") from None
        raise
    _refuse(p, st.st_mode)
    return p


def read_input_bytes(path: str | os.PathLike[str], limit: int | None = None) -> bytes:
    """The whole content of a regular file (the checks of `open_input`); ValueError naming the
    path when it holds more than `limit` bytes."""
    with open_input(path) as f:
        data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:
        raise ValueError(f"{path}: larger than {limit} bytes")
    return data


@dataclass(frozen=True)
class CheckpointFiles:
    """What a checkpoint path names.

    folder: the folder holding config.json, tokenizer and generation files (None for a bare
    weight file outside such a folder); index: the shard index, if any; files: the weight files
    (the shards in order of first mention in the index); weight_map: tensor name -> shard file
    name, from the index (None without one)."""

    folder: Path | None
    index: Path | None
    files: list[Path]
    weight_map: dict[str, str] | None


# A shard index is JSON of a few megabytes at most (tens of thousands of tensor names).
_INDEX_LIMIT = 64 << 20


def read_shard_index(index: Path) -> tuple[dict[str, str], list[Path]]:
    """The weight_map of a sharded checkpoint's index file and the shard files it names (beside
    the index, in order of first mention). ValueError naming the index for one that is not JSON,
    whose weight_map does not map tensor names to file names, or that names a path."""
    try:
        doc: Any = json.loads(read_input_bytes(index, _INDEX_LIMIT))
        if not isinstance(doc, dict):
            raise TypeError("the top level is not an object")
        weight_map = doc["weight_map"]
        if not isinstance(weight_map, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in weight_map.items()):
            raise TypeError("weight_map must map tensor names to file names")
    except (ValueError, KeyError, TypeError, RecursionError) as e:
        if isinstance(e, ValueError) and str(e).startswith(f"{index}:"):
            raise
        raise ValueError(f"{index}: invalid index: {e!s}") from None
    if not weight_map:
        raise ValueError(f"{index}: its \"weight_map\" names no shard")
    shards = []
    for name in dict.fromkeys(weight_map.values()):
        if Path(name).name != name or name in (".", ".."):
            raise ValueError(f"{index}: shard {name!r} is not a file name beside the index")
        shards.append(index.parent / name)
    return weight_map, shards


def resolve_checkpoint(path: str | os.PathLike[str]) -> CheckpointFiles:
    """Resolve a checkpoint path the way transformers does, for every entry point alike.

    A folder: its model.safetensors.index.json when present, else model.safetensors, else its
    only *.safetensors file (several without an index are ambiguous: ValueError naming them).
    A file: a shard index (*.index.json) or a single weight file. Every file named is checked
    with the gate of `open_input`."""
    p = _as_path(path)
    if p.is_dir():
        folder: Path | None = p
        if (p / INDEX_NAME).exists():
            target = p / INDEX_NAME
        elif (p / WEIGHTS_NAME).exists():
            target = p / WEIGHTS_NAME
        else:
            found = sorted(q for q in p.glob("*.safetensors"))
            if not found:
                raise FileNotFoundError(errno.ENOENT, "no safetensors file in the folder", str(p))
            if len(found) > 1:
                names = ", ".join(q.name for q in found)
                raise ValueError(f"{p}: several weight files ({names}) and no {INDEX_NAME} "
                                 "to say which tensors come from which")
            target = found[0]
    else:
        target = p
        folder = p.parent if (p.parent / "config.json").exists() else None
    check_input_file(target)
    if target.name.endswith(".index.json"):
        weight_map, files = read_shard_index(target)
        for shard in files:
            try:
                check_input_file(shard)
            except FileNotFoundError:
                raise FileNotFoundError(errno.ENOENT, f"{target} names {shard.name}, which does not exist",
                                        str(shard)) from None
        return CheckpointFiles(folder, target, files, weight_map)
    return CheckpointFiles(folder, None, [target], None)
