"""A Qiskit backend that runs ``QuantumCircuit``\\ s on orvek_sim.

    from qiskit import QuantumCircuit
    from orvek_sim.qiskit import OrvekBackend

    counts = OrvekBackend().run(qc, shots=1000, seed_simulator=7).result().get_counts()

Each circuit is converted instruction by instruction into an ``orvek_sim.kelvo_python.Circuit``
(no OpenQASM text in between): the gates with a native counterpart map to it, other gates become
their matrix (small gates) or their definition, ``measure``, ``reset``, ``barrier`` and ``delay``
map directly, and ``if_else``, ``while_loop``, ``for_loop`` and ``switch_case`` on classical
bits and registers become the circuit's control flow. An instruction the engine cannot express
raises :class:`OrvekConversionError` naming it.

Results are standard :class:`qiskit.result.Result` objects: counts keyed by Qiskit's bit strings
(classical bit 0 rightmost, registers separated by a space), per-shot memory with
``memory=True``, and the state saved by a final ``save_statevector`` instruction
(:class:`SaveStatevector`, or Qiskit Aer's instruction of the same name).

Qiskit is an optional dependency: ``pip install orvek_sim[qiskit]``.
"""

from __future__ import annotations

import secrets
import time
import uuid
from collections.abc import Iterable
from typing import Any

import numpy as np

try:
    from qiskit.circuit import (
        ClassicalRegister,
        Clbit,
        ForLoopOp,
        Gate,
        IfElseOp,
        Instruction,
        QuantumCircuit,
        SwitchCaseOp,
        WhileLoopOp,
    )
    from qiskit.circuit.classical import expr
    from qiskit.circuit.controlflow.switch_case import CASE_DEFAULT
    from qiskit.circuit.library import UnitaryGate, get_standard_gate_name_mapping
    from qiskit.exceptions import QiskitError
    from qiskit.providers import BackendV2, JobStatus, JobV1, Options
    from qiskit.quantum_info import Statevector
    from qiskit.result import Result
    from qiskit.transpiler import Target
except ImportError as _e:  # pragma: no cover - exercised only without Qiskit
    raise ImportError(
        "orvek_sim.qiskit needs Qiskit, an optional dependency: pip install 'orvek_sim[qiskit]'"
    ) from _e

from . import kelvo_python as _k
from ._stabilizer import stabilizer_cbit_counts
from ._version import __version__
from .errors import user_errors

__all__ = [
    "OrvekBackend",
    "OrvekJob",
    "OrvekConversionError",
    "SaveStatevector",
    "circuit_from_qiskit",
]

# Gates with a native counterpart: Qiskit name -> (Circuit method, number of parameters).
_NATIVE = {
    "h": ("h", 0), "x": ("x", 0), "y": ("y", 0), "z": ("z", 0), "s": ("s", 0), "sdg": ("sdg", 0),
    "t": ("t", 0), "tdg": ("tdg", 0), "sx": ("sx", 0), "sxdg": ("sxdg", 0), "id": ("id", 0),
    "rx": ("rx", 1), "ry": ("ry", 1), "rz": ("rz", 1), "p": ("p", 1), "u1": ("p", 1), "u2": ("u2", 2),
    "u": ("u", 3), "u3": ("u", 3),
    "cx": ("cx", 0), "cy": ("cy", 0), "ch": ("ch", 0), "cz": ("cz", 0), "swap": ("swap", 0),
    "iswap": ("iswap", 0), "dcx": ("dcx", 0), "ecr": ("ecr", 0),
    "rxx": ("rxx", 1), "ryy": ("ryy", 1), "rzz": ("rzz", 1), "rzx": ("rzx", 1),
    "crx": ("crx", 1), "cry": ("cry", 1), "crz": ("crz", 1), "cp": ("cp", 1), "cu1": ("cp", 1),
    "cu3": ("cu3", 3), "cu": ("cu", 4), "ccx": ("ccx", 0), "cswap": ("cswap", 0),
}
# Qiskit's XX+YY and XX-YY gates carry a second angle β; only β = 0 is the native gate.
_BETA_GATES = {"xx_plus_yy": "xx_plus_yy", "xx_minus_yy": "xx_minus_yy"}
# Gates up to this many qubits without a native counterpart are applied as their matrix; larger
# ones are expanded through their definition.
_MATRIX_MAX_QUBITS = 2
# The tableau method for Clifford circuits (stabilizer_counts); every other method goes to run().
_STABILIZER = "stabilizer"
# Methods of run() that apply k-qubit matrices.
_MATRIX_METHODS = ("statevector", "cpu")
_SAVE_NAMES = ("save_statevector", "save_state")
_SKIPPED = ("barrier", "delay")


