"""Automatic method choice: ``choose_method(circuit, **options)``.

The rules, tried in order (n is the number of qubits; the first that applies wins):

1. A Clifford circuit whose state is not asked for (``need_state=False``), also with Pauli
   noise in the circuit, mid-circuit measurements, resets and feedback: the stabilizer method
   (the tableau for measurements at the end, Pauli frames for the rest). Noise that a noise
   model adds later (``noise=True``) is not known to be Pauli and takes rule 2.
2. Noise (channels in the circuit, or ``noise=True`` for noise added later, such as a noise
   model): the density matrix when n <= max(10, log2(shots)) and its 16·4^n bytes fit the
   memory budget (one exact evolution costs less than the shots as trajectories); else the state
   vector, shot by shot, when its 16·2^n bytes fit; else the MPS, shot by shot, when the circuit's
   estimated bond dimension is within ``max_bond_dim``.
3. Beyond 24 qubits, a circuit whose non-zero amplitudes stay few (at most 2^b for b gates that
   can branch a basis state, and at most 1/64 of 2^n and ``sparse_max_entries``): the sparse
   state.
4. Beyond 24 qubits, a circuit whose estimated bond dimension is within ``max_bond_dim`` (so
   the MPS is exact): the MPS.
5. The dense state vector when it fits the memory budget.
6. The sparse state when its bound is within ``sparse_max_entries``.
7. Otherwise no method is known to be exact and to fit: ``MemoryError`` with the estimates (an
   approximate run is still possible with ``method="mps"`` and a ``max_bond_dim``).

Estimates come from the circuit's structure alone: the bond dimension across each cut of the
qubit line multiplies by the operator Schmidt rank of every gate crossing it (2 for controlled
one-qubit gates and three-qubit gates with one target, 4 for other two-qubit gates and
channels), capped at 2^min(left, right); the support doubles with each gate that is neither
diagonal nor a permutation (h, rx, ry, u, sx, ...). Both are upper bounds: cancellations are not
seen.

The memory budget is half the machine's physical memory, or half of the process's address-space
limit when that is lower; ``memory_limit=`` (bytes) sets it.
"""

from __future__ import annotations

import math
import os
import resource
from dataclasses import dataclass, field
from typing import Any

from . import kelvo_python as _k
from .method_table import CircuitFeatures, UnsupportedFeature, check, check_precision, features, method

__all__ = ["MethodChoice", "choose_method", "memory_budget", "support_log2"]

DENSE_COMFORT_QUBITS = 24  # up to here the dense state vector is cheap enough to prefer
DENSITY_MIN_QUBITS = 10  # the density matrix is preferred for noise up to max(this, log2(shots))
SPARSE_MARGIN_LOG2 = 6  # the sparse state is preferred when it holds at most 2^(n-6) entries
_OPTIONS = {"shots", "precision", "noise", "need_state", "memory_limit", "max_bond_dim", "sparse_max_entries",
            "seed", "trunc_threshold", "sparse_epsilon"}
# Operator Schmidt rank (log2) of gates across a cut between their qubits.
_RANK1 = {"cx", "cy", "cz", "ch", "cp", "crx", "cry", "crz", "cu", "cu3", "ccx"}


@dataclass
class MethodChoice:
    """The method ``choose_method`` picked (``method``), why (``reason``), the estimates it used
    and why each earlier rule did not apply (``rejected``: (method, why) pairs)."""

    method: str
    reason: str
    estimates: dict[str, Any] = field(default_factory=dict)
    rejected: list[tuple[str, str]] = field(default_factory=list)

    def __str__(self) -> str:
        return f"{self.method}: {self.reason}"

    def explain(self) -> str:
        """The choice and the rules that did not apply, one per line."""
        lines = [str(self)]
        lines += [f"  not {name}: {why}" for name, why in self.rejected]
        return "\n".join(lines)


def memory_budget() -> int:
    """Bytes a dense state may take: half the physical memory or of the address-space limit."""
    try:
        physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):  # pragma: no cover - platforms without sysconf
        physical = 8 * 2**30
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft not in (resource.RLIM_INFINITY, -1) and soft > 0:
        physical = min(physical, soft)
    return physical // 2


