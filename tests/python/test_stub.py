"""The shipped type stub (python/_ostrel_nano.pyi) describes the module as it is."""
import ast
import pathlib
import re

import _ostrel_nano as on

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "_ostrel_nano.pyi"


def _public(names):
    return {n for n in names if not n.startswith("_")}


def _stub_tree():
    return ast.parse(STUB.read_text())


def _params_from_doc(obj):
    """Parameter names of every overload, from pybind11's signature lines in the docstring."""
    out = []
    for line in (obj.__doc__ or "").splitlines():
        m = re.match(r"^(?:\d+\. )?\w+\((.*)\) ->", line.strip())
        if m:
            out.append([p.split(":")[0].strip() for p in re.split(r",\s*(?![^\[]*\])", m.group(1)) if p])
    return out


def _params_from_stub(fn):
    return [a.arg for a in fn.args.args]


def test_stub_lists_every_module_name():
    tree = _stub_tree()
    stub_names = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert _public(stub_names) == _public(vars(on))


def test_stub_classes_have_the_module_members():
    for node in _stub_tree().body:
        if isinstance(node, ast.ClassDef):
            stub_members = _public([n.name for n in node.body if isinstance(n, ast.FunctionDef)]
                                   + [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)])
            assert stub_members == _public(vars(getattr(on, node.name))), node.name


def test_stub_functions_have_the_module_parameters():
    for node in _stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            assert _params_from_stub(node) in _params_from_doc(getattr(on, node.name)), node.name
