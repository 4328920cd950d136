"""Tensor-network entry points against dense NumPy references: amplitudes, state vectors,
expectation values, sliced and per-worker sums, batches, plans, and every message."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, X, Y, Z, apply_matrix, random_circuit, zero_state

OPTIMIZER_MSG = (
    "optimizer 는 'greedy' / 'sparse-greedy' / 'sparse-greedy-refined' / 'sparse-flops-greedy' / "
    "'random-greedy' / 'sa' / 'partition' / 'hyper' 여야 합니다 (입력: {})"
)
PROFILE_KEYS = [
    "n_qubits", "gate_count", "tensor_count", "index_count", "initial_candidate_pairs", "path_len", "n_slices",
    "n_configs", "log2_width_per_worker", "log10_total_flops", "gateops_s", "network_s", "path_s", "slicing_s",
    "estimate_s", "total_s", "max_step_m", "max_step_k", "max_step_n", "max_step_output_elems",
    "max_step_workspace_elems", "max_step_log10_flops", "direct_matmul_fallback_steps", "largest_step_index",
]
FLOAT_KEYS = {"log2_width_per_worker", "log10_total_flops", "gateops_s", "network_s", "path_s", "slicing_s",
              "estimate_s", "total_s", "max_step_log10_flops"}


def bits_of(index, n):
    return [(index >> q) & 1 for q in range(n)]


def amp(t):
    return complex(t[0], t[1])


def brick(n, depth, seed):
    """A brickwork circuit of random single-qubit rotations and CZ/CX layers, with its reference."""
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    psi = zero_state(n) if n <= 16 else None
    for d in range(depth):
        for q in range(n):
            name = ["rx", "ry", "rz", "h", "t"][rng.integers(5)]
            n_angles, _, build = GATES[name]
            angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
            getattr(c, name)(*angles, q)
            if psi is not None:
                psi = apply_matrix(psi, build(*angles), [q])
        for q in range(d % 2, n - 1, 2):
            _, _, build = GATES["cx"]
            c.cx(q, q + 1)
            if psi is not None:
                psi = apply_matrix(psi, build(), [q, q + 1])
    return c, psi


@pytest.mark.parametrize("n, depth, seed", [(1, 20, 1), (3, 60, 2), (6, 80, 3), (9, 90, 4), (12, 80, 5)])
def test_amplitudes_and_state_vectors_of_random_circuits(n, depth, seed):
    rng = np.random.default_rng(seed)
    c, psi = random_circuit(rng, n, depth, names=sorted(g for g in GATES if GATES[g][1] <= n))
    c.global_phase = 0.3
    psi = psi * np.exp(0.3j)
    sv = np.asarray(k.tensornet_run(c, optimizer="greedy").statevector())
    np.testing.assert_allclose(sv, psi, atol=1e-9)
    for w in rng.integers(0, 1 << n, 4):
        a = amp(k.tensornet_amplitude(c, bits_of(int(w), n), trials=4))
        assert abs(a - psi[w]) < 1e-9


def test_every_optimizer_gives_the_same_amplitude():
    c, psi = brick(6, 5, 11)
    for opt in ["greedy", "sparse-greedy", "sparse_greedy_refined", "fast-flops-greedy", "random-greedy", "sa",
                "partition", "hgp", "hyper", "auto"]:
        a = amp(k.tensornet_amplitude(c, bits_of(5, 6), optimizer=opt, trials=2, iters=3, restarts=1, seed=3))
        assert abs(a - psi[5]) < 1e-9, opt


def test_sliced_amplitude_and_worker_sums_match():
    c, psi = brick(10, 6, 7)
    bits = bits_of(613, 10)
    full = amp(k.tensornet_amplitude(c, bits))
    assert abs(full - psi[613]) < 1e-9
    sliced = amp(k.tensornet_amplitude(c, bits, max_width=3.0, max_slices=8))
    assert abs(sliced - full) < 1e-9
    plan = k.tensornet_plan_with_path(c, optimizer="greedy", max_width=3.0, max_slices=5)
    n_slices = plan["n_slices"]
    assert n_slices == len(plan["sliced_indices"]) > 0
    assert plan["n_configs"] == 2 ** n_slices
    for n_workers in [1, 3, 2 ** n_slices + 1]:
        parts = [amp(k.tensornet_amplitude_worker(c, bits, n_workers, w, optimizer="greedy", max_width=3.0,
                                                  max_slices=5)) for w in range(n_workers)]
        assert abs(sum(parts) - full) < 1e-9
        planned = [amp(k.tensornet_amplitude_worker_with_plan(c, bits, plan["path"], plan["sliced_indices"],
                                                              n_workers, w)) for w in range(n_workers)]
        assert abs(sum(planned) - full) < 1e-9
        if n_workers > 2 ** n_slices:
            assert planned[-1] == 0
    # Sums over slices run in a fixed order: the same bits on every call.
    once = k.tensornet_amplitude_worker_with_plan(c, bits, plan["path"], plan["sliced_indices"], 1, 0)
    assert all(k.tensornet_amplitude_worker_with_plan(c, bits, plan["path"], plan["sliced_indices"], 1, 0) == once
               for _ in range(3))


def test_unsliced_plan_gives_whole_amplitude_to_worker_zero():
    c, psi = brick(4, 3, 1)
    plan = k.tensornet_plan_with_path(c, max_width=30.0)
    assert plan["sliced_indices"] == [] and plan["n_configs"] == 1
    a0 = amp(k.tensornet_amplitude_worker_with_plan(c, bits_of(3, 4), plan["path"], [], 2, 0))
    a1 = amp(k.tensornet_amplitude_worker_with_plan(c, bits_of(3, 4), plan["path"], [], 2, 1))
    assert abs(a0 - psi[3]) < 1e-9 and a1 == 0


def test_plan_profile_fields_and_reproducibility():
    c, _ = brick(8, 6, 3)
    prof = k.tensornet_plan_profile(c, max_width=4.0, seed=9, restarts=1)
    assert list(prof) == PROFILE_KEYS
    for key, value in prof.items():
        assert isinstance(value, float if key in FLOAT_KEYS else int), key
    with_path = k.tensornet_plan_with_path(c, max_width=4.0, seed=9, restarts=1)
    assert list(with_path) == ["path", "sliced_indices"] + PROFILE_KEYS
    assert prof["n_qubits"] == 8 and prof["tensor_count"] == 16 + prof["gate_count"]
    assert with_path["path_len"] == len(with_path["path"]) == prof["tensor_count"] - 1
    assert all(isinstance(s, tuple) and len(s) == 2 for s in with_path["path"])
    assert prof["max_step_output_elems"] <= prof["max_step_workspace_elems"]
    plan = k.tensornet_plan(c, max_width=4.0, seed=9, restarts=1)
    assert plan == (prof["n_slices"], prof["n_configs"], prof["log2_width_per_worker"], prof["log10_total_flops"])
    assert plan[2] <= 4.0 + 1e-9
    assert k.tensornet_plan_with_path(c, max_width=4.0, seed=9, restarts=1)["path"] == with_path["path"]


def test_run_counts_and_state():
    c, psi = brick(5, 4, 8)
    r = k.tensornet_run(c)
    assert r.counts() == {}
    np.testing.assert_allclose(np.asarray(r.statevector()), psi, atol=1e-9)
    r1 = k.tensornet_run(c, shots=500, seed=4)
    assert sum(r1.counts().values()) == 500
    assert r1.counts() == k.tensornet_run(c, shots=500, seed=4).counts()
    assert all(len(key) == 5 for key in r1.counts())


def test_expectation_against_dense_state():
    c, psi = brick(5, 4, 9)
    terms = [("XIZYI", 0.5, 0.25), ("zzzzz", -1.0, 0.0), ("IIIII", 2.0, 1.0)]
    want = 0
    ops = {"X": X, "Y": Y, "Z": Z}
    for s, re, im in terms:
        phi = psi
        for p, ch in enumerate(s.upper()):
            if ch != "I":
                phi = apply_matrix(phi, ops[ch], [len(s) - 1 - p])
        want += complex(re, im) * np.vdot(psi, phi)
    got = amp(k.tensornet_expectation(c, terms))
    assert abs(got - want) < 1e-9
    assert k.tensornet_expectation(c, []) == (0.0, 0.0)
    assert abs(amp(k.tensornet_expectation(c, [("IIIII", 3.0, 0.0)])) - 3.0) < 1e-9


def test_batch_and_cost():
    c, psi = brick(6, 4, 10)
    bitstrings = [bits_of(w, 6) for w in [0, 7, 63, 7]]
    got = k.tensornet_amplitude_batch(c, bitstrings)
    assert isinstance(got, list) and len(got) == 4
    for b, a in zip([0, 7, 63, 7], got):
        assert abs(amp(a) - psi[b]) < 1e-9
    assert k.tensornet_amplitude_batch(c, []) == []
    flops, width = k.tensornet_contraction_cost(c, optimizer="greedy")
    assert isinstance(flops, float) and flops > 0 and 1 <= width <= 6


def test_nonzero_bits_count_as_one():
    c, psi = brick(3, 2, 4)
    assert amp(k.tensornet_amplitude(c, [0, 5, 1])) == amp(k.tensornet_amplitude(c, [0, 1, 1]))


def test_messages():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    with pytest.raises(ValueError, match="^tensornet amplitude: bitstring 길이 3 != n_qubits 2$"):
        k.tensornet_amplitude(c, [0, 0, 0])
    with pytest.raises(ValueError, match=r"^tensornet amplitude batch: bitstring 길이 1 != n_qubits 2$"):
        k.tensornet_amplitude_batch(c, [[0, 0], [1]])
    with pytest.raises(ValueError) as e:
        k.tensornet_amplitude(c, [0, 0], optimizer="Greedy")
    assert str(e.value) == OPTIMIZER_MSG.format('"Greedy"')
    with pytest.raises(ValueError) as e:
        k.tensornet_plan(c, optimizer="best")
    assert str(e.value) == OPTIMIZER_MSG.format('"best"')
    with pytest.raises(ValueError, match="^worker_id 2 >= n_workers 2$"):
        k.tensornet_amplitude_worker(c, [0, 0], 2, 2)
    with pytest.raises(ValueError, match="^worker_id 1 >= n_workers 0$"):
        k.tensornet_amplitude_worker(c, [0, 0], 0, 1)
    assert abs(amp(k.tensornet_amplitude_worker(c, [1, 1], 0, 0)) - 2 ** -0.5) < 1e-12
    with pytest.raises(ValueError, match="^Pauli string 길이 1 != n_qubits 2$"):
        k.tensornet_expectation(c, [("X", 1.0, 0.0)])
    with pytest.raises(ValueError, match="^알 수 없는 Pauli 문자 'a'$"):
        k.tensornet_expectation(c, [("ab", 1.0, 0.0)])
    # The GPU variants check their arguments as the CPU ones do.
    with pytest.raises(ValueError, match="^tensornet amplitude: bitstring 길이 1 != n_qubits 2$"):
        k.tensornet_amplitude(c, [0], gpu=True)
    with pytest.raises(ValueError, match="^worker_id 2 >= n_workers 2$"):
        k.tensornet_amplitude_worker(c, [0, 0], 2, 2, gpu=True)
    mid = k.Circuit(2)
    mid.measure(0, 0)
    mid.h(1)
    with pytest.raises(ValueError, match=r"^tensornet: mid-circuit 측정 미지원 \(회로 끝 trailing 측정만 가능\)$"):
        k.tensornet_amplitude(mid, [0, 0])
    noisy = k.Circuit(1)
    noisy.add_noise(k.NoiseChannel.bit_flip(0.1), 0)
    with pytest.raises(ValueError, match=r"^tensornet: 노이즈 회로 미지원 \(순수 유니터리만\)$"):
        k.tensornet_run(noisy)
    reset = k.Circuit(1)
    reset.reset(0)
    with pytest.raises(ValueError, match=r"^tensornet: 동적 instruction \(reset/측정 기반 제어흐름\) 미지원$"):
        k.tensornet_contraction_cost(reset)
    trailing = k.Circuit(2)
    trailing.h(0)
    trailing.measure_all()
    assert abs(amp(k.tensornet_amplitude(trailing, [1, 0])) - 2 ** -0.5) < 1e-12


def test_argument_conversion():
    c = k.Circuit(2)
    with pytest.raises(TypeError, match="bitstring"):
        k.tensornet_amplitude(c, "01")
    with pytest.raises(TypeError, match="circuit"):
        k.tensornet_amplitude(None, [0, 0])
    with pytest.raises(OverflowError, match="trials"):
        k.tensornet_amplitude(c, [0, 0], trials=-1)
    with pytest.raises(TypeError, match="terms"):
        k.tensornet_expectation(c, [("XI", 1.0)])
    with pytest.raises(TypeError, match="path"):
        k.tensornet_amplitude_worker_with_plan(c, [0, 0], [(0, 1, 2)], [], 1, 0)
    with pytest.raises(TypeError, match="gpu"):
        k.tensornet_run(c, gpu=1)


def test_caller_supplied_plans_are_validated():
    c, _ = brick(3, 2, 5)
    plan = k.tensornet_plan_with_path(c, max_width=1.0, max_slices=3)
    path, sliced = plan["path"], plan["sliced_indices"]
    n = plan["tensor_count"]
    bad = [
        (path[:-1], sliced, f"^tensornet plan: path 단계 수 {n - 2} != 텐서 수 - 1 = {n - 1}$"),
        ([(0, 0)] + path[1:], sliced, "^tensornet plan: path 단계 0 의 id 0 는 이미 사용됨$"),
        ([(0, 999)] + path[1:], sliced, "^tensornet plan: path 단계 0 의 id 999 가 범위를 벗어남"),
        (path, [sliced[0], sliced[0]], f"^sliced index {sliced[0]} 중복 — 각 slice 축은 고유해야 함$"),
        (path, [10 ** 6], "^tensornet plan: sliced index 1000000 는 네트워크 내부 인덱스가 아님$"),
        (path, list(range(64)), "^tensornet slicing: slice 개수 64 > 상한 63"),
    ]
    for p, s, msg in bad:
        with pytest.raises(ValueError, match=msg):
            k.tensornet_amplitude_worker_with_plan(c, [0, 0, 0], p, s, 1, 0)


@pytest.mark.oversized_allocation
def test_run_refuses_what_a_dense_vector_cannot_hold():
    c = k.Circuit(64)
    with pytest.raises(ValueError, match="^qubit 수 64 는 statevector 로 표현 불가"):
        k.tensornet_run(c)
    big = k.Circuit(50)
    with pytest.raises(MemoryError):
        k.tensornet_run(big)


def test_large_shallow_amplitude():
    # 40 qubits: far beyond a dense vector, cheap as a network.
    c, _ = brick(40, 2, 12)
    a = amp(k.tensornet_amplitude(c, [0] * 40, optimizer="greedy"))
    b = amp(k.tensornet_amplitude(c, [0] * 40, optimizer="sparse-greedy"))
    assert abs(a - b) < 1e-12
    assert 0 < abs(a) <= 1


# ---- gpu=True: products with max(m·n, k) >= 1024 run on the GPU (lavapipe here) in single precision.

def test_gpu_state_vector_and_amplitudes_match_the_dense_reference():
    rng = np.random.default_rng(41)
    c, psi = random_circuit(rng, 12, 120, names=sorted(g for g in GATES if GATES[g][1] <= 2))
    c.global_phase = 0.2
    psi = psi * np.exp(0.2j)
    cpu = np.asarray(k.tensornet_run(c, optimizer="greedy").statevector())
    gpu = np.asarray(k.tensornet_run(c, optimizer="greedy", gpu=True).statevector())
    np.testing.assert_allclose(gpu, psi, atol=2e-5)
    # The 2^12-amplitude result comes out of a device product: single, not double, precision.
    assert np.max(np.abs(gpu - cpu)) > 1e-12
    r = k.tensornet_run(c, shots=50, seed=4, optimizer="greedy", gpu=True)
    assert sum(r.counts().values()) == 50
    for w in [0, 77, 4095]:
        a = amp(k.tensornet_amplitude(c, bits_of(w, 12), optimizer="greedy", gpu=True))
        assert abs(a - psi[w]) < 2e-5


def test_gpu_sliced_and_worker_amplitudes_sum_to_the_whole():
    c, psi = brick(14, 8, 17)
    bits = bits_of(9001, 14)
    whole = amp(k.tensornet_amplitude(c, bits, gpu=True, seed=1))
    assert abs(whole - psi[9001]) < 2e-5
    sliced = amp(k.tensornet_amplitude(c, bits, gpu=True, seed=1, max_width=6.0))
    assert abs(sliced - psi[9001]) < 2e-5
    parts = [amp(k.tensornet_amplitude_worker(c, bits, 3, w, seed=2, max_width=6.0, gpu=True)) for w in range(3)]
    assert abs(sum(parts) - psi[9001]) < 2e-5
    plan = k.tensornet_plan_with_path(c, seed=2, max_width=6.0)
    parts = [amp(k.tensornet_amplitude_worker_with_plan(c, bits, plan["path"], plan["sliced_indices"], 2, w,
                                                        gpu=True)) for w in range(2)]
    assert abs(sum(parts) - psi[9001]) < 2e-5


def test_gpu_variants_of_small_networks_equal_the_cpu_bit_for_bit():
    # Every product of a 3-qubit network is below the GPU threshold: the CPU product runs.
    c, _ = brick(3, 4, 2)
    assert k.tensornet_amplitude(c, [1, 0, 1], gpu=True) == k.tensornet_amplitude(c, [1, 0, 1])
    assert np.array_equal(np.asarray(k.tensornet_run(c, gpu=True).statevector()),
                          np.asarray(k.tensornet_run(c).statevector()))