def _bond_log2(circuit_ops: list, n: int) -> int:
    if n < 2:
        return 0
    cuts = [0] * (n - 1)

    def visit(ops: list) -> None:
        for name, qubits, params in ops:
            if name in ("if_else", "while_loop", "for_loop", "switch"):
                from .method_table import _bodies

                for body in _bodies(name, params):
                    visit(list(body))
                continue
            if name == "if_eq":
                name = params[2]
            if len(qubits) < 2 or name in ("measure", "measure_all"):
                continue
            if name == "unitary":
                rank = min(len(qubits), 4)  # a k-qubit matrix: rank up to 4^(k/2) across a cut
            elif name in _RANK1:
                rank = 1
            else:
                rank = 2
            lo, hi = min(qubits), max(qubits)
            for i in range(lo, hi):
                cuts[i] = min(cuts[i] + rank, i + 1, n - 1 - i)

    visit(circuit_ops)
    return max(cuts)


def support_log2(f: CircuitFeatures) -> int:
    """log2 of the largest number of non-zero amplitudes the circuit can reach (upper bound)."""
    return min(f.num_qubits, f.branching)


def _circuit(circuit: Any) -> _k.Circuit:
    if isinstance(circuit, _k.Circuit):
        return circuit
    try:
        from qiskit import QuantumCircuit
    except ImportError:  # pragma: no cover - without Qiskit only native circuits exist
        QuantumCircuit = None  # type: ignore[assignment,misc]
    if QuantumCircuit is not None and isinstance(circuit, QuantumCircuit):
        from .qiskit import circuit_from_qiskit

        return circuit_from_qiskit(circuit, matrices=False)
    raise TypeError(f"choose_method: expected a Circuit or a QuantumCircuit, got {type(circuit).__name__}")


def _bytes(log2: int) -> str:
    from .errors import _bytes_text

    return _bytes_text(log2)


def _not_pauli_noise(circuit: Any) -> str | None:
    """None when every noise channel of `circuit` is a Pauli channel (the stabilizer method's
    frames take it), else the stabilizer method's reason."""
    from .stabilizer import method as stabilizer_path

    try:
        stabilizer_path(circuit)
    except ValueError as e:
        return str(e).split("\n")[0]
    return None


