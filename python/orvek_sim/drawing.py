"""Text drawings of circuits.

``draw(circuit)`` lays a circuit out on one wire per qubit, gates in time order from left to
right: every instruction goes into the earliest column where its qubits (and the classical bits
it reads or writes) are free, so independent gates share a column. Controls are dots joined to
their target by a vertical line, measurements show the classical bit they write, and classical
control flow is a box around its body with the condition written on the box. Lines wider than the
terminal are cut into pages between columns.

Noise instructions are drawn as a tilde and a short name of the channel with its parameters:
``~bf(p)`` bit flip, ``~pf(p)`` phase flip, ``~dep(p)`` depolarizing, ``~ad(γ)`` amplitude
damping, ``~pd(γ)`` phase damping, ``~gad(γ,p)`` generalized amplitude damping, ``~kraus`` a
channel given by its Kraus operators (on two qubits ``~kraus:0`` and ``~kraus:1``, joined).

``draw(circuit, output="mpl")`` draws the same layout as a matplotlib figure (``orvek_sim.plots``).
"""

from __future__ import annotations

import math
import shutil
import struct
from dataclasses import dataclass, field
from typing import Any

from . import _gates

__all__ = ["draw", "CircuitDrawing"]

_UNICODE = {
    "wire": "─", "vert": "│", "cross": "┼", "dot": "●", "swap": "×", "arrow": "→", "pi": "π", "ket": "⟩",
    "open_top": "┌", "open_bottom": "└", "close_top": "┐", "close_bottom": "┘",
    "sep_top": "┬", "sep_bottom": "┴", "times": "×",
}
_ASCII = {
    "wire": "-", "vert": "|", "cross": "+", "dot": "*", "swap": "x", "arrow": "->", "pi": "pi", "ket": ">",
    "open_top": "+", "open_bottom": "+", "close_top": "+", "close_bottom": "+",
    "sep_top": "+", "sep_bottom": "+", "times": "x",
}

# Label of each gate and how its operands are drawn, from the gate table the engine uses: a box,
# controls (number of dots and the label of the target), dots (CZ), crosses (SWAP), a dot and two
# crosses (controlled swap), the label on every operand (interchangeable operands) or the label
# and each operand's position (an asymmetric gate that is not drawn with controls).
_RECORDS = _gates.records()
_NAMES = {r["method"]: r["label"] for r in _RECORDS if r["draw"] == "box"}
_CONTROLLED = {r["method"]: (r["controls"], r["label"]) for r in _RECORDS if r["draw"] == "controlled"}
_DOTS = {r["method"] for r in _RECORDS if r["draw"] == "dots"}
_CROSSES = {r["method"] for r in _RECORDS if r["draw"] == "cross"}
_CONTROLLED_CROSSES = {r["method"] for r in _RECORDS if r["draw"] == "controlled_cross"}
_SYMMETRIC_2Q = {r["method"]: r["label"] for r in _RECORDS if r["draw"] == "symmetric"}
_ASYMMETRIC_2Q = {r["method"]: r["label"] for r in _RECORDS if r["draw"] == "asymmetric"}


class CircuitDrawing(str):
    """The drawing as text; shown as the picture itself in an interactive session."""

    def __repr__(self) -> str:
        return str(self)


def draw(
    circuit: Any, output: str = "text", *, width: int | None = None, ascii: bool = False, ax: Any = None
) -> Any:
    """Draws `circuit` (an ``orvek_sim.kelvo_python.Circuit``, or a Qiskit ``QuantumCircuit``,
    converted with ``orvek_sim.qiskit.circuit_from_qiskit``).

    output: "text" (a `CircuitDrawing`, a string) or "mpl" (a matplotlib ``Figure``; needs the
    ``plot`` extra, ``pip install 'orvek_sim[plot]'``).
    width: the line length to wrap text at; by default the terminal's width (80 when unknown); 0
    or a negative value never wraps.
    ascii: draw text with plain ASCII characters only.
    ax: for "mpl", an existing matplotlib ``Axes`` to draw into.
    """
    if output == "mpl":
        from .plots import draw_mpl

        return draw_mpl(circuit, ax=ax)
    if output != "text":
        raise ValueError(f"draw(): output must be 'text' or 'mpl', not {output!r}")
    chars = _ASCII if ascii else _UNICODE
    layout, circuit = _layout(circuit, chars)
    if width is None:
        width = shutil.get_terminal_size((80, 24)).columns
    lines = []
    phase = circuit.global_phase
    if phase != 0.0:
        lines.append(f"global phase: {_angle(phase, chars)}")
    lines.extend(layout.render(width))
    return CircuitDrawing("\n".join(lines))


