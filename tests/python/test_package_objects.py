"""Friendlier records: keyword constructors, value reprs, value equality and os.PathLike paths,
added beside the module's own constructors and parameters without changing them."""
import math
import pathlib

import numpy as np
import pytest
from safetensors.numpy import save_file

import _ostrel_nano as on
import ostrel_nano


def test_package_re_exports_the_module_classes():
    for name in ["Quat", "SpectralTokenizer", "BlendWeight", "WeightBalancer", "StreamChunk",
                 "StreamEngine", "StreamOptions", "XFactor", "Safetensors", "ModelConfig",
                 "ForwardEngine"]:
        assert getattr(ostrel_nano, name) is getattr(on, name)


def test_version_has_one_source():
    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    declared = cmake.split("project(ostrel_nano VERSION ", 1)[1].split()[0].rstrip(")")
    assert ostrel_nano.__version__ == on.__version__ == declared


# (class, constructor keywords, attribute values expected afterwards)
KEYWORD_CASES = [
    (on.Quat, dict(w=1.0, x=-2.5, y=0.25, z=3.0), None),
    (on.Quat, dict(x=1.0), dict(w=0.0, x=1.0, y=0.0, z=0.0)),
    (on.BlendWeight, dict(alpha=0.5), dict(alpha=0.5, theta=0.0, omega=0.0, phi=0.0)),
    (on.BlendWeight, dict(alpha=0.25, theta=math.pi, omega=0.5, phi=-1.0), None),
    (on.StreamOptions, dict(top_k=7), dict(embed_dim=64, top_k=7, build_interval=0.0)),
    (on.StreamOptions, dict(embed_dim=8, top_k=1, build_interval=2.5), None),
    (on.ModelConfig, dict(hidden_size=896, num_attention_heads=14, head_dim=64),
     dict(arch="qwen2", hidden_size=896, num_attention_heads=14, head_dim=64,
          num_key_value_heads=0, rope_theta=10000.0, tie_word_embeddings=True, gptq=False)),
    (on.ModelConfig, dict(arch="llama", vocab_size=5, intermediate_size=7, num_hidden_layers=2,
                          num_key_value_heads=2, rope_theta=1e6, tie_word_embeddings=False,
                          gptq=True), None),
]


@pytest.mark.parametrize("cls, kwargs, expected", KEYWORD_CASES)
def test_keyword_constructors(cls, kwargs, expected):
    obj = cls(**kwargs)
    for name, value in (expected or kwargs).items():
        expect = value if isinstance(value, (str, bool)) else pytest.approx(value, rel=1e-7)
        assert getattr(obj, name) == expect, name


def test_positional_quat_and_blend_weight():
    q = on.Quat(1, 2, 3, 4)
    assert (q.w, q.x, q.y, q.z) == (1.0, 2.0, 3.0, 4.0)
    assert on.BlendWeight(0.5).alpha == 0.5


def test_listed_constructors_unchanged():
    assert (on.Quat().w, on.Quat().x, on.Quat().y, on.Quat().z) == (0.0, 0.0, 0.0, 0.0)
    assert on.BlendWeight().alpha == 0.0
    assert on.StreamOptions().top_k == 3
    assert on.ModelConfig().arch == "qwen2" and on.ModelConfig().rope_theta == 10000.0
    on.StreamEngine(on.StreamOptions(top_k=1))
    on.StreamEngine()


@pytest.mark.parametrize("call", [
    lambda: on.Quat("a"),
    lambda: on.Quat(1, 2, 3, 4, 5),
    lambda: on.StreamOptions(3),           # keyword-only
    lambda: on.ModelConfig(896),           # keyword-only
    lambda: on.ModelConfig(hidden=3),      # unknown keyword
    lambda: on.ModelConfig(hidden_size=3.0),  # floats stay refused for int fields
])
def test_constructor_type_errors(call):
    with pytest.raises(TypeError):
        call()


REPR_CASES = [
    (on.Quat(1, 0.1, -2, 0), "Quat(w=1.0, x=0.1, y=-2.0, z=0.0)"),
    (on.BlendWeight(alpha=0.5, theta=1e-20), "BlendWeight(alpha=0.5, theta=1e-20, omega=0.0, phi=0.0)"),
    (on.StreamOptions(top_k=5), "StreamOptions(embed_dim=64, top_k=5, build_interval=0.0)"),
    (on.StreamChunk(), "StreamChunk(text='', done=False, doc_id=-1, build_ms=0.0, search_ms=0.0)"),
    (on.ModelConfig(hidden_size=896, rms_norm_eps=1e-6),
     "ModelConfig(arch='qwen2', vocab_size=0, hidden_size=896, intermediate_size=0, "
     "num_hidden_layers=0, num_attention_heads=0, num_key_value_heads=0, head_dim=0, "
     "rope_theta=10000.0, rms_norm_eps=1e-06, tie_word_embeddings=True, gptq=False)"),
]


