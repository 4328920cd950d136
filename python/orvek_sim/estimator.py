"""A Qiskit ``EstimatorV2`` that evaluates Pauli observables exactly on orvek_sim.

    from orvek_sim.estimator import EstimatorV2

    job = EstimatorV2().run([(circuit, SparsePauliOp(["ZZ", "XX"]), parameter_values)])
    evs = job.result()[0].data.evs

Each bound circuit (final measurements removed) is run once without shots and every Pauli term
of its observables is read from the final state through the engine's expectation values, so
the values carry no sampling error and ``stds`` are zero; the result's metadata says
``"exact": True`` and names the method. The method is chosen as by
``OrvekBackend(method="automatic")`` among those that keep a state (state vector, density matrix
when there is noise, MPS, sparse); Clifford+T circuits with few T gates on too many qubits for a
dense state use the Clifford+T expectation value. Circuits that measure in the middle, reset or
branch have no single final state: they are estimated from samples, by Qiskit's
``BackendEstimatorV2`` over :class:`orvek_sim.qiskit.OrvekBackend`, with the pub's precision
(``"exact": False``).

Options (a dict given as ``EstimatorV2(options=...)``): ``default_precision`` (0.0: used by the
sampled fallback as 1/64 when zero), ``backend_options`` (for the backend: ``method``,
``noise_model``, ``precision``, ``max_bond_dim``, ...) and ``run_options`` (``seed_simulator``).
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

try:
    from qiskit.primitives import BackendEstimatorV2, BaseEstimatorV2, DataBin, PrimitiveJob, PrimitiveResult, PubResult
    from qiskit.primitives.containers.estimator_pub import EstimatorPub
except ImportError as _e:  # pragma: no cover - exercised only without Qiskit
    raise ImportError(
        "orvek_sim.estimator needs Qiskit, an optional dependency: pip install 'orvek_sim[qiskit]'"
    ) from _e

from . import kelvo_python as _k
from .method_choice import choose_method
from .method_table import features
from .method_table import run as run_method
from .qiskit import _BETA_GATES
from .qiskit import _NATIVE as _NATIVE_GATES
from .qiskit import OrvekBackend, _method_record, circuit_from_qiskit

__all__ = ["EstimatorV2"]

_NATIVE = set(_NATIVE_GATES) | set(_BETA_GATES) | {"barrier", "delay", "global_phase", "kraus", "quantum_channel"}
_FALLBACK_PRECISION = 1 / 64  # BackendEstimatorV2's own default
_CLIFFORD_T_MAX_T = 16  # the Clifford+T expectation value's limit


class EstimatorV2(BaseEstimatorV2):
    """Exact Pauli expectation values through orvek_sim (see the module's documentation)."""

    def __init__(self, *, options: dict[str, Any] | None = None):
        options = dict(options or {})
        unknown = sorted(set(options) - {"default_precision", "backend_options", "run_options"})
        if unknown:
            raise TypeError(f"EstimatorV2: unknown option(s) {', '.join(unknown)}")
        self._default_precision = float(options.get("default_precision", 0.0))
        self._backend_options = dict(options.get("backend_options", {}))
        self._run_options = dict(options.get("run_options", {}))
        self._backend = OrvekBackend(**self._backend_options)

    @property
    def options(self) -> dict[str, Any]:
        return {"default_precision": self._default_precision, "backend_options": dict(self._backend_options),
                "run_options": dict(self._run_options)}

    def run(self, pubs: Iterable[Any], *, precision: float | None = None) -> PrimitiveJob:
        if precision is None:
            precision = self._default_precision
        coerced = [EstimatorPub.coerce(pub, precision) for pub in pubs]
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs: list[EstimatorPub]) -> PrimitiveResult:
        return PrimitiveResult([self._run_pub(pub) for pub in pubs], metadata={"version": 2})

    def _run_pub(self, pub: EstimatorPub) -> PubResult:
        bound = pub.parameter_values.bind_all(pub.circuit)
        circuits, observables = np.broadcast_arrays(bound, pub.observables)
        evs = np.zeros(circuits.shape, dtype=np.float64)
        methods: set[str] = set()
        cache: dict[int, tuple[Any, str] | None] = {}
        for index in np.ndindex(*circuits.shape):
            qc = circuits[index]
            key = id(qc)
            if key not in cache:
                cache[key] = self._state(qc)
            state = cache[key]
            if state is None:
                return self._sampled(pub)
            evaluate, name = state
            methods.add(name)
            evs[index] = evaluate(observables[index], qc.num_qubits)
        stds = np.zeros_like(evs)
        data = DataBin(evs=evs, stds=stds, shape=evs.shape)
        return PubResult(data, metadata={"target_precision": pub.precision, "exact": True,
                                         "methods": sorted(methods), "circuit_metadata": pub.circuit.metadata})

    def _state(self, qc: Any) -> tuple[Any, str] | None:
        """(evaluate(observable dict, n) -> float, method name), or None when the circuit has no
        single final state."""
        if any(ins.operation.name in ("measure", "barrier") for ins in qc.data):
            qc = qc.remove_final_measurements(inplace=False)  # (Qiskit's copy is slow: only when needed)
        noise_model = self._backend_options.get("noise_model")
        circuit = circuit_from_qiskit(qc, matrices=False, noise_model=noise_model)
        f = features(circuit)
        if f.used & {"mid_circuit_measurement", "reset", "control_flow"} or any(
            ins.operation.name == "measure" for ins in qc.data
        ):
            return None
        method = str(self._backend_options.get("method", "automatic"))
        device = str(self._backend_options.get("device", "CPU"))
        precision = {"double": "f64", "single": "f32"}.get(
            str(self._backend_options.get("precision", "f64")), str(self._backend_options.get("precision", "f64")))
        m = _method_record(method, device)
        noisy = "noise" in f.used
        if m is None:
            if f.clifford_t and f.t_count <= _CLIFFORD_T_MAX_T and not noisy and f.num_qubits > 24:
                return _clifford_t(circuit), "clifford_t"
            try:
                choice = choose_method(circuit, shots=0, precision=precision, need_state=True, noise=noisy,
                                       max_bond_dim=int(self._backend_options.get("max_bond_dim", 64)))
            except MemoryError:
                return None
            if noisy and choice.method != "density_matrix":
                return None  # a trajectory's state is not the mixed state
            m = _method_record(choice.method, device)
            assert m is not None
        elif not m.keeps_state or (noisy and m.result != "density_matrix"):
            return None
        if m.unitaries and any(ins.operation.name not in _NATIVE for ins in qc.data):
            # gates without a native counterpart run faster as matrices on this method
            circuit = circuit_from_qiskit(qc, matrices=True, noise_model=noise_model)
        if m.precisions and precision not in m.precisions:
            precision = m.precisions[0]
        options = {k: self._backend_options[k] for k in m.options if k in self._backend_options}
        result = run_method(circuit, m, shots=0, seed=self._run_options.get("seed_simulator"),
                            precision=precision, check_features=method != "automatic", **options).result
        assert result is not None

        def evaluate(observable: dict[str, complex], n: int) -> float:
            terms = [(_codes(label, n), float(np.real(c)), float(np.imag(c))) for label, c in observable.items()]
            return float(result.expectation(terms))

        return evaluate, m.name

    def _sampled(self, pub: EstimatorPub) -> PubResult:
        precision = pub.precision or _FALLBACK_PRECISION
        estimator = BackendEstimatorV2(backend=self._backend,
                                       options={"seed_simulator": self._run_options.get("seed_simulator")})
        result = estimator.run([(pub.circuit, pub.observables, pub.parameter_values)], precision=precision)
        out = result.result()[0]
        metadata = dict(out.metadata)
        metadata["exact"] = False
        return PubResult(out.data, metadata=metadata)


def _codes(label: str, n: int) -> list[int]:
    """Qiskit's Pauli label (rightmost character = qubit 0) as the engine's codes (entry q = qubit q)."""
    if len(label) != n:
        raise ValueError(f"observable {label!r} has {len(label)} qubits; the circuit has {n}")
    return ["IXYZ".index(ch) for ch in reversed(label)]


def _clifford_t(circuit: _k.Circuit) -> Any:
    def evaluate(observable: dict[str, complex], n: int) -> float:
        terms = [(label, float(np.real(c)), float(np.imag(c))) for label, c in observable.items()]
        re, _ = _k.clifford_t_expectation(circuit, terms)  # the sum's real and imaginary parts
        return float(re)

    return evaluate
