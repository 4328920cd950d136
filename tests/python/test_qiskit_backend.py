"""The Qiskit backend (orvek_sim.qiskit): every standard gate and library circuits against
Qiskit's own Statevector, counts against Qiskit's BasicSimulator and against exact outcome
distributions of dynamic circuits (mid-circuit measurement, if_else, loops, switch) computed here
with Qiskit's Statevector branch by branch; bit order and layout of multi-register counts and
memory; errors for what cannot be expressed."""

import math

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")

from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit.classical import expr  # noqa: E402
from qiskit.circuit.library import (  # noqa: E402
    CXGate,
    QFTGate,
    UnitaryGate,
    XXPlusYYGate,
    get_standard_gate_name_mapping,
)
from qiskit.circuit.random import random_circuit  # noqa: E402
from qiskit.providers.basic_provider import BasicSimulator  # noqa: E402
from qiskit.quantum_info import Operator, Statevector, random_unitary  # noqa: E402

from orvek_sim.qiskit import OrvekBackend, OrvekConversionError, SaveStatevector, circuit_from_qiskit  # noqa: E402

BACKEND = OrvekBackend()


def saved_state(qc, **options):
    """Our state vector of `qc` (which holds no measurement) through save_statevector."""
    run_qc = qc.copy()
    run_qc.append(SaveStatevector(qc.num_qubits), run_qc.qubits)
    result = BACKEND.run(run_qc, shots=0, **options).result()
    return np.asarray(result.get_statevector())


