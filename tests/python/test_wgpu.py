"""The "wgpu" backend (GPU state vector on WebGPU) on this machine's adapter (lavapipe), against
the CPU state vector and NumPy references. Single-precision tolerances throughout."""

import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

# Mesa wants a runtime folder; without one it prints a harmless warning on every device.
os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import orvek_sim.kelvo_python as k  # noqa: E402
from gate_reference import GATES, apply_matrix, random_circuit, zero_state  # noqa: E402

TWO_QUBIT_OR_LESS = sorted(name for name, (_, nq, _) in GATES.items() if nq <= 2)


def state_of(c, backend="wgpu", **kw):
    return np.asarray(k.run(c, shots=0, seed=1, backend=backend, **kw).statevector())


# ---------------------------------------------------------------------------------------------
# Static route
# ---------------------------------------------------------------------------------------------


def test_random_20_qubit_circuit_matches_the_cpu_state_vector():
    rng = np.random.default_rng(2026)
    c, _ = random_circuit(rng, 20, 120, names=TWO_QUBIT_OR_LESS)
    gpu = state_of(c)
    cpu = state_of(c, backend="statevector")
    assert gpu.dtype == np.complex64 and gpu.shape == (2**20,)
    assert np.max(np.abs(gpu - cpu)) < 2e-5
    assert np.linalg.norm(gpu) == pytest.approx(1.0, abs=1e-4)