def _layout(circuit: Any, chars: dict[str, str]) -> tuple[_Layout, Any]:
    """The column layout of `circuit` (noise included) and the engine circuit it was made from."""
    circuit = _native(circuit)
    n_qubits = circuit.num_qubits()
    ops = _with_noise(circuit)
    rows = max([n_qubits] + [q + 1 for q in _qubits_of(ops, n_qubits)])
    layout = _Layout(rows, chars, n_qubits)
    layout.place_list(ops)
    return layout, circuit


def _native(circuit: Any) -> Any:
    """`circuit` as an engine circuit: a Qiskit QuantumCircuit is converted (Qiskit is imported
    only when such a circuit is given)."""
    if callable(getattr(circuit, "num_qubits", None)) and hasattr(circuit, "instructions_nested"):
        return circuit
    if type(circuit).__module__.startswith("qiskit."):
        from .qiskit import OrvekConversionError, QuantumCircuit, circuit_from_qiskit

        if isinstance(circuit, QuantumCircuit):
            # Gates without a native counterpart are drawn through their definitions, or as
            # matrices when they have none.
            try:
                return circuit_from_qiskit(circuit, matrices=False)
            except OrvekConversionError:
                return circuit_from_qiskit(circuit, matrices=True)
    raise TypeError(
        f"draw() takes an orvek_sim.kelvo_python.Circuit or a qiskit QuantumCircuit, not {type(circuit).__name__}"
    )


# ---------------------------------------------------------------- noise

# Short names of the single-qubit channel kinds, in the order of their tags in the binary encoding.
_CHANNELS = ("bf", "pf", "dep", "ad", "pd", "gad", "kraus")
_CUSTOM_CHANNEL = 6


def _with_noise(circuit: Any) -> list:
    """``circuit.instructions_nested()`` with the noise instructions put back where they stand.

    Noise is not part of the instruction listing; its places and channels are read from the
    circuit's binary encoding (``to_bytes``), walked in step with the listing, which supplies what
    the encoding leaves implicit (the parameter count of each gate). Noise entries are
    ``("noise", (q,), (label,))`` and ``("noise2", (q0, q1), (label,))``."""
    ops = circuit.instructions_nested()
    try:
        return _NoiseReader(circuit.to_bytes()).circuit(ops)
    except (IndexError, ValueError, struct.error):
        return ops  # an encoding this reader does not follow: drawn without noise


class _NoiseReader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 7  # magic, version, object tag

    def u8(self) -> int:
        self.pos += 1
        return self.data[self.pos - 1]

    def varint(self) -> int:
        value, shift = 0, 0
        while True:
            b = self.u8()
            value |= (b & 0x7F) << shift
            if b < 0x80:
                return value
            shift += 7

    def f64(self) -> float:
        (x,) = struct.unpack_from("<d", self.data, self.pos)
        self.pos += 8
        return float(x)

    def skip_matrices(self, entries: int) -> None:
        count = self.varint()
        self.pos += count * entries * 16

    def circuit(self, ops: list) -> list:
        self.varint()  # qubits
        self.varint()  # classical bits
        self.f64()  # global phase
        for _ in range(self.varint()):
            self.skip_matrices(4)
        for _ in range(self.varint()):
            self.skip_matrices(16)
        out = self.list(ops)
        if self.pos != len(self.data):
            raise ValueError("trailing bytes")
        return out

    def list(self, ops) -> list:
        out: list = []
        it = iter(ops)
        for _ in range(self.varint()):
            kind = self.u8()
            if kind == 2:
                channel = self.u8()
                if channel == _CUSTOM_CHANNEL:
                    self.varint()
                    params: tuple = ()
                else:
                    params = (self.f64(),) + ((self.f64(),) if channel == 5 else ())
                label = "~" + _CHANNELS[channel]
                if params:
                    label += "(" + ",".join(f"{x:.4g}" for x in params) + ")"
                out.append(("noise", (self.varint(),), (label,)))
            elif kind == 3:
                self.varint()
                out.append(("noise2", (self.varint(), self.varint()), ("~kraus",)))
            else:
                op = next(it)
                out.append(self.instruction(kind, op))
        if next(it, None) is not None:
            raise ValueError("listing longer than the encoding")
        return out

    def instruction(self, kind: int, op: tuple) -> tuple:
        name, qubits, params = op
        if kind == 0:  # gate: kind, targets, parameters
            self.u8()
            for _ in range(self.varint()):
                self.varint()
            self.pos += 8 * len(params)
        elif kind == 1:  # unitary: targets, matrix
            n = self.varint()
            for _ in range(n):
                self.varint()
            self.pos += 16 * 4**n
        elif kind == 4:  # measure
            self.varint()
            self.varint()
        elif kind == 6:  # reset
            self.varint()
        elif kind == 7:  # one conditioned gate (or a nested condition)
            self.condition()
            self.varint()
            cbits, value, inner_name, inner_params = params
            _, _, inner = self.instruction(self.u8(), (inner_name, qubits, inner_params))
            return (name, qubits, (cbits, value, inner_name, inner))
        elif kind == 8:
            self.condition()
            self.varint()
            cbits, value, then_ops, else_ops = params
            then_ops = self.list(then_ops)
            if self.u8():
                else_ops = self.list(else_ops)
            return (name, qubits, (cbits, value, then_ops, else_ops))
        elif kind == 9:
            self.condition()
            self.varint()
            cbits, value, body, max_iters = params
            body = self.list(body)
            self.varint()
            return (name, qubits, (cbits, value, body, max_iters))
        elif kind == 10:
            self.varint()
            iterations, body = params
            return (name, qubits, (iterations, self.list(body)))
        elif kind == 11:
            self.condition()
            cbits, cases = params
            new_cases: list[tuple[Any, list]] = []
            for _ in range(self.varint()):
                if self.u8():
                    self.varint()
                label, body = cases[len(new_cases)]
                new_cases.append((label, self.list(body)))
            return (name, qubits, (cbits, tuple(new_cases) if isinstance(cases, tuple) else new_cases))
        elif kind != 5:
            raise ValueError(f"instruction kind {kind}")
        return op

    def condition(self) -> None:
        for _ in range(self.varint()):
            self.varint()


