"""Seeded counts of the samplers, pinned, and the peak memory of a sampled run.

The pinned counts were produced by the sampler that stored the whole list of running sums; the
list-free sampler must give the same counts bit for bit (same sums, same comparisons), for both
precisions, with the density-matrix diagonal, classical-register maps, ties between many equal
probabilities, flat stretches of zero probability and all mass on the last index. Large tables are
pinned by a digest of their sorted items.
"""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import orvek_sim.kelvo_python as k


def issue_circuit(n):
    c = k.Circuit(n)
    for q in range(n):
        c.h(q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    for q in range(n):
        c.rz(0.1 * (q + 1), q)
    c.measure_all()
    return c


def rotated(n, mapped):
    c = k.Circuit(n)
    for q in range(n):
        c.ry(0.3 + 0.45 * q, q)
        c.rz(0.2 * q, q)
    for q in range(0, n - 1, 2):
        c.cx(q, q + 1)
    for q in range(n):
        c.ry(0.7 - 0.1 * q, q)
    if mapped:
        # cbit 2 written twice (the later pair wins), cbit 1 never written
        c.measure(0, 2)
        c.measure(3, 0)
        c.measure(n - 1, 2)
        c.measure(1, 3)
    else:
        c.measure_all()
    return c


def plateaus():
    # probability 1/2 on indices 0 and 5 of 3 qubits: running sums with flat stretches
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 2)
    c.measure_all()
    return c


def uniform(n):
    c = k.Circuit(n)
    for q in range(n):
        c.h(q)
    c.measure_all()
    return c


def last_index(n):
    c = k.Circuit(n)
    for q in range(n):
        c.x(q)
    c.measure_all()
    return c


