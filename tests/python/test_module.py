"""Module entry: docstring, registration order, interpreter check."""
import subprocess
import sys
import textwrap
from pathlib import Path

import _ostrel_nano as on

DATA = Path(__file__).parent / "data"

# Every public name of the module in registration order. Subsystems land one by one, so the test
# checks the names present against this order.
REGISTRATION_ORDER = [
    "Quat", "SpectralTokenizer", "BlendWeight", "WeightBalancer", "StreamChunk", "StreamEngine",
    "StreamOptions", "XFactor", "Safetensors", "ModelConfig", "load_config", "ForwardEngine",
    "expand_spectral", "sample_embeddings", "compute_xfactor", "dense_matmul", "rms_norm",
]

MEMBER_ORDER = {
    "Quat": ["w", "x", "y", "z"],
    "SpectralTokenizer": ["encode", "encode_batch", "encode_histogram", "encode_compact",
                          "decode_compact", "decode", "decode_fft", "decode_array",
                          "decode_array_fft", "embed_dim"],
    "StreamChunk": ["text", "done", "doc_id", "build_ms", "search_ms"],
    "StreamEngine": ["stream"],
    "StreamOptions": ["embed_dim", "top_k", "build_interval"],
    "XFactor": ["dim", "rank", "variance_captured", "project", "project_batch"],
    "Safetensors": ["has", "count", "tensor_names", "tensor_shape", "to_float", "read_rows"],
    "ModelConfig": ["arch", "vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
                    "num_attention_heads", "num_key_value_heads", "head_dim", "rope_theta",
                    "rms_norm_eps", "tie_word_embeddings", "gptq"],
    "ForwardEngine": ["forward", "forward_next", "generate", "reset_cache", "argmax",
                      "param_count"],
    "BlendWeight": ["alpha", "theta", "omega", "phi"],
    "WeightBalancer": ["blend", "blend_with_rotation"],
}


def test_docstring():
    assert on.__doc__ == "ostrel-nano: native Ostrel spectral tokenizer + weight balancer"


def test_registration_order():
    # The table's names come first, in its order; names added for the package come after them.
    public = [n for n in vars(on) if not n.startswith("_")]
    listed = [n for n in public if n in REGISTRATION_ORDER]
    assert listed == [n for n in REGISTRATION_ORDER if n in public]
    assert public[:len(listed)] == listed


# Constructors and functions that gained overloads for the package (keywords, os.PathLike): the
# listed signature stays the first one tried.
FIRST_OVERLOAD = {
    ("Quat", "__init__"): "__init__(self: _ostrel_nano.Quat) -> None",
    ("BlendWeight", "__init__"): "__init__(self: _ostrel_nano.BlendWeight) -> None",
    ("StreamOptions", "__init__"): "__init__(self: _ostrel_nano.StreamOptions) -> None",
    ("ModelConfig", "__init__"): "__init__(self: _ostrel_nano.ModelConfig) -> None",
    ("Safetensors", "__init__"): "__init__(self: _ostrel_nano.Safetensors, path: str) -> None",
    (None, "load_config"): "load_config(config_path: str) -> _ostrel_nano.ModelConfig",
}


def test_listed_overload_is_tried_first():
    for (cls, name), signature in FIRST_OVERLOAD.items():
        fn = getattr(getattr(on, cls) if cls else on, name)
        doc = fn.__doc__.splitlines()
        first = doc[doc.index("Overloaded function.") + 2] if "Overloaded function." in doc else doc[0]
        assert first.removeprefix("1. ") == signature, (cls, name)


def test_added_entry_points_follow_the_table():
    """Entry points beyond the table are registered after its last name."""
    names = [n for n in vars(on) if not n.startswith("__")]
    table = [n for n in names if n in REGISTRATION_ORDER]
    assert names[:len(table)] == table
    assert "_parse_safetensors_header" in names[len(table):]


def test_member_order():
    for cls, members in MEMBER_ORDER.items():
        if not hasattr(on, cls):
            continue
        names = [n for n in vars(getattr(on, cls)) if not n.startswith("_")]
        assert names == members, cls


def _import_under_version(version):
    # The module reads the C-level version string (Py_GetVersion), a static buffer: overwrite it
    # in a child interpreter before the import.
    code = textwrap.dedent(f"""
        import ctypes
        get = ctypes.pythonapi.Py_GetVersion
        get.restype = ctypes.c_void_p
        buf = get()
        rest = ctypes.string_at(buf).split(b" ", 1)[1]
        fake = {version!r}.encode() + b" " + rest + b"\\0"
        ctypes.memmove(buf, fake, len(fake))
        try:
            import _ostrel_nano
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("ok")
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_interpreter_version_check():
    rest = sys.version.split(" ", 1)[1]
    for version in ["3.11.7", "3.13.0", "3.120"]:
        assert _import_under_version(version) == (
            "ImportError: Python version mismatch: module was compiled for Python 3.12, "
            f"but the interpreter version is incompatible: {version} {rest}.")
    assert _import_under_version("3.12.99") == "ok"


def test_refuses_sub_interpreters():
    import _xxsubinterpreters as subinterpreters

    interp = subinterpreters.create()
    try:
        code = f"import sys; sys.path[:0] = {sys.path!r}; import _ostrel_nano"
        try:
            subinterpreters.run_string(interp, code)
        except subinterpreters.RunFailedError as e:
            assert "ImportError" in str(e) and "does not support loading in subinterpreters" in str(e)
        else:
            raise AssertionError("the module imported in a sub-interpreter")
    finally:
        subinterpreters.destroy(interp)


def test_interrupt_checks_after_a_sub_interpreter_was_made():
    # Once a sub-interpreter exists, PyGILState_Check answers 1 on every thread; the interrupt
    # check of a call that released the interpreter lock must still take the lock back first.
    code = textwrap.dedent("""
        import _xxsubinterpreters as subinterpreters
        subinterpreters.destroy(subinterpreters.create())
        import ostrel_nano
        model = ostrel_nano.Model.from_pretrained(%r)
        print(model.logits([1, 2, 3]).shape)
    """ % str(DATA / "qwen2" / "gqa_tied"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().startswith("(3, ")
