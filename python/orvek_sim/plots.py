"""Pictures: a histogram of counts (`plot_counts`) and a circuit as a matplotlib figure
(`draw_mpl`, reached through ``orvek_sim.draw(circuit, output="mpl")``).

matplotlib is an optional dependency (``pip install 'orvek_sim[plot]'``), imported only when a
picture is asked for. Figures are made as ``matplotlib.figure.Figure`` objects, outside pyplot's
list of open figures, so they work with any backend (headless included); save them with
``fig.savefig(...)`` or show them in a notebook as the value of a cell.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["plot_counts", "draw_mpl"]

_MISSING = "orvek_sim plots need matplotlib: pip install 'orvek_sim[plot]'"


def _new_axes(ax: Any, size: tuple[float, float]) -> tuple[Any, Any]:
    """(figure, axes): the given axes and its figure, or a new figure with one axes."""
    try:
        import matplotlib  # noqa: F401
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise ImportError(_MISSING) from exc
    if ax is not None:
        return ax.figure, ax
    fig = Figure(figsize=size)
    return fig, fig.add_subplot()


def _counts_of(data: Any) -> dict[str, int]:
    if isinstance(data, Mapping):
        counts = data
    elif callable(getattr(data, "counts", None)):  # SimulationResult
        counts = data.counts()
    elif callable(getattr(data, "get_counts", None)):  # a Qiskit Result of one experiment
        counts = data.get_counts()
    else:
        raise TypeError(
            "plot_counts() takes a SimulationResult or a mapping of outcomes to counts, "
            f"not {type(data).__name__}"
        )
    return {str(key): int(value) for key, value in counts.items()}


def plot_counts(
    data: Any,
    *,
    sort: str = "key",
    top: int | None = 32,
    probabilities: bool = False,
    ax: Any = None,
    title: str | None = None,
) -> Any:
    """A bar chart of measurement counts; returns the matplotlib ``Figure``.

    data: a ``SimulationResult`` (its ``counts()``), a dict of outcome keys to counts, or a
    Qiskit ``Counts``/``Result``.
    sort: "key" (outcomes in key order, the default) or "count" (most frequent first; equal counts
    in key order).
    top: at most this many bars of their own (the most frequent outcomes, ties broken by key);
    the rest are summed into one last bar labelled "other", and the title says how many outcomes
    it holds. None or 0 draws every outcome.
    probabilities: bar heights as fractions of all shots instead of counts.
    ax: an existing matplotlib ``Axes`` to draw into (its figure is returned).
    title: the title; by default the number of shots (and what "other" holds).
    """
    if sort not in ("key", "count"):
        raise ValueError(f"plot_counts(): sort must be 'key' or 'count', not {sort!r}")
    if top is not None and top < 0:
        raise ValueError(f"plot_counts(): top must be positive or None, not {top}")
    counts = _counts_of(data)
    total = sum(counts.values())
    by_count = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    kept, rest = (by_count[:top], by_count[top:]) if top else (by_count, [])
    if sort == "key":
        kept.sort()
    labels = [key for key, _ in kept]
    heights = [float(value) for _, value in kept]
    if rest:
        labels.append("other")
        heights.append(float(sum(value for _, value in rest)))
    if probabilities and total:
        heights = [h / total for h in heights]

    fig, ax = _new_axes(ax, (max(4.0, 0.45 * len(labels) + 1.5), 3.5))
    positions = list(range(len(labels)))
    bars = ax.bar(positions, heights, color="#4c72b0")
    if rest:
        bars[-1].set_color("#a0a0a0")
    ax.set_xticks(positions)
    ax.set_xticklabels(labels, rotation=90 if max((len(s) for s in labels), default=0) > 4 else 0)
    for bar, h in zip(bars, heights):
        text = f"{h:.3f}" if probabilities else f"{int(h)}"
        ax.annotate(text, (bar.get_x() + bar.get_width() / 2, h), ha="center", va="bottom", fontsize=8)
    ax.set_ylabel("probability" if probabilities else "counts")
    ax.set_xlabel("outcome")
    if title is None:
        title = f"{total} shots"
        if rest:
            title += f"; top {len(kept)} of {len(counts)} outcomes, {len(rest)} more in 'other'"
    ax.set_title(title, fontsize=10)
    ax.margins(y=0.1)
    fig.tight_layout()
    return fig


# ---------------------------------------------------------------- circuits

_GATE_FACE = "#dbe9f6"
_NOISE_FACE = "#fde3c8"
_NOISE_EDGE = "#d9822b"
_MEASURE_FACE = "#e8e8e8"


def draw_mpl(circuit: Any, *, ax: Any = None) -> Any:
    """The circuit as a matplotlib ``Figure``: the column layout of the text drawing, one wire per
    qubit; gates as labelled boxes, controls as dots joined to their targets, measurements as "M"
    boxes with the classical bit, noise as dashed orange boxes labelled with the channel,
    control flow as a framed region labelled with its condition.

    Artists carry a gid saying what they show ("gate", "control", "swap", "measure", "noise",
    "block", "wire"), so a figure can be inspected."""
    from .drawing import _UNICODE, _angle, _layout

    layout, native = _layout(circuit, _UNICODE)
    chars = _UNICODE
    # Column widths follow their longest label; x is each column's centre.
    widths = []
    for column in layout.columns:
        texts = [t for it in column.items if it.kind != "edge" for t in it.cells.values()]
        widths.append(max([0.9] + [0.13 * len(t) + 0.45 for t in texts]))
    xs, x = [], 0.6
    for w in widths:
        xs.append(x + w / 2)
        x += w + 0.15
    right = x + 0.3
    rows = layout.rows
    fig, ax = _new_axes(ax, (min(max(3.0, 0.8 * right + 0.8), 60.0), max(1.2, 0.75 * rows + 0.6)))
    from matplotlib.patches import Circle, FancyBboxPatch, Rectangle

    ax.set_axis_off()
    ax.set_aspect("equal")
    ax.set_xlim(-0.6, right)
    ax.set_ylim(-(rows - 1) - 0.8, 0.9)

    def y(row: int) -> float:
        return -float(row)

    for r in range(rows):
        ax.plot([0, right], [y(r), y(r)], color="black", lw=1, zorder=0, gid="wire")
        ax.text(-0.1, y(r), f"q{r}", ha="right", va="center", fontsize=10)
    if rows == 0:
        ax.text(0.5, 0, "(no qubits)", ha="center", va="center")

    def box(cx: float, cy: float, w: float, label: str, gid: str, face: str, edge: str = "black",
            style: str = "solid") -> None:
        patch = FancyBboxPatch((cx - w / 2, cy - 0.3), w, 0.6, boxstyle="round,pad=0,rounding_size=0.05",
                               facecolor=face, edgecolor=edge, linestyle=style, lw=1.2, zorder=3, gid=gid)
        ax.add_patch(patch)
        ax.text(cx, cy, label, ha="center", va="center", fontsize=9, zorder=4, gid=gid)

    for ci, column in enumerate(layout.columns):
        cx, w = xs[ci], widths[ci] * 0.9
        for it in column.items:
            if it.kind == "edge":
                continue
            if it.lo < it.hi:
                color = _NOISE_EDGE if it.kind == "noise" else "black"
                ax.plot([cx, cx], [y(it.lo), y(it.hi)], color=color, lw=1.2, zorder=1,
                        linestyle="--" if it.kind == "noise" else "-")
            for row, text in it.cells.items():
                cy = y(row)
                if it.kind == "noise":
                    box(cx, cy, w, text, "noise", _NOISE_FACE, _NOISE_EDGE, "--")
                elif it.kind == "measure":
                    cbit = text.split(chars["arrow"], 1)[1]
                    box(cx, cy, min(w, 0.6), "M", "measure", _MEASURE_FACE)
                    ax.text(cx, cy - 0.42, cbit, ha="center", va="top", fontsize=8, gid="measure")
                elif text == chars["dot"]:
                    ax.add_patch(Circle((cx, cy), 0.09, color="black", zorder=3, gid="control"))
                elif text == chars["swap"]:
                    ax.plot([cx], [cy], marker="x", markersize=10, mew=2, color="black", zorder=3, gid="swap")
                else:
                    box(cx, cy, w, text, "gate", _GATE_FACE)
    for first, last, lo, hi, sections in layout.blocks:
        x0 = xs[first] - widths[first] / 2
        x1 = xs[last] + widths[last] / 2
        frame = Rectangle((x0, y(hi) - 0.45), x1 - x0, y(lo) - y(hi) + 0.9, fill=False, linestyle="--",
                          edgecolor="#555555", lw=1, zorder=2, gid="block")
        ax.add_patch(frame)
        for i, (col, label) in enumerate(sections):
            sx = xs[col] - widths[col] / 2
            if i:
                ax.plot([sx, sx], [y(lo) + 0.45, y(hi) - 0.45], color="#555555", lw=1, linestyle="--", zorder=2)
            ax.text(sx + 0.05, y(lo) + 0.5, label, ha="left", va="bottom", fontsize=8, color="#333333",
                    gid="block")
    if native.global_phase != 0.0:
        ax.set_title(f"global phase: {_angle(native.global_phase, chars)}", fontsize=9)
    return fig
