"""Text drawings of circuits.

``draw(circuit)`` lays a circuit out on one wire per qubit, gates in time order from left to
right: every instruction goes into the earliest column where its qubits (and the classical bits
it reads or writes) are free, so independent gates share a column. Controls are dots joined to
their target by a vertical line, measurements show the classical bit they write, and classical
control flow is a box around its body with the condition written on the box. Lines wider than the
terminal are cut into pages between columns.

Noise instructions are not part of the circuit's instruction listing and are not drawn.
"""

from __future__ import annotations

import math
import shutil
from dataclasses import dataclass, field
from typing import Any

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

# Label of each gate and whether its operands are interchangeable (an asymmetric gate that is not
# drawn with controls marks each operand with its position).
_NAMES = {
    "h": "H", "x": "X", "y": "Y", "z": "Z", "s": "S", "sdg": "Sdg", "t": "T", "tdg": "Tdg", "sx": "SX",
    "sxdg": "SXdg", "id": "I", "rx": "Rx", "ry": "Ry", "rz": "Rz", "p": "P", "u2": "U2", "u": "U",
}
# Controlled gates: number of controls and the label of the target.
_CONTROLLED = {
    "cx": (1, "X"), "cy": (1, "Y"), "ch": (1, "H"), "crx": (1, "Rx"), "cry": (1, "Ry"), "crz": (1, "Rz"),
    "cp": (1, "P"), "cu3": (1, "U"), "cu": (1, "U"), "ccx": (2, "X"),
}
_SYMMETRIC_2Q = {"iswap": "iSwap", "rxx": "Rxx", "ryy": "Ryy", "rzz": "Rzz", "xx_plus_yy": "XX+YY",
                 "xx_minus_yy": "XX-YY"}
_ASYMMETRIC_2Q = {"dcx": "DCX", "ecr": "ECR", "rzx": "Rzx"}


class CircuitDrawing(str):
    """The drawing as text; shown as the picture itself in an interactive session."""

    def __repr__(self) -> str:
        return str(self)


def draw(circuit: Any, *, width: int | None = None, ascii: bool = False) -> CircuitDrawing:
    """Draws `circuit` (an ``orvek_sim.kelvo_python.Circuit``, or a Qiskit ``QuantumCircuit``,
    converted with ``orvek_sim.qiskit.circuit_from_qiskit``) as text.

    width: the line length to wrap at; by default the terminal's width (80 when unknown); 0 or a
    negative value never wraps.
    ascii: draw with plain ASCII characters only.
    """
    chars = _ASCII if ascii else _UNICODE
    circuit = _native(circuit)
    n_qubits = circuit.num_qubits()
    ops = circuit.instructions_nested()
    rows = max([n_qubits] + [q + 1 for q in _qubits_of(ops, n_qubits)])
    layout = _Layout(rows, chars, n_qubits)
    layout.place_list(ops)
    if width is None:
        width = shutil.get_terminal_size((80, 24)).columns
    lines = []
    phase = circuit.global_phase
    if phase != 0.0:
        lines.append(f"global phase: {_angle(phase, chars)}")
    lines.extend(layout.render(width))
    return CircuitDrawing("\n".join(lines))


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
    if name == "cz":
        return {q: chars["dot"] for q in qubits}
    if name == "swap":
        return {q: chars["swap"] for q in qubits}
    if name == "cswap":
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

    def _put(self, item: _Item, reads=(), writes=()) -> None:
        col = self._column(item.lo, item.hi, reads, writes)
        self.columns[col].items.append(item)

    # -- instructions

    def place_list(self, ops) -> None:
        for op in ops:
            self.place(*op)

    def place(self, name: str, qubits: tuple, params: tuple) -> None:
        ch = self.chars
        if name == "measure":
            self._put(_Item({qubits[0]: f"M{ch['arrow']}c{params[0]}"}, qubits[0], qubits[0]), writes=(params[0],))
        elif name == "measure_all":
            # One column, each qubit on its own (no joining line).
            qs = list(qubits) or list(range(self.n_qubits))
            if not qs:
                return
            col = self._column(min(qs), max(qs), writes=qs)
            for q in qs:
                self.columns[col].items.append(_Item({q: f"M{ch['arrow']}c{q}"}, q, q))
        elif name == "reset":
            self._put(_Item({qubits[0]: f"|0{ch['ket']}"}, qubits[0], qubits[0]))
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
        for i, (label, body) in enumerate(sections):
            kind = "open" if i == 0 else "sep"
            self._put(self._edge(kind, label, lo, hi), reads=reads if i == 0 else ())
            self.place_list(body)
        self._put(self._edge("close", "", lo, hi))

    def _edge(self, kind: str, label: str, lo: int, hi: int) -> _Item:
        ch = self.chars
        if lo == hi:
            mark = {"open": "[", "sep": "|", "close": "]"}[kind]
            return _Item({lo: mark + label}, lo, hi, left=True)
        top = {"open": ch["open_top"], "sep": ch["sep_top"], "close": ch["close_top"]}[kind]
        bottom = {"open": ch["open_bottom"], "sep": ch["sep_bottom"], "close": ch["close_bottom"]}[kind]
        cells = {lo: top + label, hi: bottom}
        for r in range(lo + 1, hi):
            cells[r] = ch["cross"]
        return _Item(cells, lo, hi, left=True)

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