# ---------------------------------------------------------------- labels


def _angle(x: float, chars: dict[str, str]) -> str:
    """Multiples of π with small denominators as fractions of π, other values with 4 digits."""
    if not math.isfinite(x):
        return str(x)
    if x == 0:
        return "0"
    pi = chars["pi"]
    for den in (1, 2, 3, 4, 6, 8, 12, 16):
        num = x * den / math.pi
        k = round(num)
        if k != 0 and abs(num - k) < 1e-9 and abs(k) <= 64:
            sign = "-" if k < 0 else ""
            k = abs(k)
            g = math.gcd(k, den)
            k, d = k // g, den // g
            text = pi if k == 1 else f"{k}{pi}"
            return f"{sign}{text}" if d == 1 else f"{sign}{text}/{d}"
    return f"{x:.4g}"


def _with_params(label: str, params: tuple, chars: dict[str, str]) -> str:
    if not params:
        return label
    return f"{label}({','.join(_angle(float(p), chars) for p in params)})"


def _condition(cbits: tuple, value: int) -> str:
    if len(cbits) == 1:
        return f"c{cbits[0]}={value}"
    return f"c[{','.join(str(c) for c in cbits)}]={value}"


def _gate_cells(name: str, qubits: tuple, params: tuple, chars: dict[str, str]) -> dict[int, str]:
    """Text on each operand's wire for one gate application."""
    if name in _NAMES:
        return {qubits[0]: _with_params(_NAMES[name], params, chars)}
    if name in _CONTROLLED:
        n_ctrl, label = _CONTROLLED[name]
        cells = {q: chars["dot"] for q in qubits[:n_ctrl]}
        cells[qubits[n_ctrl]] = _with_params(label, params, chars)
        return cells
    if name in _DOTS:
        return {q: chars["dot"] for q in qubits}
    if name in _CROSSES:
        return {q: chars["swap"] for q in qubits}
    if name in _CONTROLLED_CROSSES:
        return {qubits[0]: chars["dot"], qubits[1]: chars["swap"], qubits[2]: chars["swap"]}
    if name in _SYMMETRIC_2Q:
        label = _with_params(_SYMMETRIC_2Q[name], params, chars)
        return {q: label for q in qubits}
    if name in _ASYMMETRIC_2Q:
        label = _with_params(_ASYMMETRIC_2Q[name], params, chars)
        return {q: f"{label}:{j}" for j, q in enumerate(qubits)}
    if name == "unitary":
        if len(qubits) == 1:
            return {qubits[0]: "Unitary"}
        return {q: f"Unitary:{j}" for j, q in enumerate(qubits)}
    # A gate this drawing does not know by name: its own name on every operand.
    label = _with_params(name, params, chars)
    return {q: label if len(qubits) == 1 else f"{label}:{j}" for j, q in enumerate(qubits)}


# ---------------------------------------------------------------- qubits and classical bits