class OrvekConversionError(QiskitError):
    """A Qiskit circuit holds something orvek_sim cannot express."""

    def __str__(self) -> str:
        # QiskitError shows the repr of its message; this message reads better as it is.
        return self.message


class SaveStatevector(Instruction):
    """Saves the simulator's state vector into the result (``result.get_statevector()``).

    Append it over all qubits at the end of a circuit, after the gates and before any final
    measurements: ``qc.append(SaveStatevector(qc.num_qubits), qc.qubits)``. Qiskit Aer's
    ``save_statevector`` instruction is understood the same way.
    """

    def __init__(self, num_qubits: int, label: str = "statevector"):
        super().__init__("save_statevector", num_qubits, 0, [], label=label)


# ---------------------------------------------------------------- conversion


class _Conversion:
    """One circuit's conversion. `matrices`: gates without a native counterpart may become k-qubit
    matrices (the state-vector method runs those); otherwise they are expanded through their
    definitions. `saved`: the label of a final save_statevector, if any."""

    def __init__(self, qc: QuantumCircuit, while_loop_limit: int, matrices: bool):
        self.top = qc
        self.n = qc.num_qubits
        self.while_loop_limit = while_loop_limit
        self.matrices = matrices
        self.saved: str | None = None

    def error(self, what: str) -> OrvekConversionError:
        return OrvekConversionError(f'circuit "{self.top.name}": {what}')

    # -- entry

    def run(self) -> _k.Circuit:
        qc = self.top
        circuit = _k.Circuit(self.n)
        qmap = {b: i for i, b in enumerate(qc.qubits)}
        cmap = {b: i for i, b in enumerate(qc.clbits)}
        self._check_saves(qc)
        self.convert(qc, qmap, cmap, circuit, top=True)
        circuit.global_phase = circuit.global_phase + self._float(qc.global_phase, "global phase")
        return circuit

    def _check_saves(self, qc: QuantumCircuit) -> None:
        """A save_statevector is honoured where the state it saves is the run's final state: all
        qubits, after only gates (no measurement, reset or control flow before it) and followed by
        nothing but measurements and barriers."""
        names = [ins.operation.name for ins in qc.data]
        positions = [i for i, name in enumerate(names) if name in _SAVE_NAMES]
        if not positions:
            return
        if len(positions) > 1:
            raise self.error("only one save_statevector per circuit is supported")
        at = positions[0]
        op = qc.data[at].operation
        if op.num_qubits != self.n:
            raise self.error("save_statevector must cover all qubits of the circuit")
        for ins in qc.data[:at]:
            name = ins.operation.name
            if name in ("measure", "reset") or isinstance(ins.operation, (IfElseOp, WhileLoopOp, ForLoopOp, SwitchCaseOp)):
                raise self.error(
                    f"save_statevector after {name!r} is not supported: the saved state would be one shot's "
                    "state (save the state before measuring, resetting or branching)"
                )
        for ins in qc.data[at + 1 :]:
            if ins.operation.name not in ("measure", "barrier") + _SAVE_NAMES:
                raise self.error(
                    f"save_statevector must come after every gate (found {ins.operation.name!r} after it)"
                )
        self.saved = getattr(op, "label", None) or "statevector"

    # -- instruction lists

    def convert(self, qc: QuantumCircuit, qmap: dict, cmap: dict, out: _k.Circuit, top: bool) -> None:
        for ins in qc.data:
            op = ins.operation
            qubits = [qmap[q] for q in ins.qubits]
            clbits = [cmap[c] for c in ins.clbits]
            name = op.name
            if name in _SKIPPED or name in _SAVE_NAMES:
                continue
            if name == "measure":
                out.measure(qubits[0], clbits[0])
            elif name == "reset":
                out.reset(qubits[0])
            elif isinstance(op, IfElseOp):
                self._if_else(op, ins, qmap, cmap, out)
            elif isinstance(op, WhileLoopOp):
                self._while(op, ins, qmap, cmap, out)
            elif isinstance(op, ForLoopOp):
                self._for(op, ins, qmap, cmap, out)
            elif isinstance(op, SwitchCaseOp):
                self._switch(op, ins, qmap, cmap, out)
            elif name == "box":
                # A box only groups its body (for scheduling); the body runs in place.
                block = op.blocks[0]
                self.convert(
                    block,
                    {b: qmap[ins.qubits[i]] for i, b in enumerate(block.qubits)},
                    {b: cmap[ins.clbits[i]] for i, b in enumerate(block.clbits)},
                    out,
                    top,
                )
                self._phase(self._float(block.global_phase, "box global phase"), out, top)
            elif name == "global_phase":
                self._phase(self._float(op.params[0], name), out, top)
            else:
                self._gate(op, qubits, out, top)

    @staticmethod
    def _phase(phase: float, out: _k.Circuit, top: bool) -> None:
        # A phase inside a branch or loop body is the phase of that branch alone. It cannot be
        # observed: counts do not see it, and a state vector is only saved for circuits that do
        # not branch. So only the top level's phase is kept.
        if top:
            out.global_phase = out.global_phase + phase

    def _float(self, value: Any, what: str) -> float:
        try:
            return float(value)
        except TypeError:
            raise self.error(f"{what} has an unbound parameter ({value}); assign parameters before running") from None

    # -- gates

    def _gate(self, op: Instruction, qubits: list[int], out: _k.Circuit, top: bool) -> None:
        name = op.name
        params = op.params
        native = _NATIVE.get(name)
        if native is not None and self._plain_controls(op) and len(params) == native[1]:
            method, _ = native
            values = [self._float(p, f"gate {name!r}") for p in params]
            getattr(out, method)(*values, *qubits)
            return
        if name in _BETA_GATES and len(params) == 2 and self._float(params[1], f"gate {name!r}") == 0.0:
            getattr(out, _BETA_GATES[name])(self._float(params[0], f"gate {name!r}"), *qubits)
            return
        if isinstance(op, Gate) and op.num_qubits == 1:
            # Any one-qubit gate becomes native rotations (every method runs those).
            matrix = self._matrix(op, required=False)
            if matrix is not None:
                out.unitary(matrix, qubits[0], False)
                return
        # Only the state-vector method applies k-qubit matrices; the others get the definition.
        prefer_matrix = self.matrices and (
            isinstance(op, UnitaryGate) or name == "unitary" or op.num_qubits <= _MATRIX_MAX_QUBITS
        )
        if prefer_matrix and isinstance(op, Gate):
            matrix = self._matrix(op, required=False)
            if matrix is not None:
                out.apply_unitary(matrix, qubits)
                return
        definition = self._definition(op)
        if definition is not None:
            sub_qmap = {b: qubits[i] for i, b in enumerate(definition.qubits)}
            if definition.num_clbits:
                raise self.error(f"instruction {name!r} uses classical bits in its definition")
            self.convert(definition, sub_qmap, {}, out, top)
            self._phase(self._float(definition.global_phase, f"definition of {name!r}"), out, top)
            return
        matrix = self._matrix(op, required=False) if isinstance(op, Gate) else None
        if matrix is not None:
            if not self.matrices:
                raise self.error(
                    f"gate {name!r} on {op.num_qubits} qubits has no definition, and its matrix can only be "
                    "applied with method='statevector'"
                )
            out.apply_unitary(matrix, qubits)
            return
        raise self.error(f"instruction {name!r} is not supported by orvek_sim")

    @staticmethod
    def _plain_controls(op: Instruction) -> bool:
        # A controlled gate maps natively only when every control fires on |1>.
        n_ctrl = getattr(op, "num_ctrl_qubits", 0)
        return not n_ctrl or getattr(op, "ctrl_state", (1 << n_ctrl) - 1) == (1 << n_ctrl) - 1

    def _definition(self, op: Instruction) -> QuantumCircuit | None:
        try:
            return op.definition
        except Exception as e:  # noqa: BLE001 - a definition that cannot be built
            raise self.error(f"instruction {op.name!r} cannot be expanded: {e}") from None

    def _matrix(self, op: Instruction, required: bool) -> np.ndarray | None:
        """The gate's matrix, indexed as orvek_sim indexes a unitary (bit j of the index belongs to
        the j-th operand, as in Qiskit), or None when it has none (an error if `required`)."""
        if op.is_parameterized():
            raise self.error(f"gate {op.name!r} has unbound parameters; assign parameters before running")
        try:
            return np.ascontiguousarray(op.to_matrix(), dtype=np.complex128)
        except Exception as e:  # noqa: BLE001 - Qiskit raises several kinds for "no matrix"
            if required:
                raise self.error(f"gate {op.name!r} has no matrix: {e}") from None
            return None



    # -- classical conditions

    def _condition(self, condition: Any, cmap: dict) -> tuple[list[int], int]:
        """(cbit indices, value) with bit j of value belonging to the j-th index."""
        if isinstance(condition, tuple):
            target, value = condition
            bits = self._target_bits(target, cmap)
            return bits, int(value)
        if isinstance(condition, expr.Expr):
            node = _strip_casts(condition)
            if isinstance(node, expr.Var) and isinstance(node.var, Clbit):
                return [cmap[node.var]], 1
            if (
                isinstance(node, expr.Unary)
                and node.op in (expr.Unary.Op.LOGIC_NOT, expr.Unary.Op.BIT_NOT)
                and isinstance(_strip_casts(node.operand), expr.Var)
                and isinstance(_strip_casts(node.operand).var, Clbit)
            ):
                return [cmap[_strip_casts(node.operand).var]], 0
            if isinstance(node, expr.Binary) and node.op == expr.Binary.Op.EQUAL:
                left, right = _strip_casts(node.left), _strip_casts(node.right)
                if isinstance(left, expr.Value):
                    left, right = right, left
                if isinstance(left, expr.Var) and isinstance(right, expr.Value):
                    return self._target_bits(left.var, cmap), int(right.value)
        raise self.error(
            f"classical condition {condition} is not supported; use a bit, its negation, or a bit or "
            "register compared for equality with an integer"
        )

    def _target_bits(self, target: Any, cmap: dict) -> list[int]:
        if isinstance(target, expr.Expr):
            node = _strip_casts(target)
            if isinstance(node, expr.Var):
                target = node.var
        if isinstance(target, Clbit):
            return [cmap[target]]
        if isinstance(target, ClassicalRegister):
            return [cmap[b] for b in target]
        raise self.error(f"classical target {target} is not supported; use a bit or a register")

    # -- control flow

    def _body(self, block: QuantumCircuit, ins: Any, qmap: dict, cmap: dict) -> _k.Circuit:
        body = _k.Circuit(self.n)
        sub_qmap = {b: qmap[ins.qubits[i]] for i, b in enumerate(block.qubits)}
        sub_cmap = {b: cmap[ins.clbits[i]] for i, b in enumerate(block.clbits)}
        self.convert(block, sub_qmap, sub_cmap, body, top=False)
        phase = self._float(block.global_phase, "block global phase")
        if phase:
            self._phase(phase, body, top=False)
        return body

    def _if_else(self, op: IfElseOp, ins: Any, qmap: dict, cmap: dict, out: _k.Circuit) -> None:
        bits, value = self._condition(op.condition, cmap)
        then_body = self._body(op.blocks[0], ins, qmap, cmap)
        else_body = self._body(op.blocks[1], ins, qmap, cmap) if len(op.blocks) > 1 and op.blocks[1] is not None else None
        out.add_if_else(bits, value, then_body, else_body)

    def _while(self, op: WhileLoopOp, ins: Any, qmap: dict, cmap: dict, out: _k.Circuit) -> None:
        bits, value = self._condition(op.condition, cmap)
        out.add_while_loop(bits, value, self._body(op.blocks[0], ins, qmap, cmap), self.while_loop_limit)

    def _for(self, op: ForLoopOp, ins: Any, qmap: dict, cmap: dict, out: _k.Circuit) -> None:
        indexset, parameter, block = op.params
        values = list(indexset)
        if parameter is None or parameter not in block.parameters:
            out.add_for_loop(len(values), self._body(block, ins, qmap, cmap))
            return
        # The body depends on the loop variable: one copy per value, bound.
        for v in values:
            bound = block.assign_parameters({parameter: v}, inplace=False)
            out.add_for_loop(1, self._body(bound, ins, qmap, cmap))

    def _switch(self, op: SwitchCaseOp, ins: Any, qmap: dict, cmap: dict, out: _k.Circuit) -> None:
        bits = self._target_bits(op.target, cmap)
        cases: list[tuple[int | None, _k.Circuit]] = []
        for labels, block in op.cases_specifier():
            body = self._body(block, ins, qmap, cmap)
            for label in labels:
                cases.append((None if label is CASE_DEFAULT else int(label), body))
        out.add_switch(bits, cases)


