"""Sparse backend through run(): states against the NumPy reference, permutation circuits on 128
qubits, result members and their messages, error texts, seeded reproducibility, trajectories."""

import math
import threading

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, random_circuit, zero_state

# Engine errors reach Python as the display text of an Unsupported error value.
UNSUPPORTED = "지원되지 않음: "
CAPACITY_TEXT = UNSUPPORTED + (
    "sparse 백엔드: 비영 진폭 수(nnz={})가 max_entries={} 를 초과했습니다 — 이 회로는 sparse-friendly 하지 "
    "않습니다. method='statevector' 또는 method='mps' 를 권장합니다 (또는 sparse_max_entries 를 늘리세요)."
)


def run_sparse(c, **kw):
    kw.setdefault("backend", "sparse")
    return k.run(c, **kw)


@pytest.mark.parametrize("n,depth,seed", [(1, 30, 1), (2, 40, 6), (3, 60, 2), (5, 120, 3), (8, 150, 4), (12, 120, 5)])
def test_random_circuits_match_the_dense_reference(n, depth, seed):
    rng = np.random.default_rng(seed)
    c, psi = random_circuit(rng, n, depth, [g for g in sorted(GATES) if GATES[g][1] <= n])
    r = run_sparse(c, shots=0)
    np.testing.assert_allclose(np.asarray(r.statevector()), psi, atol=1e-12)
    np.testing.assert_allclose(np.asarray(r.probabilities()), np.abs(psi) ** 2, atol=1e-12)
    assert r.sparse_nnz == int(np.count_nonzero(np.abs(r.statevector()) > 0))


@pytest.mark.parametrize("name", sorted(GATES))
def test_every_gate_on_a_superposition(name):
    """Each gate alone, on a state that populates every basis state of 4 qubits with distinct
    amplitudes, so every matrix entry is exercised."""
    rng = np.random.default_rng(abs(hash(name)) % 1000)
    n = 4
    c = k.Circuit(n)
    psi = zero_state(n)
    for q in range(n):
        t, p, lam = (float(a) for a in rng.uniform(-3, 3, 3))
        c.u(t, p, lam, q)
        psi = apply_matrix(psi, GATES["u"][2](t, p, lam), [q])
    n_angles, n_qubits, build = GATES[name]
    angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
    qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
    getattr(c, name)(*angles, *qubits)
    psi = apply_matrix(psi, build(*angles), qubits)
    np.testing.assert_allclose(np.asarray(run_sparse(c, shots=0).statevector()), psi, atol=1e-12)


def test_unitary_up_to_ten_qubits_and_refusal_above():
    rng = np.random.default_rng(9)
    a = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    u, _ = np.linalg.qr(a)
    c = k.Circuit(5)
    c.h(4)
    c.apply_unitary(u, [3, 0, 4])
    psi = apply_matrix(apply_matrix(zero_state(5), GATES["h"][2](), [4]), u, [3, 0, 4])
    np.testing.assert_allclose(np.asarray(run_sparse(c, shots=0).statevector()), psi, atol=1e-12)
    big = k.Circuit(11)
    big.apply_unitary(np.eye(2**11, dtype=complex), list(range(11)))
    with pytest.raises(ValueError) as e:
        run_sparse(big)
    assert str(e.value) == UNSUPPORTED + (
        "sparse 백엔드: 잘못된 게이트 — sparse 백엔드의 임의 unitary 는 k ≤ 10 큐비트만 지원 (요청 k=11)"
    )


def adder_like_permutation(n, rng, steps):
    """X, CX, CCX, CZ and SWAP gates on n qubits with the basis state they map |0...0> to,
    followed on a plain list of bits."""
    c = k.Circuit(n)
    bits = [0] * n
    sign = 1
    for _ in range(steps):
        kind = rng.integers(5)
        if kind == 0:
            q = int(rng.integers(n))
            c.x(q)
            bits[q] ^= 1
        elif kind == 1:
            a, b = (int(v) for v in rng.choice(n, 2, replace=False))
            c.cx(a, b)
            bits[b] ^= bits[a]
        elif kind == 2:
            a, b, t = (int(v) for v in rng.choice(n, 3, replace=False))
            c.ccx(a, b, t)
            bits[t] ^= bits[a] & bits[b]
        elif kind == 3:
            a, b = (int(v) for v in rng.choice(n, 2, replace=False))
            c.cz(a, b)
            sign *= -1 if bits[a] and bits[b] else 1
        else:
            a, b = (int(v) for v in rng.choice(n, 2, replace=False))
            c.swap(a, b)
            bits[a], bits[b] = bits[b], bits[a]
    return c, "".join(str(b) for b in reversed(bits)), sign


