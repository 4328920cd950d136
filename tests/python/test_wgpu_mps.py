"""Backend "wgpu_mps" (MPS with site tensors on the GPU, lavapipe here): exact runs against an
independent NumPy evolution, truncated runs against the CPU MPS method in single precision,
sampling, the host trajectory route, and the error values."""

import os
import subprocess
import sys

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, random_circuit

NO_UNITARY = (
    "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다 — density_matrix / mps / "
    "wgpu / cuda 백엔드는 미지원"
)


def brick(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for d in range(depth):
        for q in range(n):
            c.u(*[float(a) for a in rng.uniform(-3, 3, 3)], q)
        for q in range(d % 2, n - 1, 2):
            c.cx(q, q + 1)
        a, b = (int(x) for x in rng.choice(n, 2, replace=False))
        c.rzz(float(rng.uniform(-3, 3)), a, b)
    return c


@pytest.mark.parametrize("n", [2, 5, 9])
def test_exact_runs_of_every_gate_match_numpy(n):
    rng = np.random.default_rng(300 + n)
    names = [name for name in sorted(GATES) if GATES[name][1] <= n]
    c, psi = random_circuit(rng, n, 6 * n + 10, names)
    r = k.run(c, shots=0, backend="wgpu_mps")
    assert r.backend == "mps" and r.precision == "f32"
    np.testing.assert_allclose(np.asarray(r.statevector()), psi, atol=2e-4)
    assert r.counts() == {}
    assert abs(r.mps_final_norm_sq - 1.0) < 1e-4


@pytest.mark.parametrize("chi, tau", [(4, 0.0), (6, 0.0), (64, 0.05)])
def test_truncated_runs_match_the_cpu_mps_method(chi, tau):
    c = brick(10, 8, chi)
    gpu = k.run(c, shots=0, backend="wgpu_mps", max_bond_dim=chi, trunc_threshold=tau)
    cpu = k.run(c, shots=0, backend="mps", precision="f32", max_bond_dim=chi, trunc_threshold=tau)
    assert cpu.mps_truncation_error_sum > 1e-4
    assert abs(gpu.mps_truncation_error_sum - cpu.mps_truncation_error_sum) < 1e-3
    assert gpu.mps_observed_max_bond_dim == cpu.mps_observed_max_bond_dim
    np.testing.assert_allclose(np.asarray(gpu.statevector()), np.asarray(cpu.statevector()), atol=1e-3)


def test_sampling_follows_the_state_and_is_reproducible():
    c = brick(8, 6, 3)
    probs = np.abs(np.asarray(k.run(c, shots=0, backend="statevector").statevector())) ** 2
    c.measure_all()
    a = k.run(c, shots=20000, seed=5, backend="wgpu_mps").counts()
    assert a == k.run(c, shots=20000, seed=5, backend="wgpu_mps").counts()
    tv = 0.5 * sum(abs(a.get(format(i, "08b"), 0) / 20000 - p) for i, p in enumerate(probs))
    assert tv < 0.08
    # Past 20 qubits there is no dense vector, only samples: a 24-qubit GHZ state.
    g = k.Circuit(24)
    g.h(0)
    for q in range(23):
        g.cx(q, q + 1)
    g.measure_all()
    counts = k.run(g, shots=300, seed=2, backend="wgpu_mps").counts()
    assert set(counts) <= {"0" * 24, "1" * 24} and sum(counts.values()) == 300


def test_noisy_and_dynamic_circuits_take_the_host_trajectories():
    c = k.Circuit(2)
    c.x(0)
    c.add_noise(k.NoiseChannel.bit_flip(1.0), 0)
    c.measure(0, 0)
    c.reset(1)
    assert k.run(c, shots=20, seed=1, backend="wgpu_mps").counts() == {"0": 20}


def test_error_values():
    wide = k.Circuit(21)
    wide.h(0)
    with pytest.raises(ValueError, match="MPS shots=0 requires n_qubits <= 20 for statevector contract$"):
        k.run(wide, shots=0, backend="wgpu_mps")
    # A bond limit whose site buffers could never be allocated is refused, the process lives on.
    with pytest.raises(ValueError, match="max_bond_dim=1099511627776"):
        k.run(k.Circuit(80), shots=1, backend="wgpu_mps", max_bond_dim=2**40)
    u = k.Circuit(2)
    u.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    with pytest.raises(ValueError) as e:
        k.run(u, shots=0, backend="wgpu_mps")
    assert str(e.value).endswith(NO_UNITARY)


def test_backend_init_failure_is_a_value_error():
    code = (
        "import orvek_sim.kelvo_python as k\n"
        "c = k.Circuit(2); c.h(0)\n"
        "try:\n"
        "    k.run(c, shots=0, backend='wgpu_mps')\n"
        "except ValueError as e:\n"
        "    print('VALUE', e)\n"
    )
    env = dict(os.environ, WGPU_LIB_PATH="/nonexistent/libwgpu_native.so")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "VALUE" in out.stdout and "wgpu MPS backend init failed: " in out.stdout
