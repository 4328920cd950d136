"""Independent NumPy reference for the tests: textbook gate matrices and Kraus operators, a dense
state evolution and a dense density-matrix evolution.

Conventions: qubit q is bit q of a basis index (qubit 0 least significant); a matrix acting on
operands (o0, o1, ...) is indexed so that bit j of the row/column index belongs to operand oj.
"""

import cmath
import math

import numpy as np

R2 = 1 / math.sqrt(2)
I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)
H = R2 * np.array([[1, 1], [1, -1]], dtype=complex)


def rx(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(t):
    return np.diag([cmath.exp(-1j * t / 2), cmath.exp(1j * t / 2)])


def phase(lam):
    return np.diag([1, cmath.exp(1j * lam)])


def u3(t, p, lam):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array(
        [[c, -cmath.exp(1j * lam) * s], [cmath.exp(1j * p) * s, cmath.exp(1j * (p + lam)) * c]]
    )


def u2(p, lam):
    return R2 * np.array([[1, -cmath.exp(1j * lam)], [cmath.exp(1j * p), cmath.exp(1j * (p + lam))]])


def controlled(m):
    """Control = operand 0 (low bit), target = operand 1 (high bit)."""
    out = np.eye(4, dtype=complex)
    # indices with control bit set: k = 1 (target 0) and k = 3 (target 1)
    out[np.ix_([1, 3], [1, 3])] = m
    return out


def kron_ops(a, b):
    """Matrix of a on operand 0 and b on operand 1 (operand 0 is the low bit)."""
    return np.kron(b, a)


def swap_operands(m):
    """The same two-qubit operator with its operands exchanged."""
    p = [0, 2, 1, 3]
    return m[np.ix_(p, p)]


def exp_pauli(pauli_matrix, t):
    """exp(-i t/2 P) for a Pauli product P (P^2 = 1)."""
    return math.cos(t / 2) * np.eye(pauli_matrix.shape[0]) - 1j * math.sin(t / 2) * pauli_matrix


def xx_plus_yy(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    m = np.eye(4, dtype=complex)
    m[np.ix_([1, 2], [1, 2])] = [[c, -1j * s], [-1j * s, c]]
    return m


def xx_minus_yy(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    m = np.eye(4, dtype=complex)
    m[np.ix_([0, 3], [0, 3])] = [[c, -1j * s], [-1j * s, c]]
    return m


def permutation(n_bits, f):
    d = 1 << n_bits
    m = np.zeros((d, d), dtype=complex)
    for k in range(d):
        m[f(k), k] = 1
    return m


def _toffoli(k):
    return k ^ 4 if (k & 3) == 3 else k


def _fredkin(k):
    if k & 1:
        b1, b2 = (k >> 1) & 1, (k >> 2) & 1
        return 1 | (b2 << 1) | (b1 << 2)
    return k


# name -> (number of angles, number of qubits, matrix builder taking the angles)
GATES = {
    "h": (0, 1, lambda: H),
    "x": (0, 1, lambda: X),
    "y": (0, 1, lambda: Y),
    "z": (0, 1, lambda: Z),
    "s": (0, 1, lambda: np.diag([1, 1j])),
    "sdg": (0, 1, lambda: np.diag([1, -1j])),
    "t": (0, 1, lambda: np.diag([1, cmath.exp(1j * math.pi / 4)])),
    "tdg": (0, 1, lambda: np.diag([1, cmath.exp(-1j * math.pi / 4)])),
    "sx": (0, 1, lambda: 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])),
    "sxdg": (0, 1, lambda: 0.5 * np.array([[1 - 1j, 1 + 1j], [1 + 1j, 1 - 1j]])),
    "rx": (1, 1, rx),
    "ry": (1, 1, ry),
    "rz": (1, 1, rz),
    "p": (1, 1, phase),
    "u2": (2, 1, u2),
    "u": (3, 1, u3),
    "id": (0, 1, lambda: I2),
    "cx": (0, 2, lambda: controlled(X)),
    "cz": (0, 2, lambda: np.diag([1, 1, 1, -1]).astype(complex)),
    "cy": (0, 2, lambda: controlled(Y)),
    "ch": (0, 2, lambda: controlled(H)),
    "crx": (1, 2, lambda t: controlled(rx(t))),
    "cry": (1, 2, lambda t: controlled(ry(t))),
    "crz": (1, 2, lambda t: controlled(rz(t))),
    "cp": (1, 2, lambda lam: controlled(phase(lam))),
    "cu3": (3, 2, lambda t, p, lam: controlled(u3(t, p, lam))),
    "cu": (4, 2, lambda t, p, lam, g: controlled(cmath.exp(1j * g) * u3(t, p, lam))),
    "swap": (0, 2, lambda: permutation(2, lambda k: ((k & 1) << 1) | (k >> 1))),
    "iswap": (0, 2, lambda: np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])),
    "rxx": (1, 2, lambda t: exp_pauli(kron_ops(X, X), t)),
    "ryy": (1, 2, lambda t: exp_pauli(kron_ops(Y, Y), t)),
    "rzz": (1, 2, lambda t: exp_pauli(kron_ops(Z, Z), t)),
    # DCX: CX with control operand 0, then CX with control operand 1.
    "dcx": (0, 2, lambda: swap_operands(controlled(X)) @ controlled(X)),
    # ECR = (IX - XY)/√2 in the rightmost-label-is-operand-0 reading: X on operand 0, minus
    # Y on operand 0 with X on operand 1.
    "ecr": (0, 2, lambda: R2 * (kron_ops(X, I2) - kron_ops(Y, X))),
    "rzx": (1, 2, lambda t: exp_pauli(kron_ops(Z, X), t)),
    "xx_plus_yy": (1, 2, xx_plus_yy),
    "xx_minus_yy": (1, 2, xx_minus_yy),
    "ccx": (0, 3, lambda: permutation(3, _toffoli)),
    "cswap": (0, 3, lambda: permutation(3, _fredkin)),
}