def test_128_qubit_permutation_circuit_keeps_one_entry():
    rng = np.random.default_rng(128)
    c, key, _ = adder_like_permutation(128, rng, 4000)
    c.measure_all()
    r = run_sparse(c, shots=500, seed=3)
    assert r.counts() == {key: 500}
    assert r.sparse_nnz == 1
    assert r.sparse_peak_nnz == 1
    assert len(key) == 128 and "1" in key
    with pytest.raises(ValueError, match="N>20"):
        r.statevector()


def test_permutation_phases_on_20_qubits_with_the_dense_copy():
    rng = np.random.default_rng(20)
    c, key, sign = adder_like_permutation(20, rng, 600)
    sv = np.asarray(run_sparse(c, shots=0).statevector())
    want = np.zeros(2**20, dtype=complex)
    want[int(key, 2)] = sign
    np.testing.assert_array_equal(sv, want)


def test_expectation_against_numpy_and_independent_of_the_dense_copy():
    rng = np.random.default_rng(4)
    c, psi = random_circuit(rng, 6, 60)
    terms = []
    for _ in range(12):
        codes = [int(v) for v in rng.integers(0, 4, 6)]
        terms.append((codes, float(rng.normal()), float(rng.normal())))
    mats = [np.eye(2), GATES["x"][2](), GATES["y"][2](), GATES["z"][2]()]
    want = 0
    for codes, re, im in terms:
        phi = psi
        for q, code in enumerate(codes):
            phi = apply_matrix(phi, mats[code], [q])
        want += (re + 1j * im) * np.vdot(psi, phi)
    assert run_sparse(c, shots=0).expectation(terms) == pytest.approx(want.real, abs=1e-12)
    # Above 20 qubits there is no dense copy; the kept sparse state answers.
    wide = k.Circuit(40)
    wide.h(39)
    wide.cx(39, 0)
    r = run_sparse(wide, shots=0)
    xx = [1] + [0] * 38 + [1]
    zz = [3] + [0] * 38 + [3]
    assert r.expectation([(xx, 1.0, 0.0), (zz, 0.5, 0.0)]) == pytest.approx(1.5, abs=1e-12)
    assert r.expectation([]) == 0.0
    with pytest.raises(ValueError) as e:
        r.expectation([([3], 1.0, 0.0)])
    assert str(e.value) == "expectation(): Pauli string 길이 1 가 큐비트 수 40 와 불일치"
    with pytest.raises(ValueError) as e:
        r.expectation([([4] + [0] * 39, 1.0, 0.0)])
    assert str(e.value) == "invalid Pauli code 4 (0=I,1=X,2=Y,3=Z)"


def test_result_members_and_messages():
    c = k.Circuit(21)
    c.h(0)
    c.cx(0, 20)
    r = run_sparse(c, shots=0)
    assert (r.backend, r.precision, r.sparse_nnz, r.sparse_peak_nnz) == ("sparse", "f64", 2, 2)
    for name in ("mps_max_bond_dim", "mps_final_norm_sq", "mps_observed_max_bond_dim"):
        assert getattr(r, name) is None
    with pytest.raises(ValueError) as e:
        r.statevector()
    assert str(e.value) == (
        "statevector(): sparse 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 N≤20 회로로 "
        "다시 실행하세요"
    )
    with pytest.raises(ValueError) as e:
        r.probabilities()
    assert str(e.value) == "probabilities(): sparse 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요"
    with pytest.raises(ValueError, match="backend='density_matrix'"):
        r.density_matrix()
    assert k.run(c, shots=0).sparse_nnz is None


def test_global_phase_applies_to_the_dense_copy_only():
    c = k.Circuit(20)
    c.x(19)
    c.global_phase = math.pi / 3
    r = run_sparse(c, shots=0)
    sv = np.asarray(r.statevector())
    assert sv.dtype == np.complex128 and sv.shape == (2**20,)
    assert sv[2**19] == pytest.approx(complex(math.cos(math.pi / 3), math.sin(math.pi / 3)), abs=1e-15)
    assert np.count_nonzero(sv) == 1
    a, b = r.statevector(), r.statevector()
    a[0] = 5
    assert b[0] == 0