def noisy(n):
    c = k.Circuit(n)
    for q in range(n):
        c.h(q)
        c.ry(0.2 * q, q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    for q in range(n):
        c.add_noise(k.NoiseChannel.depolarizing(0.05), q)
    c.measure_all()
    return c


# name -> (circuit builder, backend, shots, seed)
CASES = {
    "issue14": (lambda: issue_circuit(14), "statevector", 4000, 123),
    "issue17": (lambda: issue_circuit(17), "statevector", 20000, 9),
    "rotated6": (lambda: rotated(6, False), "statevector", 300, 5),
    "mapped6": (lambda: rotated(6, True), "statevector", 300, 5),
    "mapped15": (lambda: rotated(15, True), "statevector", 5000, 21),
    "plateaus": (plateaus, "statevector", 50, 0),
    "uniform3": (lambda: uniform(3), "statevector", 80, 4),
    "last_index": (lambda: last_index(13), "statevector", 7, 1),
    "density5": (lambda: noisy(5), "density_matrix", 400, 17),
    "density_map": (lambda: rotated(5, True), "density_matrix", 400, 17),
}

# "name/precision" -> counts, or (digest of the sorted items, number of keys)
PINNED = {
    "density5/f32": {"00000": 2, "00001": 2, "00010": 4, "00011": 1, "00100": 5, "00101": 12, "00110": 6, "00111": 2, "01000": 19, "01001": 16, "01010": 37, "01011": 40, "01100": 13, "01101": 17, "01110": 5, "01111": 7, "10000": 7, "10001": 12, "10010": 16, "10011": 8, "10100": 45, "10101": 57, "10110": 23, "10111": 15, "11000": 5, "11001": 4, "11010": 7, "11011": 7, "11100": 2, "11101": 3, "11111": 1},
    "density5/f64": {"00000": 2, "00001": 2, "00010": 4, "00011": 1, "00100": 5, "00101": 12, "00110": 6, "00111": 2, "01000": 19, "01001": 16, "01010": 37, "01011": 40, "01100": 13, "01101": 17, "01110": 5, "01111": 7, "10000": 7, "10001": 12, "10010": 16, "10011": 8, "10100": 45, "10101": 57, "10110": 23, "10111": 15, "11000": 5, "11001": 4, "11010": 7, "11011": 7, "11100": 2, "11101": 3, "11111": 1},
    "density_map/f32": {"0000": 12, "0001": 29, "0100": 52, "0101": 142, "1000": 8, "1001": 16, "1100": 47, "1101": 94},
    "density_map/f64": {"0000": 12, "0001": 29, "0100": 52, "0101": 142, "1000": 8, "1001": 16, "1100": 47, "1101": 94},
    "issue14/f32": ("52ead2130ac9e6e1", 3515),
    "issue14/f64": ("6b2d9c0e5ad2548c", 3515),
    "issue17/f32": ("0fd62c069b790d56", 18558),
    "issue17/f64": ("38d8c3bdbb0bed7a", 18558),
    "last_index/f32": {"1111111111111": 7},
    "last_index/f64": {"1111111111111": 7},
    "mapped15/f32": {"0000": 748, "0001": 1575, "0100": 229, "0101": 462, "1000": 505, "1001": 1018, "1100": 141, "1101": 322},
    "mapped15/f64": {"0000": 748, "0001": 1575, "0100": 229, "0101": 462, "1000": 505, "1001": 1018, "1100": 141, "1101": 322},
    "mapped6/f32": {"0000": 39, "0001": 88, "0100": 16, "0101": 39, "1000": 29, "1001": 50, "1100": 11, "1101": 28},
    "mapped6/f64": {"0000": 39, "0001": 88, "0100": 16, "0101": 39, "1000": 29, "1001": 50, "1100": 11, "1101": 28},
    "plateaus/f32": {"000": 21, "101": 29},
    "plateaus/f64": {"000": 21, "101": 29},
    "rotated6/f32": ("26a6998c6c132059", 48),
    "rotated6/f64": ("26a6998c6c132059", 48),
    "uniform3/f32": {"000": 11, "001": 6, "010": 10, "011": 7, "100": 12, "101": 8, "110": 8, "111": 18},
    "uniform3/f64": {"000": 11, "001": 6, "010": 10, "011": 7, "100": 12, "101": 8, "110": 8, "111": 18},
}


def digest(counts):
    return hashlib.sha256(json.dumps(sorted(counts.items())).encode()).hexdigest()[:16]


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_seeded_counts_are_pinned(name, precision):
    build, backend, shots, seed = CASES[name]
    counts = k.run(build(), shots=shots, seed=seed, precision=precision, backend=backend).counts()
    want = PINNED[f"{name}/{precision}"]
    assert sum(counts.values()) == shots
    if isinstance(want, tuple):
        assert (digest(counts), len(counts)) == want
    else:
        assert counts == want


# A child process runs one sampled circuit and reports its peak resident size before and after;
# the run may add the state and little else (no list of running sums, no second state).
PEAK_CHILD = textwrap.dedent(
    """
    import resource, sys
    import orvek_sim.kelvo_python as k
    n, precision = int(sys.argv[1]), sys.argv[2]
    c = k.Circuit(n)
    for q in range(n):
        c.h(q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    for q in range(n):
        c.rz(0.1 * (q + 1), q)
    c.measure_all()
    small = k.run(k.Circuit(2), shots=10, seed=1)  # warm the pool and the allocator
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    r = k.run(c, shots=1000, seed=1, precision=precision)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert sum(r.counts().values()) == 1000
    print(before * 1024, after * 1024)
    """
)


@pytest.mark.parametrize("precision,amplitude_bytes", [("f64", 16), ("f32", 8)])
def test_peak_memory_of_a_sampled_run_is_the_state(precision, amplitude_bytes):
    n = 23
    state = amplitude_bytes << n
    out = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, str(n), precision],
        capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    before, after = map(int, out.stdout.split())
    # A list of running sums would add 2^n doubles: half the state in f64, all of it in f32.
    assert after - before < 1.2 * state, (before, after, state)
