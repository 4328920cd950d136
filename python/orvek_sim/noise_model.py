"""Qiskit Aer noise models as the engine's noise channels.

``NoiseConversion(noise_model)`` reads a ``qiskit_aer.noise.NoiseModel``: its quantum errors on
gates (for all qubits or for given qubits; the qubit-specific error of a gate replaces its
all-qubit error on those qubits, as in Aer) become one- or two-qubit Kraus channels that the
Qiskit backend attaches after every matching gate, and its readout errors become assignment
matrices applied to the sampled classical bits. Unitary-mixture and Kraus errors are both taken
through their Kraus operators. What has no counterpart raises :class:`NoiseModelError`: errors on
more than two qubits, quantum errors on measurements, readout errors on several qubits, and
readout errors in circuits whose conditions read measured bits.

``kraus_channel(operators)`` turns a list of 2x2 or 4x4 Kraus matrices (bit j of a row or column
index belongs to the j-th qubit the channel acts on) into a ``NoiseChannel`` or ``NoiseChannel2``.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import kelvo_python as _k

__all__ = ["NoiseModelError", "NoiseConversion", "PauliDraws", "kraus_channel", "kraus_operators", "apply_readout"]


class NoiseModelError(ValueError):
    """A noise model or a noise instruction that the engine's channels cannot express."""


def kraus_operators(error: Any) -> list[np.ndarray]:
    """The Kraus operators of a Qiskit Aer ``QuantumError``, a ``qiskit.quantum_info`` channel or
    a circuit instruction that carries one (``kraus``, ``quantum_channel``)."""
    from qiskit.quantum_info import Kraus

    name = getattr(error, "name", None)
    if name == "kraus" and hasattr(error, "params"):
        return [np.asarray(m, dtype=np.complex128) for m in error.params]
    inner = getattr(error, "_quantum_error", None)  # the error an Aer noise instruction carries
    if inner is not None:
        error = inner
    if hasattr(error, "to_quantumchannel"):
        error = error.to_quantumchannel()
    try:
        channel = Kraus(error)
    except Exception as e:  # noqa: BLE001 - Qiskit raises several kinds for "not a channel"
        raise NoiseModelError(f"cannot read Kraus operators of {type(error).__name__}: {e}") from None
    ops = channel.data
    if isinstance(ops, tuple):  # a non-CP map comes as a (left, right) pair
        raise NoiseModelError("the channel is not completely positive; it has no Kraus form")
    return [np.asarray(m, dtype=np.complex128) for m in ops]


_PAULIS: tuple[np.ndarray, ...] = (
    np.eye(2, dtype=np.complex128),
    np.array([[0, 1], [1, 0]], dtype=np.complex128),
    np.array([[0, -1j], [1j, 0]], dtype=np.complex128),
    np.diag([1.0, -1.0]).astype(np.complex128),
)


def _superop(ops: list[np.ndarray]) -> np.ndarray:
    out = np.zeros((ops[0].size, ops[0].size), dtype=np.complex128)
    for m in ops:
        out += np.kron(m, m.conj())
    return out


def pauli_probabilities(operators: list[np.ndarray]) -> tuple[float, float, float, float] | None:
    """(p_I, p_X, p_Y, p_Z) when the one-qubit channel is a Pauli channel, else None."""
    if operators[0].shape != (2, 2):
        return None
    probs = [sum(abs(np.trace(p.conj().T @ m) / 2) ** 2 for m in operators) for p in _PAULIS]
    if np.max(np.abs(_superop(operators) - _superop([np.sqrt(q) * p for q, p in zip(probs, _PAULIS)]))) > 1e-12:
        return None
    return (float(probs[0]), float(probs[1]), float(probs[2]), float(probs[3]))


def _pauli_mixture(operators: list[np.ndarray], n: int) -> tuple[np.ndarray, list[str]] | None:
    labels: list[str] = [""]
    mats: list[np.ndarray] = [np.eye(1, dtype=np.complex128)]
    for _ in range(n):  # Qiskit's labels: the first character is the last qubit
        labels = [a + b for a in "IXYZ" for b in labels]
        mats = [np.kron(p, m) for p in _PAULIS for m in mats]
    dim = 2**n
    probs = np.array([sum(abs(np.trace(p.conj().T @ k) / dim) ** 2 for k in operators) for p in mats])
    if np.max(np.abs(_superop(operators) - _superop([np.sqrt(q) * p for q, p in zip(probs, mats)]))) > 1e-12:
        return None
    keep = probs > 1e-15
    probs = probs[keep] / probs[keep].sum()
    return probs, [label for label, k in zip(labels, keep) if k]


