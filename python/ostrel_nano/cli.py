"""The `ostrel-nano` command line (also `python -m ostrel_nano`): inspect weight files, merge
checkpoints, read model configurations.

A user mistake (a missing file, an invalid header, weights that do not sum to 1, ...) prints one
line "ostrel-nano: error: ..." on stderr and exits with status 1; invalid arguments exit with
status 2 as argparse does.
"""

from __future__ import annotations

import argparse
import importlib
import json
import re
import sys
import unicodedata
from collections.abc import Sequence
from typing import Any, TextIO

import ostrel_nano
from ostrel_nano.weights import read_checkpoint

PROG = "ostrel-nano"

_SIZE_UNITS = {"": 1, "B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12,
               "KIB": 2**10, "MIB": 2**20, "GIB": 2**30, "TIB": 2**40}


def _weights(text: str) -> list[float]:
    try:
        return [float(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected comma-separated numbers such as 0.5,0.5, got {text!r}") from None


def _size(text: str) -> int:
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([A-Za-z]*)\s*", text)
    if m is None or m.group(2).upper() not in _SIZE_UNITS:
        raise argparse.ArgumentTypeError(f"expected a size such as 500MB or 2GiB, got {text!r}")
    return int(float(m.group(1)) * _SIZE_UNITS[m.group(2).upper()])


def _human(n: int) -> str:
    value = float(n)
    for unit in ["B", "KiB", "MiB", "GiB"]:
        if value < 1024 or unit == "GiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{n} B"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Inspect safetensors weight files, merge checkpoints and read "
                               "model configurations.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {ostrel_nano.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("inspect", help="list the tensors and metadata of a checkpoint",
                       description="List names, dtypes, shapes and bytes of every tensor and the "
                                   "metadata of a safetensors file, a sharded checkpoint's "
                                   "index or a directory holding either.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print JSON instead of a table")

    p = sub.add_parser("merge", help="linear merge of two or more checkpoints",
                       description="Write the weighted sum of two or more checkpoints (files, "
                                   "index files or directories) as a new checkpoint.")
    p.add_argument("inputs", nargs="+", metavar="INPUT")
    p.add_argument("--out", required=True, help="output file (or directory with --max-shard-size)")
    p.add_argument("--weights", required=True, type=_weights,
                   help="one alpha per input, comma-separated, summing to 1 (e.g. 0.5,0.5)")
    p.add_argument("--dtype", choices=["float32", "float16", "bfloat16", "float64"],
                   help="output dtype of every tensor (default: as the first input stores it)")
    p.add_argument("--max-shard-size", type=_size, metavar="SIZE",
                   help="write shards of at most SIZE (e.g. 2GB) and an index into --out")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar (default: when stderr is a terminal)")

    p = sub.add_parser("config", help="read a model configuration",
                       description="Read config.json (or the one in a directory) as the engine "
                                   "will use it.")
    p.add_argument("path", metavar="PATH")
    p.add_argument("--json", action="store_true", help="print JSON instead of lines")
    return parser


# Characters a terminal may act on instead of showing: C0/C1 controls, DEL, line and paragraph
# separators and the format characters (bidirectional overrides, ...).
_UNSAFE = ("Cc", "Cf", "Zl", "Zp")


def _printable(text: str) -> str:
    """text with every character a terminal may act on written as an escape (\\x1b,
    \\u202e), so names and metadata cannot move the cursor or fake table rows."""
    if text.isprintable():
        return text
    return "".join(
        (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}" if ord(c) < 0x10000
         else f"\\U{ord(c):08x}") if unicodedata.category(c) in _UNSAFE else c for c in text)


# The same characters as JSON escapes; the JSON writer already escapes C0 controls.
_JSON_UNSAFE = re.compile("[\x7f-\x9f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e"
                          "\u2060-\u206f\ufeff\ufff9-\ufffb]")


