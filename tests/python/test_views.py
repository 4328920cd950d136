"""orvek_sim.statevector_view: the result's own amplitudes as a read-only NumPy array."""

import gc

import numpy as np
import pytest

import orvek_sim
import orvek_sim.kelvo_python as k
from orvek_sim import statevector_view


def ghz_rx(n, theta):
    c = k.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    c.rx(theta, n - 1)
    return c


def ghz_rx_reference(n, theta):
    # (|0..0> + |1..1>)/sqrt2, then Rx(theta) on the last qubit, written directly.
    psi = np.zeros(2**n, dtype=np.complex128)
    c, s = np.cos(theta / 2), -1j * np.sin(theta / 2)
    top = 1 << (n - 1)
    zeros, ones = 0, 2**n - 1
    psi[zeros] += c / np.sqrt(2)
    psi[zeros | top] += s / np.sqrt(2)
    psi[ones] += c / np.sqrt(2)
    psi[ones & ~top] += s / np.sqrt(2)
    return psi


@pytest.mark.parametrize("precision,dtype,tol", [("f64", np.complex128, 1e-12), ("f32", np.complex64, 1e-6)])
@pytest.mark.parametrize("backend", ["statevector", "mps", "sparse"])
def test_view_holds_the_final_state(precision, dtype, tol, backend):
    if backend == "sparse" and precision == "f32":
        pytest.skip("the sparse method is double precision only")
    n, theta = 5, 0.7
    r = k.run(ghz_rx(n, theta), shots=0, seed=1, precision=precision, backend=backend)
    v = statevector_view(r)
    assert v.dtype == dtype and v.shape == (2**n,)
    np.testing.assert_allclose(v, ghz_rx_reference(n, theta), atol=tol)
    assert np.array_equal(v, r.statevector())


def test_view_shares_the_results_memory_and_is_read_only():
    r = k.run(ghz_rx(4, 0.3), shots=0)
    a, b = statevector_view(r), statevector_view(r)
    assert np.shares_memory(a, b)
    assert not np.shares_memory(a, r.statevector())
    assert not a.flags.writeable and not a.flags.owndata
    with pytest.raises(ValueError):
        a[0] = 1
    with pytest.raises(ValueError):
        a.flags.writeable = True


def test_view_keeps_the_result_alive():
    r = k.run(ghz_rx(6, 1.1), shots=0)
    want = r.statevector()
    v = statevector_view(r)[::2]
    del r
    gc.collect()
    junk = [k.run(ghz_rx(6, 0.2), shots=0) for _ in range(20)]  # reuse freed memory, if any
    assert np.array_equal(v, want[::2])
    del junk


def test_results_without_a_dense_state_are_refused():
    c = k.Circuit(2)
    c.h(0)
    with pytest.raises(ValueError, match="density"):
        statevector_view(k.run(c, shots=0, backend="density_matrix"))
    with pytest.raises(ValueError, match="MPS"):
        statevector_view(k.run(k.Circuit(21), shots=0, backend="mps"))


@pytest.mark.parametrize("value", [None, 3, np.zeros(4, dtype=np.complex128)])
def test_other_objects_are_refused(value):
    with pytest.raises(TypeError, match="SimulationResult"):
        statevector_view(value)


def test_an_uninitialised_result_is_refused():
    empty = k.SimulationResult.__new__(k.SimulationResult)
    with pytest.raises(TypeError, match="not initialised"):
        statevector_view(empty)
    # The native function alone refuses it the same way.
    from orvek_sim import _views

    with pytest.raises(TypeError, match="not initialised"):
        _views.statevector_view(empty)
    with pytest.raises(TypeError, match="expected a SimulationResult"):
        _views.statevector_view(object())


def test_exported_from_the_package():
    assert orvek_sim.statevector_view is statevector_view
    assert "statevector_view" in orvek_sim.__all__