def prepared(n, seed):
    """A circuit that first puts `n` qubits into a generic entangled state."""
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n)
    for q in range(n):
        qc.u(*rng.uniform(0, 2 * math.pi, 3), q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    for q in range(n):
        qc.u(*rng.uniform(0, 2 * math.pi, 3), q)
    return qc


def assert_same_state(ours, ref, atol=1e-9):
    assert ours.shape == ref.shape
    np.testing.assert_allclose(ours, ref, atol=atol)


# ---------------------------------------------------------------- gates and state vectors

STANDARD = sorted(name for name, g in get_standard_gate_name_mapping().items()
                  if name not in ("measure", "reset", "delay", "global_phase"))


@pytest.mark.parametrize("name", STANDARD)
def test_every_standard_gate_matches_qiskit_statevector(name):
    gate = get_standard_gate_name_mapping()[name]
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    if gate.params:
        gate = gate.base_class(*rng.uniform(-math.pi, math.pi, len(gate.params)))
    n = max(4, gate.num_qubits + 1)
    qc = prepared(n, seed=11)
    # operands in a scrambled order, so that operand order and qubit numbering both matter
    operands = [int(q) for q in rng.permutation(n)[: gate.num_qubits]]
    qc.append(gate, operands)
    assert_same_state(saved_state(qc), Statevector(qc).data)


@pytest.mark.parametrize(
    "gate",
    [
        CXGate(ctrl_state=0),
        get_standard_gate_name_mapping()["ccx"].base_class(ctrl_state=1),
        XXPlusYYGate(0.7, 0.3),  # a non-zero beta is not the native gate
        UnitaryGate(random_unitary(8, seed=3)),
        UnitaryGate(random_unitary(2, seed=4)),
        QFTGate(3),
    ],
    ids=["cx-open-control", "ccx-mixed-controls", "xx_plus_yy-beta", "unitary-3q", "unitary-1q", "qft-gate"],
)
def test_gates_that_must_not_take_the_native_path(gate):
    qc = prepared(4, seed=5)
    qc.append(gate, [3, 1, 0][: gate.num_qubits])
    assert_same_state(saved_state(qc), Statevector(qc).data)


@pytest.mark.parametrize(
    "build",
    [
        lambda: QFTGate(5).definition,
        lambda: prepared(5, 1).compose(QFTGate(5).definition),
        lambda: _ghz(6),
        lambda: random_circuit(5, 8, max_operands=3, seed=1),
        lambda: random_circuit(6, 10, max_operands=2, seed=2),
        lambda: random_circuit(4, 12, max_operands=4, seed=3),
    ],
    ids=["qft", "qft-of-prepared", "ghz", "random-1", "random-2", "random-3"],
)
def test_library_circuits_match_qiskit_statevector(build):
    qc = build()
    assert_same_state(saved_state(qc), Statevector(qc).data)


def test_global_phase_and_single_precision():
    qc = prepared(3, 2)
    qc.global_phase = 0.9
    ref = Statevector(qc).data
    assert_same_state(saved_state(qc), ref)
    assert_same_state(saved_state(qc, precision="f32"), ref, atol=1e-5)


def _ghz(n):
    qc = QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    return qc


# ---------------------------------------------------------------- counts

def tvd(counts, probs):
    shots = sum(counts.values())
    keys = set(counts) | set(probs)
    return 0.5 * sum(abs(counts.get(k, 0) / shots - probs.get(k, 0.0)) for k in keys)


def test_static_counts_match_basic_simulator_and_exact_probabilities():
    qc = random_circuit(4, 6, max_operands=2, seed=7)
    exact = Statevector(qc).probabilities_dict()
    qc.measure_all()
    ours = BACKEND.run(qc, shots=20000, seed_simulator=3).result().get_counts()
    theirs = BasicSimulator().run(qc, shots=20000, seed_simulator=3).result().get_counts()
    assert set(ours) <= set(exact)
    assert tvd(ours, exact) < 0.02
    assert tvd(theirs, exact) < 0.02
    assert all(len(k) == 4 for k in ours)


def test_multi_register_bit_order_and_memory_match_basic_simulator():
    qr = QuantumRegister(5, "q")
    a = ClassicalRegister(2, "a")
    b = ClassicalRegister(3, "b")
    qc = QuantumCircuit(qr, a, b)
    qc.x([0, 3, 4])
    qc.measure(0, a[1])  # a = 10
    qc.measure(1, a[0])
    qc.measure(2, b[0])  # b = 110
    qc.measure(3, b[1])
    qc.measure(4, b[2])
    ours = BACKEND.run(qc, shots=50, memory=True).result()
    theirs = BasicSimulator().run(qc, shots=50, memory=True).result()
    assert ours.get_counts() == theirs.get_counts() == {"110 10": 50}
    assert ours.get_memory() == theirs.get_memory() == ["110 10"] * 50


def test_memory_is_a_shuffle_of_the_counts_and_reproducible():
    qc = _ghz(3)
    qc.measure_all()
    r1 = BACKEND.run(qc, shots=300, seed_simulator=9, memory=True).result()
    r2 = BACKEND.run(qc, shots=300, seed_simulator=9, memory=True).result()
    memory = r1.get_memory()
    assert memory == r2.get_memory()
    assert len(memory) == 300
    assert {k: memory.count(k) for k in set(memory)} == r1.get_counts()
    # not simply grouped by outcome
    assert memory != sorted(memory)


def test_unmeasured_bits_read_zero_and_unmeasured_circuits_have_empty_counts():
    qc = QuantumCircuit(2, 4)
    qc.x(0)
    qc.measure(0, 2)
    assert BACKEND.run(qc, shots=10).result().get_counts() == {"0100": 10}
    assert BACKEND.run(_ghz(2), shots=10).result().get_counts() == {}


def test_seeds_are_reproducible_and_differ_between_circuits_of_one_job():
    qc = QuantumCircuit(6, 6)
    qc.h(range(6))
    qc.measure(range(6), range(6))
    job = BACKEND.run([qc, qc], shots=200, seed_simulator=5)
    c0, c1 = job.result().get_counts()
    assert c0 != c1
    again = BACKEND.run([qc, qc], shots=200, seed_simulator=5).result().get_counts()
    assert again == [c0, c1]
    unseeded = BACKEND.run(qc, shots=10).result()
    seed = unseeded.results[0].seed_simulator
    assert BACKEND.run(qc, shots=10, seed_simulator=seed).result().get_counts() == unseeded.get_counts()


@pytest.mark.parametrize("method", ["statevector", "density_matrix"])
def test_methods(method):
    qc = random_circuit(3, 5, max_operands=2, seed=4)
    exact = Statevector(qc).probabilities_dict()
    qc.measure_all()
    counts = OrvekBackend(method=method).run(qc, shots=20000, seed_simulator=1).result().get_counts()
    assert tvd(counts, exact) < 0.02


def test_transpile_to_the_backend_target_keeps_the_results():
    qc = QuantumCircuit(3)
    qc.append(QFTGate(3), [0, 1, 2])
    qc.ccz(0, 1, 2)
    qc.rccx(0, 1, 2)
    tqc = transpile(qc, BACKEND, optimization_level=1, seed_transpiler=1)
    assert set(tqc.count_ops()) <= set(BACKEND.operation_names)
    assert_same_state(saved_state(tqc), Statevector(qc).data)


# ---------------------------------------------------------------- dynamic circuits

def exact_distribution(qc, while_limit=1000):
    """Outcome probabilities of the classical register, following every measurement branch with
    Qiskit's Statevector (independent of the code under test)."""
    n, m = qc.num_qubits, qc.num_clbits
    qindex = {b: i for i, b in enumerate(qc.qubits)}
    cindex = {b: i for i, b in enumerate(qc.clbits)}
    branches = [(1.0, Statevector.from_label("0" * n), [0] * m)]

    def measure(branches, q):
        out = []
        for p, sv, bits in branches:
            data = sv.data
            mask = np.array([(i >> q) & 1 for i in range(2**n)])
            p1 = float(np.sum(np.abs(data[mask == 1]) ** 2))
            for outcome, po in ((0, 1 - p1), (1, p1)):
                if po > 1e-12:
                    proj = np.where(mask == outcome, data, 0) / math.sqrt(po)
                    out.append((p * po, Statevector(proj), bits, outcome))
        return out

    def value_of(target, bits, cmap):
        if isinstance(target, expr.Expr):
            target = target.var
        if isinstance(target, ClassicalRegister):
            return sum(bits[cmap[b]] << j for j, b in enumerate(target))
        return bits[cmap[target]]

    def holds(cond, bits, cmap):
        if isinstance(cond, tuple):
            return value_of(cond[0], bits, cmap) == cond[1]
        if isinstance(cond, expr.Var):
            return bits[cmap[cond.var]] == 1
        raise NotImplementedError(cond)

    def run(circ, branches, qmap, cmap):
        for ins in circ.data:
            op = ins.operation
            qs = [qmap[q] for q in ins.qubits]
            if op.name == "barrier":
                continue
            if op.name == "measure":
                c = cmap[ins.clbits[0]]
                new = []
                for p, sv, bits, outcome in measure(branches, qs[0]):
                    nb = list(bits)
                    nb[c] = outcome
                    new.append((p, sv, nb))
                branches = new
            elif op.name == "reset":
                new = []
                for p, sv, bits, outcome in measure(branches, qs[0]):
                    if outcome:
                        sv = sv.evolve(Operator.from_label("X"), [qs[0]])
                    new.append((p, sv, bits))
                branches = new
            elif op.name in ("if_else", "while_loop", "for_loop", "switch_case"):
                sub_q = lambda block: {b: qmap[ins.qubits[i]] for i, b in enumerate(block.qubits)}  # noqa: E731
                sub_c = lambda block: {b: cmap[ins.clbits[i]] for i, b in enumerate(block.clbits)}  # noqa: E731
                new = []
                for br in branches:
                    if op.name == "if_else":
                        block = op.blocks[0] if holds(op.condition, br[2], cmap) else (
                            op.blocks[1] if len(op.blocks) > 1 else None)
                        new += run(block, [br], sub_q(block), sub_c(block)) if block is not None else [br]
                    elif op.name == "for_loop":
                        indexset, param, block = op.params
                        out = [br]
                        for v in indexset:
                            body = block.assign_parameters({param: v}) if param is not None else block
                            out = run(body, out, sub_q(block), sub_c(block))
                        new += out
                    elif op.name == "while_loop":
                        block = op.blocks[0]
                        pending, done = [br], []
                        for _ in range(while_limit):
                            go = [b for b in pending if holds(op.condition, b[2], cmap)]
                            done += [b for b in pending if not holds(op.condition, b[2], cmap)]
                            pending = run(block, go, sub_q(block), sub_c(block)) if go else []
                        new += done + pending
                    else:
                        value = value_of(op.target, br[2], cmap)
                        chosen = None
                        for labels, block in op.cases_specifier():
                            if any(lab is not None and not isinstance(lab, int) for lab in labels):
                                chosen = chosen or block  # default
                            if value in labels:
                                chosen = block
                                break
                        new += run(chosen, [br], sub_q(chosen), sub_c(chosen)) if chosen is not None else [br]
                branches = new
            else:
                branches = [(p, sv.evolve(op, qs), bits) for p, sv, bits in branches]
        return branches

    final = run(qc, branches, qindex, cindex)
    dist = {}
    for p, _, bits in final:
        key = "".join(str(b) for b in reversed(bits))
        dist[key] = dist.get(key, 0.0) + p
    return dist


def _spaced(dist, qc):
    """Exact distribution keys in Qiskit's register-separated form."""
    out = {}
    for key, p in dist.items():
        parts, pos = [], len(key)
        for reg in qc.cregs:
            parts.append(key[pos - reg.size : pos])
            pos -= reg.size
        out[" ".join(reversed(parts))] = out.get(" ".join(reversed(parts)), 0) + p
    return out


def feed_forward(seed):
    """Random layers, mid-circuit measurements and if_else on bits and registers."""
    rng = np.random.default_rng(seed)
    qr = QuantumRegister(3, "q")
    c = ClassicalRegister(2, "c")
    d = ClassicalRegister(2, "d")
    qc = QuantumCircuit(qr, c, d)
    qc.compose(random_circuit(3, 3, max_operands=2, seed=seed), inplace=True)
    qc.measure(0, c[0])
    qc.measure(1, c[1])
    with qc.if_test((c, int(rng.integers(4)))) as else_:
        qc.rx(float(rng.uniform(0, 3)), 2)
        qc.cx(2, 0)
    with else_:
        qc.h(0)
    with qc.if_test(expr.lift(c[0])):
        qc.ry(float(rng.uniform(0, 3)), 1)
    qc.compose(random_circuit(3, 2, max_operands=2, seed=seed + 100), inplace=True)
    qc.measure(2, d[0])
    qc.measure(0, d[1])
    return qc


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_feed_forward_counts_match_exact_distribution(seed):
    qc = feed_forward(seed)
    exact = _spaced(exact_distribution(qc), qc)
    counts = BACKEND.run(qc, shots=20000, seed_simulator=seed).result().get_counts()
    assert all(len(k) == 5 and k[2] == " " for k in counts)
    assert tvd(counts, exact) < 0.02, (counts, exact)


def test_mid_circuit_measurement_matches_basic_simulator():
    qc = QuantumCircuit(2, 3)
    qc.h(0)
    qc.measure(0, 0)
    qc.cx(0, 1)
    qc.h(0)
    qc.measure(0, 1)
    qc.measure(1, 2)
    exact = exact_distribution(qc)
    ours = BACKEND.run(qc, shots=20000, seed_simulator=2).result().get_counts()
    theirs = BasicSimulator().run(qc, shots=20000, seed_simulator=2).result().get_counts()
    assert set(ours) == set(theirs) == set(exact)
    assert tvd(ours, exact) < 0.02 and tvd(theirs, exact) < 0.02


def test_loops_switch_and_reset_match_exact_distribution():
    qr = QuantumRegister(3)
    c = ClassicalRegister(2, "c")
    qc = QuantumCircuit(qr, c)
    theta = Parameter("theta")
    qc.h(0)
    qc.measure(0, c[0])
    with qc.while_loop((c[0], 0)):  # repeat until a 1 is measured
        qc.reset(0)
        qc.h(0)
        qc.measure(0, c[0])
    with qc.for_loop(range(3), loop_parameter=theta):  # the loop variable enters the body
        qc.ry(theta * 0.4, 1)
    with qc.for_loop(range(2)):
        qc.sx(2)
    qc.measure(1, c[1])
    with qc.switch(c) as case:
        with case(1):
            qc.x(2)
        with case(2, 3):
            qc.h(2)
        with case(case.DEFAULT):
            qc.z(2)
    qc.measure(2, c[0])
    exact = exact_distribution(qc)
    counts = BACKEND.run(qc, shots=20000, seed_simulator=4).result().get_counts()
    assert tvd(counts, exact) < 0.02, (counts, exact)


def test_issue_example_mid_circuit_measurement_and_if_else():
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    qc.measure(1, 1)
    counts = OrvekBackend().run(qc, shots=1000).result().get_counts()
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 1000


def test_while_loop_limit_option():
    qc = QuantumCircuit(1, 1)
    with qc.while_loop((qc.clbits[0], 0)):  # never measures: would loop forever
        qc.x(0)
    qc.measure(0, 0)
    # an odd number of X gates leaves |1>, an even number |0>
    assert BACKEND.run(qc, shots=5, while_loop_limit=3).result().get_counts() == {"1": 5}
    assert BACKEND.run(qc, shots=5, while_loop_limit=4).result().get_counts() == {"0": 5}


# ---------------------------------------------------------------- save_statevector and errors

def test_save_statevector_before_final_measurements():
    qc = prepared(3, 8)
    ref = Statevector(qc).data
    qc.append(SaveStatevector(3, label="psi"), qc.qubits)
    qc.measure_all()
    result = BACKEND.run(qc, shots=100).result()
    np.testing.assert_allclose(result.data(0)["psi"].data, ref, atol=1e-9)
    assert sum(result.get_counts().values()) == 100


def _with(instruction_adder, n=2, clbits=1):
    qc = QuantumCircuit(n, clbits)
    instruction_adder(qc)
    return qc


def _break_in_loop(qc):
    with qc.for_loop(range(2)):
        qc.break_loop()


def _opaque(qc):
    from qiskit.circuit import Instruction

    qc.append(Instruction("mystery", 1, 0, []), [0])


def _unbound(qc):
    qc.rx(Parameter("a"), 0)


def _save_after_measure(qc):
    qc.measure(0, 0)
    qc.append(SaveStatevector(2), [0, 1])


def _save_in_branch(qc):
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.append(SaveStatevector(2), [0, 1])


def _greater_condition(qc):
    with qc.if_test(expr.greater(qc.cregs[0], 0) if qc.cregs else expr.less(expr.lift(qc.clbits[0]), True)):
        qc.x(0)


@pytest.mark.parametrize(
    "build, fragment",
    [
        (_break_in_loop, "'break_loop'"),
        (_opaque, "'mystery'"),
        (_unbound, "unbound parameter"),
        (_save_after_measure, "save_statevector after 'measure'"),
        (_save_in_branch, "inside a control-flow block"),
        (_greater_condition, "classical condition"),
    ],
)
def test_unsupported_instructions_raise_naming_them(build, fragment):
    qc = _with(build)
    qc.name = "bad"
    with pytest.raises(OrvekConversionError, match="circuit \"bad\"") as info:
        BACKEND.run(qc, shots=1)
    assert fragment in str(info.value)


def test_conversion_errors_come_before_any_run():
    good = _ghz(2)
    good.measure_all()
    bad = _with(_opaque)
    with pytest.raises(OrvekConversionError):
        BACKEND.run([good, bad], shots=1)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: OrvekBackend(shotz=3), TypeError),
        (lambda: BACKEND.run(_ghz(1), foo=1), TypeError),
        (lambda: BACKEND.run(_ghz(1), method="nope"), ValueError),
        (lambda: BACKEND.run(_ghz(1), shots=-1), ValueError),
        (lambda: BACKEND.run(["not a circuit"]), TypeError),
    ],
)
def test_bad_options(call, exc):
    with pytest.raises(exc):
        call()


