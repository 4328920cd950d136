"""Sums that cancel on the sparse method: an amplitude formed by cancellation that is within
rounding of zero is not kept, even at the default sparse_epsilon=0, so circuits whose true state
stays small peak at their true support. Checked against a dense NumPy evolution of the same
circuits (the support counted after every gate)."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, zero_state


class Both:
    """The same gates in the module and in the reference; `peak` is the largest support (|a| >
    1e-9) after any gate of the reference."""

    def __init__(self, n):
        self.c = k.Circuit(n)
        self.psi = zero_state(n)
        self.peak = 1

    def __getattr__(self, name):
        def add(*args):
            n_angles, _, build = GATES[name]
            getattr(self.c, name)(*args)
            self.psi = apply_matrix(self.psi, build(*args[:n_angles]), list(args[n_angles:]))
            self.peak = max(self.peak, int(np.count_nonzero(np.abs(self.psi) > 1e-9)))

        return add


def w_state(n):
    """The W state as QASMBench's wstate files build it: rotations chained by CZ, then a CX chain."""
    b = Both(n)
    b.x(n - 1)
    for j in range(n - 2, -1, -1):
        theta = math.acos(math.sqrt(1 / (j + 2)))
        b.ry(-theta, j)
        b.cz(j + 1, j)
        b.ry(theta, j)
    for j in range(n - 2, -1, -1):
        b.cx(j, j + 1)
    return b


def toffoli(b, a, c, t):
    """CCX from H, T, T^dagger and CX, as transpiled adders contain it."""
    b.h(t)
    b.cx(c, t)
    b.tdg(t)
    b.cx(a, t)
    b.t(t)
    b.cx(c, t)
    b.tdg(t)
    b.cx(a, t)
    b.t(c)
    b.t(t)
    b.h(t)
    b.cx(a, c)
    b.t(a)
    b.tdg(c)
    b.cx(a, c)


def toffoli_chain(n, seed):
    rng = np.random.default_rng(seed)
    b = Both(n)
    for q in range(n):
        if rng.integers(2):
            b.x(q)
    for _ in range(40):
        a, c, t = (int(x) for x in rng.choice(n, 3, replace=False))
        toffoli(b, a, c, t)
    return b


@pytest.mark.parametrize(
    "build", [lambda: w_state(12), lambda: w_state(7), lambda: toffoli_chain(8, 1), lambda: toffoli_chain(10, 2)]
)
def test_peak_and_final_size_are_the_true_support(build):
    b = build()
    r = k.run(b.c, shots=0, backend="sparse")
    support = int(np.count_nonzero(np.abs(b.psi) > 1e-9))
    assert r.sparse_nnz == support
    assert r.sparse_peak_nnz == b.peak
    np.testing.assert_allclose(np.asarray(r.statevector()), b.psi, rtol=0, atol=1e-12)


def test_a_basis_state_through_toffoli_chains_is_one_entry_and_one_key():
    b = toffoli_chain(9, 5)
    b.c.measure_all()
    r = k.run(b.c, shots=500, seed=3, backend="sparse")
    want = format(int(np.argmax(np.abs(b.psi))), "09b")
    assert r.counts() == {want: 500}
    assert r.sparse_nnz == 1


def test_small_amplitudes_that_do_not_cancel_are_kept():
    """Ry(t) then Ry(-t + 2e-9): the second gate sums two terms of size ~0.5 to about 1e-9, far
    above rounding; kept at epsilon 0, pruned by an epsilon above it."""
    c = k.Circuit(1)
    c.ry(1.1, 0)
    c.ry(-1.1 + 2e-9, 0)
    r = k.run(c, shots=0, backend="sparse")
    assert r.sparse_nnz == 2
    assert abs(np.asarray(r.statevector())[1]) == pytest.approx(1e-9, rel=1e-6)
    assert k.run(c, shots=0, backend="sparse", sparse_epsilon=1e-8).sparse_nnz == 1