def kraus_channel(operators: list[np.ndarray]) -> _k.NoiseChannel | _k.NoiseChannel2:
    """A one-qubit (2x2 operators) or two-qubit (4x4) channel; ValueError otherwise.

    One-qubit Pauli channels that the engine has as kinds of their own (bit flip, phase flip,
    depolarizing) become those: they choose their branch with one draw, where a custom channel
    first computes every branch's weight on the state."""
    if not operators:
        raise NoiseModelError("a channel needs at least one Kraus operator")
    dim = operators[0].shape[0]
    if dim not in (2, 4) or any(m.shape != (dim, dim) for m in operators):
        raise NoiseModelError(
            f"only one- and two-qubit channels can be converted (Kraus operators of shape {operators[0].shape})"
        )
    # Trace preservation is checked by the channel constructors at 1e-9; operators computed from
    # a superoperator carry rounding of a few ulps, which they pass.
    paulis = pauli_probabilities(operators)
    if paulis is not None:
        _, px, py, pz = paulis
        tol = 1e-12
        if py <= tol and pz <= tol:
            return _k.NoiseChannel.bit_flip(min(max(px, 0.0), 1.0))
        if px <= tol and py <= tol:
            return _k.NoiseChannel.phase_flip(min(max(pz, 0.0), 1.0))
        if abs(px - py) <= tol and abs(py - pz) <= tol and 4 * px <= 1 + tol:
            return _k.NoiseChannel.depolarizing(min(4 * px, 1.0))
    nested = [[[(float(x.real), float(x.imag)) for x in row] for row in m] for m in operators]
    if dim == 2:
        return _k.NoiseChannel.custom(nested)
    return _k.NoiseChannel2.custom(nested)


def add_channel(circuit: _k.Circuit, channel: Any, qubits: list[int]) -> None:
    if isinstance(channel, _k.NoiseChannel2):
        circuit.add_noise_2q(channel, qubits[0], qubits[1])
    else:
        circuit.add_noise(channel, qubits[0])


class NoiseConversion:
    """The engine's channels for the quantum errors of a NoiseModel, and its readout errors."""

    def __init__(self, noise_model: Any):
        state = getattr(noise_model, "__dict__", {}) if noise_model is not None else {}
        if noise_model is not None and "_default_quantum_errors" not in state:
            raise NoiseModelError(
                f"noise_model must be a qiskit_aer.noise.NoiseModel (got {type(noise_model).__name__})"
            )
        self._default = dict(state.get("_default_quantum_errors", {}))
        self._local = {name: dict(by_qubits) for name, by_qubits in state.get("_local_quantum_errors", {}).items()}
        self._readout_default = state.get("_default_readout_error")
        self._readout_local = dict(state.get("_local_readout_errors", {}))
        if state.get("_custom_noise_passes"):
            raise NoiseModelError("noise models with custom noise passes cannot be converted")
        self._cache: dict[Any, Any] = {}
        if "measure" in self._default or "measure" in self._local:
            raise NoiseModelError(
                "quantum errors on 'measure' are not converted; describe measurement errors with a ReadoutError"
            )
        for error in [self._readout_default, *self._readout_local.values()]:
            if error is not None and getattr(error, "number_of_qubits", 1) != 1:
                raise NoiseModelError("readout errors on several qubits are not converted; give one per qubit")

    @property
    def empty(self) -> bool:
        return not (self._default or self._local or self.has_readout)

    @property
    def has_quantum(self) -> bool:
        """True when some gate gets a quantum error (readout errors aside)."""
        return bool(self._default or self._local)

    @property
    def has_readout(self) -> bool:
        return self._readout_default is not None or bool(self._readout_local)

    def channel(self, error: Any) -> Any:
        key = id(error)
        if key not in self._cache:
            n = getattr(error, "num_qubits", None)
            if n is not None and n > 2:
                raise NoiseModelError(f"quantum errors on {n} qubits are not converted (one and two qubits are)")
            self._cache[key] = (kraus_channel(kraus_operators(error)), error)
        return self._cache[key][0]

    def _error(self, name: str, qubits: list[int]) -> Any:
        local = self._local.get(name, {}).get(tuple(qubits))
        return local if local is not None else self._default.get(name)

    def pauli_mixture(self, name: str, qubits: list[int]) -> tuple[np.ndarray, list[str]] | None:
        """(probabilities, Pauli labels) when the error after gate `name` on `qubits` is a mixture
        of Pauli operators (labels in Qiskit's order: the last character acts on the first of
        `qubits`); None when there is no error or it is not a Pauli mixture."""
        error = self._error(name, qubits)
        if error is None or getattr(error, "num_qubits", 0) != len(qubits) or len(qubits) > 2:
            return None
        key = ("pauli", id(error))
        if key not in self._cache:
            self._cache[key] = (_pauli_mixture(kraus_operators(error), len(qubits)), error)
        return self._cache[key][0]

    def errors_after(self, name: str, qubits: list[int]) -> list[tuple[Any, list[int]]]:
        """(channel, qubits) to attach after gate `name` on `qubits`."""
        error = self._error(name, qubits)
        if error is None:
            return []
        k = getattr(error, "num_qubits", len(qubits))
        if k != len(qubits):
            raise NoiseModelError(
                f"the {k}-qubit error on {name!r} does not fit the gate's {len(qubits)} qubits"
            )
        return [(self.channel(error), list(qubits))]

    def readout(self, qubit: int) -> np.ndarray | None:
        """P(read j | prepared i) as a 2x2 array [i][j] for `qubit`, or None."""
        error = self._readout_local.get((qubit,), self._readout_default)
        if error is None:
            return None
        return np.asarray(error.probabilities, dtype=np.float64)