def test_circuit_from_qiskit_keeps_bit_numbering():
    qc = QuantumCircuit(3, 4)
    qc.h(2)
    qc.cx(2, 0)
    qc.measure(0, 3)
    c = circuit_from_qiskit(qc)
    assert c.instructions() == [("h", [2], []), ("cx", [2, 0], []), ("measure", [0], [3.0])]


def test_qiskit_primitives_run_on_the_backend():
    from qiskit.primitives import BackendEstimatorV2, BackendSamplerV2
    from qiskit.quantum_info import SparsePauliOp

    qc = _ghz(3)
    qc.measure_all()
    sampler = BackendSamplerV2(backend=BACKEND, options={"seed_simulator": 3})
    counts = sampler.run([qc], shots=500).result()[0].data.meas.get_counts()
    assert set(counts) == {"000", "111"} and sum(counts.values()) == 500

    estimator = BackendEstimatorV2(backend=BACKEND, options={"seed_simulator": 3, "default_precision": 0.01})
    value = estimator.run([(_ghz(3), SparsePauliOp("ZZI"))]).result()[0].data.evs
    assert float(value) == pytest.approx(1.0, abs=1e-12)  # ZZ on a GHZ state has no spread


def test_shots_none_means_the_backend_setting():
    qc = _ghz(1)
    qc.measure_all()
    backend = OrvekBackend(shots=37)
    assert sum(backend.run(qc, shots=None).result().get_counts().values()) == 37


