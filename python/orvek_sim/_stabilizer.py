"""Counts of a Clifford circuit from the stabilizer tableau, keyed like ``run``'s counts.

``stabilizer_counts`` samples every qubit at the end of the circuit and keys its counts by qubit
(qubit 0 last). The command line and the Qiskit backend want the circuit's own measurements: the
classical bits, classical bit 0 last. Both agree for circuits whose measurements all come at the
end, so the classical key of a shot follows from its qubit key through the circuit's measurement
list. Circuits beyond that (noise, resets, mid-circuit measurements, control flow) are sampled by
the Pauli-frame sampler, which keys by classical bit itself.
"""

from __future__ import annotations

import re

from . import _frames
from . import kelvo_python as _k


def num_cbits(circuit: _k.Circuit) -> int:
    """The circuit's classical register size (shown by its representation)."""
    m = re.search(r"num_cbits=(\d+)", repr(circuit))
    return int(m.group(1)) if m else 0


def stabilizer_cbit_counts(circuit: _k.Circuit, shots: int, seed: int | None) -> dict[str, int]:
    """{classical bit string: count} for `shots` tableau samples of `circuit`.

    Clifford gates followed by measurements go to ``stabilizer_counts``; circuits with noise,
    resets, mid-circuit measurements or control flow go to the Pauli-frame sampler of
    ``orvek_sim.stabilizer``. Raises ValueError with the tableau methods' messages for
    non-Clifford gates and non-Pauli noise.
    """
    if _frames.needs_frames(circuit.to_bytes()):
        from .stabilizer import counts as frame_counts

        return frame_counts(circuit, shots, seed)
    n = circuit.num_qubits()
    source: dict[int, int] = {}  # classical bit -> the qubit measured into it (the last one wins)
    width = num_cbits(circuit)
    for name, qubits, params in circuit.instructions():
        if name == "measure":
            c = int(params[0])
            source[c] = qubits[0]
            width = max(width, c + 1)
        elif name == "measure_all":
            for q in qubits:
                source[q] = q
            width = max(width, n)
    by_qubit = _k.stabilizer_counts(circuit, shots=shots, seed=seed)
    if not source:
        return {}
    counts: dict[str, int] = {}
    for key, count in by_qubit.items():
        bits = ["0"] * width
        for c, q in source.items():
            bits[width - 1 - c] = key[n - 1 - q]
        cbit_key = "".join(bits)
        counts[cbit_key] = counts.get(cbit_key, 0) + count
    return counts
