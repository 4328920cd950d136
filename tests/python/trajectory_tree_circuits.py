"""Noisy and dynamic circuits whose seeded trajectory counts are pinned by test_trajectory_tree.py:
mid-circuit measurements followed by gates, every noise kind, resets and each control-flow form.
Each builder returns (circuit, shots, seed)."""

import math
from pathlib import Path

import orvek_sim.kelvo_python as k

QASMBENCH = Path(__file__).resolve().parents[2] / "bench" / "data" / "qasmbench"


def _layer(c, n, t):
    for q in range(n):
        c.ry(0.3 + 0.41 * ((q + t) % 7), q)
    for q in range(t % 2, n - 1, 2):
        c.cx(q, q + 1)


def syndrome_rounds():
    """Parity checks measured mid-circuit, then more gates and a second round (qec9xz_n17's shape)."""
    c = k.Circuit(7)
    _layer(c, 5, 0)
    _layer(c, 5, 1)
    for a, (x, y) in zip((5, 6), ((0, 1), (2, 3))):
        c.cx(x, a)
        c.cx(y, a)
    c.measure(5, 0)
    c.measure(6, 1)
    _layer(c, 5, 2)
    c.cx(1, 5)
    c.cx(4, 5)
    c.measure(5, 2)
    c.h(0)
    c.measure(0, 3)
    c.h(1)
    c.measure(1, 4)
    return c, 3000, 11


def noisy_mixture():
    """Every one-qubit channel kind and a two-qubit channel between layers, then measure_all."""
    c = k.Circuit(4)
    channels = [
        k.NoiseChannel.depolarizing(0.2),
        k.NoiseChannel.bit_flip(0.1),
        k.NoiseChannel.phase_flip(0.3),
        k.NoiseChannel.amplitude_damping(0.4),
        k.NoiseChannel.phase_damping(0.25),
        k.NoiseChannel.generalized_amplitude_damping(0.3, 0.7),
    ]
    s, r = math.sqrt(0.9), math.sqrt(0.1)
    two = k.NoiseChannel2.custom(
        [
            [[(s if i == j else 0.0, 0.0) for j in range(4)] for i in range(4)],
            [[(r if (i ^ 3) == j else 0.0, 0.0) for j in range(4)] for i in range(4)],
        ]
    )
    for t in range(3):
        _layer(c, 4, t)
        for q in range(4):
            c.add_noise(channels[(q + 2 * t) % len(channels)], q)
        c.add_noise_2q(two, t % 3, 3)
    c.measure_all()
    return c, 2000, 5


def control_flow():
    """Reset, if-else, a repeat-until-success while loop, a for loop and a switch on measured bits."""
    n = 3

    def body(*ops):
        b = k.Circuit(n)
        for name, *args in ops:
            getattr(b, name)(*args)
        return b

    c = k.Circuit(n)
    c.h(0)
    c.ry(1.1, 1)
    c.measure(0, 0)
    c.add_if_else([0], 1, body(("x", 2), ("h", 1)), body(("ry", 0.7, 2)))
    c.measure(1, 1)
    c.reset(1)
    c.h(1)
    c.measure(1, 2)
    c.add_while_loop([2], 1, body(("h", 1), ("measure", 1, 2)), 5)
    c.add_for_loop(2, body(("rx", 0.9, 0), ("measure", 0, 3)))
    c.add_switch(
        [0, 1],
        [(0, body(("x", 0))), (3, body(("h", 2), ("measure", 2, 4))), (None, body(("ry", 0.4, 1)))],
    )
    c.measure(2, 5)
    c.global_phase = 0.3
    return c, 2000, 3


def qf21():
    """QASMBench qf21_n15: measurements followed by Hadamards on the next qubits."""
    return k.Circuit.from_qasm((QASMBENCH / "qf21_n15.qasm").read_text()), 4000, 2024


def qec9xz():
    """QASMBench qec9xz_n17: two rounds of syndrome measurements, each followed by more gates."""
    return k.Circuit.from_qasm((QASMBENCH / "qec9xz_n17.qasm").read_text()), 4000, 7


CASES = {
    "syndrome_rounds": syndrome_rounds,
    "noisy_mixture": noisy_mixture,
    "control_flow": control_flow,
    "qf21_n15": qf21,
    "qec9xz_n17": qec9xz,
}
