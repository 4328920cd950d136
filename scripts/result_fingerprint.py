"""Fingerprints of every method's result bytes on a fixed set of circuits.

For refactors that must not change a single bit: run it on the tree before the change and on the
tree after, and compare the two files.

    .venv/bin/python scripts/result_fingerprint.py > before.json
    ... change, rebuild ...
    .venv/bin/python scripts/result_fingerprint.py > after.json
    .venv/bin/python scripts/result_fingerprint.py --compare before.json after.json

Each entry is the SHA-256 of the raw bytes of one result: state vectors, density matrices and
probabilities as their array bytes, counts as their sorted items, amplitudes and expectation
values as the bytes of their doubles. GPU entries are included when a WebGPU adapter is found.
"""

from __future__ import annotations

import hashlib
import json
import math
import struct
import sys

import numpy as np

import orvek_sim.kelvo_python as k

ONE_QUBIT = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id"]
ONE_QUBIT_ROT = {"rx": 1, "ry": 1, "rz": 1, "p": 1, "u2": 2, "u": 3}
TWO_QUBIT = ["cx", "cy", "ch", "cz", "swap", "iswap", "dcx", "ecr"]
TWO_QUBIT_ROT = {"rxx": 1, "ryy": 1, "rzz": 1, "rzx": 1, "xx_plus_yy": 1, "xx_minus_yy": 1,
                 "crx": 1, "cry": 1, "crz": 1, "cp": 1, "cu3": 3, "cu": 4}
THREE_QUBIT = ["ccx", "cswap"]
CLIFFORD_1Q = ["h", "x", "y", "z", "s", "sdg", "sx", "sxdg", "id"]
CLIFFORD_2Q = ["cx", "cy", "cz", "swap", "iswap", "dcx"]


def random_unitary(rng: np.random.Generator, dim: int) -> np.ndarray:
    z = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def gate_circuit(n: int, depth: int, seed: int, unitaries: bool = True, three: bool = True) -> k.Circuit:
    """Every gate kind, plus 1- to 3-qubit unitaries, on random operands."""
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for _ in range(depth):
        kind = rng.integers(6 if unitaries else 5)
        qs = [int(q) for q in rng.permutation(n)[:3]]
        if kind == 0:
            getattr(c, ONE_QUBIT[rng.integers(len(ONE_QUBIT))])(qs[0])
        elif kind == 1:
            name = list(ONE_QUBIT_ROT)[rng.integers(len(ONE_QUBIT_ROT))]
            getattr(c, name)(*[float(a) for a in rng.uniform(-math.pi, math.pi, ONE_QUBIT_ROT[name])], qs[0])
        elif kind == 2:
            getattr(c, TWO_QUBIT[rng.integers(len(TWO_QUBIT))])(qs[0], qs[1])
        elif kind == 3:
            name = list(TWO_QUBIT_ROT)[rng.integers(len(TWO_QUBIT_ROT))]
            getattr(c, name)(*[float(a) for a in rng.uniform(-math.pi, math.pi, TWO_QUBIT_ROT[name])],
                             qs[0], qs[1])
        elif kind == 4 and three:
            getattr(c, THREE_QUBIT[rng.integers(len(THREE_QUBIT))])(qs[0], qs[1], qs[2])
        elif kind == 5:
            m = int(rng.integers(1, 4))
            c.apply_unitary(random_unitary(rng, 2 ** m), qs[:m])
    c.global_phase = 0.25
    return c


def clifford_circuit(n: int, depth: int, seed: int, t_count: int = 0) -> k.Circuit:
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for i in range(depth):
        qs = [int(q) for q in rng.permutation(n)[:2]]
        if rng.integers(2):
            getattr(c, CLIFFORD_1Q[rng.integers(len(CLIFFORD_1Q))])(qs[0])
        else:
            getattr(c, CLIFFORD_2Q[rng.integers(len(CLIFFORD_2Q))])(qs[0], qs[1])
        if i < t_count:
            c.t(qs[1])
    return c


def noisy_circuit(n: int, seed: int) -> k.Circuit:
    c = gate_circuit(n, 30, seed, False)
    c.add_noise(k.NoiseChannel.depolarizing(0.05), 0)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.1), 1)
    c.add_noise(k.NoiseChannel.phase_damping(0.07), 2)
    c.add_noise(k.NoiseChannel.generalized_amplitude_damping(0.1, 0.3), 0)
    c.add_noise(k.NoiseChannel.bit_flip(0.1), 1)
    c.add_noise(k.NoiseChannel.phase_flip(0.2), 2)
    x = np.array([[0, 1], [1, 0]], dtype=complex)
    eye = np.eye(4, dtype=complex)
    kraus = [math.sqrt(0.9) * eye, math.sqrt(0.1) * np.kron(x, x)]
    c.add_noise_2q(k.NoiseChannel2.custom([[[(z.real, z.imag) for z in row] for row in m] for m in kraus]), 0, 1)
    for q in range(n):
        c.h(q)
    c.measure_all()
    return c


def dynamic_circuit(n: int, seed: int) -> k.Circuit:
    c = gate_circuit(n, 20, seed, False)
    c.measure(0, 0)
    body = k.Circuit(n)
    body.x(1)
    body.h(2)
    c.x(3)
    c.c_if_last([0], 1)
    c.reset(0)
    c.h(0)
    c.measure(0, 1)
    c.add_if_else([1], 1, body, None)
    loop = k.Circuit(n)
    loop.ry(0.3, 2)
    c.add_for_loop(3, loop)
    c.measure_all()
    return c


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:32]


def counts_bytes(counts: dict[str, int]) -> bytes:
    return repr(sorted(counts.items())).encode()