def test_save_statevector_with_a_density_method_is_a_clear_error():
    qc = _ghz(2)
    qc.append(SaveStatevector(2), [0, 1])
    with pytest.raises(OrvekConversionError, match="save_statevector needs a method that keeps the state vector"):
        BACKEND.run(qc, shots=1, method="density_matrix")


def test_box_runs_its_body_in_place():
    boxed, flat = prepared(3, 6), prepared(3, 6)
    with boxed.box():
        boxed.cx(0, 2)
        boxed.ry(0.4, 1)
    flat.cx(0, 2)
    flat.ry(0.4, 1)
    for qc in (boxed, flat):
        qc.h(2)
    assert_same_state(saved_state(boxed), Statevector(flat).data)


def test_stabilizer_method_on_random_cliffords_matches_exact_probabilities():
    from qiskit.quantum_info import random_clifford

    qc = random_clifford(4, seed=6).to_circuit()
    exact = Statevector(qc).probabilities_dict()
    a, b = ClassicalRegister(1, "a"), ClassicalRegister(3, "b")
    measured = QuantumCircuit(qc.qubits, a, b)
    measured.compose(qc, inplace=True)
    # qubit q into classical bit perm[q]: keys are rebuilt from the measurement map
    perm = [2, 0, 3, 1]
    for q in range(4):
        measured.measure(q, perm[q])
    expected = {}
    for key, p in exact.items():
        bits = ["0"] * 4
        for q in range(4):
            bits[3 - perm[q]] = key[3 - q]
        s = "".join(bits)
        spaced = s[:3] + " " + s[3:]
        expected[spaced] = expected.get(spaced, 0) + p
    counts = BACKEND.run(measured, shots=20000, seed_simulator=8, method="stabilizer").result().get_counts()
    assert tvd(counts, expected) < 0.02, (counts, expected)


def test_stabilizer_method_scales_to_many_qubits():
    n = 300
    qc = QuantumCircuit(n, 3)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.x(150)
    qc.measure([0, 150, n - 1], [0, 1, 2])
    result = BACKEND.run(qc, shots=400, seed_simulator=2, method="stabilizer").result()
    counts = result.get_counts()
    assert set(counts) == {"010", "101"} and sum(counts.values()) == 400
    assert result.results[0].method == "stabilizer"


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda qc: qc.t(0), r"\bT\b"),
        (lambda qc: qc.append(SaveStatevector(2), [0, 1]), "save_statevector needs a method"),
    ],
)
def test_stabilizer_method_refuses_what_a_tableau_cannot_hold(build, message):
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    build(qc)
    with pytest.raises((ValueError, OrvekConversionError), match=message):
        BACKEND.run(qc, shots=10, method="stabilizer")