def _inspect(args: argparse.Namespace, out: TextIO) -> None:
    ckpt = read_checkpoint(args.file)
    tensors = [t[2] for t in ckpt.tensors.values()]
    files = ckpt.checkpoint.files
    total = sum(t.nbytes for t in tensors)
    if args.json:
        doc: dict[str, Any] = {
            "files": [str(f) for f in files],
            "tensors": [{"name": t.name, "dtype": t.dtype, "shape": list(t.shape),
                         "bytes": t.nbytes} for t in tensors],
            "total_bytes": total,
            "metadata": ckpt.metadata,
        }
        text = json.dumps(doc, indent=2, ensure_ascii=False)
        out.write(_JSON_UNSAFE.sub(lambda m: f"\\u{ord(m.group()):04x}", text) + "\n")
        return
    rows = [(_printable(t.name), _printable(t.dtype), "[" + ", ".join(map(str, t.shape)) + "]",
             str(t.nbytes)) for t in tensors]
    header = ("name", "dtype", "shape", "bytes")
    widths = [max([len(header[i])] + [len(r[i]) for r in rows]) for i in range(4)]
    for row in [header, *rows]:
        out.write(f"{row[0]:<{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]:<{widths[2]}}  "
                  f"{row[3]:>{widths[3]}}".rstrip() + "\n")
    in_files = f" in {len(files)} files" if len(files) > 1 else ""
    out.write(f"{len(tensors)} tensors{in_files}, {total} bytes ({_human(total)})\n")
    if ckpt.metadata:
        out.write("metadata:\n")
        for key, value in ckpt.metadata.items():
            out.write(f"  {_printable(key)}: {_printable(value)}\n")


def _merge(args: argparse.Namespace, out: TextIO) -> None:
    if len(args.weights) != len(args.inputs):
        raise ValueError(f"{len(args.inputs)} inputs but {len(args.weights)} weights")
    show = sys.stderr.isatty() if args.progress is None else args.progress
    bars: list[Any] = []

    def progress(done: int, total: int) -> None:
        if not bars:
            tqdm = importlib.import_module("tqdm").tqdm      # imported when a bar is shown
            bars.append(tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024,
                             desc="merging", file=sys.stderr))
        bars[0].update(done - bars[0].n)

    try:
        result = ostrel_nano.merge(args.inputs, args.weights, args.out, dtype=args.dtype,
                                   max_shard_size=args.max_shard_size,
                                   progress=progress if show else None)
    finally:
        for bar in bars:
            bar.close()
    out.write(f"wrote {len(result.tensors)} tensors, {result.nbytes} bytes "
              f"({_human(result.nbytes)}) to {args.out}\n")
    if result.skipped:
        out.write(f"skipped {len(result.skipped)} tensors not in every input: "
                  f"{', '.join(result.skipped)}\n")


_CONFIG_FIELDS = ["arch", "vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
                  "num_attention_heads", "num_key_value_heads", "head_dim", "rope_theta",
                  "rms_norm_eps", "tie_word_embeddings", "gptq"]


def _config(args: argparse.Namespace, out: TextIO) -> None:
    cfg = ostrel_nano.load_config(args.path)
    values = {name: getattr(cfg, name) for name in _CONFIG_FIELDS}
    if args.json:
        json.dump(values, out, indent=2)
        out.write("\n")
        return
    for name, value in values.items():
        out.write(f"{name}: {value}\n")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    command = {"inspect": _inspect, "merge": _merge, "config": _config}[args.command]
    try:
        command(args, sys.stdout)
    except (ValueError, OSError, RuntimeError, KeyError, OverflowError, RecursionError,
            MemoryError) as e:
        message = e.strerror + f": {e.filename}" if isinstance(e, OSError) and e.strerror and \
            e.filename else str(e).strip("'\"") if isinstance(e, KeyError) else str(e)
        if not message:
            message = type(e).__name__
        # one line whatever the message holds (paths and names come from the user's files)
        print(f"{PROG}: error: {_printable(message)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


def run() -> None:
    """Console-script entry point."""
    sys.exit(main())
