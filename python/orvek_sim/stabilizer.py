"""Sampling of Clifford circuits with mid-circuit measurements, resets, Pauli noise and feedback.

``sample(circuit, shots)`` returns the classical register of every shot as a NumPy array of
shape ``(shots, num_cbits)`` (``uint8``, bit i of a row = classical bit i), or bit-packed with
``packed=True``: ``(shots, ceil(num_cbits / 8))`` bytes, classical bit i in bit ``i % 8`` of byte
``i // 8`` (little-endian bit order, ``numpy.unpackbits(..., bitorder="little")`` undoes it).
``sample_parities`` returns, per shot, the exclusive or of listed classical bits (detectors,
logical observables) computed natively, without the full register. ``counts`` keys shots like
``run``: ``num_cbits`` characters, classical bit 0 last.

Circuits may hold every instruction kind whose gates are Clifford (the gates ``stabilizer_counts``
takes): measurements anywhere, measure-all, resets, one- and two-qubit Pauli noise (bit flip,
phase flip, depolarizing, phase damping, and custom channels whose action is a Pauli channel,
such as scaled Pauli Kraus operators), and classical control flow. Other noise (amplitude damping
and the like) and arbitrary unitaries are refused with a ``ValueError`` naming them.

How shots are simulated: a noiseless reference run on the stabilizer tableau fixes one outcome
per measurement; every shot is then a Pauli frame relative to that reference, 1024 shots at a time
in machine words (AVX2 or AVX-512 where the processor has them). Control flow whose bodies apply
only Pauli gates (feed-forward corrections, as in teleportation or measure-and-correct resets) is
exact on frames. A circuit with any other control flow (a body that measures, resets, applies
noise or a non-Pauli gate) is sampled shot by shot on tableaux instead; ``method(circuit)`` says
which path a circuit takes. Both paths sample the circuit's exact distribution; a seeded run gives
the same array for any number of threads, but the two paths draw differently.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Optional

import numpy as np

from . import _frames
from . import kelvo_python as _k
from ._stabilizer import num_cbits

__all__ = ["sample", "sample_parities", "parities", "counts", "method"]

_U64 = 2**64


def _encode(circuit: _k.Circuit) -> bytes:
    if not isinstance(circuit, _k.Circuit):
        raise TypeError(f"circuit must be an orvek_sim.kelvo_python.Circuit, not {type(circuit).__name__}")
    return circuit.to_bytes()


def _shots(shots: object) -> int:
    if isinstance(shots, bool) or not isinstance(shots, (int, np.integer)):
        raise TypeError(f"shots must be an int, not {type(shots).__name__}")
    if shots < 0:
        raise ValueError(f"shots must be 0 or more (got {shots})")
    return int(shots)


def _seed(seed: object) -> Optional[int]:
    if seed is None:
        return None
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be None or an int, not {type(seed).__name__}")
    if not 0 <= seed < _U64:
        raise ValueError(f"seed must be between 0 and 2^64-1 (got {seed})")
    return int(seed)


def _checks(checks: Sequence[Sequence[int]]) -> list[list[int]]:
    out = []
    for k, check in enumerate(checks):
        bits = [int(b) for b in check]
        if any(b < 0 for b in bits):
            raise ValueError(f"parity {k} names a negative classical bit")
        out.append(bits)
    return out


def sample(circuit: _k.Circuit, shots: int, seed: Optional[int] = None, packed: bool = False) -> np.ndarray:
    """The classical register of each of `shots` shots: uint8 array (shots, num_cbits), or packed."""
    return _frames.sample(_encode(circuit), _shots(shots), _seed(seed), bool(packed), None, False)


def sample_parities(
    circuit: _k.Circuit,
    shots: int,
    checks: Sequence[Sequence[int]],
    seed: Optional[int] = None,
    packed: bool = False,
) -> np.ndarray:
    """Per shot, the exclusive or of the classical bits of each check: uint8 array (shots, len(checks)).

    A check names classical bits (an empty check is always 0); ``packed=True`` packs the checks
    eight to a byte like ``sample``. Raises ValueError for a bit at or beyond the register.
    """
    return _frames.sample(_encode(circuit), _shots(shots), _seed(seed), bool(packed), _checks(checks), False)


def parities(samples: np.ndarray, checks: Sequence[Sequence[int]]) -> np.ndarray:
    """The checks' parities of an unpacked ``sample`` array: uint8 array (shots, len(checks))."""
    samples = np.asarray(samples, dtype=np.uint8)
    if samples.ndim != 2:
        raise ValueError(f"samples must be a 2-D array (shots, num_cbits), got {samples.ndim} dimensions")
    out = np.zeros((samples.shape[0], len(checks)), dtype=np.uint8)
    for k, bits in enumerate(_checks(checks)):
        if any(b >= samples.shape[1] for b in bits):
            raise ValueError(f"parity {k} names a classical bit beyond the {samples.shape[1]} columns")
        if bits:
            out[:, k] = np.bitwise_xor.reduce(samples[:, bits], axis=1)
    return out


def counts(circuit: _k.Circuit, shots: int = 1024, seed: Optional[int] = None) -> dict[str, int]:
    """{classical register key: count}, keys of num_cbits characters with classical bit 0 last.

    A circuit without classical bits gives ``{}``, as the stabilizer method of the command line
    and the Qiskit backend always has.
    """
    rows = sample(circuit, shots, seed, packed=True)
    width = num_cbits(circuit)
    if width == 0 or rows.shape[0] == 0:
        return {}
    unique, number = np.unique(rows, axis=0, return_counts=True)
    bits = np.unpackbits(unique, axis=1, bitorder="little")[:, :width][:, ::-1]
    return {"".join("1" if b else "0" for b in row): int(c) for row, c in zip(bits, number)}


def method(circuit: _k.Circuit) -> str:
    """``"frames"`` (Pauli frames, 1024 shots a word batch) or ``"tableaux"`` (one tableau per shot)."""
    return _frames.method(_encode(circuit))