def choose_method(circuit: Any, **options: Any) -> MethodChoice:
    """Picks a simulation method for `circuit` (a ``Circuit`` or a Qiskit ``QuantumCircuit``) by
    the rules of this module's documentation and says why.

    Options: ``shots`` (1024), ``precision`` ("f64"), ``noise`` (False: True when noise will be
    added, as by a noise model), ``need_state`` (False: True when the final state is read, which
    rules out the stabilizer tableau), ``memory_limit`` (bytes; default ``memory_budget()``),
    ``max_bond_dim`` (64), ``sparse_max_entries`` (2^24); other run options are accepted and
    ignored. Raises MemoryError when no method is known to be exact and to fit."""
    unknown = sorted(set(options) - _OPTIONS)
    if unknown:
        raise TypeError(f"choose_method: unknown option(s) {', '.join(unknown)}")
    c = _circuit(circuit)
    shots = int(options.get("shots", 1024) or 0)
    precision = str(options.get("precision", "f64"))
    check_precision(precision)
    budget = int(options["memory_limit"]) if options.get("memory_limit") is not None else memory_budget()
    max_bond = int(options.get("max_bond_dim", 64) or 64)
    sparse_max = int(options.get("sparse_max_entries", 2**24) or 2**24)
    need_state = bool(options.get("need_state", False))
    f = features(c)
    n = f.num_qubits
    if n == 0:
        raise ValueError("the circuit has no qubits; give it at least one")
    noisy = "noise" in f.used or bool(options.get("noise", False))
    amplitude = 3 if precision == "f32" else 4
    vector_bytes_log2 = n + amplitude
    matrix_bytes_log2 = 2 * n + amplitude
    budget_log2 = math.floor(math.log2(budget)) if budget > 0 else 0
    bond = _bond_log2(_ops(c), n)
    support = support_log2(f)
    estimates = {
        "num_qubits": n,
        "statevector_bytes": 2**vector_bytes_log2,
        "density_matrix_bytes": 2**matrix_bytes_log2,
        "memory_limit": budget,
        "bond_dimension": 2**bond,
        "nonzero_amplitudes": 2**support,
        "t_count": f.t_count,
        "clifford": f.clifford,
    }
    rejected: list[tuple[str, str]] = []

    def takes(name: str) -> str | None:
        """None when method `name` takes the circuit, else why not."""
        try:
            check(method(name), f, "f32" if name.startswith("wgpu") else precision)
        except (UnsupportedFeature, MemoryError) as e:
            return str(e).split("\n")[0]
        return None

    def pick(name: str, reason: str) -> MethodChoice:
        return MethodChoice(name, reason, estimates, rejected)

    # Clifford circuits go to the stabilizer method, with Pauli noise, mid-circuit measurements,
    # resets and feedback too (Pauli frames); noise that a noise model adds later is not known
    # to be Pauli here, so such runs take the noisy rules below.
    if f.clifford and not need_state and not options.get("noise", False):
        why = takes("stabilizer")
        if why is None and "noise" in f.used:
            why = _not_pauli_noise(c)
        if why is None:
            if f.used & {"noise", "mid_circuit_measurement", "reset", "control_flow"}:
                return pick("stabilizer", f"a Clifford circuit on {_qubits(n)} with Pauli noise or feedback: "
                                          "Pauli frames sample it in polynomial time")
            return pick("stabilizer", f"a Clifford circuit on {_qubits(n)}: the stabilizer tableau samples it "
                                      "in polynomial time")
        rejected.append(("stabilizer", why))
    elif need_state:
        rejected.append(("stabilizer", "the final state is asked for and the tableau keeps none"))
    elif not f.clifford:
        rejected.append(("stabilizer", f"not a Clifford circuit ({', '.join(sorted(f.non_clifford))})"))
    else:
        rejected.append(("stabilizer", "a noise model adds noise that may not be a Pauli channel"))
    vector_fits = vector_bytes_log2 <= budget_log2
    mps_exact = 2**bond <= max_bond
    if noisy:
        why = takes("density_matrix")
        if why is None and n <= max(DENSITY_MIN_QUBITS, math.log2(max(shots, 1))) and \
                matrix_bytes_log2 <= budget_log2:
            return pick("density_matrix", f"noise, and the density matrix of {n} qubits "
                                          f"({_bytes(matrix_bytes_log2)}) fits: the noise is applied exactly")
        rejected.append(("density_matrix", why or f"{n} qubits: {_bytes(matrix_bytes_log2)} as a density "
                                                  f"matrix, beyond the shots' worth or the memory limit"))
        why = takes("statevector")
        if why is None and vector_fits:
            return pick("statevector", f"noise; the state vector of {n} qubits ({_bytes(vector_bytes_log2)}) fits, "
                                       f"so the noise is sampled shot by shot (trajectories)")
        rejected.append(("statevector", why or f"{_bytes(vector_bytes_log2)} exceed the memory limit"))
        why = takes("mps")
        if why is None and mps_exact:
            return pick("mps", f"noise on {n} qubits with an estimated bond dimension of {2**bond} "
                               f"(max_bond_dim={max_bond}): MPS trajectories")
        rejected.append(("mps", why or f"estimated bond dimension {2**bond} > max_bond_dim={max_bond}"))
        raise MemoryError(_no_method(n, rejected))
    sparse_why = takes("sparse")
    sparse_small = support <= n - SPARSE_MARGIN_LOG2 and 2**support <= sparse_max
    if n > DENSE_COMFORT_QUBITS:
        if sparse_why is None and sparse_small:
            return pick("sparse", f"{n} qubits, at most {2**support} non-zero amplitudes "
                                  f"({f.branching} branching gates): the sparse state stays small")
        rejected.append(("sparse", sparse_why or f"up to {2**support} non-zero amplitudes"))
        mps_why = takes("mps")
        if mps_why is None and mps_exact:
            return pick("mps", f"{n} qubits with an estimated bond dimension of {2**bond} "
                               f"(max_bond_dim={max_bond}): the MPS is exact")
        rejected.append(("mps", mps_why or f"estimated bond dimension {2**bond} > max_bond_dim={max_bond}"))
    why = takes("statevector")
    if why is None and vector_fits:
        return pick("statevector", f"the state vector of {n} qubits ({_bytes(vector_bytes_log2)}) fits in memory")
    rejected.append(("statevector", why or f"{_bytes(vector_bytes_log2)} exceed the memory limit "
                                           f"({budget} bytes)"))
    if sparse_why is None and 2**support <= sparse_max:
        return pick("sparse", f"at most {2**support} non-zero amplitudes fit sparse_max_entries={sparse_max}")
    raise MemoryError(_no_method(n, rejected))


def _qubits(n: int) -> str:
    return "1 qubit" if n == 1 else f"{n} qubits"


def _ops(c: _k.Circuit) -> list:
    from .drawing import _with_noise

    return _with_noise(c)


def _no_method(n: int, rejected: list[tuple[str, str]]) -> str:
    lines = [f"no method is known to simulate this {n}-qubit circuit exactly within memory:"]
    lines += [f"  {name}: {why}" for name, why in rejected]
    lines.append("(method='mps' with a max_bond_dim runs it approximately)")
    return "\n".join(lines)
