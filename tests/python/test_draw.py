"""Text drawings of circuits (orvek_sim.draw): a few circuits against their expected pictures,
gate order along every wire, classical dependencies, wrapping to a width, ASCII mode."""

import math

import numpy as np
import pytest

import orvek_sim
import orvek_sim.kelvo_python as k
from orvek_sim import draw


def circuit(n, *steps):
    c = k.Circuit(n)
    for step in steps:
        step(c)
    return c


def body(n, *steps):
    return circuit(n, *steps)


CASES = {
    "bell": (
        circuit(2, lambda c: c.h(0), lambda c: c.cx(0, 1), lambda c: c.measure_all()),
        {},
        """
q0: ─H─●─M→c0─
       │
q1: ───X─M→c1─
""",
    ),
    "controls-crossings-parameters": (
        circuit(
            4,
            *[lambda c, q=q: c.h(q) for q in range(4)],
            lambda c: c.cx(0, 2),
            lambda c: c.ccx(3, 0, 1),
            lambda c: c.swap(1, 3),
            lambda c: c.cswap(2, 0, 3),
            lambda c: c.rzx(math.pi / 2, 3, 2),
            lambda c: c.cp(-math.pi / 4, 1, 0),
            lambda c: c.rzz(0.125, 0, 1),
        ),
        {},
        """
q0: ─H─●─●───×──P(-π/4)───Rzz(0.125)─
       │ │   │     │          │
q1: ─H─┼─X─×─┼─────●──────Rzz(0.125)─
       │ │ │ │
q2: ─H─X─┼─┼─●─Rzx(π/2):1────────────
         │ │ │     │
q3: ─H───●─×─×─Rzx(π/2):0────────────
""",
    ),
    # the conditioned X waits for the measurement that writes its bit, though its qubit is free
    "condition-after-measurement": (
        circuit(3, lambda c: c.h(0), lambda c: c.measure(0, 0), lambda c: c.x(2), lambda c: c.c_if_last([0], 1),
                lambda c: c.h(1)),
        {},
        """
q0: ─H─M→c0───────────

q1: ─H────────────────

q2: ────────X if c0=1─
""",
    ),
    "if-else-box": (
        circuit(
            3,
            lambda c: c.measure(0, 0),
            lambda c: c.add_if_else([0], 1, body(3, lambda b: b.x(1), lambda b: b.cz(1, 2)), body(3, lambda b: b.h(2))),
        ),
        {},
        """
q0: ─M→c0────────────────────────

q1: ──────┌if c0=1─X─●─┬else───┐─
          │          │ │       │
q2: ──────└──────────●─┴─────H─┘─
""",
    ),
    "loops-on-one-wire": (
        circuit(
            2,
            lambda c: c.add_while_loop([0], 0, body(2, lambda b: b.h(1), lambda b: b.measure(1, 0)), 5),
            lambda c: c.add_for_loop(3, body(2, lambda b: b.t(0))),
        ),
        {},
        """
q0: ─[for ×3─────────────T─]──────

q1: ─[while c0=0 (max 5)─H─M→c0─]─
""",
    ),
    "switch-ascii": (
        circuit(
            2,
            lambda c: c.measure(0, 0),
            lambda c: c.measure(1, 1),
            lambda c: c.add_switch([0, 1], [(3, body(2, lambda b: b.x(0))), (None, body(2, lambda b: b.z(1)))]),
        ),
        {"ascii": True},
        """
q0: -M->c0-+switch c[0,1]: case 3-X-+default---+-
           |                        |          |
q1: -M->c1-+------------------------+--------Z-+-
""",
    ),
    "phase-reset-angles": (
        circuit(1, lambda c: setattr(c, "global_phase", -math.pi / 2), lambda c: c.rx(0.3, 0),
                lambda c: c.u(math.pi, 0, 2 * math.pi / 3, 0), lambda c: c.reset(0)),
        {},
        """
global phase: -π/2
q0: ─Rx(0.3)─U(π,0,2π/3)─|0⟩─
""",
    ),
    # operand j of a k-qubit unitary is marked :j (targets[0] is bit 0 of the matrix index)
    "unitaries": (
        circuit(2, lambda c: c.apply_unitary(np.eye(4, dtype=np.complex128), [1, 0]),
                lambda c: c.apply_unitary(np.eye(2, dtype=np.complex128), [1])),
        {},
        """
q0: ─Unitary:1─────────
         │
q1: ─Unitary:0─Unitary─
""",
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_drawings(name):
    c, options, expected = CASES[name]
    assert draw(c, width=0, **options) == expected.strip("\n")


def test_drawing_is_a_string_that_shows_itself():
    d = draw(CASES["bell"][0], width=0)
    assert isinstance(d, str)
    assert repr(d) == str(d)
    assert orvek_sim.draw is draw


def wires(text, n):
    """The text of each wire row of an unwrapped drawing."""
    lines = text.splitlines()
    return [lines[2 * q][len(f"q{q}: ") :] for q in range(n)]


def test_gates_keep_their_order_on_every_wire():
    rng = np.random.default_rng(12)
    n = 5
    c = k.Circuit(n)
    expected = [[] for _ in range(n)]
    names = {"h": "H", "x": "X", "s": "S", "t": "T", "sx": "SX", "y": "Y"}
    for _ in range(80):
        if rng.random() < 0.4:
            a, b = (int(v) for v in rng.choice(n, 2, replace=False))
            c.cx(a, b)
            expected[a].append("●")
            expected[b].append("X")
            lo, hi = min(a, b), max(a, b)
            for q in range(lo + 1, hi):
                expected[q].append("┼")
        else:
            g = str(rng.choice(list(names)))
            q = int(rng.integers(n))
            getattr(c, g)(q)
            expected[q].append(names[g])
    for q, row in enumerate(wires(draw(c, width=0), n)):
        assert [tok for tok in row.split("─") if tok] == expected[q], q


def test_independent_gates_share_a_column():
    c = circuit(3, *[lambda c, q=q: c.h(q) for q in range(3)], lambda c: c.cx(0, 1), lambda c: c.x(2))
    assert draw(c, width=0).splitlines() == [
        "q0: ─H─●─",
        "       │",
        "q1: ─H─X─",
        "",
        "q2: ─H─X─",
    ]


@pytest.mark.parametrize("width", [20, 33, 60])
def test_wrapping_to_a_width(width):
    c = k.Circuit(3)
    for i in range(12):
        c.rx(0.1 * i, i % 3)
        c.cx(i % 3, (i + 1) % 3)
    text = draw(c, width=width)
    lines = text.splitlines()
    assert all(len(line) <= width for line in lines), text
    # pages of 2n-1 lines, one empty line between pages
    assert (len(lines) + 1) % 6 == 0
    pages = [lines[i : i + 5] for i in range(0, len(lines), 6)]
    assert len(pages) > 1 and all(lines[i - 1] == "" for i in range(6, len(lines), 6))
    # read left to right, the pages hold the same wires as the unwrapped drawing
    unwrapped = wires(draw(c, width=0), 3)
    for q in range(3):
        joined = "".join(page[2 * q][len(f"q{q}: ") + 1 :] for page in pages)
        assert "─" + joined == unwrapped[q]


def test_default_width_follows_the_terminal(monkeypatch):
    c = k.Circuit(1)
    for i in range(40):
        c.rx(0.1 * i + 0.05, 0)
    monkeypatch.setenv("COLUMNS", "50")
    assert max(len(line) for line in draw(c).splitlines()) <= 50


def test_empty_and_zero_qubit_circuits():
    assert draw(k.Circuit(2), width=0) == "q0: ─\n\nq1: ─"
    assert draw(k.Circuit(0), width=0) == "(no qubits)"


def test_noise_is_drawn_in_its_place():
    c = circuit(1, lambda c: c.h(0), lambda c: c.add_noise(k.NoiseChannel.bit_flip(0.1), 0), lambda c: c.x(0))
    assert draw(c, width=0) == "q0: ─H─~bf(0.1)─X─"
