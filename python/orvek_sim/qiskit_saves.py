"""The values of Qiskit Aer's save instructions, read from an engine result.

Qubit lists follow the instruction: bit j of a saved index (of probabilities, amplitudes of a
subset, density matrices) belongs to the j-th listed qubit, as in Aer.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from qiskit.quantum_info import DensityMatrix, Statevector

from . import kelvo_python as _k

__all__ = ["save_value"]


def _subset_codes(label: str, qubits: list[int], n: int) -> list[int]:
    codes = [0] * n
    for j, ch in enumerate(reversed(label)):  # the rightmost character acts on the first listed qubit
        codes[qubits[j]] = "IXYZ".index(ch)
    return codes


def _reduced(state: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    """The density matrix of `qubits` (bit j of its index = j-th listed qubit) of a pure state."""
    psi = state.reshape([2] * n)  # axis a is qubit n-1-a
    axes = [n - 1 - q for q in reversed(qubits)]  # most significant listed qubit first
    rest = [a for a in range(n) if a not in axes]
    m = np.transpose(psi, axes + rest).reshape(2 ** len(qubits), -1)
    return m @ m.conj().T


def _permuted(vector: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    psi = vector.reshape([2] * n)
    axes = [n - 1 - q for q in reversed(qubits)]
    return np.transpose(psi, axes).reshape(-1)


def _marginal(probs: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    p = probs.reshape([2] * n)
    keep = [n - 1 - q for q in reversed(qubits)]
    drop = tuple(a for a in range(n) if a not in keep)
    summed = p.sum(axis=drop) if drop else p
    kept_order = [a for a in range(n) if a in keep]  # axes that remain, in their original order
    return np.transpose(summed, [kept_order.index(a) for a in keep]).reshape(-1)


def save_value(kind: str, qubits: list[int], params: list, result: _k.SimulationResult, n: int) -> Any:
    """What save instruction `kind` (Aer's name) on `qubits` with `params` saves from `result`, the
    engine's result of an `n`-qubit run; ValueError when the result does not hold it."""
    if kind in ("save_expval", "save_expval_var"):
        # params: (Pauli label, (coefficient in the observable, coefficient in its square))
        def value(which: int) -> float:
            terms = []
            for label, coeff in params:
                c = coeff[which] if isinstance(coeff, (tuple, list)) else (coeff if which == 0 else 0.0)
                terms.append((_subset_codes(str(label), qubits, n), float(np.real(c)), float(np.imag(c))))
            return float(result.expectation(terms))

        mean = value(0)
        if kind == "save_expval":
            return mean
        return [mean, value(1) - mean * mean]
    if result.backend == "density_matrix":
        rho = np.asarray(result.density_matrix(), dtype=np.complex128)
        if kind in ("save_statevector", "save_statevector_dict"):
            raise ValueError("save_statevector needs a method that keeps the state vector (a density-matrix run "
                             "keeps a mixed state; use save_density_matrix)")
        if kind in ("save_amplitudes", "save_amplitudes_sq"):
            if kind == "save_amplitudes":
                raise ValueError("a density-matrix run has no amplitudes; use save_amplitudes_sq")
            return np.real(np.diag(rho))[list(params)]
        probs = np.real(np.diag(rho))
        if kind == "save_density_matrix":
            full = rho.reshape([2] * (2 * n))
            keep = [n - 1 - q for q in reversed(qubits)]
            drop = [a for a in range(n) if a not in keep]
            for k, a in enumerate(sorted(drop, reverse=True)):
                full = np.trace(full, axis1=a, axis2=a + full.ndim // 2)
            m = len(keep)
            remaining = [a for a in range(n) if a in keep]
            order = [remaining.index(a) for a in keep]
            full = np.transpose(full, order + [m + o for o in order])
            return DensityMatrix(full.reshape(2**m, 2**m))
    else:
        state = np.asarray(result.statevector(), dtype=np.complex128)
        probs = np.abs(state) ** 2
        if kind == "save_amplitudes":
            return state[list(params)]
        if kind == "save_amplitudes_sq":
            return probs[list(params)]
        if kind == "save_density_matrix":
            return DensityMatrix(_reduced(state, qubits, n))
        if kind in ("save_statevector", "save_statevector_dict"):
            if sorted(qubits) == list(range(n)):
                vector = _permuted(state, qubits, n)
            else:
                rho = _reduced(state, qubits, n)
                w, v = np.linalg.eigh(rho)
                if w[-1] < 1 - 1e-9:
                    raise ValueError("the saved qubits are entangled with the others, so they have no state vector "
                                     "of their own; use save_density_matrix")
                vector = v[:, -1]
                vector = vector * np.exp(-1j * np.angle(vector[np.argmax(np.abs(vector))]))
            if kind == "save_statevector_dict":
                return {i: complex(a) for i, a in enumerate(vector) if abs(a) > 1e-12}
            return Statevector(vector)
    marginal = _marginal(probs, qubits, n)
    if kind == "save_probabilities_dict":
        return {i: float(p) for i, p in enumerate(marginal) if p > 0}
    return marginal
