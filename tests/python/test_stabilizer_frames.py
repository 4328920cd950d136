"""orvek_sim.stabilizer: dynamic Clifford circuits with noise and feedback, sampled on Pauli frames
(or shot by shot on tableaux), against the state-vector trajectory method, exact syndromes of a
repetition code, teleportation, the array layouts, and the stabilizer route of the command line
and the Qiskit backend."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from orvek_sim import _frames
from orvek_sim import stabilizer as st

PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1.0, -1.0])]


def tuples(m):
    return [[(float(z.real), float(z.imag)) for z in row] for row in np.asarray(m, dtype=complex)]


def pauli2_channel(weights):
    """Two-qubit Pauli channel {(p0, p1): probability} (p0 on the first qubit); identity takes the rest."""
    ops = [tuples(math.sqrt(1 - sum(weights.values())) * np.eye(4))]
    ops += [tuples(math.sqrt(w) * np.kron(PAULI[p1], PAULI[p0])) for (p0, p1), w in weights.items()]
    return k.NoiseChannel2.custom(ops)


def chi2_threshold(dof, z=4.75):
    """Upper quantile of chi-square(dof) at about 1e-6 (Wilson–Hilferty)."""
    return dof * (1 - 2 / (9 * dof) + z * math.sqrt(2 / (9 * dof))) ** 3


def assert_same_law(a, b):
    """Two-sample chi-square on two counts dicts of equal totals: fails with probability ~1e-6
    when both are samples of one distribution."""
    keys = set(a) | set(b)
    stat = sum((a.get(x, 0) - b.get(x, 0)) ** 2 / (a.get(x, 0) + b.get(x, 0)) for x in keys)
    dof = max(len(keys) - 1, 1)
    assert stat < chi2_threshold(dof), (stat, dof, a, b)


def random_dynamic_circuit(seed, n=3):
    """Clifford layers, Pauli noise, mid-circuit measurements, resets and Pauli feed-forward."""
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    cbit = 0
    for layer in range(4):
        for q in range(n):
            g = rng.integers(4)
            (c.h, c.s, c.sx, c.sdg)[g](q)
        a, b = rng.choice(n, 2, replace=False)
        (c.cx, c.cz, c.cy)[rng.integers(3)](int(a), int(b))
        c.add_noise(k.NoiseChannel.depolarizing(0.15), int(rng.integers(n)))
        c.add_noise(k.NoiseChannel.phase_damping(0.3), int(rng.integers(n)))
        c.add_noise_2q(pauli2_channel({(1, 3): 0.1, (2, 0): 0.05}), int(a), int(b))
        q = int(rng.integers(n))
        c.measure(q, cbit)
        fix = k.Circuit(n)
        (fix.x, fix.z, fix.y)[rng.integers(3)](int(rng.integers(n)))
        c.add_if_else([cbit], 1, fix, None)
        cbit += 1
        if layer % 2:
            c.reset(int(rng.integers(n)))
    c.add_noise(k.NoiseChannel.bit_flip(0.1), 0)
    cases = []
    for label in (0, 1):
        body = k.Circuit(n)
        body.x(label + 1)
        cases.append((label, body))
    c.add_switch([0, 1], cases)
    for q in range(n):
        c.measure(q, cbit + q)
    return c


def frames_counts(c, shots, seed, per_shot=False):
    rows = _frames.sample(c.to_bytes(), shots, seed, False, None, per_shot)
    keys = ["".join(map(str, r[::-1])) for r in rows]
    out = {}
    for key in keys:
        out[key] = out.get(key, 0) + 1
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_dynamic_circuits_follow_the_trajectory_law(seed):
    c = random_dynamic_circuit(seed)
    assert st.method(c) == "frames"
    shots = 20000
    ours = st.counts(c, shots, seed=seed)
    theirs = k.run(c, shots=shots, seed=seed + 100, backend="statevector").counts()
    assert sum(ours.values()) == shots
    assert_same_law(ours, theirs)
    # The per-shot tableaux sample the same law with their own draws.
    assert_same_law(ours, frames_counts(c, shots, seed + 1, per_shot=True))


def test_bodies_that_measure_run_on_tableaux_with_the_trajectory_law():
    # Repeat-until-success: re-prepare |+> and measure until the outcome is 0, then a noisy CX.
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    body = k.Circuit(2)
    body.h(0)
    body.measure(0, 0)
    body.add_noise(k.NoiseChannel.bit_flip(0.2), 1)
    c.add_while_loop([0], 1, body, 3)
    c.h(0)
    c.cx(0, 1)
    c.measure(0, 1)
    c.measure(1, 2)
    assert st.method(c) == "tableaux"
    shots = 20000
    assert_same_law(st.counts(c, shots, seed=4), k.run(c, shots=shots, seed=5, backend="statevector").counts())


def repetition_code(distance, rounds, flipped=None, noise=0.0):
    """Data qubits 0..d-1, ancillas d..2d-2 measuring Z_i Z_{i+1}; one cbit per measurement."""
    d = distance
    c = k.Circuit(2 * d - 1)
    if flipped is not None:
        c.x(flipped)
    cbit = 0
    syndromes = []
    for _ in range(rounds):
        if noise:
            for i in range(d):
                c.add_noise(k.NoiseChannel.bit_flip(noise), i)
        for i in range(d - 1):
            c.cx(i, d + i)
            c.cx(i + 1, d + i)
        row = []
        for i in range(d - 1):
            c.measure(d + i, cbit)
            c.reset(d + i)
            row.append(cbit)
            cbit += 1
        syndromes.append(row)
    return c, syndromes


def test_repetition_code_syndromes_are_exact():
    c, syndromes = repetition_code(5, 3)
    checks = [[b] for row in syndromes for b in row]
    assert not st.sample_parities(c, 10000, checks, seed=1).any()
    for flipped, expect in [(0, [1, 0, 0, 0]), (2, [0, 1, 1, 0]), (4, [0, 0, 0, 1])]:
        c, syndromes = repetition_code(5, 3, flipped)
        got = st.sample_parities(c, 5000, [[b] for row in syndromes for b in row], seed=2)
        assert (got == np.tile(expect, 3)).all(), flipped
        # Detection events (changes between rounds) are all zero.
        events = [[a, b] for r0, r1 in zip(syndromes, syndromes[1:]) for a, b in zip(r0, r1)]
        assert not st.sample_parities(c, 1000, events, seed=3).any()


def test_detection_event_rates_of_a_noisy_repetition_code():
    # One bit flip of probability p on each data qubit per round: the first-round detector
    # between data qubits i and i+1 fires when exactly one of them flipped, 2p(1-p).
    p, shots = 0.05, 200000
    c, syndromes = repetition_code(3, 2, noise=p)
    got = st.sample_parities(c, shots, [[syndromes[0][0]], [syndromes[0][1]]], seed=6).mean(axis=0)
    want = 2 * p * (1 - p)
    assert np.all(np.abs(got - want) < 6 * math.sqrt(want * (1 - want) / shots)), got


def teleport(prepare, undo):
    """Teleports the state `prepare` makes on qubit 0 to qubit 2, undoes it there and measures."""
    c = k.Circuit(3)
    prepare(c)
    c.h(1)
    c.cx(1, 2)
    c.cx(0, 1)
    c.h(0)
    c.measure(0, 0)
    c.measure(1, 1)
    fx = k.Circuit(3)
    fx.x(2)
    c.add_if_else([1], 1, fx, None)
    fz = k.Circuit(3)
    fz.z(2)
    c.add_if_else([0], 1, fz, None)
    undo(c)
    c.measure(2, 2)
    return c


@pytest.mark.parametrize(
    "prepare, undo",
    [
        (lambda c: c.x(0), lambda c: c.x(2)),
        (lambda c: c.h(0), lambda c: c.h(2)),
        (lambda c: (c.h(0), c.s(0)), lambda c: (c.sdg(2), c.h(2))),  # |+i>
    ],
)
def test_teleportation_delivers_the_state(prepare, undo):
    c = teleport(prepare, undo)
    assert st.method(c) == "frames"
    rows = st.sample(c, 4096, seed=8)
    assert not rows[:, 2].any()
    assert 0.4 < rows[:, 0].mean() < 0.6 and 0.4 < rows[:, 1].mean() < 0.6


def test_layouts_and_seeds():
    c = random_dynamic_circuit(5, n=4)
    bits = st.sample(c, 3000, seed=11)
    assert bits.dtype == np.uint8 and bits.shape == (3000, 8) and set(np.unique(bits)) <= {0, 1}
    packed = st.sample(c, 3000, seed=11, packed=True)
    assert packed.shape == (3000, 1)
    assert (np.unpackbits(packed, axis=1, bitorder="little", count=8) == bits).all()
    assert (st.sample(c, 3000, seed=11) == bits).all()
    assert not (st.sample(c, 3000, seed=12) == bits).all()
    checks = [[0, 1], [2], [], [3, 4, 5, 6, 7]]
    assert (st.sample_parities(c, 3000, checks, seed=11) == st.parities(bits, checks)).all()
    assert st.sample(c, 0).shape == (0, 8)
    counts = st.counts(c, 3000, seed=11)
    assert sum(counts.values()) == 3000 and all(len(key) == 8 for key in counts)
    assert counts.get("".join(map(str, bits[0][::-1]))) >= 1  # classical bit 0 last


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: st.sample("circuit", 10), TypeError, "circuit must be"),
        (lambda: st.sample(k.Circuit(1), -1), ValueError, "shots must be 0 or more"),
        (lambda: st.sample(k.Circuit(1), 10, seed=-1), ValueError, "seed must be between"),
        (lambda: st.sample_parities(repetition_code(3, 1)[0], 10, [[2]]), ValueError,
         "parity 0 names classical bit 2, but the circuit has 2 classical bits"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_refusals_name_the_instruction():
    c = k.Circuit(1)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.25), 0)
    with pytest.raises(ValueError, match=r"Pauli noise only; AmplitudeDamping \{ gamma: 0.25 \} is not a Pauli"):
        st.sample(c, 10)
    c = k.Circuit(1)
    c.measure(0, 0)
    c.t(0)
    with pytest.raises(ValueError, match="비-Clifford 게이트 T"):
        st.sample(c, 10)


def test_stabilizer_route_of_the_command_line(tmp_path, capsys):
    from orvek_sim.cli import main

    path = tmp_path / "reset.qasm"
    path.write_text(
        'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[2];\n'
        "h q[0];\nmeasure q[0] -> c[0];\nreset q[0];\nif (c == 1) x q[1];\nmeasure q[1] -> c[1];\n"
    )
    code = main(["run", str(path), "--backend", "stabilizer", "--shots", "2000", "--seed", "3", "--json"])
    out, _ = capsys.readouterr()
    assert code == 0
    import json

    counts = json.loads(out)["counts"]
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 2000


def test_qiskit_stabilizer_method_takes_feedback_and_resets():
    qiskit = pytest.importorskip("qiskit")
    from orvek_sim.qiskit import OrvekBackend

    qc = qiskit.QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(0)
    qc.reset(1)
    qc.h(1)
    qc.measure(1, 1)
    qc.measure(0, 1 - 1)
    counts = OrvekBackend().run(qc, shots=4000, seed_simulator=2, method="stabilizer").result().get_counts()
    assert set(counts) <= {"00", "10"} and sum(counts.values()) == 4000
    assert 1700 < counts.get("10", 0) < 2300


def test_every_control_flow_kind_with_pauli_bodies_is_exact():
    # Two fair bits c0, c1, then Paulis steered by them; each target qubit's outcome is a known
    # function of (c0, c1), checked shot by shot on frames and on tableaux.
    n = 10
    c = k.Circuit(n)
    c.h(0)
    c.measure(0, 0)
    c.h(1)
    c.measure(1, 1)

    def body(*qubits):
        b = k.Circuit(n)
        for q in qubits:
            b.x(q)
        return b

    # switch on (c0, c1): label 1 (c0 = 1, c1 = 0) flips 2, a repeated label never runs, the
    # default covers the other three values.
    c.add_switch([0, 1], [(1, body(2)), (None, body(5)), (1, body(4)), (3, body(3, 3))])
    c.add_while_loop([0], 1, body(6), 3)  # three flips when c0 = 1
    c.add_while_loop([0], 1, body(7), 2)  # two flips: nothing
    c.x(8)
    c.c_if_last([1, 0], 3)  # both bits set
    loop = k.Circuit(n)
    loop.add_if_else([1], 0, body(9), body())  # three times when c1 = 0
    c.add_for_loop(3, loop)
    for q in range(2, n):
        c.measure(q, q)
    assert st.method(c) == "frames"
    for per_shot in (False, True):
        rows = _frames.sample(c.to_bytes(), 2000, 9, False, None, per_shot).astype(int)
        c0, c1 = rows[:, 0], rows[:, 1]
        packed = c0 + 2 * c1
        want = {
            2: packed == 1, 3: np.zeros_like(c0), 4: np.zeros_like(c0), 5: (packed == 0) | (packed == 2),
            6: c0 == 1, 7: np.zeros_like(c0), 8: (c0 == 1) & (c1 == 1), 9: c1 == 0,
        }
        for q, expect in want.items():
            assert (rows[:, q] == expect.astype(int)).all(), (per_shot, q)
        assert 0.4 < c0.mean() < 0.6 and 0.4 < c1.mean() < 0.6


CHILD = """
from orvek_sim import kelvo_python as k
from orvek_sim import stabilizer as st
c = k.Circuit(30)
c.h(0)
for q in range(29):
    c.cx(q, q + 1)
    c.add_noise(k.NoiseChannel.depolarizing(0.01), q)
c.measure(0, 0)
if {per_shot}:
    body = k.Circuit(30)
    body.h(0)
    body.measure(0, 0)
    c.add_while_loop([0], 1, body, 5)
print(st.method(c), flush=True)
try:
    st.sample_parities(c, 10**12, [], seed=1)  # no columns: nothing to allocate
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("per_shot", [False, True])
def test_ctrl_c_stops_a_long_sample(per_shot):
    import os
    import signal
    import subprocess
    import sys
    import time

    p = subprocess.Popen([sys.executable, "-c", CHILD.format(per_shot=per_shot)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert p.stdout.readline().strip() == ("tableaux" if per_shot else "frames")
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert out.strip() == "interrupted", (out, err)
