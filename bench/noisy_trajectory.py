"""Noisy-trajectory benchmark: a layered circuit with a depolarizing channel after every gate runs
one state-vector trajectory per shot. Reports the time per trajectory relative to one noiseless
static run of the same circuit (same gates, same shots, measured in the same process).

    python bench/noisy_trajectory.py [--qubits 20] [--depth 20] [--shots 1000] [--p 0.01]
"""

import argparse

import orvek_sim.kelvo_python as k
from bench_util import at_most, best_time, timed

# A trajectory replays the circuit once with its noise, so it should cost no more than one
# noiseless static run of the same circuit.
GOAL = at_most(1.0)


def build(n, depth, p, noisy):
    c = k.Circuit(n)
    channel = k.NoiseChannel.depolarizing(p)
    for layer in range(depth):
        for q in range(n):
            c.ry(0.1 + 0.37 * ((layer * n + q) % 11), q)
            if noisy:
                c.add_noise(channel, q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
            if noisy:
                c.add_noise(channel, q)
                c.add_noise(channel, q + 1)
    c.measure_all()
    return c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=20)
    ap.add_argument("--depth", type=int, default=20)
    ap.add_argument("--shots", type=int, default=1000)
    ap.add_argument("--p", type=float, default=0.01)
    ap.add_argument("--repeats", type=int, default=3, help="repeats of the static baseline (best is kept)")
    args = ap.parse_args()

    clean = build(args.qubits, args.depth, args.p, noisy=False)
    noisy = build(args.qubits, args.depth, args.p, noisy=True)
    gates = sum(1 for _ in clean.instructions()) - 1
    noise_ops = gates + sum(1 for name, _, _ in clean.instructions() if name == "cx")

    static_s, _ = best_time(lambda: k.run(clean, shots=args.shots, seed=1), args.repeats)
    noisy_s, result = timed(lambda: k.run(noisy, shots=args.shots, seed=1))
    per_trajectory = noisy_s / max(args.shots, 1)

    print(f"circuit: {args.qubits} qubits, depth {args.depth}, {gates} gates, "
          f"{noise_ops} depolarizing({args.p}) channels, {args.shots} shots")
    print(f"static noiseless run (fused, sampled once): {static_s * 1e3:.1f} ms")
    print(f"noisy trajectories: {noisy_s:.2f} s total, {per_trajectory * 1e3:.1f} ms per trajectory")
    print(f"time per trajectory / static run: {GOAL.show(per_trajectory / static_s)}")
    print(f"distinct outcomes: {len(result.counts())}")


if __name__ == "__main__":
    main()
