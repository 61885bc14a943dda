"""The peer libraries the index benchmarks race against, imported where they are installed."""
from __future__ import annotations

import importlib
from types import ModuleType

# The names pip installs them under, where they differ from the module's.
PIP_NAMES = {"faiss": "faiss-cpu"}


def peer(name: str) -> ModuleType | None:
    """The module `name`, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def peers_or_skip(*names: str) -> list[ModuleType] | None:
    """The modules `names`, or None (said on stdout) when any of them is not installed."""
    modules = [peer(name) for name in names]
    missing = [PIP_NAMES.get(n, n) for n, m in zip(names, modules) if m is None]
    if missing:
        verb = "is" if len(missing) == 1 else "are"
        print(f"{' and '.join(missing)} {verb} not installed; skipped")
        return None
    return modules  # type: ignore[return-value]
