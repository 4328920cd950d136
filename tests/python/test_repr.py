"""Readable representations of circuits and results: short, stable, and built from the object's
own numbers (qubits, classical bits, instruction count, global phase; backend, precision, shots,
distinct keys)."""

import math

import pytest

import orvek_sim.kelvo_python as k


def _circuit(n, build):
    c = k.Circuit(n)
    build(c)
    return c


@pytest.mark.parametrize(
    "n, build, expected",
    [
        (3, lambda c: None, "<Circuit n_qubits=3 num_cbits=0 instructions=0>"),
        (0, lambda c: None, "<Circuit n_qubits=0 num_cbits=0 instructions=0>"),
        # measure into cbit 4 grows the classical register to 5 bits
        (2, lambda c: (c.h(0), c.cx(0, 1), c.measure(1, 4)), "<Circuit n_qubits=2 num_cbits=5 instructions=3>"),
        (3, lambda c: (c.x(0), c.measure_all()), "<Circuit n_qubits=3 num_cbits=3 instructions=2>"),
        # noise and control flow count as one instruction each
        (
            1,
            lambda c: (c.add_noise(k.NoiseChannel.bit_flip(0.1), 0), c.add_for_loop(3, _circuit(1, lambda b: b.x(0)))),
            "<Circuit n_qubits=1 num_cbits=0 instructions=2>",
        ),
        # the global phase appears when non-zero, in shortest round-trip decimal form
        (1, lambda c: setattr(c, "global_phase", 0.25), "<Circuit n_qubits=1 num_cbits=0 instructions=0 global_phase=0.25>"),
        (1, lambda c: setattr(c, "global_phase", -1.0), "<Circuit n_qubits=1 num_cbits=0 instructions=0 global_phase=-1>"),
        (
            1,
            lambda c: setattr(c, "global_phase", math.pi),
            "<Circuit n_qubits=1 num_cbits=0 instructions=0 global_phase=3.141592653589793>",
        ),
        (1, lambda c: setattr(c, "global_phase", -0.0), "<Circuit n_qubits=1 num_cbits=0 instructions=0>"),
    ],
)
def test_circuit_repr(n, build, expected):
    c = _circuit(n, build)
    assert repr(c) == expected
    assert str(c) == expected


def test_circuit_repr_follows_changes():
    c = k.Circuit(2)
    before = repr(c)
    c.h(0)
    assert repr(c) != before
    assert repr(c) == "<Circuit n_qubits=2 num_cbits=0 instructions=1>"


def _bell():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    return c


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(shots=1000, seed=1), "<SimulationResult backend=statevector precision=f64 shots=1000 keys=2>"),
        (dict(shots=10, seed=1, precision="f32"), "<SimulationResult backend=statevector precision=f32 shots=10 keys=2>"),
        (dict(shots=50, seed=3, backend="density"), "<SimulationResult backend=density_matrix precision=f64 shots=50 keys=2>"),
        (dict(shots=0), "<SimulationResult backend=statevector precision=f64 shots=0 keys=0>"),
    ],
)
def test_result_repr(kwargs, expected):
    r = k.run(_bell(), **kwargs)
    assert repr(r) == expected
    # the numbers agree with the counts the result holds
    counts = r.counts()
    assert f"shots={sum(counts.values())} keys={len(counts)}>" in repr(r)


def test_result_repr_of_a_deterministic_circuit_has_one_key():
    c = k.Circuit(3)
    c.x(2)
    c.measure_all()
    assert repr(k.run(c, shots=7, seed=0)) == "<SimulationResult backend=statevector precision=f64 shots=7 keys=1>"


def test_noise_channel_reprs_are_unchanged():
    assert repr(k.NoiseChannel.bit_flip(0.1)) == "NoiseChannel.bit_flip(p=0.1)"
    assert repr(k.NoiseChannel.depolarizing(1.0)) == "NoiseChannel.depolarizing(p=1)"