def apply_matrix(state, matrix, operands):
    """Applies `matrix` (bit j of its index = operands[j]) to a state of n qubits."""
    n = int(round(math.log2(state.size)))
    k = len(operands)
    psi = state.reshape([2] * n)  # axis a holds qubit n-1-a
    u = np.asarray(matrix).reshape([2] * (2 * k))  # axes: rows (operand k-1..0), cols (operand k-1..0)
    state_axes = [n - 1 - operands[k - 1 - i] for i in range(k)]
    out = np.tensordot(u, psi, axes=(list(range(k, 2 * k)), state_axes))
    # result axes: row axes (operand k-1..0) then the untouched state axes in order
    out = np.moveaxis(out, list(range(k)), state_axes)
    return out.reshape(-1)


def zero_state(n):
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1
    return psi


def full_operator(m, operands, n):
    """2^n x 2^n matrix of `m` acting on `operands` (bit j of m's index = operands[j])."""
    dim = 1 << n
    cols = [apply_matrix(np.eye(dim, dtype=complex)[:, j], m, operands) for j in range(dim)]
    return np.array(cols).T


def evolve(rho, ops, operands):
    """rho <- sum K rho K^dagger over the operators `ops` acting on `operands` (one unitary: U rho U^dagger)."""
    n = int(round(math.log2(rho.shape[0])))
    out = np.zeros_like(rho)
    for op in ops:
        g = full_operator(np.asarray(op, dtype=complex), operands, n)
        out += g @ rho @ g.conj().T
    return out


def ground(n):
    """|0...0><0...0| on n qubits."""
    rho = np.zeros((1 << n, 1 << n), dtype=complex)
    rho[0, 0] = 1
    return rho


# Textbook Kraus operators of the one-qubit channels, written out here.
def kraus_bit_flip(p):
    return [math.sqrt(1 - p) * I2, math.sqrt(p) * X]


def kraus_phase_flip(p):
    return [math.sqrt(1 - p) * I2, math.sqrt(p) * Z]


def kraus_depolarizing(p):
    return [math.sqrt(1 - 3 * p / 4) * I2, math.sqrt(p / 4) * X, math.sqrt(p / 4) * Y, math.sqrt(p / 4) * Z]


def kraus_amplitude_damping(g):
    return [np.array([[1, 0], [0, math.sqrt(1 - g)]]), np.array([[0, math.sqrt(g)], [0, 0]])]


def kraus_phase_damping(g):
    return [np.array([[1, 0], [0, math.sqrt(1 - g)]]), np.array([[0, 0], [0, math.sqrt(g)]])]


def kraus_gad(g, p):
    return [
        math.sqrt(p) * np.array([[1, 0], [0, math.sqrt(1 - g)]]),
        math.sqrt(p) * np.array([[0, math.sqrt(g)], [0, 0]]),
        math.sqrt(1 - p) * np.array([[math.sqrt(1 - g), 0], [0, 1]]),
        math.sqrt(1 - p) * np.array([[0, 0], [math.sqrt(g), 0]]),
    ]


def random_circuit(rng, n, depth, names=None):
    """Builds the same random circuit in the module and in the reference; returns both."""
    import orvek_sim.kelvo_python as k

    names = names or sorted(GATES)
    circuit = k.Circuit(n)
    psi = zero_state(n)
    for _ in range(depth):
        name = names[rng.integers(len(names))]
        n_angles, n_qubits, build = GATES[name]
        angles = [float(a) for a in rng.uniform(-2 * math.pi, 2 * math.pi, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(circuit, name)(*angles, *qubits)
        psi = apply_matrix(psi, build(*angles), qubits)
    return circuit, psi