def _qubits_of(ops, n_qubits: int) -> set[int]:
    """Every qubit an instruction list touches, bodies included."""
    out: set[int] = set()
    for name, qubits, params in ops:
        out.update(qubits)
        if name == "measure_all":
            out.update(range(n_qubits))
        for body in _bodies(name, params):
            out |= _qubits_of(body, n_qubits)
    return out


def _bodies(name: str, params: tuple):
    if name == "if_else":
        yield params[2]
        if params[3] is not None:
            yield params[3]
    elif name == "while_loop":
        yield params[2]
    elif name == "for_loop":
        yield params[1]
    elif name == "switch":
        for _, body in params[1]:
            yield body


# ---------------------------------------------------------------- layout


@dataclass
class _Item:
    """What one instruction (or one box edge) puts into its column."""

    cells: dict[int, str]  # wire row -> text
    lo: int  # rows lo..hi are joined by a vertical line (lo == hi: none)
    hi: int
    left: bool = False  # box edges sit at the left of their column, gates in the middle
    kind: str = "gate"  # "gate", "measure", "noise" or "edge" (what a picture draws it as)


@dataclass
class _Column:
    items: list[_Item] = field(default_factory=list)


class _Layout:
    def __init__(self, rows: int, chars: dict[str, str], n_qubits: int):
        self.rows = rows
        self.chars = chars
        self.n_qubits = n_qubits
        self.columns: list[_Column] = []
        self.next_free = [0] * rows  # first free column on each wire
        self.cbit_written: dict[int, int] = {}  # first column after the last write of a bit
        self.cbit_touched: dict[int, int] = {}  # first column after the last read or write
        # Control-flow boxes: first and last column, rows, and the (column, label) of each section.
        self.blocks: list[tuple[int, int, int, int, list[tuple[int, str]]]] = []

    # -- column choice

    def _column(self, lo: int, hi: int, reads=(), writes=()) -> int:
        col = max(self.next_free[lo : hi + 1], default=0)
        for c in reads:
            col = max(col, self.cbit_written.get(c, 0))
        for c in writes:
            col = max(col, self.cbit_touched.get(c, 0))
        for r in range(lo, hi + 1):
            self.next_free[r] = col + 1
        for c in reads:
            self.cbit_touched[c] = max(self.cbit_touched.get(c, 0), col + 1)
        for c in writes:
            self.cbit_written[c] = col + 1
            self.cbit_touched[c] = col + 1
        while len(self.columns) <= col:
            self.columns.append(_Column())
        return col

    def _put(self, item: _Item, reads=(), writes=()) -> int:
        col = self._column(item.lo, item.hi, reads, writes)
        self.columns[col].items.append(item)
        return col

    # -- instructions

    def place_list(self, ops) -> None:
        for op in ops:
            self.place(*op)

    def place(self, name: str, qubits: tuple, params: tuple) -> None:
        ch = self.chars
        if name == "measure":
            item = _Item({qubits[0]: f"M{ch['arrow']}c{params[0]}"}, qubits[0], qubits[0], kind="measure")
            self._put(item, writes=(params[0],))
        elif name == "measure_all":
            # One column, each qubit on its own (no joining line).
            qs = list(qubits) or list(range(self.n_qubits))
            if not qs:
                return
            col = self._column(min(qs), max(qs), writes=qs)
            for q in qs:
                self.columns[col].items.append(_Item({q: f"M{ch['arrow']}c{q}"}, q, q, kind="measure"))
        elif name == "reset":
            self._put(_Item({qubits[0]: f"|0{ch['ket']}"}, qubits[0], qubits[0]))
        elif name == "noise":
            self._put(_Item({qubits[0]: params[0]}, qubits[0], qubits[0], kind="noise"))
        elif name == "noise2":
            cells = {q: f"{params[0]}:{j}" for j, q in enumerate(qubits)}
            self._put(_Item(cells, min(qubits), max(qubits), kind="noise"))
        elif name == "if_eq":
            self._place_condition(qubits, params)
        elif name in ("if_else", "while_loop", "for_loop", "switch"):
            self._place_block(name, params)
        else:
            self._put(_Item(_gate_cells(name, qubits, params, ch), min(qubits), max(qubits)))

    def _place_condition(self, qubits: tuple, params: tuple) -> None:
        conditions = []
        reads: list[int] = []
        while True:
            cbits, value, inner_name, inner_params = params
            conditions.append(_condition(cbits, value))
            reads.extend(cbits)
            if inner_name != "if_eq":
                break
            params = inner_params
        cells = _gate_cells(inner_name, qubits, inner_params, self.chars)
        # The condition goes on the last operand's text (the target of a controlled gate).
        last = qubits[-1]
        cells[last] = f"{cells[last]} if {' & '.join(conditions)}"
        self._put(_Item(cells, min(qubits), max(qubits)), reads=reads)

    def _place_block(self, name: str, params: tuple) -> None:
        ch = self.chars
        bodies = list(_bodies(name, params))
        span: set[int] = set()
        for body in bodies:
            span |= _qubits_of(body, self.n_qubits)
        if not span:
            span = set(range(self.rows))
        if not span:
            return
        lo, hi = min(span), max(span)
        if name == "if_else":
            cbits, value, then_ops, else_ops = params
            reads = cbits
            sections = [(f"if {_condition(cbits, value)}", then_ops)]
            if else_ops is not None:
                sections.append(("else", else_ops))
        elif name == "while_loop":
            cbits, value, body, max_iters = params
            reads = cbits
            sections = [(f"while {_condition(cbits, value)} (max {max_iters})", body)]
        elif name == "for_loop":
            iterations, body = params
            reads = ()
            sections = [(f"for {ch['times']}{iterations}", body)]
        else:  # switch
            cbits, cases = params
            reads = cbits
            target = f"c{cbits[0]}" if len(cbits) == 1 else f"c[{','.join(str(c) for c in cbits)}]"
            sections = []
            for i, (label, body) in enumerate(cases):
                case = "default" if label is None else f"case {label}"
                sections.append((f"switch {target}: {case}" if i == 0 else case, body))
            if not sections:
                sections = [(f"switch {target}", ())]
        marks = []
        for i, (label, body) in enumerate(sections):
            kind = "open" if i == 0 else "sep"
            marks.append((self._put(self._edge(kind, label, lo, hi), reads=reads if i == 0 else ()), label))
            self.place_list(body)
        last = self._put(self._edge("close", "", lo, hi))
        self.blocks.append((marks[0][0], last, lo, hi, marks))

    def _edge(self, kind: str, label: str, lo: int, hi: int) -> _Item:
        ch = self.chars
        if lo == hi:
            mark = {"open": "[", "sep": "|", "close": "]"}[kind]
            return _Item({lo: mark + label}, lo, hi, left=True, kind="edge")
        top = {"open": ch["open_top"], "sep": ch["sep_top"], "close": ch["close_top"]}[kind]
        bottom = {"open": ch["open_bottom"], "sep": ch["sep_bottom"], "close": ch["close_bottom"]}[kind]
        cells = {lo: top + label, hi: bottom}
        for r in range(lo + 1, hi):
            cells[r] = ch["cross"]
        return _Item(cells, lo, hi, left=True, kind="edge")

    # -- text

    def render(self, width: int) -> list[str]:
        ch = self.chars
        if self.rows == 0:
            return ["(no qubits)"]
        labels = [f"q{r}: " for r in range(self.rows)]
        prefix = max(len(s) for s in labels)
        labels = [s.rjust(prefix) for s in labels]
        widths = [max([1] + [len(t) for it in c.items for t in it.cells.values()]) for c in self.columns]
        # Cut into pages of whole columns (a column wider than the page gets a page of its own).
        pages: list[list[int]] = [[]]
        used = prefix + 1
        for i, w in enumerate(widths):
            if pages[-1] and width > 0 and used + w + 1 > width:
                pages.append([])
                used = prefix + 1
            pages[-1].append(i)
            used += w + 1
        out: list[str] = []
        for p, page in enumerate(pages):
            if p:
                out.append("")
            for r in range(self.rows):
                line = labels[r] + ch["wire"]
                for i in page:
                    line += self._cell(self.columns[i], widths[i], r) + ch["wire"]
                out.append(line)
                if r + 1 < self.rows:
                    gap = " " * prefix + " "
                    for i in page:
                        gap += self._gap(self.columns[i], widths[i], r) + " "
                    out.append(gap.rstrip())
        return out

    def _cell(self, column: _Column, w: int, row: int) -> str:
        ch = self.chars
        for it in column.items:
            if row in it.cells:
                text = it.cells[row]
                if it.left:
                    return text + ch["wire"] * (w - len(text))
                left = (w - len(text)) // 2
                return ch["wire"] * left + text + ch["wire"] * (w - len(text) - left)
            if it.lo < row < it.hi:
                mid = (w - 1) // 2
                return ch["wire"] * mid + ch["cross"] + ch["wire"] * (w - mid - 1)
        return ch["wire"] * w

    def _gap(self, column: _Column, w: int, row: int) -> str:
        for it in column.items:
            if it.lo <= row and row + 1 <= it.hi:
                pos = 0 if it.left else (w - 1) // 2
                return " " * pos + self.chars["vert"] + " " * (w - pos - 1)
        return " " * w