def apply_readout(
    counts: dict[str, int], sources: dict[int, int], conversion: NoiseConversion, seed: int
) -> dict[str, int]:
    """Counts after readout errors: each classical bit c measured from qubit ``sources[c]`` is
    read as j with probability P(j | its value), independently for every shot."""
    matrices: dict[int, np.ndarray] = {}
    for c, q in sources.items():
        m = conversion.readout(q)
        if m is not None:
            matrices[c] = m
    if not matrices or not counts:
        return counts
    rng = np.random.default_rng(seed)
    out: dict[str, int] = {}
    for key in sorted(counts):
        shots = counts[key]
        width = len(key)
        bits = np.tile(np.frombuffer(key.encode(), dtype=np.uint8) - ord("0"), (shots, 1))
        for c, m in sorted(matrices.items()):
            if c >= width:
                continue
            col = width - 1 - c
            value = bits[:, col].copy()
            p_one = np.where(value == 0, float(m[0, 1]), float(m[1, 1]))
            flip_to_one = rng.random(shots) < p_one
            bits[:, col] = flip_to_one.astype(np.uint8)
        rows, n = np.unique(bits, axis=0, return_counts=True)
        for row, k in zip(rows, n):
            text = "".join("1" if b else "0" for b in row)
            out[text] = out.get(text, 0) + int(k)
    return out


class PauliDraws:
    """Stands in for the engine circuit while a circuit is converted, recording the builder calls,
    so that the circuit can be built again with different gates at its Pauli-error sites.

    A Pauli error (an error that applies Pauli operators with fixed probabilities, whatever the
    state) can be drawn before a shot instead of during it: each shot then runs a circuit with
    the drawn Paulis as gates. Shots that drew the same Paulis share one run, which for the
    low error rates of noise models means few runs, each of them static when the circuit is."""

    def __init__(self, n: int):
        self.n = n
        self.global_phase = 0.0
        self.calls: list[tuple[str, tuple]] = []
        self.sites: list[tuple[list[int], np.ndarray, list[str]]] = []

    def num_qubits(self) -> int:
        return self.n

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args: self.calls.append((name, args))

    def pauli_site(self, qubits: list[int], mixture: tuple[np.ndarray, list[str]]) -> None:
        self.calls.append(("", (len(self.sites),)))
        self.sites.append((list(qubits), mixture[0], mixture[1]))

    def draw(self, shots: int, seed: int) -> list[tuple[tuple[int, ...], int]]:
        """(one Pauli choice per site, number of shots that drew it), in a fixed order."""
        if not self.sites:
            return [((), shots)]
        rng = np.random.default_rng(seed)
        choices = np.stack([rng.choice(len(p), size=shots, p=p) for _, p, _ in self.sites], axis=1)
        patterns, counts = np.unique(choices, axis=0, return_counts=True)
        return [(tuple(int(x) for x in row), int(c)) for row, c in zip(patterns, counts)]

    def build(self, pattern: tuple[int, ...]) -> _k.Circuit:
        c = _k.Circuit(self.n)
        for name, args in self.calls:
            if name:
                getattr(c, name)(*args)
                continue
            qubits, _, labels = self.sites[args[0]]
            label = labels[pattern[args[0]]]
            for j, ch in enumerate(reversed(label)):
                if ch != "I":
                    getattr(c, ch.lower())(qubits[j])
        c.global_phase = self.global_phase
        return c
