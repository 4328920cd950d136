"""A progress line on standard error for long runs of the command line.

The engine runs a circuit in one call that releases the interpreter lock, so the line is kept by
a background thread while the call runs on the calling thread (which keeps Ctrl-C working). It
appears only once the run has taken ``delay`` seconds (one by default), is redrawn a few times a
second with the time elapsed, and is erased when the run ends, so short runs print nothing.
With tqdm installed the line is tqdm's; otherwise a plain one.
"""

from __future__ import annotations

import threading
import time
from typing import Any, TextIO

__all__ = ["Progress"]


class Progress:
    """``with Progress("mps on 40 qubits, 1024 shots", sys.stderr): ...``

    `enabled`: None shows the line when `stream` is a terminal; True or False force it."""

    def __init__(self, label: str, stream: TextIO, *, enabled: bool | None = None, delay: float = 1.0,
                 interval: float = 0.25):
        if enabled is None:
            isatty = getattr(stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self.label = label
        self.stream = stream
        self.enabled = enabled
        self.delay = delay
        self.interval = interval
        self.shown = False  # whether a line was drawn (the tests read it)
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._bar: Any = None
        self._width = 0

    def __enter__(self) -> Progress:
        if self.enabled:
            self._start = time.monotonic()
            self._thread = threading.Thread(target=self._loop, name="orvek-sim progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join()
        if self._bar is not None:
            self._bar.close()
        elif self.shown:
            self.stream.write("\r" + " " * self._width + "\r")
            self.stream.flush()

    def _loop(self) -> None:
        if self._stop.wait(self.delay):
            return
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            self._bar = tqdm(total=None, desc=f"orvek-sim: {self.label}", file=self.stream, leave=False,
                             bar_format="{desc}: {elapsed}")
        while True:
            elapsed = time.monotonic() - self._start
            if self._bar is not None:
                self._bar.refresh()
            else:
                text = f"orvek-sim: {self.label}: {elapsed:.1f} s"
                self._width = max(self._width, len(text))
                self.stream.write("\r" + text.ljust(self._width))
                self.stream.flush()
            self.shown = True
            if self._stop.wait(self.interval):
                return
