"""A short tour of orvek_sim: builds a Bell pair, a GHZ state and a small quantum Fourier
transform, runs them and prints measurement counts and a few amplitudes."""

import math

import numpy as np

import orvek_sim.kelvo_python as k


def bell():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    return c


def ghz(n):
    c = k.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    return c


def qft(n, basis_state):
    """QFT of |basis_state> on n qubits (qubit 0 least significant), with the final swaps."""
    c = k.Circuit(n)
    for q in range(n):
        if (basis_state >> q) & 1:
            c.x(q)
    for target in reversed(range(n)):
        c.h(target)
        for control in reversed(range(target)):
            c.cp(math.pi / 2 ** (target - control), control, target)
    for q in range(n // 2):
        c.swap(q, n - 1 - q)
    return c


def measured(circuit):
    """The same circuit followed by a measurement of every qubit."""
    c = k.Circuit(circuit.num_qubits())
    for name, qubits, params in circuit.instructions():
        getattr(c, name)(*params, *qubits)
    c.measure_all()
    return c


def show_counts(counts, shots):
    print(f"  counts ({shots} shots):")
    for key in sorted(counts, key=lambda s: (-counts[s], s)):
        bar = "#" * round(40 * counts[key] / shots)
        print(f"    {key}  {counts[key]:5d}  {bar}")


def show_amplitudes(state, n, limit=8):
    print("  amplitudes (|q_{n-1} ... q_0>):".replace("{n-1}", str(n - 1)))
    shown = 0
    for index, amp in enumerate(state):
        if abs(amp) < 1e-12:
            continue
        print(f"    |{index:0{n}b}>  {amp.real:+.6f} {amp.imag:+.6f}i   p = {abs(amp) ** 2:.6f}")
        shown += 1
        if shown == limit:
            remaining = int(np.count_nonzero(np.abs(state) > 1e-12)) - shown
            if remaining > 0:
                print(f"    ... {remaining} more non-zero amplitudes")
            break


def demo(title, circuit, shots=2000, seed=7):
    n = circuit.num_qubits()
    print(f"\n== {title} ({n} qubits, {len(circuit.instructions())} gates) ==")
    state = k.run(circuit, shots=0).statevector()
    show_amplitudes(state, n)
    counts = k.run(measured(circuit), shots=shots, seed=seed).counts()
    show_counts(counts, shots)
    return state


def main():
    print("orvek_sim demonstration")
    demo("Bell pair", bell())

    g = ghz(5)
    demo("GHZ state", g)
    zz = k.run(g, shots=0).expectation([([3, 3, 0, 0, 0], 1.0, 0.0)])
    xs = k.run(g, shots=0).expectation([([1] * 5, 1.0, 0.0)])
    print(f"  <Z0 Z1> = {zz:+.6f}   <X0 X1 X2 X3 X4> = {xs:+.6f}")

    n, x = 3, 5
    state = demo(f"QFT of |{x:0{n}b}>", qft(n, x))
    expected = np.exp(2j * np.pi * x * np.arange(2**n) / 2**n) / math.sqrt(2**n)
    print(f"  max |amplitude - e^(2 pi i x y / 2^n)/sqrt(2^n)| = {np.abs(state - expected).max():.2e}")

    d = k.run(bell(), shots=0, backend="density_matrix").density_matrix()
    print("\n== Bell pair as a density matrix (real parts) ==")
    for row in d.real:
        print("   " + " ".join(f"{v:+.3f}" for v in row))


if __name__ == "__main__":
    main()