@pytest.mark.parametrize("obj, text", REPR_CASES)
def test_repr_shows_values_and_reads_back(obj, text):
    assert repr(obj) == text
    cls = type(obj)
    if cls is not on.StreamChunk:
        back = eval(text, {cls.__name__: cls})
        assert repr(back) == text


def test_repr_of_special_floats_and_odd_text():
    q = on.Quat(math.inf, -math.inf, math.nan, -0.0)
    assert repr(q) == "Quat(w=inf, x=-inf, y=nan, z=-0.0)"
    chunk = on.StreamChunk()
    chunk.text = "it's \"x\""
    assert repr(chunk).startswith("StreamChunk(text='it\\'s \"x\"'")
    cfg = on.ModelConfig()
    cfg.arch = b"q\xffw"          # not UTF-8: shown as bytes, which the constructor takes back
    assert "arch=b'q\\xffw'" in repr(cfg)
    back = eval(repr(cfg), {"ModelConfig": on.ModelConfig})
    assert back == cfg


def _modified(obj, name, value):
    setattr(obj, name, value)
    return obj


EQUALITY_CASES = [
    (lambda: on.Quat(1, 2, 3, 4), lambda: on.Quat(1, 2, 3, 4), True),
    (lambda: on.Quat(1, 2, 3, 4), lambda: on.Quat(1, 2, 3, 5), False),
    (lambda: on.Quat(0.0), lambda: on.Quat(-0.0), True),
    (lambda: on.Quat(math.nan), lambda: on.Quat(math.nan), False),
    (lambda: on.BlendWeight(0.5), lambda: on.BlendWeight(alpha=0.5), True),
    (lambda: on.BlendWeight(0.5), lambda: on.BlendWeight(0.5, phi=1e-300), False),
    (lambda: on.ModelConfig(), lambda: on.ModelConfig(), True),
    (lambda: on.ModelConfig(hidden_size=8), lambda: on.ModelConfig(hidden_size=9), False),
    (lambda: on.ModelConfig(), lambda: _modified(on.ModelConfig(), "arch", "llama"), False),
    (lambda: on.ModelConfig(), lambda: _modified(on.ModelConfig(), "gptq", True), False),
]


@pytest.mark.parametrize("make_a, make_b, equal", EQUALITY_CASES)
def test_value_equality(make_a, make_b, equal):
    a, b = make_a(), make_b()
    assert (a == b) is equal and (a != b) is (not equal)
    assert (b == a) is equal


@pytest.mark.parametrize("obj", [on.Quat(), on.BlendWeight(), on.ModelConfig()])
def test_equality_with_other_types_and_hashing(obj):
    assert obj != 0 and obj != "x" and obj != on.StreamOptions()
    assert obj == obj
    with pytest.raises(TypeError):
        hash(obj)          # mutable value records: unhashable, like non-frozen dataclasses


@pytest.fixture
def weight_file(tmp_path):
    path = tmp_path / "w.safetensors"
    save_file({"a": np.arange(6, dtype=np.float32).reshape(2, 3)}, str(path))
    return path


class FsPath:
    """A minimal os.PathLike that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize("wrap", [pathlib.Path, FsPath, str, lambda p: str(p).encode()])
def test_native_path_parameters_take_pathlike(weight_file, tmp_path, wrap):
    s = on.Safetensors(wrap(weight_file))
    assert s.tensor_names() == ["a"] and s.read_rows("a", 1, 1).tolist() == [[3.0, 4.0, 5.0]]

@pytest.mark.parametrize("wrap", [pathlib.Path, FsPath])
def test_module_load_config_keeps_its_one_listed_form(tmp_path, wrap):
    """One load_config per layer: the module's takes a str as listed; the package's takes any
    path."""
    config = tmp_path / "config.json"
    config.write_text('{"hidden_size": 64, "num_attention_heads": 4}')
    assert on.load_config(str(config)).head_dim == 16
    with pytest.raises(TypeError):
        on.load_config(wrap(config))


def test_native_path_errors_keep_their_messages(tmp_path):
    missing = tmp_path / "missing.safetensors"
    with pytest.raises(RuntimeError, match="^Safetensors: cannot open " + str(missing) + "$"):
        on.Safetensors(missing)
    with pytest.raises(RuntimeError, match="^load_config: cannot open " + str(missing) + "$"):
        on.load_config(str(missing))
    with pytest.raises(TypeError):
        on.Safetensors(3)