def test_capacity_and_qubit_limit_messages():
    c = k.Circuit(100)
    for q in range(100):
        c.h(q)
    with pytest.raises(ValueError) as e:
        run_sparse(c, sparse_max_entries=1000)
    # 512 entries double to 1024 > 1000 after the tenth H.
    assert str(e.value) == CAPACITY_TEXT.format(1024, 1000)
    perm = k.Circuit(128)
    for q in range(128):
        perm.x(q)
        perm.cz(q, (q + 1) % 128)
    perm.measure_all()
    assert run_sparse(perm, shots=5, sparse_max_entries=1).counts() == {"1" * 128: 5}
    with pytest.raises(ValueError) as e:
        run_sparse(k.Circuit(129))
    assert str(e.value) == UNSUPPORTED + "sparse 백엔드는 N ≤ 128 만 지원합니다 (입력 N=129) — u128 basis-state 키 범위 초과"


def test_capacity_is_judged_on_the_gate_outputs_before_and_after_pruning():
    # 256 entries under a dense two-qubit unitary on two fresh qubits give 1024 outputs; the pass
    # stops as soon as the new table holds more than 2·256 entries, reporting that count.
    rng = np.random.default_rng(8)
    u, _ = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    assert np.min(np.abs(u)) > 1e-3
    c = k.Circuit(10)
    for q in range(8):
        c.h(q)
    c.apply_unitary(u, [8, 9])
    with pytest.raises(ValueError) as e:
        run_sparse(c, shots=0, sparse_max_entries=256)
    assert str(e.value) == CAPACITY_TEXT.format(513, 256)
    # Two outputs, one pruned: the limit of 1 holds after pruning, so the gate goes through.
    c = k.Circuit(1)
    c.ry(2 * math.asin(0.05), 0)
    r = run_sparse(c, shots=0, sparse_epsilon=0.1, sparse_max_entries=1)
    assert r.sparse_nnz == 1
    # A limit whose tables cannot fit in memory is refused before the run starts.
    with pytest.raises(MemoryError, match="sparse_max_entries=1099511627776"):
        run_sparse(k.Circuit(40), shots=0, sparse_max_entries=2**40)
    # ... unless the register cannot reach it: 10 qubits never hold more than 1024 entries.
    assert run_sparse(k.Circuit(10), shots=0, sparse_max_entries=2**40).sparse_nnz == 1


@pytest.mark.parametrize("backend", ["sparse", "sparse_statevector"])
def test_backend_names(backend):
    c = k.Circuit(2)
    c.x(1)
    c.measure_all()
    assert k.run(c, shots=3, backend=backend).counts() == {"10": 3}


def test_pruning_threshold_through_run():
    theta = 2 * math.asin(0.05)
    c = k.Circuit(1)
    c.ry(theta, 0)
    r = run_sparse(c, shots=0, sparse_epsilon=0.1)
    assert r.sparse_nnz == 1
    assert r.statevector()[1] == 0
    assert abs(r.statevector()[0]) ** 2 == pytest.approx(1 - 0.0025, abs=1e-15)  # not renormalised
    # Everything pruned: sampling gives empty counts instead of failing.
    c = k.Circuit(2)
    c.h(0)
    c.h(1)
    c.measure_all()
    r = run_sparse(c, shots=100, seed=1, sparse_epsilon=1.0)
    assert r.sparse_nnz == 0 and r.counts() == {}


def test_static_measure_keys_use_num_cbits():
    c = k.Circuit(3)
    c.x(0)
    c.measure(0, 2)
    assert run_sparse(c, shots=10, seed=1).counts() == {"100": 10}
    c = k.Circuit(100)
    c.x(99)
    c.measure(99, 0)
    c.measure(5, 1)
    assert run_sparse(c, shots=4, seed=1).counts() == {"01": 4}


def test_seeded_counts_repeat_and_follow_the_distribution():
    rng = np.random.default_rng(31)
    c, psi = random_circuit(rng, 7, 80)
    c.measure_all()
    first = run_sparse(c, shots=20000, seed=77).counts()
    assert run_sparse(c, shots=20000, seed=77).counts() == first
    assert run_sparse(c, shots=20000, seed=78).counts() != first
    p = np.abs(psi) ** 2
    tv = 0.5 * sum(abs(first.get(format(i, "07b"), 0) / 20000 - p[i]) for i in range(128))
    assert tv < 0.05