def sample_bytes(sample: tuple[dict[str, int], float | None]) -> bytes:
    counts, rate = sample
    return counts_bytes(counts) + repr(rate).encode()


def doubles(*values: float) -> bytes:
    return struct.pack(f"<{len(values)}d", *values)


def fingerprints() -> dict[str, str]:
    out: dict[str, str] = {}

    def add(name: str, fn) -> None:  # noqa: ANN001
        try:
            out[name] = digest(fn())
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # a refusal (or a native abort) is part of the behaviour too
            out[name] = f"error {type(e).__name__}: {e}"

    shapes = [(3, 40, 1), (6, 120, 2), (11, 200, 3), (14, 150, 4)]
    static = [gate_circuit(n, d, s) for n, d, s in shapes] + [gate_circuit(n, d, s, False) for n, d, s in shapes]
    for i, c in enumerate(static):
        for prec in ("f64", "f32"):
            add(f"sv/{i}/{prec}/state", lambda c=c, p=prec: k.run(c, shots=0, precision=p).statevector().tobytes())
            m = c.__copy__()
            m.measure_all()
            add(f"sv/{i}/{prec}/counts", lambda m=m, p=prec: counts_bytes(k.run(m, shots=500, seed=7, precision=p).counts()))
            if c.num_qubits() <= 11:
                add(f"dm/{i}/{prec}/rho", lambda c=c, p=prec: k.run(c, shots=0, precision=p, backend="density_matrix").density_matrix().tobytes())
        for chi in (4, 64):
            add(f"mps/{i}/chi{chi}/state", lambda c=c, x=chi: k.run(c, shots=0, backend="mps", max_bond_dim=x).statevector().tobytes())
        add(f"sparse/{i}/state", lambda c=c: k.run(c, shots=0, backend="sparse").statevector().tobytes())
        if c.num_qubits() <= 11:
            add(f"tn/{i}/amp", lambda c=c: doubles(*k.tensornet_amplitude(c, [1] * c.num_qubits(), seed=3)))
            add(f"tn/{i}/run", lambda c=c: k.tensornet_run(c, seed=3).statevector().tobytes())
            add(f"tn/{i}/expect", lambda c=c: doubles(*k.tensornet_expectation(c, [("Z" * c.num_qubits(), 0.5, 0.0), ("X" + "I" * (c.num_qubits() - 1), 1.0, 0.0)], seed=3)))
    for i, seed in enumerate((11, 12)):
        c = noisy_circuit(4, seed)
        for prec in ("f64", "f32"):
            add(f"noisy/{i}/{prec}/traj", lambda c=c, p=prec: counts_bytes(k.run(c, shots=300, seed=5, precision=p).counts()))
            add(f"noisy/{i}/{prec}/dm", lambda c=c, p=prec: k.run(c, shots=300, seed=5, precision=p, backend="density_matrix").density_matrix().tobytes())
            add(f"noisy/{i}/{prec}/dm_counts", lambda c=c, p=prec: counts_bytes(k.run(c, shots=300, seed=5, precision=p, backend="density_matrix").counts()))
        add(f"noisy/{i}/mps", lambda c=c: counts_bytes(k.run(c, shots=200, seed=5, backend="mps").counts()))
        add(f"noisy/{i}/sparse", lambda c=c: counts_bytes(k.run(c, shots=200, seed=5, backend="sparse").counts()))
    for i, seed in enumerate((21, 22)):
        c = dynamic_circuit(5, seed)
        for backend in ("statevector", "density_matrix", "mps", "sparse"):
            add(f"dyn/{i}/{backend}", lambda c=c, b=backend: counts_bytes(k.run(c, shots=300, seed=9, backend=b).counts()))
    for i, (n, d, t) in enumerate([(5, 40, 0), (30, 300, 0), (6, 40, 4)]):
        c = clifford_circuit(n, d, 31 + i, t)
        if t == 0:
            add(f"stab/{i}/counts", lambda c=c: counts_bytes(k.stabilizer_counts(c, shots=400, seed=2)))
        if n <= 6:
            add(f"ct/{i}/amp", lambda c=c: doubles(*k.clifford_t_amplitude(c, [1, 0] * (c.num_qubits() // 2) + [1] * (c.num_qubits() % 2))))
            add(f"ct/{i}/expect", lambda c=c: doubles(*k.clifford_t_expectation(c, [("Z" * c.num_qubits(), 1.0, 0.0)])))
            add(f"ct/{i}/sample", lambda c=c: sample_bytes(k.clifford_t_sample(c, shots=100, seed=4)))
            add(f"camps/{i}", lambda c=c: doubles(k.camps_expectation(c, [([3] * c.num_qubits(), 1.0, 0.0)])[0]))
    if "--gpu" in sys.argv:
        for i, c in enumerate([gate_circuit(n, 60, s, False, False) for n, s in [(4, 41), (9, 42)]]):
            add(f"wgpu/{i}/state", lambda c=c: k.run(c, shots=0, backend="wgpu", precision="f32").statevector().tobytes())
            add(f"wgpu_dm/{i}/rho", lambda c=c: k.run(c, shots=0, backend="wgpu_density_matrix", precision="f32").density_matrix().tobytes())
    return out


def compare(before_path: str, after_path: str) -> int:
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    differ = sorted(key for key in before.keys() | after.keys() if before.get(key) != after.get(key))
    for key in differ:
        print(f"{key}: {before.get(key)} -> {after.get(key)}")
    print(f"{len(before)} entries before, {len(after)} after, {len(differ)} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    json.dump(fingerprints(), sys.stdout, indent=1, sort_keys=True)
    print()
