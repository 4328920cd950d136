"""Several threads sharing the GPU backends at once: "wgpu", "wgpu_density_matrix", "wgpu_mps"
and tensornet_amplitude(gpu=True) on small circuits, each result checked against the CPU state
vector: random circuits on random routes, each thread drawing from its own seeded generator. Run
as a script: `python gpu_thread_stress.py SECONDS [THREADS [SEED]]`; exits 0 when every thread
finished its rounds with correct results (a crash ends the process instead)."""

import os
import sys
import tempfile
import threading
import time

os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import numpy as np  # noqa: E402

import orvek_sim.kelvo_python as k  # noqa: E402


def circuit(n, seed, layers=4):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(float(rng.uniform(0, np.pi)), q)
            c.rz(float(rng.uniform(0, np.pi)), q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c


def reference(c):
    return np.asarray(k.run(c, shots=0, backend="statevector").statevector())


def check(ok, what):
    if not ok:
        raise AssertionError(what)


def one_state_vector(c, psi):
    got = np.asarray(k.run(c, shots=0, backend="wgpu").statevector())
    check(np.max(np.abs(got - psi)) < 1e-4, "wgpu state")


def one_density(c, psi):
    rho = np.asarray(k.run(c, shots=0, seed=1, backend="wgpu_density_matrix").density_matrix())
    check(np.max(np.abs(np.diag(rho).real - np.abs(psi) ** 2)) < 1e-4, "wgpu density diagonal")


def one_mps(c, psi):
    got = np.asarray(k.run(c, shots=0, backend="wgpu_mps").statevector())
    check(abs(abs(np.vdot(got, psi)) - 1) < 1e-3, "wgpu_mps overlap")


def one_dynamic(c):
    # Mid-circuit measurements: one small read-back per measurement, many per run.
    counts = k.run(c, shots=8, backend="wgpu").counts()
    check(sum(counts.values()) == 8 and set(counts) <= {"000", "011"}, "wgpu dynamic counts")


def one_amplitude(c, psi, n, index):
    bits = [(index >> (n - 1 - i)) & 1 for i in range(n)]
    a = complex(*k.tensornet_amplitude(c, bits, optimizer="greedy", gpu=True))
    # The result's bit order may follow either convention; one of the two amplitudes matches.
    rev = int("".join(map(str, bits[::-1])), 2)
    check(min(abs(a - psi[index]), abs(a - psi[rev])) < 1e-4, "tensornet amplitude")


def main(seconds, threads, seed):
    wide = circuit(12, 2)
    wide_psi = reference(wide)
    dynamic = k.Circuit(5)
    dynamic.h(0)
    dynamic.cx(0, 1)
    dynamic.measure(0, 0)
    dynamic.reset(0)
    dynamic.h(4)
    dynamic.measure(1, 1)
    dynamic.measure(0, 2)
    fixed = [
        lambda rng: one_dynamic(dynamic),
        lambda rng: one_amplitude(wide, wide_psi, 12, int(rng.integers(0, 2**12))),
    ]
    routes = [one_state_vector, one_density, one_mps]

    def job(rng):
        # A fresh random circuit on a random route most of the time, the fixed ones otherwise.
        pick = int(rng.integers(0, len(routes) + len(fixed)))
        if pick >= len(routes):
            return fixed[pick - len(routes)](rng)
        c = circuit(int(rng.integers(2, 8)), int(rng.integers(0, 2**31)), layers=int(rng.integers(1, 6)))
        return routes[pick](c, reference(c))

    stop = time.monotonic() + seconds
    failures = []
    rounds = [0] * threads

    def worker(t):
        rng = np.random.default_rng(seed * 1000 + t)
        try:
            while time.monotonic() < stop:
                job(rng)
                rounds[t] += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(f"thread {t}: {type(e).__name__}: {e}")

    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    print(f"{sum(rounds)} runs on {threads} threads in {seconds} s (seed {seed})", flush=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0 if min(rounds) > 0 else 2


if __name__ == "__main__":
    args = [float(sys.argv[1])] + [int(a) for a in sys.argv[2:4]]
    sys.exit(main(args[0], args[1] if len(args) > 1 else 6, args[2] if len(args) > 2 else 0))
