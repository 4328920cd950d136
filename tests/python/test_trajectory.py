"""Trajectory execution of noisy and dynamic circuits through run(): trajectory count, the
recording flag, register keys of num_cbits characters, reset, the returned (last) state, global
phase, precision and seeded reproducibility."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k


def test_shots_zero_runs_one_trajectory_and_returns_a_collapsed_state():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.cx(0, 1)
    for seed in range(8):
        r = k.run(c, shots=0, seed=seed)
        assert r.counts() == {}
        sv = r.statevector()
        probs = np.abs(sv) ** 2
        # |00> or |11>, never the superposition
        assert sorted(np.round(probs, 12).tolist()) == [0.0, 0.0, 0.0, 1.0]
        assert probs[1] == 0 and probs[2] == 0


def test_noise_without_measurement_returns_one_trajectory_and_no_counts():
    c = k.Circuit(1)
    c.add_noise(k.NoiseChannel.bit_flip(0.5), 0)
    seen = set()
    for seed in range(20):
        r = k.run(c, shots=100, seed=seed)
        assert r.counts() == {}
        sv = r.statevector()
        # a pure basis state (one sampled trajectory), not the averaged mixture
        assert np.abs(sv).tolist() in ([1.0, 0.0], [0.0, 1.0])
        seen.add(int(abs(sv[1]) > 0.5))
    assert seen == {0, 1}


def test_reset_between_measurements():
    c = k.Circuit(1)
    c.x(0)
    c.measure(0, 0)
    c.reset(0)
    c.measure(0, 1)
    assert k.run(c, shots=64, seed=1).counts() == {"01": 64}


def test_reset_of_a_superposition_always_gives_zero_and_keeps_the_partner():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.reset(0)
    c.measure(0, 0)
    c.measure(1, 1)
    counts = k.run(c, shots=4000, seed=2).counts()
    assert set(counts) == {"00", "10"}
    assert abs(counts["10"] / 4000 - 0.5) <= 5 * math.sqrt(0.25 / 4000)


def test_measure_all_keys_follow_num_cbits():
    # measure(0, 3) makes num_cbits 4; the following measure_all makes the circuit dynamic, so the
    # keys are the 4-character register, with cbit 3 holding qubit 0's first measurement.
    c = k.Circuit(2)
    c.x(0)
    c.measure(0, 3)
    c.measure_all()
    assert c.has_dynamic() is True
    assert k.run(c, shots=10, seed=0).counts() == {"1001": 10}


def test_noisy_static_circuit_uses_register_keys():
    c = k.Circuit(3)
    c.x(0)
    c.add_noise(k.NoiseChannel.bit_flip(0.0), 1)
    c.measure(0, 2)
    assert k.run(c, shots=5, seed=0).counts() == {"100": 5}


def test_measurement_only_inside_a_body_records_counts():
    c = k.Circuit(1)
    c.x(0)
    body = k.Circuit(1)
    body.measure(0, 0)
    c.add_for_loop(1, body)
    assert k.run(c, shots=6, seed=0).counts() == {"1": 6}
    quiet = k.Circuit(1)
    quiet.add_for_loop(2, k.Circuit(1))
    assert k.run(quiet, shots=6, seed=0).counts() == {}


def test_global_phase_is_applied_to_the_returned_trajectory():
    c = k.Circuit(1)
    c.h(0)
    c.measure(0, 0)
    c.id(0)  # a gate after the measurement makes the circuit dynamic
    c.global_phase = math.pi / 2
    for seed in range(6):
        sv = k.run(c, shots=1, seed=seed).statevector()
        nonzero = sv[np.abs(sv) > 0.5]
        assert nonzero.shape == (1,)
        assert nonzero[0] == pytest.approx(1j, abs=1e-12)


def noisy_circuit(swap_order=False):
    c = k.Circuit(3)
    for q in range(3):
        c.h(q)
    a = (k.NoiseChannel.depolarizing(0.3), 0)
    b = (k.NoiseChannel.amplitude_damping(0.5), 2)
    for channel, q in ([b, a] if swap_order else [a, b]):
        c.add_noise(channel, q)
    c.cx(0, 1)
    c.measure(1, 1)
    c.x(2)
    c.c_if_last([1], 1)
    c.measure_all()
    return c


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_seeded_runs_repeat_and_noise_order_changes_the_draws(precision):
    c = noisy_circuit()
    first = k.run(c, shots=500, seed=123, precision=precision)
    again = k.run(c, shots=500, seed=123, precision=precision)
    assert first.counts() == again.counts()
    np.testing.assert_array_equal(first.statevector(), again.statevector())
    swapped = k.run(noisy_circuit(swap_order=True), shots=500, seed=123, precision=precision)
    assert swapped.counts() != first.counts()
    other_seed = k.run(c, shots=500, seed=124, precision=precision)
    assert other_seed.counts() != first.counts()


def test_precision_of_the_returned_state():
    c = noisy_circuit()
    assert k.run(c, shots=3, seed=0, precision="f32").statevector().dtype == np.complex64
    assert k.run(c, shots=3, seed=0, precision="f64").statevector().dtype == np.complex128


def test_unseeded_runs_still_produce_valid_counts():
    c = k.Circuit(1)
    c.h(0)
    c.measure(0, 0)
    c.reset(0)
    c.measure(0, 0)
    assert k.run(c, shots=50).counts() == {"0": 50}


def test_the_circuit_is_copied_before_the_run():
    c = k.Circuit(1)
    c.add_noise(k.NoiseChannel.bit_flip(1.0), 0)
    c.measure(0, 0)
    r = k.run(c, shots=4, seed=0)
    c.x(0)
    assert r.counts() == {"1": 4}


def _prefix_circuit(n=16):
    # Six brickwork layers before the first noise instruction (a gate prefix shared by every
    # trajectory), then noise, mid-circuit measurements and a gate between them.
    import random

    rng = random.Random(5)
    c = k.Circuit(n)
    for layer in range(6):
        for q in range(n):
            c.u(rng.uniform(-3, 3), rng.uniform(-3, 3), rng.uniform(-3, 3), q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    c.add_noise(k.NoiseChannel.depolarizing(0.3), 3)
    c.measure(3, 0)
    c.h(0)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.4), 15)
    c.measure(15, 1)
    c.measure(0, 2)
    return c


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_seeded_counts_with_a_long_gate_prefix_are_pinned(precision):
    # Counts recorded before the gate prefix was computed once and shared by the trajectories:
    # sharing it must not change a single draw.
    want = {"000": 12, "001": 13, "010": 1, "011": 2, "100": 14, "101": 10, "110": 3, "111": 5}
    r = k.run(_prefix_circuit(), shots=60, seed=2024, precision=precision)
    assert r.counts() == want
