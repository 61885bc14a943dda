"""The ostrel-nano command line: output, exit status and one-line errors."""
import json
import os
import subprocess
import sys

import ml_dtypes
import numpy as np
import pytest
from safetensors.numpy import save_file

import ostrel_nano
from ostrel_nano.cli import main


@pytest.fixture
def files(tmp_path, monkeypatch):
    a = {"embed": np.arange(6, dtype=np.float32).reshape(2, 3),
         "norm": np.ones(4, ml_dtypes.bfloat16)}
    b = {"embed": np.full((2, 3), 3.0, np.float32), "norm": np.zeros(4, ml_dtypes.bfloat16),
         "extra": np.ones(1, np.float32)}
    save_file(a, str(tmp_path / "a.safetensors"), metadata={"format": "pt"})
    save_file(b, str(tmp_path / "b.safetensors"))
    (tmp_path / "config.json").write_text(json.dumps(
        {"hidden_size": 64, "num_attention_heads": 4, "vocab_size": 10, "intermediate_size": 8,
         "num_hidden_layers": 1, "tie_word_embeddings": False}))
    (tmp_path / "bad.safetensors").write_bytes(b"\xff" * 8 + b"{}")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_inspect_table(files, capsys):
    status, out, err = run(capsys, "inspect", "a.safetensors")
    assert status == 0 and err == ""
    assert out.splitlines() == [
        "name   dtype  shape   bytes",
        "embed  F32    [2, 3]     24",
        "norm   BF16   [4]         8",
        "2 tensors, 32 bytes (32 B)",
        "metadata:",
        "  format: pt",
    ]


def test_inspect_json(files, capsys):
    status, out, _ = run(capsys, "inspect", "--json", "a.safetensors")
    assert status == 0
    doc = json.loads(out)
    assert doc["tensors"] == [{"name": "embed", "dtype": "F32", "shape": [2, 3], "bytes": 24},
                              {"name": "norm", "dtype": "BF16", "shape": [4], "bytes": 8}]
    assert doc["total_bytes"] == 32 and doc["metadata"] == {"format": "pt"}


def test_merge(files, capsys):
    status, out, err = run(capsys, "merge", "--out", "m", "--weights", "0.25,0.75",
                           "a.safetensors", "b.safetensors")
    assert status == 0 and err == ""             # no progress bar when stderr is no terminal
    assert out.splitlines() == ["wrote 2 tensors, 32 bytes (32 B) to m",
                                "skipped 1 tensors not in every input: extra"]
    with ostrel_nano.safe_open("m/model.safetensors") as f:
        assert f.get_tensor("embed").tolist() == [[2.25, 2.5, 2.75], [3.0, 3.25, 3.5]]
        assert f.get_tensor("norm").dtype == ml_dtypes.bfloat16


def test_merge_progress_and_options(files, capsys):
    status, out, err = run(capsys, "merge", "--out", "m", "--weights", "0.5,0.5",
                           "--dtype", "float16", "--progress", "b.safetensors", "a.safetensors")
    assert status == 0
    assert "merging" in err and "100%" in err
    assert "skipped 1 tensors not in every input: extra" in out
    with ostrel_nano.safe_open("m/model.safetensors") as f:
        assert {f.info(n).dtype for n in f.keys()} == {"F16"}
    status, out, _ = run(capsys, "merge", "--out", "shards", "--weights", "0.5,0.5",
                         "--max-shard-size", "30B", "a.safetensors", "b.safetensors")
    assert status == 0
    assert sorted(p.name for p in (files / "shards").iterdir()) == [
        "config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
        "model.safetensors.index.json"]
    status, out, _ = run(capsys, "inspect", "shards")
    assert out.splitlines()[-4] == "2 tensors in 2 files, 32 bytes (32 B)"


def test_config(files, capsys):
    status, out, _ = run(capsys, "config", ".")
    assert status == 0
    assert "head_dim: 16" in out.splitlines() and "tie_word_embeddings: False" in out.splitlines()
    status, out, _ = run(capsys, "config", "--json", "config.json")
    assert json.loads(out)["num_key_value_heads"] == 4


# (arguments, message after "ostrel-nano: error: ")
USER_ERRORS = [
    (["inspect", "missing.safetensors"], "No such file or directory: missing.safetensors"),
    (["inspect", "bad.safetensors"], "Safetensors: invalid header: header length"),
    (["config", "missing.json"], "No such file or directory: missing.json"),
    (["config", "a.safetensors"], "a.safetensors: invalid JSON"),
    (["merge", "--out", "o.safetensors", "--weights", "0.5,-0.5", "a.safetensors",
      "b.safetensors"], "sum to zero"),
    (["merge", "--out", "o.safetensors", "--weights", "0.5,nan", "a.safetensors",
      "b.safetensors"], "weight must be a finite number, got nan"),
    (["merge", "--out", "a.safetensors", "--weights", "0.5,0.5", "a.safetensors",
      "b.safetensors"], "a.safetensors: exists and is not a folder"),
    (["merge", "--out", "o.safetensors", "--weights", "1", "a.safetensors", "b.safetensors"],
     "2 inputs but 1 weights"),
    (["merge", "--out", "o.safetensors", "--weights", "0.5,0.5", "a.safetensors",
      "missing.safetensors"], "No such file or directory: missing.safetensors"),
]


@pytest.mark.parametrize("argv, message", USER_ERRORS)
def test_user_errors_are_one_line(files, capsys, argv, message):
    status, out, err = run(capsys, *argv)
    assert status == 1 and out == ""
    assert err.count("\n") == 1 and err.startswith("ostrel-nano: error: ")
    assert message in err
    assert not (files / "o.safetensors").exists()


@pytest.mark.parametrize("argv", [[], ["inspect"], ["merge", "a.safetensors", "--out", "o"],
                                  ["merge", "--out", "o", "--weights", "x,y", "a", "b"],
                                  ["merge", "--out", "o", "--weights", "1", "--max-shard-size",
                                   "3 parsecs", "a"],
                                  ["frobnicate"]])
def test_usage_errors_exit_2(files, capsys, argv):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert "usage: ostrel-nano" in capsys.readouterr().err


def test_python_dash_m(files, child_env):
    missing = str(files / "missing")
    result = subprocess.run([sys.executable, "-m", "ostrel_nano", "inspect", missing],
                            capture_output=True, text=True, env=child_env)
    assert result.returncode == 1
    assert result.stderr == f"ostrel-nano: error: No such file or directory: {missing}\n"
    result = subprocess.run([sys.executable, "-m", "ostrel_nano", "--version"],
                            capture_output=True, text=True, check=True, env=child_env)
    assert result.stdout == f"ostrel-nano {ostrel_nano.__version__}\n"