def _strip_casts(node: Any) -> Any:
    while isinstance(node, expr.Cast):
        node = node.operand
    return node


def circuit_from_qiskit(qc: QuantumCircuit, *, while_loop_limit: int = 1000, matrices: bool = True) -> _k.Circuit:
    """Converts a Qiskit circuit into an ``orvek_sim.kelvo_python.Circuit``.

    Qubit i and classical bit j of `qc` (in ``qc.qubits`` / ``qc.clbits`` order) become qubit i and
    classical bit j. While loops run at most `while_loop_limit` iterations. Gates without a native
    counterpart become k-qubit matrices when `matrices` is true (only the state-vector method runs
    those), else they are expanded through their definitions. A save_statevector is checked and
    then left out (the backend reads the state from the result). Raises OrvekConversionError for
    an instruction that cannot be expressed.
    """
    return _Conversion(qc, while_loop_limit, matrices).run()


# ---------------------------------------------------------------- backend and job


class OrvekJob(JobV1):
    """A finished job: orvek_sim runs circuits when ``run`` is called."""

    _async = False

    def __init__(self, backend: OrvekBackend, job_id: str, result: Result):
        super().__init__(backend, job_id)
        self._result = result

    def submit(self) -> None:
        return

    def result(self) -> Result:  # type: ignore[override]
        return self._result

    def status(self) -> JobStatus:
        return JobStatus.DONE


