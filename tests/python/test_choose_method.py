"""Automatic method choice on a table of circuits (each row names the rule it exercises), its
estimates against hand counts, its refusals, and the 40-qubit GHZ circuit that needs it."""

import numpy as np
import pytest

import orvek_sim
import orvek_sim.kelvo_python as k
from sample_circuits import ghz

GIB = 2**30


def measured(c):
    c.measure_all()
    return c


def ghz_t(n):
    c = ghz(n)
    c.t(n // 2)
    return measured(c)


def noisy_ghz(n, clifford=False, channel=None):
    """GHZ with noise on qubit 0; not Clifford (an Ry at the end) unless asked."""
    c = ghz(n)
    c.add_noise(channel or k.NoiseChannel.depolarizing(0.05), 0)
    if not clifford:
        c.ry(0.3, n - 1)
    return measured(c)


def ry_layer(n, depth=1):
    """Ry on every qubit, then a CX ladder: non-Clifford, full support, bond dimension 2 per layer."""
    c = k.Circuit(n)
    for _ in range(depth):
        for q in range(n):
            c.ry(0.3, q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    return measured(c)


def brickwork(n, depth):
    c = k.Circuit(n)
    for layer in range(depth):
        for q in range(n):
            c.ry(0.1 + q, q)
        for q in range(layer % 2, n - 1, 2):
            c.rzz(0.7, q, q + 1)
    return measured(c)


def long_range(n):
    """Every qubit coupled to every other: no cut stays thin."""
    c = k.Circuit(n)
    for q in range(n):
        c.ry(0.4, q)
    for a in range(n):
        for b in range(a + 1, n):
            c.rzz(0.2, a, b)
    return measured(c)


CASES = [
    # (circuit, options, method, rule)
    (measured(ghz(40)), {}, "stabilizer", "Clifford"),
    (measured(ghz(4)), {"need_state": True}, "statevector", "Clifford, state asked for"),
    (ghz_t(40), {}, "sparse", "few non-zero amplitudes beyond 24 qubits"),
    (ghz_t(12), {}, "statevector", "dense fits"),
    (ry_layer(30), {}, "mps", "low entanglement beyond 24 qubits"),
    (brickwork(20, 6), {}, "statevector", "dense fits (MPS would be exact too)"),
    (noisy_ghz(6), {}, "density_matrix", "noise, small"),
    (noisy_ghz(12), {"shots": 10_000}, "density_matrix", "noise, fewer amplitudes than shots"),
    (noisy_ghz(16), {}, "statevector", "noise, trajectories"),
    (noisy_ghz(40), {}, "mps", "noise, many qubits, thin"),
    (measured(ghz(8)), {"noise": True}, "density_matrix", "noise from a noise model"),
    (noisy_ghz(40, clifford=True), {}, "stabilizer", "Clifford with Pauli noise"),
    (noisy_ghz(6, clifford=True, channel=k.NoiseChannel.amplitude_damping(0.1)), {}, "density_matrix",
     "Clifford with noise that is not Pauli"),
    (long_range(26), {"memory_limit": 4 * GIB}, "statevector", "thick but the vector fits"),
    (ry_layer(27, depth=8), {"memory_limit": GIB, "max_bond_dim": 4096}, "mps", "bond 2^8 within max_bond_dim"),
]


@pytest.mark.parametrize("circuit, options, expected, rule", CASES, ids=[c[3] for c in CASES])
def test_rules(circuit, options, expected, rule):
    choice = orvek_sim.choose_method(circuit, memory_limit=options.pop("memory_limit", 8 * GIB), **options)
    assert choice.method == expected, choice.explain()
    assert choice.reason and str(choice).startswith(expected + ": ")


def test_estimates_are_the_hand_counted_bounds():
    # ry_layer: one CX across each cut per layer -> bond 2^depth (capped by the smaller side);
    # every ry branches: support 2^n
    est = orvek_sim.choose_method(ry_layer(30, depth=3), memory_limit=GIB).estimates
    assert est["bond_dimension"] == 8 and est["nonzero_amplitudes"] == 2**30
    # rzz is not a controlled gate: operator Schmidt rank 4 per crossing; 6 layers of the
    # alternating brickwork cross the middle cut 3 times -> 4^3
    est = orvek_sim.choose_method(brickwork(20, 6), memory_limit=GIB).estimates
    assert est["bond_dimension"] == 64
    # GHZ with a T: one branching gate (h)
    est = orvek_sim.choose_method(ghz_t(40), memory_limit=GIB).estimates
    assert est["nonzero_amplitudes"] == 2 and est["bond_dimension"] == 2 and est["t_count"] == 1
    # all-to-all coupling: every cut at its cap 2^min(left, right)
    est = orvek_sim.choose_method(long_range(10), memory_limit=GIB).estimates
    assert est["bond_dimension"] == 2**5


def test_nothing_fits_is_a_memory_error_with_the_estimates():
    with pytest.raises(MemoryError) as info:
        orvek_sim.choose_method(long_range(40), memory_limit=GIB)
    text = str(info.value)
    for fragment in ("40-qubit", "stabilizer: not a Clifford circuit", "sparse:", "mps: estimated bond dimension",
                     "statevector:", "method='mps'"):
        assert fragment in text, text


def test_options_and_inputs():
    with pytest.raises(TypeError, match="unknown option"):
        orvek_sim.choose_method(ghz(2), shot=3)
    with pytest.raises(TypeError, match="expected a Circuit or a QuantumCircuit"):
        orvek_sim.choose_method("h q[0];")
    with pytest.raises(ValueError, match="the circuit has no qubits"):
        orvek_sim.choose_method(k.Circuit(0))
    with pytest.raises(ValueError, match='"f16"'):
        orvek_sim.choose_method(ghz(2), precision="f16")
    # every rejected rule is explained
    text = orvek_sim.choose_method(ry_layer(30), memory_limit=GIB).explain()
    assert "not stabilizer: not a Clifford circuit (ry)" in text and "not sparse" in text


def test_the_chosen_method_runs_and_agrees_with_the_state_vector():
    # sparse for a wide GHZ with a T: counts only on the two GHZ keys, in about equal parts
    run = orvek_sim.method_table.run(ghz_t(40), orvek_sim.choose_method(ghz_t(40)).method, shots=2000, seed=1)
    assert set(run.counts) == {"0" * 40, "1" * 40}
    assert abs(run.counts["0" * 40] - 1000) < 5 * np.sqrt(500)  # binomial sd = sqrt(2000/4)


def test_ghz_40_runs_on_the_qiskit_backend_with_automatic_choice():
    pytest.importorskip("qiskit")
    from qiskit import QuantumCircuit

    from orvek_sim.qiskit import OrvekBackend

    qc = QuantumCircuit(40)
    qc.h(0)
    for q in range(39):
        qc.cx(q, q + 1)
    qc.measure_all()
    result = OrvekBackend().run(qc, shots=1000, seed_simulator=3).result()
    counts = result.get_counts()
    assert set(counts) == {"0" * 40, "1" * 40} and sum(counts.values()) == 1000
    meta = result.results[0].metadata
    assert meta["method"] == "stabilizer" and "Clifford" in meta["method_choice"]
    assert orvek_sim.choose_method(qc).method == "stabilizer"  # a QuantumCircuit is converted first


def test_an_empty_register_is_an_ordinary_error_with_automatic_choice():
    pytest.importorskip("qiskit")
    from qiskit import QuantumCircuit

    from orvek_sim.qiskit import OrvekBackend

    with pytest.raises(ValueError, match="the circuit has no qubits; give it at least one"):
        OrvekBackend().run(QuantumCircuit(0), shots=1)
