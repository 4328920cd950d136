"""Density-matrix benchmark against Qiskit Aer's density_matrix method, in one process.

Circuits: noisy layers on n qubits (default 10, 12, 13): a random U on every qubit, each followed
by a one-qubit channel (depolarizing p = 0.01 on even qubits, amplitude damping g = 0.02 on odd
ones), then CX on alternating neighbour pairs, each followed by two-qubit depolarizing noise
(p = 0.02, 16 Pauli-product Kraus operators). Both simulators get the same Kraus operators: ours
through NoiseChannel.custom / NoiseChannel2.custom, Aer's as quantum_info.Kraus instructions.

For each case: the largest element difference of the two final rho (checked at every size), wall
times (median of the repeats, ours and Aer interleaved; both end with rho as a NumPy array), and
the ratio ours/Aer. Both use every
core of the process's CPU set (ours: the oneTBB pool; Aer: max_parallel_threads); --threads 1
pins the whole process to one CPU first, so both run on one thread.

Aer is a benchmark-only dependency: install it into a separate environment, e.g.

    python3 -m venv .venv-bench
    .venv-bench/bin/pip install -r bench/requirements-peers.txt
    .venv/bin/pip wheel --no-build-isolation --no-deps -w build/wheel .
    .venv-bench/bin/pip install --force-reinstall --no-deps build/wheel/orvek_sim-*.whl
    .venv-bench/bin/python bench/density_vs_aer.py [--qubits 10 12 13] [--depth 4] [--repeats 3]

Memory: rho takes 16 * 4^n bytes in double precision (1 GiB at 13 qubits, 4 GiB at 14), held by
both simulators and by the copies handed to NumPy; 14 qubits needs about 20 GB in f64.
"""

import argparse
import math
import os
import statistics
import sys

from bench_util import at_most, timed

# ours / Aer on the same noisy circuits: at most 0.7 of Aer's density_matrix method.
GOAL = at_most(0.7)


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, nargs="+", default=[10, 12, 13])
    ap.add_argument("--depth", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--precision", choices=["f64", "f32", "both"], default="both")
    ap.add_argument("--threads", type=int, default=0, help="0: every CPU of the process; 1: pin to one CPU")
    return ap.parse_args()


ARGS = parse()
if ARGS.threads == 1:
    # Before either library starts its thread pool.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
THREADS = len(os.sched_getaffinity(0))

import numpy as np  # noqa: E402
import orvek_sim.kelvo_python as k  # noqa: E402
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.quantum_info import Kraus  # noqa: E402
from qiskit_aer import AerSimulator  # noqa: E402

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)


def depolarizing1(p):
    return [math.sqrt(1 - 3 * p / 4) * I2] + [math.sqrt(p / 4) * m for m in (X, Y, Z)]


def amplitude_damping(g):
    return [np.array([[1, 0], [0, math.sqrt(1 - g)]], dtype=complex), np.array([[0, math.sqrt(g)], [0, 0]], dtype=complex)]


def depolarizing2(p):
    """Index k = b(q0) + 2 b(q1) in both libraries: np.kron(on q1, on q0)."""
    ops = []
    for a, pa in enumerate((I2, X, Y, Z)):
        for b, pb in enumerate((I2, X, Y, Z)):
            w = math.sqrt(1 - 15 * p / 16) if a == b == 0 else math.sqrt(p / 16)
            ops.append(w * np.kron(pb, pa))
    return ops


def as_tuples(m):
    return [[(float(z.real), float(z.imag)) for z in row] for row in m]


def layers(n, depth, seed):
    rng = np.random.default_rng(seed)
    ops = []
    for layer in range(depth):
        for q in range(n):
            ops.append(("u", [float(a) for a in rng.uniform(-math.pi, math.pi, 3)], [q]))
            ops.append(("noise1", depolarizing1(0.01) if q % 2 == 0 else amplitude_damping(0.02), [q]))
        for q in range(layer % 2, n - 1, 2):
            ops.append(("cx", [], [q, q + 1]))
            ops.append(("noise2", depolarizing2(0.02), [q, q + 1]))
    return ops


def ours_circuit(n, ops):
    c = k.Circuit(n)
    for name, params, qubits in ops:
        if name == "noise1":
            c.add_noise(k.NoiseChannel.custom([as_tuples(m) for m in params]), *qubits)
        elif name == "noise2":
            c.add_noise_2q(k.NoiseChannel2.custom([as_tuples(m) for m in params]), *qubits)
        else:
            getattr(c, name)(*params, *qubits)
    return c


def aer_circuit(n, ops):
    qc = QuantumCircuit(n)
    for name, params, qubits in ops:
        if name in ("noise1", "noise2"):
            qc.append(Kraus(params), qubits)
        else:
            getattr(qc, name)(*params, *qubits)
    qc.save_density_matrix()
    return qc


def main():
    precisions = ["f64", "f32"] if ARGS.precision == "both" else [ARGS.precision]
    print(f"threads: {THREADS}, depth {ARGS.depth}, median of {ARGS.repeats}", flush=True)
    rows = []
    for n in ARGS.qubits:
        ops = layers(n, ARGS.depth, seed=n)
        ours = ours_circuit(n, ops)
        qc = aer_circuit(n, ops)
        for prec in precisions:
            sim = AerSimulator(method="density_matrix", precision="double" if prec == "f64" else "single",
                               max_parallel_threads=THREADS)
            # Check agreement once (outside the timings), then time both.
            rho_o = np.asarray(k.run(ours, shots=0, backend="density_matrix", precision=prec).density_matrix())
            rho_a = np.asarray(sim.run(qc, shots=1).result().data(0)["density_matrix"])
            diff = float(np.max(np.abs(rho_o - rho_a)))
            del rho_o, rho_a
            tol = 1e-10 if prec == "f64" else 1e-4
            if not diff <= tol:
                sys.exit(f"n={n} {prec}: rho differs from Aer's by {diff:.2e}")
            t_ours, t_aer = [], []
            for _ in range(ARGS.repeats):
                t, _r = timed(lambda: k.run(ours, shots=0, backend="density_matrix", precision=prec).density_matrix())
                del _r
                t_ours.append(t)
                t, _r = timed(lambda: sim.run(qc, shots=1).result())
                del _r
                t_aer.append(t)
            mo, ma = statistics.median(t_ours), statistics.median(t_aer)
            rows.append((n, prec, len(ops), mo, ma, diff))
            print(f"n={n} {prec}: ours {mo:.3f} s, aer {ma:.3f} s, ratio {GOAL.show(mo / ma)}, max |drho| {diff:.1e}",
                  flush=True)
    print()
    print("| qubits | precision | instructions | ours s | Aer s | ours/Aer | goal | max abs diff of rho |")
    print("|---:|---|---:|---:|---:|---:|---|---:|")
    for n, prec, count, mo, ma, diff in rows:
        print(f"| {n} | {prec} | {count} | {mo:.3f} | {ma:.3f} | {mo / ma:.2f} | {GOAL.verdict(mo / ma)} "
              f"| {diff:.1e} |")


if __name__ == "__main__":
    main()
