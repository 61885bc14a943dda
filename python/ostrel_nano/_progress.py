"""Progress bars for long calls: tqdm on stderr, shown by default only on a terminal and only
once a call has run for a couple of seconds, so quick calls and logs stay quiet."""

from __future__ import annotations

import importlib
import sys
from typing import Any

# Seconds a call runs before its bar appears (tqdm's `delay`).
DELAY = 2.0


class Bar:
    """A counter (of bytes, or of other units) that drives a tqdm bar when one is shown and does
    nothing otherwise."""

    def __init__(self, total: int, desc: str, show: bool | None, unit: str = "B") -> None:
        """show: True draws the bar at once, False never, None on a terminal after DELAY."""
        self._bar: Any = None
        if show or (show is None and sys.stderr.isatty()):
            tqdm = importlib.import_module("tqdm").tqdm      # imported only when a bar is shown
            scaled = dict(unit_scale=True, unit_divisor=1024) if unit == "B" else {}
            self._bar = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, leave=False,
                             delay=DELAY if show is None else 0, **scaled)

    @property
    def shown(self) -> bool:
        """Whether a bar is drawn (calls may skip work done only for it)."""
        return self._bar is not None

    def update(self, n: int) -> None:
        """Count n more bytes done."""
        if self._bar is not None:
            self._bar.update(n)

    def stage(self, name: str) -> None:
        """Name the part of the work now running (shown after the bar)."""
        if self._bar is not None:
            self._bar.set_postfix_str(name)

    def close(self) -> None:
        """Take the bar off the terminal."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __enter__(self) -> Bar:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()