def _target() -> Target:
    # num_qubits=None: the circuits given to run() decide the register size.
    target = Target(description="orvek_sim", num_qubits=None)
    standard = get_standard_gate_name_mapping()
    names = sorted(set(_NATIVE) | set(_BETA_GATES) | {"measure", "reset", "delay", "global_phase"})
    for name in names:
        if name in standard:
            target.add_instruction(standard[name], properties=None, name=name)
    target.add_instruction(UnitaryGate, name="unitary")
    target.add_instruction(IfElseOp, name="if_else")
    target.add_instruction(WhileLoopOp, name="while_loop")
    target.add_instruction(ForLoopOp, name="for_loop")
    target.add_instruction(SwitchCaseOp, name="switch_case")
    try:
        from qiskit.circuit import BoxOp
    except ImportError:  # pragma: no cover - Qiskit versions without boxes
        pass
    else:
        target.add_instruction(BoxOp, name="box")
    return target


class OrvekBackend(BackendV2):
    """orvek_sim as a Qiskit backend.

    Options (defaults in parentheses; each can be given to the constructor, to
    ``set_options`` or to ``run``):

    - ``shots`` (1024): shots per circuit;
    - ``seed_simulator`` (None: a fresh random seed, reported in the result): circuit i of a job
      runs with seed ``seed_simulator + i``;
    - ``method`` ("statevector"): any backend name of ``orvek_sim.kelvo_python.run``, such as
      "statevector", "density_matrix", "mps" or "sparse", or "stabilizer" for Clifford circuits
      whose measurements all come at the end (thousands of qubits);
    - ``precision`` ("f64"): "f64" or "f32";
    - ``memory`` (False): also return per-shot outcomes (``result.get_memory()``);
    - ``max_bond_dim`` (64), ``trunc_threshold`` (0.0): MPS limits;
    - ``sparse_max_entries`` (16777216), ``sparse_epsilon`` (0.0): sparse-state limits;
    - ``while_loop_limit`` (1000): while loops stop after this many iterations.
    """

    def __init__(self, name: str = "orvek_sim", **options: Any):
        super().__init__(name=name, description="orvek_sim simulator", backend_version=__version__)
        unknown = sorted(set(options) - set(self._default_options().__dict__))
        if unknown:
            raise TypeError(f"OrvekBackend: unknown option(s) {', '.join(unknown)}")
        if options:
            self.set_options(**options)
        self._target = _target()

    @classmethod
    def _default_options(cls) -> Options:
        return Options(
            shots=1024,
            seed_simulator=None,
            method="statevector",
            precision="f64",
            memory=False,
            max_bond_dim=64,
            trunc_threshold=0.0,
            sparse_max_entries=16777216,
            sparse_epsilon=0.0,
            while_loop_limit=1000,
        )

    @property
    def target(self) -> Target:
        return self._target

    @property
    def max_circuits(self) -> None:
        return None

    def run(self, run_input: QuantumCircuit | Iterable[QuantumCircuit], **options: Any) -> OrvekJob:
        """Runs one circuit or a list of circuits and returns a finished job."""
        known = set(self._default_options().__dict__)
        unknown = sorted(set(options) - known)
        if unknown:
            raise TypeError(f"OrvekBackend.run: unknown option(s) {', '.join(unknown)}")
        opts = {key: getattr(self.options, key) for key in known}
        # None means "the backend's setting" (Qiskit's tools pass shots=None that way); for
        # seed_simulator it means a fresh seed.
        opts.update({key: v for key, v in options.items() if v is not None or key == "seed_simulator"})
        circuits = [run_input] if isinstance(run_input, QuantumCircuit) else list(run_input)
        for qc in circuits:
            if not isinstance(qc, QuantumCircuit):
                raise TypeError(f"OrvekBackend.run: expected QuantumCircuit objects, got {type(qc).__name__}")
        shots = int(opts["shots"])
        if shots < 0:
            raise ValueError(f"shots must be 0 or more (got {shots})")
        seed = opts["seed_simulator"]
        seed = secrets.randbits(63) if seed is None else int(seed)
        # Convert everything first, so that an unsupported instruction fails before any run.
        conversions = []
        for qc in circuits:
            conv = _Conversion(qc, int(opts["while_loop_limit"]), opts["method"] in _MATRIX_METHODS)
            with user_errors(qc.num_qubits, opts["method"], opts["precision"]):
                conversions.append((qc, conv, conv.run()))
            if opts["method"] == _STABILIZER and conv.saved is not None:
                raise conv.error(
                    "save_statevector needs a method that keeps the state vector (the stabilizer method keeps a tableau)"
                )
        job_id = str(uuid.uuid4())
        start = time.time()
        experiments = []
        for i, (qc, conv, circuit) in enumerate(conversions):
            # The engine's aborts (an empty or too large register, ...) become ValueError or
            # MemoryError with a hint, so that `except Exception` sees them.
            with user_errors(qc.num_qubits, opts["method"], opts["precision"]):
                experiments.append(self._run_one(qc, conv, circuit, shots, (seed + i) % 2**64, opts))
        result = Result.from_dict(
            {
                "backend_name": self.name,
                "backend_version": self.backend_version,
                "job_id": job_id,
                "qobj_id": job_id,
                "results": experiments,
                "status": "COMPLETED",
                "success": True,
                "time_taken": time.time() - start,
            }
        )
        return OrvekJob(self, job_id, result)

    def _run_one(
        self, qc: QuantumCircuit, conv: _Conversion, circuit: _k.Circuit, shots: int, seed: int, opts: dict
    ) -> dict:
        start = time.time()
        if opts["method"] == _STABILIZER:
            by_cbits = stabilizer_cbit_counts(circuit, shots, seed)
            return self._experiment(qc, by_cbits, None, shots, seed, _STABILIZER, None, opts, start)
        result = _k.run(
            circuit,
            shots=shots,
            seed=seed,
            precision=opts["precision"],
            backend=opts["method"],
            max_bond_dim=int(opts["max_bond_dim"]),
            trunc_threshold=float(opts["trunc_threshold"]),
            sparse_max_entries=int(opts["sparse_max_entries"]),
            sparse_epsilon=float(opts["sparse_epsilon"]),
        )
        saved: tuple[str, Statevector] | None = None
        if conv.saved is not None:
            try:
                saved = (conv.saved, Statevector(np.asarray(result.statevector(), dtype=np.complex128)))
            except ValueError as e:
                raise OrvekConversionError(
                    f'circuit "{qc.name}": save_statevector needs a method that keeps the state vector '
                    f"(method={opts['method']!r} does not: {e})"
                ) from None
        return self._experiment(
            qc, result.counts(), saved, shots, seed, result.backend, result.precision, opts, start
        )

    @staticmethod
    def _experiment(
        qc: QuantumCircuit,
        by_cbits: dict[str, int],
        saved: tuple[str, Statevector] | None,
        shots: int,
        seed: int,
        method: str,
        precision: str | None,
        opts: dict,
        start: float,
    ) -> dict:
        # orvek_sim keys have classical bit 0 last, as Qiskit's; Qiskit's result format wants them
        # as hexadecimal numbers and pads them to the circuit's classical bits itself.
        counts: dict[str, int] = {}
        for key, n in by_cbits.items():
            h = hex(int(key, 2)) if key else "0x0"
            counts[h] = counts.get(h, 0) + n
        data: dict[str, Any] = {"counts": counts}
        if opts["memory"]:
            data["memory"] = _memory(counts, seed)
        if saved is not None:
            data[saved[0]] = saved[1]
        header = {
            "name": qc.name,
            "n_qubits": qc.num_qubits,
            "qreg_sizes": [[r.name, r.size] for r in qc.qregs],
            "creg_sizes": [[r.name, r.size] for r in qc.cregs],
            "memory_slots": qc.num_clbits,
            "global_phase": float(qc.global_phase) if not _is_symbolic(qc.global_phase) else 0.0,
            "metadata": qc.metadata if qc.metadata is not None else {},
        }
        experiment = {
            "name": qc.name,
            "shots": shots,
            "seed_simulator": seed,
            "method": method,
            "data": data,
            "status": "DONE",
            "success": True,
            "header": header,
            "time_taken": time.time() - start,
        }
        if precision is not None:
            experiment["precision"] = precision
        return experiment


def _memory(counts: dict[str, int], seed: int) -> list[str]:
    """Per-shot outcomes in a random order. Shots are independent, so every order of one sample's
    outcomes is equally likely: shuffling the counted outcomes gives a faithful shot sequence."""
    memory = [key for key, n in sorted(counts.items()) for _ in range(n)]
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(memory))
    return [memory[i] for i in order]


def _is_symbolic(value: Any) -> bool:
    try:
        float(value)
    except TypeError:
        return True
    return False

