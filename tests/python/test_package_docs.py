"""The documentation runs as written: every Python block of README.md and every example,
each in a fresh interpreter in a temporary folder holding the files the blocks name; and every
public name of the package, with its classes' methods and properties, has a docstring."""
import contextlib
import inspect
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

import ostrel_nano

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.S | re.M)
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
CHAT = ROOT / "tests/python/data/qwen2/chat"


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """The checkpoints the README's blocks name, tiny: base/ and tuned/ (merge, load_config) and
    path/to/Qwen2-0.5B (Model; a vocabulary large enough for the token ids shown)."""
    sys.path.insert(0, os.path.dirname(__file__))
    from test_model import write_checkpoint
    root = tmp_path_factory.mktemp("readme")
    write_checkpoint(root / "base", seed=1)
    write_checkpoint(root / "tuned", seed=2)
    write_checkpoint(root / "path/to/Qwen2-0.5B", H=16, heads=2, kv=1, I=16, L=1, V=10000)
    shutil.copytree(CHAT, root / "path/to/Qwen2-0.5B-Instruct")   # with its tokenizer
    return root


@contextlib.contextmanager
def served(workdir, env, block):
    """The server a client block talks to: the command the README shows before it, on the port
    the block names, stopped after the block."""
    match = re.search(r"http://127\.0\.0\.1:(\d+)/v1", block)
    if match is None:
        yield
        return
    pytest.importorskip("fastapi")          # the optional dependency of the server
    port = int(match.group(1))
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            pytest.skip(f"port {port} is taken on this machine")
    proc = subprocess.Popen([sys.executable, "-m", "ostrel_nano", "serve",
                             "path/to/Qwen2-0.5B-Instruct", "--port", str(port),
                             "--log-level", "warning"], cwd=workdir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"server did not start: {proc.stderr.read()[-3000:]}")
            time.sleep(0.1)
        yield
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err[-3000:]


def run(args, cwd, env):
    out = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                         text=True, timeout=180)
    assert out.returncode == 0, out.stderr[-3000:]


def test_readme_has_blocks():
    assert len(BLOCKS) >= 13


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs_as_written(workdir, child_env, block):
    if "ShardedIndex" in block:
        pytest.importorskip("distributed")       # the optional dependency of ShardedIndex
    script = workdir / "block.py"
    script.write_text(block)            # a file, so that worker processes can import it
    with served(workdir, child_env, block):
        run([str(script)], workdir, child_env)


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(tmp_path, child_env, example):
    run([str(example)], tmp_path, child_env)


# ---------------------------------------------------------------- docstrings

def public_members():
    """(qualified name, object) of every public name of ostrel_nano, and of the methods and
    properties its classes define or inherit from the package's own classes."""
    for name in sorted(n for n in dir(ostrel_nano) if not n.startswith("_")):
        obj = getattr(ostrel_nano, name)
        if inspect.ismodule(obj) or not (callable(obj) or inspect.isclass(obj)):
            continue
        yield name, obj
        if inspect.isclass(obj):
            for attr, value in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                if callable(value) or isinstance(value, property) or \
                        type(value).__name__ in ("property", "getset_descriptor",
                                                 "member_descriptor"):
                    yield f"{name}.{attr}", value


def undocumented(modules):
    return [name for name, obj in public_members()
            if getattr(getattr(ostrel_nano, name.split(".")[0]), "__module__", "") in modules
            and not (getattr(obj, "__doc__", None) or "").strip()]


def test_every_public_name_has_a_docstring():
    modules = {getattr(getattr(ostrel_nano, n), "__module__", "") for n in dir(ostrel_nano)}
    assert undocumented(modules) == []


