"""Timing helpers and goals shared by the Python benchmarks in this folder.

The scripts run as ``python bench/<name>.py``, so this folder is on ``sys.path`` and they import
this module by name. Every helper times wall clock with ``time.perf_counter`` and returns
``(seconds, value)``, the value being what the last call returned:

    timed(fn)                          one call
    median_time(fn, repeats)           median of `repeats` calls
    median_time(fn, repeats, long_run) as above, but a first call longer than `long_run` seconds
                                       is not repeated
    best_time(fn, repeats)             fastest of `repeats` calls

A benchmark that reports a ratio prints the goal it is measured against beside it:

    GOAL = at_most(1.0)                 # ours / peer; below 1 means we are faster
    print(f"ratio {GOAL.show(ratio)}")  # "ratio 0.42 (goal ≤ 1)" or "ratio 1.31 (goal ≤ 1, missed)"
"""

import statistics
import time


def _calls(fn, repeats, long_run=None):
    times, value = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t0)
        if long_run is not None and len(times) == 1 and times[0] > long_run:
            break
    return times, value


def timed(fn):
    """Seconds of one call of fn(), and its value."""
    (t,), value = _calls(fn, 1)
    return t, value


def median_time(fn, repeats, long_run=None):
    """Median seconds of `repeats` calls of fn(), and the last call's value. With `long_run`, a
    first call that takes longer than that many seconds is the only one."""
    times, value = _calls(fn, repeats, long_run)
    return statistics.median(times), value


def best_time(fn, repeats):
    """Fewest seconds of `repeats` calls of fn(), and the last call's value."""
    times, value = _calls(fn, repeats)
    return min(times), value


class Goal:
    """A bound a benchmark's ratio is measured against: at most or at least `bound`."""

    def __init__(self, bound, at_most=True):
        self.bound = bound
        self.at_most = at_most

    def met(self, ratio):
        return ratio <= self.bound if self.at_most else ratio >= self.bound

    def text(self):
        return f"goal {'≤' if self.at_most else '≥'} {self.bound:g}"

    def verdict(self, ratio):
        """The goal, marked when `ratio` misses it: "goal ≤ 1", "goal ≤ 1, missed" (a table cell)."""
        return self.text() + ("" if self.met(ratio) else ", missed")

    def show(self, ratio, fmt=".2f"):
        """The ratio with the goal beside it: "0.42 (goal ≤ 1)", "1.31 (goal ≤ 1, missed)"."""
        return f"{ratio:{fmt}} ({self.verdict(ratio)})"


def at_most(bound):
    return Goal(bound, at_most=True)


def at_least(bound):
    return Goal(bound, at_most=False)
