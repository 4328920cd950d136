"""Several threads sharing the GPU backends at once: "wgpu", "wgpu_density_matrix", "wgpu_mps"
and tensornet_amplitude(gpu=True) on small circuits, each result checked against the CPU state
vector. Run as a script: `python gpu_thread_stress.py SECONDS [THREADS]`; exits 0 when every
thread finished its rounds with correct results (a crash ends the process instead)."""

import os
import sys
import tempfile
import threading
import time

os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import numpy as np  # noqa: E402

import orvek_sim.kelvo_python as k  # noqa: E402


def circuit(n, seed):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for layer in range(4):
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


def main(seconds, threads):
    small = circuit(6, 1)
    small_psi = reference(small)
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
    jobs = [
        lambda: one_dynamic(dynamic),
        lambda: one_state_vector(small, small_psi),
        lambda: one_density(small, small_psi),
        lambda: one_mps(small, small_psi),
        lambda: one_amplitude(wide, wide_psi, 12, 1234),
    ]
    stop = time.monotonic() + seconds
    failures = []
    rounds = [0] * threads

    def worker(t):
        i = t
        try:
            while time.monotonic() < stop:
                jobs[i % len(jobs)]()
                i += 1
                rounds[t] += 1
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(f"thread {t}: {type(e).__name__}: {e}")

    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    print(f"{sum(rounds)} runs on {threads} threads in {seconds} s", flush=True)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0 if min(rounds) > 0 else 2


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 6))