@pytest.mark.parametrize("name", TWO_QUBIT_OR_LESS)
def test_every_gate_kind_matches_numpy(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    n_angles, n_qubits, build = GATES[name]
    n = 4
    c = k.Circuit(n)
    psi = zero_state(n)
    for q in range(n):  # a non-trivial start state
        c.ry(0.3 + q, q)
        psi = apply_matrix(psi, GATES["ry"][2](0.3 + q), [q])
    for _ in range(3):
        angles = [float(a) for a in rng.uniform(-math.pi, math.pi, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
        psi = apply_matrix(psi, build(*angles), qubits)
    np.testing.assert_allclose(state_of(c), psi, atol=2e-6)


@pytest.mark.parametrize("name, kind", [("ccx", "Toffoli"), ("cswap", "Fredkin")])
def test_three_qubit_gates_are_refused(name, kind):
    c = k.Circuit(3)
    getattr(c, name)(0, 1, 2)
    for extra in ([], ["measure"], ["reset"]):  # static, resident and host routes
        d = k.Circuit(3)
        d.h(0)
        if extra == ["measure"]:
            d.measure(0, 0)
        if extra == ["reset"]:
            d.add_noise(k.NoiseChannel.bit_flip(0.1), 0)
        getattr(d, name)(0, 1, 2)
        with pytest.raises(ValueError) as e:
            k.run(d, shots=2, backend="wgpu")
        assert str(e.value) == (
            f"지원되지 않음: wgpu statevector: 3-qubit gate {kind} 는 v0.5.x patch — qc.transpile() 으로 분해 후 "
            "backend='wgpu' 사용 또는 backend='cpu' 사용"
        )


def test_measure_all_samples_keys_of_every_qubit():
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 2)
    c.measure_all()
    r = k.run(c, shots=500, seed=3, backend="wgpu")
    counts = r.counts()
    assert sum(counts.values()) == 500
    assert set(counts) == {"000", "101"}
    assert 150 < counts["101"] < 350
    assert r.backend == "statevector" and r.precision == "f32"


def test_cbit_map_keys_and_empty_counts():
    c = k.Circuit(3)
    c.x(0)
    c.measure(0, 2)
    assert k.run(c, shots=7, backend="wgpu").counts() == {"100": 7}
    r = k.run(c, shots=0, backend="wgpu")
    assert r.counts() == {}
    assert np.asarray(r.statevector())[1] == pytest.approx(1.0)
    bare = k.Circuit(2)
    bare.h(1)
    assert k.run(bare, shots=10, backend="wgpu").counts() == {}


def test_global_phase_negates_the_state_and_keeps_the_counts():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    plain = state_of(c)
    c.global_phase = math.pi
    np.testing.assert_allclose(state_of(c), -plain, atol=1e-6)
    c.measure_all()
    a = k.run(c, shots=300, seed=9, backend="wgpu").counts()
    c.global_phase = 0.0
    assert k.run(c, shots=300, seed=9, backend="wgpu").counts() == a


def test_unitary_is_refused_statically_and_runs_after_a_mid_circuit_measurement():
    u = np.array([[0, 1j], [1j, 0]], dtype=complex)
    c = k.Circuit(2)
    c.apply_unitary(u, [1])
    with pytest.raises(ValueError) as e:
        k.run(c, backend="wgpu")
    assert str(e.value) == (
        "지원되지 않음: wgpu statevector 는 arbitrary unitary (qc.unitary) 를 지원하지 않습니다 — method='statevector' 사용"
    )
    d = k.Circuit(2)
    d.x(0)
    d.measure(0, 0)
    d.apply_unitary(u, [1])
    d.measure(1, 1)
    r = k.run(d, shots=20, seed=4, backend="wgpu")
    assert r.counts() == {"11": 20}
    np.testing.assert_allclose(np.asarray(r.statevector()), [0, 0, 0, 1j], atol=1e-6)


# ---------------------------------------------------------------------------------------------
# GPU-resident route (gates, measurements and resets)
# ---------------------------------------------------------------------------------------------


def bell_measure_reset(n=5):
    c = k.Circuit(n)
    c.h(0)
    c.cx(0, 1)
    c.measure(0, 0)
    c.reset(0)
    c.h(n - 1)
    c.measure(1, 1)
    c.measure(0, 2)
    return c


def test_resident_route_is_reproducible_and_correlated():
    c = bell_measure_reset()
    a = k.run(c, shots=600, seed=21, backend="wgpu").counts()
    assert k.run(c, shots=600, seed=21, backend="wgpu").counts() == a
    assert sum(a.values()) == 600
    # cbit 2 reads the reset qubit (always 0); cbits 0 and 1 are the two halves of a Bell pair.
    assert set(a) == {"000", "011"}
    assert 200 < a["011"] < 400
    assert k.run(c, shots=600, seed=22, backend="wgpu").counts() != a


def test_reset_moves_the_survivor_to_zero():
    c = k.Circuit(1)
    c.x(0)
    c.measure(0, 0)
    c.reset(0)
    c.measure(0, 1)
    assert k.run(c, shots=50, backend="wgpu").counts() == {"01": 50}


def test_resident_final_state_is_one_collapsed_trajectory():
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.measure(0, 0)
    c.h(2)
    r = k.run(c, shots=0, seed=5, backend="wgpu")
    assert r.counts() == {}
    psi = np.asarray(r.statevector())
    probs = np.abs(psi) ** 2
    assert probs.sum() == pytest.approx(1.0, abs=1e-5)
    # Qubits 0 and 1 agree after the collapse; qubit 2 stays in superposition.
    outcome = int(np.argmax(probs)) & 1
    support = {i for i, p in enumerate(probs) if p > 1e-6}
    assert support == {outcome * 3, outcome * 3 + 4}


# ---------------------------------------------------------------------------------------------
# Host-trajectory route (noise, control flow, measure_all in a dynamic circuit)
# ---------------------------------------------------------------------------------------------


def test_dynamic_measure_all_records_the_register_as_the_cpu_does():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 3)
    c.cx(0, 1)
    c.measure_all()
    gpu = k.run(c, shots=400, seed=8, backend="wgpu").counts()
    cpu = k.run(c, shots=400, seed=8, backend="statevector", precision="f32").counts()
    assert {len(key) for key in gpu} == {4}
    assert set(gpu) == set(cpu) == {"0000", "1011"}
    # Gates run on the GPU, the rest on the host with the run's generator: the same draws.
    assert gpu == cpu


def test_noise_with_terminal_measurements_draws_one_sample_per_trajectory():
    c = k.Circuit(2)
    c.x(0)
    c.add_noise(k.NoiseChannel.bit_flip(0.25), 0)
    c.measure(0, 2)
    counts = k.run(c, shots=2000, seed=6, backend="wgpu").counts()
    assert sum(counts.values()) == 2000
    assert set(counts) <= {"100", "000"}
    assert 0.2 < counts.get("000", 0) / 2000 < 0.3
    # Noise but no measurement: trajectories run, nothing is recorded.
    d = k.Circuit(1)
    d.add_noise(k.NoiseChannel.bit_flip(0.5), 0)
    assert k.run(d, shots=20, backend="wgpu").counts() == {}


def test_feed_forward_runs_on_the_host_between_gpu_batches():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    body = k.Circuit(2)
    body.x(1)
    c.add_if_else([0], 1, body)
    c.measure(1, 1)
    counts = k.run(c, shots=300, seed=2, backend="wgpu").counts()
    assert set(counts) == {"00", "11"}


# ---------------------------------------------------------------------------------------------
# Limits and error paths
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("n", [33, 40, 63])
def test_too_many_qubits_is_an_error_before_any_allocation(n, capfd):
    c = k.Circuit(n)
    c.h(0)
    with pytest.raises(ValueError) as e:
        k.run(c, shots=1, backend="wgpu")
    assert str(e.value) == (
        f"지원되지 않음: wgpu statevector: N={n} 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  "
        "multi-GPU / out-of-core 영역 — backend='cpu' 또는 source 빌드 + cuda backend."
    )
    gib = min(8 * 2**n, 2**64 - 1) / 2**30  # the byte count saturates past 60 qubits
    assert f"[orvek-sim] info: wgpu statevector N={n} → statevector {gib:.2f} GiB." in capfd.readouterr().err


def _run_in_subprocess(env_extra):
    code = (
        "import orvek_sim.kelvo_python as k\n"
        "c = k.Circuit(1); c.h(0)\n"
        "try:\n"
        "    k.run(c, backend='wgpu')\n"
        "    print('OK')\n"
        "except ValueError as e:\n"
        "    print('ValueError:' + str(e))\n"
    )
    env = dict(os.environ, **env_extra)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_missing_library_is_a_value_error():
    out = _run_in_subprocess({"WGPU_LIB_PATH": "/nonexistent/libwgpu_native.so"})
    assert out.startswith("ValueError:wgpu device 생성 실패: wgpu-native 라이브러리를 찾을 수 없음"), out
    assert "/nonexistent/libwgpu_native.so" in out


def test_missing_adapter_is_a_value_error():
    # No Vulkan driver and no EGL vendor: neither software adapter of this machine is left.
    missing = "/nonexistent/icd.json"
    out = _run_in_subprocess(
        {"VK_ICD_FILENAMES": missing, "VK_DRIVER_FILES": missing, "__EGL_VENDOR_LIBRARY_FILENAMES": missing}
    )
    assert out == (
        "ValueError:no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software adapter "
        "설치 필요할 수 있음)"
    ), out


def test_module_does_not_link_against_wgpu_native():
    """The library is opened at run time, so the module imports (and every CPU method works)
    without it: no wgpu symbol may be left for the dynamic linker to resolve."""
    out = subprocess.run(["nm", "-D", "--undefined-only", k.__file__], capture_output=True, text=True, check=True)
    assert not [line for line in out.stdout.splitlines() if line.split()[-1].startswith("wgpu")]


def test_pauli_noise_goes_to_the_gpu_with_the_cpu_draws():
    """Bit-flip, phase-flip and depolarizing branches are drawn on the host exactly as the CPU
    trajectory path draws them and applied on the GPU: same seed, same counts, same final state."""
    c = k.Circuit(3)
    c.h(0)
    c.add_noise(k.NoiseChannel.depolarizing(0.4), 0)
    c.cx(0, 1)
    c.add_noise(k.NoiseChannel.bit_flip(0.3), 1)
    c.measure(0, 0)
    c.add_noise(k.NoiseChannel.phase_flip(0.5), 2)
    c.h(2)
    c.add_noise(k.NoiseChannel.depolarizing(0.9), 2)
    c.measure(1, 1)
    c.measure(2, 2)
    gpu = k.run(c, shots=300, seed=17, backend="wgpu")
    cpu = k.run(c, shots=300, seed=17, backend="statevector", precision="f32")
    assert gpu.counts() == cpu.counts()
    assert len(gpu.counts()) > 2
    np.testing.assert_allclose(np.asarray(gpu.statevector()), np.asarray(cpu.statevector()), atol=1e-6)
