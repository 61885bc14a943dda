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
import signal
import sys
import unicodedata
from collections.abc import Callable, Sequence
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

    p = sub.add_parser("merge", help="merge checkpoints (linear, or as a mergekit configuration)",
                       description="Merge checkpoints into a new model folder: the weighted sum "
                                   "of two or more checkpoints (files, index files or folders) "
                                   "with --out and --weights, or as a mergekit YAML "
                                   "configuration says: ostrel-nano merge CONFIG.yml OUT.")
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="checkpoints to sum (with --weights), or CONFIG.yml OUT")
    p.add_argument("--out", help="output model folder of a linear merge")
    p.add_argument("--weights", type=_weights,
                   help="one weight per input, comma-separated (e.g. 0.5,0.5 or 1,1,1)")
    p.add_argument("--normalize", action=argparse.BooleanOptionalAction, default=True,
                   help="divide by the sum of the weights (default: on)")
    p.add_argument("--dtype", choices=["float32", "float16", "bfloat16", "float64"],
                   help="output dtype of every tensor of a linear merge (default: as the first "
                        "input stores it)")
    p.add_argument("--max-shard-size", type=_size, metavar="SIZE",
                   help="write shards of at most SIZE (e.g. 2GB) and an index")
    p.add_argument("--overwrite", action="store_true", help="replace an existing output folder")
    p.add_argument("--seed", type=int, help="seed of DARE's random masks (default: a fresh one, "
                                            "recorded in the output's metadata)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar (default: when stderr is a terminal)")

    p = sub.add_parser("config", help="read a model configuration",
                       description="Read config.json (or the one in a directory) as the engine "
                                   "will use it.")
    p.add_argument("path", metavar="PATH")
    p.add_argument("--json", action="store_true", help="print JSON instead of lines")

    p = sub.add_parser("serve", help="serve a checkpoint over the OpenAI HTTP API",
                       description="Serve a Qwen2 checkpoint folder over the OpenAI HTTP API "
                                   "(/v1/models, /v1/completions, /v1/chat/completions, "
                                   "/v1/embeddings, /health) until Ctrl-C or SIGTERM. Needs the "
                                   "'serve' extra (FastAPI, uvicorn).")
    p.add_argument("folder", metavar="FOLDER")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: %(default)s)")
    p.add_argument("--port", type=int, default=8000, help="port (default: %(default)s)")
    p.add_argument("--model-name", help="the model id clients send (default: the folder's name)")
    p.add_argument("--max-sequences", type=int, default=8,
                   help="sequences decoded together at most (default: %(default)s)")
    p.add_argument("--kv-cache-memory", type=_size, default="1GiB", metavar="SIZE",
                   help="key/value cache budget of all running sequences (default: 1GiB)")
    p.add_argument("--max-waiting", type=int, default=64,
                   help="requests that may wait for a slot; more get 429 (default: %(default)s)")
    p.add_argument("--log-level", default="info",
                   choices=["critical", "error", "warning", "info", "debug"])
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


def _check_merge_usage(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The two forms of merge: CONFIG.yml OUT, or INPUT... with --out and --weights."""
    if args.weights is None and args.out is None:
        if len(args.inputs) != 2:
            parser.error("merge: give CONFIG.yml OUT, or inputs with --out and --weights")
        if args.dtype is not None:
            parser.error("merge: --dtype is for linear merges; a configuration sets dtype and "
                         "out_dtype")
    elif args.out is None or args.weights is None:
        parser.error("merge: a linear merge needs both --out and --weights")


def _merge(args: argparse.Namespace, out: TextIO) -> None:
    show = sys.stderr.isatty() if args.progress is None else args.progress
    if args.weights is None and args.out is None:
        config, target = args.inputs
        result = _interruptible(lambda: ostrel_nano.merge_config(
            config, target, max_shard_size=args.max_shard_size, overwrite=args.overwrite,
            seed=args.seed, progress=show))
    else:
        target = args.out
        if len(args.weights) != len(args.inputs):
            raise ValueError(f"{len(args.inputs)} inputs but {len(args.weights)} weights")
        result = _interruptible(lambda: ostrel_nano.merge(
            args.inputs, args.weights, target, dtype=args.dtype, normalize=args.normalize,
            max_shard_size=args.max_shard_size, overwrite=args.overwrite, progress=show))
    out.write(f"wrote {len(result.tensors)} tensors, {result.nbytes} bytes "
              f"({_human(result.nbytes)}) to {target}\n")
    if result.seed is not None:
        out.write(f"seed {result.seed}\n")
    if result.skipped:
        out.write(f"skipped {len(result.skipped)} tensors not in every input: "
                  f"{', '.join(result.skipped)}\n")


def _interruptible(run: Callable[[], Any]) -> Any:
    """run() with SIGTERM raised as KeyboardInterrupt, so that a terminated merge removes its
    unfinished output folder as an interrupted one does."""
    def stop(signum: int, frame: object) -> None:
        raise KeyboardInterrupt

    try:
        previous = signal.signal(signal.SIGTERM, stop)
    except ValueError:          # not the main thread: leave the signal alone
        return run()
    try:
        return run()
    finally:
        signal.signal(signal.SIGTERM, previous)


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


def _serve(args: argparse.Namespace, out: TextIO) -> None:
    if args.max_sequences < 1:
        raise ValueError("--max-sequences must be >= 1")
    if args.max_waiting < 0:
        raise ValueError("--max-waiting must be >= 0")
    try:
        server = importlib.import_module("ostrel_nano.server")
    except ImportError as e:
        raise ValueError(f"serving needs the 'serve' extra (pip install 'ostrel-nano[serve]'): {e}") \
            from None
    server.serve(args.folder, host=args.host, port=args.port, model_id=args.model_name,
                 max_sequences=args.max_sequences, kv_cache_bytes=args.kv_cache_memory,
                 max_waiting=args.max_waiting, log_level=args.log_level)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "merge":
        _check_merge_usage(parser, args)
    command = {"inspect": _inspect, "merge": _merge, "config": _config,
               "serve": _serve}[args.command]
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