def test_seeded_counts_agree_across_python_threads():
    """Runs release the interpreter lock; concurrent runs with one seed give one answer."""
    c = k.Circuit(16)
    for q in range(14):
        c.h(q)  # 16384 entries: the sums and the sort take their parallel form
    c.rz(0.3, 2)
    c.measure_all()
    want = run_sparse(c, shots=3000, seed=5).counts()
    results = [None] * 4

    def work(i):
        results[i] = run_sparse(c, shots=3000, seed=5).counts()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == want for r in results)


# ---- trajectories ----------------------------------------------------------------------------


def test_trajectory_measure_all_keys_have_num_cbits_characters():
    c = k.Circuit(2)
    c.x(0)
    c.measure(0, 3)  # num_cbits = 4
    c.reset(0)
    c.x(1)
    c.measure_all()
    r = run_sparse(c, shots=20, seed=2)
    # cbit 3 = 1 from the first measurement, cbits 1 and 0 from measure_all (q1 = 1, q0 = 0 after reset)
    assert r.counts() == {"1010": 20}
    assert r.sparse_peak_nnz == 1


def test_trajectory_reset_and_register_example():
    c = k.Circuit(1)
    c.x(0)
    c.measure(0, 0)
    c.reset(0)
    c.measure(0, 1)
    assert run_sparse(c, shots=50, seed=1).counts() == {"01": 50}


def test_trajectory_result_members():
    c = k.Circuit(3)
    c.h(0)
    c.h(1)
    c.add_noise(k.NoiseChannel.bit_flip(0.3), 2)
    c.measure(0, 0)
    r = run_sparse(c, shots=0, seed=9)
    assert r.counts() == {}
    assert r.sparse_peak_nnz == 4
    assert r.sparse_nnz == 2  # qubit 0 collapsed
    assert np.count_nonzero(np.asarray(r.statevector())) == 2
    with pytest.raises(ValueError) as e:
        r.expectation([])
    assert str(e.value) == (
        "expectation(): sparse trajectory (noise/dynamic) 결과는 mixed state 라 observable 기댓값이 정의되지 않습니다. "
        "정적 회로로 실행하세요"
    )


@pytest.mark.parametrize(
    "channel",
    [
        lambda: k.NoiseChannel.bit_flip(0.3),
        lambda: k.NoiseChannel.phase_flip(0.25),
        lambda: k.NoiseChannel.depolarizing(0.4),
        lambda: k.NoiseChannel.amplitude_damping(0.35),
        lambda: k.NoiseChannel.phase_damping(0.3),
        lambda: k.NoiseChannel.generalized_amplitude_damping(0.3, 0.4),
    ],
)
def test_noise_distributions_match_the_density_matrix(channel):
    c = k.Circuit(2)
    c.ry(1.1, 0)
    c.h(1)
    c.add_noise(channel(), 0)
    c.cx(0, 1)
    c.add_noise(channel(), 1)
    c.h(0)
    c.measure_all()
    shots = 8000
    counts = run_sparse(c, shots=shots, seed=11).counts()
    assert run_sparse(c, shots=shots, seed=11).counts() == counts
    p = np.asarray(k.run(c, shots=0, backend="density_matrix").probabilities())
    tv = 0.5 * sum(abs(counts.get(format(i, "02b"), 0) / shots - p[i]) for i in range(4))
    assert tv < 0.03, (counts, p)


def test_two_qubit_noise_and_control_flow():
    cz = np.diag([1, 1, 1, -1]).astype(complex)
    swap = np.eye(4)[[0, 2, 1, 3]].astype(complex)
    ch = k.NoiseChannel2.custom(
        [[[(float(z.real), float(z.imag)) for z in row] for row in math.sqrt(0.5) * m] for m in (cz, swap)]
    )
    c = k.Circuit(3)
    c.x(0)
    c.add_noise_2q(ch, 0, 1)
    c.measure(1, 0)
    body = k.Circuit(3)
    body.x(2)
    c.add_if_else([0], 1, body)
    c.measure(2, 1)
    counts = run_sparse(c, shots=4000, seed=3).counts()
    assert set(counts) == {"00", "11"}
    assert abs(counts["11"] / 4000 - 0.5) < 0.05


def test_while_loop_stops_on_measurement():
    c = k.Circuit(1)
    body = k.Circuit(1)
    body.h(0)
    body.measure(0, 0)
    c.add_while_loop([0], 0, body, 50)
    counts = run_sparse(c, shots=500, seed=4).counts()
    assert counts == {"1": 500}
