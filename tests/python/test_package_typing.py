"""mypy --strict finds the types of the package and of the module's stub from a user's script."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"

pytest.importorskip("mypy")

GOOD = """
    import pathlib

    import numpy as np
    import numpy.typing as npt

    import _ostrel_nano
    import ostrel_nano
    from ostrel_nano.cli import main


    def head_dim(path: pathlib.Path) -> int:
        cfg: ostrel_nano.ModelConfig = ostrel_nano.load_config(path)
        return cfg.head_dim + ostrel_nano.ModelConfig(hidden_size=8).hidden_size


    def weights() -> list[ostrel_nano.BlendWeight]:
        return [ostrel_nano.BlendWeight(alpha=0.5), ostrel_nano.BlendWeight(0.5)]


    def states() -> npt.NDArray[np.float32]:
        return _ostrel_nano.SpectralTokenizer(embed_dim=8).encode_batch(b"hi")


    def first_rows(path: str) -> dict[str, npt.NDArray[np.generic]]:
        with ostrel_nano.safe_open(path) as f:
            meta: dict[str, str] | None = f.metadata()
            return {name: f.get_slice(name)[:2] for name in f.keys()} if meta is None else {
                name: f.get_tensor(name, dtype=np.float32) for name in f.keys()}


    def merged(paths: list[pathlib.Path]) -> list[str]:
        result = ostrel_nano.merge(paths, [0.5, ostrel_nano.BlendWeight(alpha=0.5)], "out",
                                   dtype="bfloat16")
        blended = ostrel_nano.blend_arrays([{"a": np.ones(2)}, {"a": [1.0, 2.0]}], [0.5, 0.5])
        return result.skipped + list(blended)


    same: bool = ostrel_nano.Quat(1.0, 0.0, 0.0, 0.0) == ostrel_nano.Quat(w=1.0)
    engine = ostrel_nano.StreamEngine(ostrel_nano.StreamOptions(top_k=2))
    reader = ostrel_nano.Safetensors(pathlib.Path("model.safetensors"))
    version: str = ostrel_nano.__version__
    status: int = main(["inspect", "model.safetensors"])
"""

# Each line is one mistake mypy must report (so the types are real, not Any).
BAD = """
    import ostrel_nano

    ostrel_nano.load_config(3)
    cfg = ostrel_nano.ModelConfig(hidden_size="x")
    text: str = ostrel_nano.Quat().w
    ostrel_nano.StreamEngine(ostrel_nano.Quat())
    ostrel_nano.SpectralTokenizer().encode(5)
    ostrel_nano.safe_open("x").get_tensor(3)
    ostrel_nano.merge(["a", "b"], "0.5,0.5", "out")
"""


def run_mypy(tmp_path, source):
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent(source))
    env = dict(os.environ, MYPYPATH=str(PYTHON_DIR))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), str(script)],
        capture_output=True, text=True, env=env, cwd=tmp_path)


def test_typed_user_script_passes(tmp_path):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mistakes_are_reported_line_by_line(tmp_path):
    result = run_mypy(tmp_path, BAD)
    lines = sorted({int(line.split(":")[1]) for line in result.stdout.splitlines()
                    if ": error:" in line})
    assert lines == [4, 5, 6, 7, 8, 9, 10], result.stdout
