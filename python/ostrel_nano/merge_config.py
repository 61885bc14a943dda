"""mergekit's YAML merge configuration, read as mergekit reads it, and the plan of output
tensors it describes.

Supported: `merge_method`, `base_model`, `models` (each with `model` and `parameters`), `slices`
(each with `sources` of `model` and `layer_range`, optional `parameters` and `base_model`),
global `parameters`, `dtype`, `out_dtype` and `tokenizer_source: base`. Any other key is an
error that names it, never silently ignored.

Parameters are resolved as mergekit resolves them: for a parameter of one input, the source's
own `parameters`, then the slice's, then the global ones; for a shared parameter, the slice's,
then the global ones. A setting is a scalar, a list of numbers interpolated over the layers of
a slice (t = layer / (layers - 1); tensors outside the layers take t = 0), or a list of
{`filter`, `value`} conditions of which the first whose filter occurs in the tensor's name (or
has none) applies.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

__all__ = ["METHODS", "Job", "MethodSpec", "Plan", "load_recipe", "plan_merge"]


@dataclass(frozen=True)
class MethodSpec:
    """What a method reads: its shared and per-input parameters with their types and
    defaults (None: required), whether it needs a base model, and its input counts."""

    shared: Mapping[str, tuple[type, Any]]
    per_input: Mapping[str, tuple[type, Any]]
    base: bool
    min_inputs: int = 1
    max_inputs: int | None = None


_GTA_SHARED = {"int8_mask": (bool, False), "rescale": (bool, False), "lambda": (float, 1.0)}
_GTA_INPUT = {"weight": (float, None), "density": (float, 1.0)}


def _gta(normalize: bool, rescale: bool, extra: Mapping[str, tuple[type, Any]] | None = None
         ) -> MethodSpec:
    shared = {**_GTA_SHARED, "normalize": (bool, normalize), "rescale": (bool, rescale)}
    return MethodSpec(shared, {**_GTA_INPUT, **(extra or {})}, base=True, min_inputs=2)


# name -> spec; the task-arithmetic family also has its (consensus, sparsification) in _GTA.
METHODS: dict[str, MethodSpec] = {
    "linear": MethodSpec({"normalize": (bool, True)}, {"weight": (float, None)}, base=False,
                         min_inputs=1),
    "slerp": MethodSpec({"t": (float, None)}, {}, base=True, min_inputs=2, max_inputs=2),
    "task_arithmetic": _gta(False, False),
    "ties": _gta(True, False),
    "dare_linear": _gta(False, True),
    "dare_ties": _gta(False, True),
    "breadcrumbs": _gta(False, False, {"gamma": (float, 0.01)}),
    "breadcrumbs_ties": _gta(False, False, {"gamma": (float, 0.01)}),
    "model_stock": MethodSpec({"filter_wise": (bool, False)}, {}, base=True, min_inputs=3),
    "passthrough": MethodSpec({}, {"scale": (float, 1.0)}, base=False, min_inputs=1,
                              max_inputs=1),
}
# Task-arithmetic family: (sign consensus, sparsification: None, "magnitude", "random",
# "outliers").
GTA: dict[str, tuple[bool, str | None]] = {
    "task_arithmetic": (False, None), "ties": (True, "magnitude"),
    "dare_linear": (False, "random"), "dare_ties": (True, "random"),
    "breadcrumbs": (False, "outliers"), "breadcrumbs_ties": (True, "outliers"),
}

_TOP_KEYS = {"merge_method", "base_model", "models", "slices", "parameters", "dtype",
             "out_dtype", "tokenizer_source"}
_DTYPES = {"float32", "float16", "bfloat16", "float64"}


def _unsupported(where: str, keys: set[str]) -> ValueError:
    names = ", ".join(sorted(map(str, keys)))
    return ValueError(f"{where}: unsupported key{'s' if len(keys) > 1 else ''} {names}")


def _mapping(value: Any, where: str, allowed: set[str], required: Sequence[str] = ()
             ) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"{where}: expected a mapping, got {type(value).__name__}")
    extra = set(value) - allowed
    if extra:
        raise _unsupported(where, extra)
    for key in required:
        if key not in value:
            raise ValueError(f"{where}: missing {key!r}")
    return value


def _model_ref(value: Any, where: str) -> str:
    if isinstance(value, os.PathLike):
        return str(os.fspath(value))
    if not isinstance(value, str) or not value:
        raise ValueError(f"{where}: a model is a path (a string), got {value!r}")
    return str(value)


def load_recipe(config: str | os.PathLike[str] | Mapping[str, Any]) -> tuple[dict[str, Any], Path]:
    """The configuration as a checked dict, and the folder relative model paths start from
    (the YAML file's folder; the working folder for a dict)."""
    root = Path.cwd()
    if isinstance(config, Mapping):
        doc: Any = dict(config)
    else:
        import yaml  # type: ignore[import-untyped, unused-ignore]

        from ostrel_nano._files import read_input_bytes
        path = Path(os.fspath(config))
        try:
            doc = yaml.safe_load(read_input_bytes(path, 16 << 20))
        except yaml.YAMLError as e:
            raise ValueError(f"{path}: invalid YAML: {e}") from None
        root = path.resolve().parent
    if not isinstance(doc, dict):
        raise ValueError("merge configuration: expected a mapping at the top level")
    _mapping(doc, "merge configuration", _TOP_KEYS, ["merge_method"])
    method = doc["merge_method"]
    if method not in METHODS:
        raise ValueError(f"merge_method {method!r} is not supported: "
                         + ", ".join(sorted(METHODS)))
    if ("models" in doc) == ("slices" in doc) or not (doc.get("models") or doc.get("slices")):
        raise ValueError("merge configuration: give exactly one of 'models' and 'slices'")
    for key in ("dtype", "out_dtype"):
        if doc.get(key) is not None and doc[key] not in _DTYPES:
            raise ValueError(f"{key} {doc[key]!r} is not supported: "
                             + ", ".join(sorted(_DTYPES)))
    source = doc.get("tokenizer_source")
    if source is not None and source != "base" and source != doc.get("base_model"):
        raise ValueError(f"tokenizer_source {source!r} is not supported: only 'base' (the "
                         "tokenizer of the base model, or of the first model without one)")
    if doc.get("base_model") is not None:
        doc["base_model"] = _model_ref(doc["base_model"], "base_model")
    if doc.get("models"):
        if not isinstance(doc["models"], list):
            raise ValueError("models: expected a list")
        for i, m in enumerate(doc["models"]):
            m = _mapping(m, f"models[{i}]", {"model", "parameters"}, ["model"])
            m["model"] = _model_ref(m["model"], f"models[{i}].model")
    else:
        if not isinstance(doc["slices"], list):
            raise ValueError("slices: expected a list")
        for i, s in enumerate(doc["slices"]):
            s = _mapping(s, f"slices[{i}]", {"sources", "parameters", "base_model"}, ["sources"])
            if not isinstance(s["sources"], list) or not s["sources"]:
                raise ValueError(f"slices[{i}].sources: expected a non-empty list")
            for j, src in enumerate(s["sources"]):
                where = f"slices[{i}].sources[{j}]"
                src = _mapping(src, where, {"model", "layer_range", "parameters"},
                               ["model", "layer_range"])
                src["model"] = _model_ref(src["model"], where + ".model")
                r = src["layer_range"]
                if (not isinstance(r, list) or len(r) != 2
                        or not all(isinstance(x, int) and not isinstance(x, bool) for x in r)
                        or not 0 <= r[0] < r[1]):
                    raise ValueError(f"{where}.layer_range: expected [first, end) with "
                                     f"0 <= first < end, got {r!r}")
            if s.get("base_model") is not None:
                s["base_model"] = _model_ref(s["base_model"], f"slices[{i}].base_model")
    spec = METHODS[method]
    known = set(spec.shared) | set(spec.per_input)
    for where, params in _parameter_blocks(doc):
        if params is None:
            continue
        _mapping(params, where, known)
        for name, setting in params.items():
            _check_setting(setting, f"{where}.{name}")
    return doc, root


def _parameter_blocks(doc: Mapping[str, Any]) -> list[tuple[str, Any]]:
    blocks = [("parameters", doc.get("parameters"))]
    for i, m in enumerate(doc.get("models") or []):
        blocks.append((f"models[{i}].parameters", m.get("parameters")))
    for i, s in enumerate(doc.get("slices") or []):
        blocks.append((f"slices[{i}].parameters", s.get("parameters")))
        for j, src in enumerate(s["sources"]):
            blocks.append((f"slices[{i}].sources[{j}].parameters", src.get("parameters")))
    return blocks


def _check_setting(setting: Any, where: str) -> None:
    conditions = setting if isinstance(setting, list) and setting and all(
        isinstance(c, dict) for c in setting) else [setting] if isinstance(setting, dict) else None
    if conditions is not None:
        for c in conditions:
            _mapping(c, where, {"filter", "value"}, ["value"])
            if c.get("filter") is not None and not isinstance(c["filter"], str):
                raise ValueError(f"{where}: a filter is a string, got {c['filter']!r}")
            _check_setting(c["value"], where)
        return
    values = setting if isinstance(setting, list) else [setting]
    for v in values:
        if not isinstance(v, (bool, int, float, str)):
            raise ValueError(f"{where}: expected a number, a boolean or a list of them, "
                             f"got {v!r}")
        if isinstance(v, float) and not math.isfinite(v):
            raise ValueError(f"{where}: {v} is not a finite number")


def _validate(value: Any, kind: type, where: str) -> Any:
    if kind is bool:
        if not isinstance(value, bool):
            raise ValueError(f"{where}: expected true or false, got {value!r}")
        return value
    if isinstance(value, bool):
        raise ValueError(f"{where}: expected a number, got {value!r}")
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: expected a number, got {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{where}: {value!r} is not a finite number")
    return number


def _evaluate(setting: Any, tensor: str, t: float, kind: type, where: str) -> Any:
    """One setting for one tensor at position t in its slice (None when no condition
    applies)."""
    if isinstance(setting, dict):
        setting = [setting]
    if isinstance(setting, list):
        if not setting:
            return None
        if all(isinstance(c, dict) for c in setting):
            for c in setting:
                f = c.get("filter")
                if f is None or f == "*" or (tensor and f in tensor):
                    return _evaluate(c["value"], tensor, t, kind, where)
            return None
        values = [_validate(v, kind, where) for v in setting]
        if kind is bool:
            return values[int(t * (len(values) - 1))]
        scaled = t * (len(values) - 1)
        i0 = int(scaled)
        i1 = min(len(values) - 1, i0 + 1)
        frac = scaled - i0
        return _validate((1 - frac) * values[i0] + frac * values[i1], kind, where)
    return _validate(setting, kind, where)


def _resolve(name: str, kind: type, default: Any, scopes: Sequence[Any], tensor: str, t: float,
             where: str) -> Any:
    for scope in scopes:
        if scope is not None and name in scope:
            value = _evaluate(scope[name], tensor, t, kind, f"{where}: {name}")
            if value is not None:
                return value
    if default is None:
        raise ValueError(f"missing parameter {name!r} for {where}")
    return default


# ------------------------------------------------------------------------------ planning

_LAYER = re.compile(r"^(.*?\.layers\.)(\d+)(\..+)$")


def layer_of(name: str) -> tuple[str, int, str] | None:
    """(prefix, layer number, suffix) of a per-layer tensor name such as
    model.layers.3.mlp.up_proj.weight; None for any other tensor."""
    m = _LAYER.match(name)
    return None if m is None else (m.group(1), int(m.group(2)), m.group(3))


@dataclass
class Job:
    """One output tensor: the (model, tensor name) it is made of, base first when the method
    has one, and its resolved parameters."""

    name: str
    sources: list[tuple[int, str]]
    shared: dict[str, Any]
    per_input: list[dict[str, Any]]


@dataclass
class Plan:
    method: str
    models: list[str]               # model references, as given
    base: int | None                # index into models
    donor: int                      # the model whose config.json and tokenizer are copied
    jobs: list[Job]
    skipped: list[str]
    layers: int | None              # the output's layer count when slices changed it
    dtype: str | None
    out_dtype: str | None
    extra: dict[str, Any] = field(default_factory=dict)


def plan_merge(doc: Mapping[str, Any], tensor_names: Callable[[str], Sequence[str]]) -> Plan:
    """The output tensors of a checked configuration. tensor_names(model) lists a model's
    tensors."""
    method = doc["merge_method"]
    spec = METHODS[method]
    models: list[str] = []

    def index(ref: str) -> int:
        if ref not in models:
            models.append(ref)
        return models.index(ref)

    base_ref = doc.get("base_model")
    global_params = doc.get("parameters")
    if doc.get("models"):
        # Whole models: one slice over all their layers; the base joins as a source when it is
        # not among the models (as mergekit adds it).
        sources = [(m["model"], None, m.get("parameters")) for m in doc["models"]]
        if base_ref is not None and all(s[0] != base_ref for s in sources):
            sources.append((base_ref, None, None))
        slices: list[dict[str, Any]] = [{"sources": sources, "parameters": None, "base": base_ref}]
    else:
        slices = [{"sources": [(s["model"], s["layer_range"], s.get("parameters"))
                               for s in sl["sources"]],
                   "parameters": sl.get("parameters"),
                   "base": sl.get("base_model") or base_ref} for sl in doc["slices"]]
    for sl in slices:
        for ref, _, _ in sl["sources"]:
            index(ref)
    base = index(base_ref) if base_ref is not None else None
    names = {ref: list(tensor_names(ref)) for ref in models}

    jobs: list[Job] = []
    skipped: set[str] = set()
    where_method = f"merge_method {method}"

    def add(out_name: str, srcs: list[tuple[str, str, Any]], sl: Mapping[str, Any],
            t: float) -> None:
        """srcs: (model, input tensor name, source parameters) in slice order."""
        slice_base = sl["base"]
        order = list(srcs)
        if spec.base:
            at = [i for i, s in enumerate(order) if s[0] == slice_base]
            if slice_base is None or not at:
                raise ValueError(f"{where_method} needs a base_model among its inputs")
            order.insert(0, order.pop(at[0]))
        missing = [s for s in order if s[1] not in names[s[0]]]
        if missing:
            skipped.add(out_name)
            return
        count = len(order)
        if count < spec.min_inputs or (spec.max_inputs is not None and count > spec.max_inputs):
            bound = (f"exactly {spec.min_inputs}" if spec.max_inputs == spec.min_inputs else
                     f"at most {spec.max_inputs}" if spec.max_inputs is not None and
                     count > spec.max_inputs else f"at least {spec.min_inputs}")
            raise ValueError(f"{where_method} takes {bound} inputs (base included), "
                             f"got {count}")
        shared_scopes = [sl["parameters"], global_params]
        shared = {p: _resolve(p, k, d, shared_scopes, out_name, t, out_name)
                  for p, (k, d) in spec.shared.items()}
        per_input: list[dict[str, Any]] = []
        for i, (ref, in_name, params) in enumerate(order):
            if spec.base and i == 0:
                per_input.append({})
                continue
            scopes = [params, sl["parameters"], global_params]
            per_input.append({p: _resolve(p, k, d, scopes, in_name, t, f"{ref} {in_name}")
                              for p, (k, d) in spec.per_input.items()})
        jobs.append(Job(out_name, [(index(r), n) for r, n, _ in order], shared, per_input))

    donor_ref = base_ref if base_ref is not None else slices[0]["sources"][0][0]
    donor_names = names[donor_ref]
    layered: dict[int, list[str]] = {}
    others: list[str] = []
    for n in donor_names:
        parts = layer_of(n)
        if parts is None:
            others.append(n)
        else:
            layered.setdefault(parts[1], []).append(n)
    pre = [n for n in others if "embed" in n]
    post = [n for n in others if "embed" not in n]
    for n in pre:
        add(n, [(r, n, p) for r, _, p in slices[0]["sources"]], slices[0], 0.0)

    layers_out: int | None = None
    if doc.get("models"):
        count = 1 + max(layered, default=-1)
        sl = slices[0]
        for layer, layer_names in sorted(layered.items()):
            t = layer / (count - 1) if count > 1 else 1.0
            for n in layer_names:
                add(n, [(r, n, p) for r, _, p in sl["sources"]], sl, t)
    else:
        out_layer = 0
        for i, sl in enumerate(slices):
            lengths = {r[1] - r[0] for _, r, _ in sl["sources"]}
            if len(lengths) != 1:
                raise ValueError(f"slices[{i}]: every source must span the same number of "
                                 "layers")
            length = lengths.pop()
            for ref, r, _ in sl["sources"]:
                have = {p[1] for p in (layer_of(n) for n in names[ref]) if p is not None}
                if r[1] > 1 + max(have, default=-1):
                    raise ValueError(f"slices[{i}]: layer_range {r} of {ref} goes past its "
                                     f"{1 + max(have, default=-1)} layers")
            first_ref, first_range, _ = sl["sources"][0]
            for k in range(length):
                t = k / (length - 1) if length > 1 else 1.0
                template = [layer_of(n) for n in names[first_ref]]
                suffixes = [p[2] for p in template if p is not None and p[1] == first_range[0] + k]
                prefix = next(p[0] for p in template if p is not None)
                for suffix in suffixes:
                    out_name = f"{prefix}{out_layer}{suffix}"
                    add(out_name, [(ref, f"{prefix}{r[0] + k}{suffix}", p)
                                   for ref, r, p in sl["sources"]], sl, t)
                out_layer += 1
        layers_out = out_layer
    for n in post:
        add(n, [(r, n, p) for r, _, p in slices[-1]["sources"]], slices[-1], 0.0)

    jobs.sort(key=lambda j: j.name.encode())
    if doc.get("models"):
        # Whole models: every name some model has and the output lacks.
        skipped = set().union(*map(set, names.values())).difference(j.name for j in jobs)
    return Plan(method, models, base, index(donor_ref), jobs,
                sorted(skipped, key=lambda s: s.encode()), layers_out, doc.get("dtype"),
                doc.get("out_dtype"))
