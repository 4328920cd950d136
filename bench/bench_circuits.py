"""Circuit families shared by the state-vector benchmarks, as simulator-neutral gate lists.

Each builder returns a list of (kind, argument, qubits): ("u3", [theta, phi, lambda], (q,)),
("cx", None, (control, target)) or ("u4", 4x4 matrix, (q0, q1)), the matrix index bit j belonging
to the j-th listed qubit (the first is the least significant). Every simulator in a benchmark gets
the same list, so they all run the same gates.

- brickwork(n, depth, seed): per layer a U3 with random angles on every qubit, then CX on
  alternating neighbour pairs (0-1, 2-3, ... on even layers, 1-2, 3-4, ... on odd ones);
- quantum_volume(n, depth, seed): per layer a random permutation of the qubits paired off, a
  Haar-random 4x4 unitary on every pair;
- u3_matrix(theta, phi, lambda): the U3 gate's matrix, for simulators that take matrices.
"""

import numpy as np


def brickwork(n, depth, seed):
    rng = np.random.default_rng(seed)
    ops = []
    for layer in range(depth):
        for q in range(n):
            ops.append(("u3", [float(a) for a in rng.uniform(-np.pi, np.pi, 3)], (q,)))
        for q in range(layer % 2, n - 1, 2):
            ops.append(("cx", None, (q, q + 1)))
    return ops


def haar4(rng):
    z = (rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    d = np.diag(r)
    return q * (d / np.abs(d))


def quantum_volume(n, depth, seed):
    rng = np.random.default_rng(seed)
    ops = []
    for _ in range(depth):
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            # Matrix index bit j belongs to the j-th listed qubit (first = least significant).
            ops.append(("u4", haar4(rng), (int(perm[i]), int(perm[i + 1]))))
    return ops


def u3_matrix(t, p, l):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -np.exp(1j * l) * s], [np.exp(1j * p) * s, np.exp(1j * (p + l)) * c]])
