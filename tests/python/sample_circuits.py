"""Small circuits that several test files build the same way."""

import orvek_sim.kelvo_python as k


def ghz(n):
    """H on qubit 0, then a CX chain: (|0...0> + |1...1>)/sqrt(2), no measurements."""
    c = k.Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    return c
