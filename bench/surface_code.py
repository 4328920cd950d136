"""Rotated surface-code memory circuits: orvek_sim.stabilizer against Stim and Qiskit Aer.

Run in the benchmark environment (bench/requirements-peers.txt), with orvek_sim installed in it:

    .venv-bench/bin/python bench/surface_code.py [--distances 3 5 7 9] [--shots 100000 1000000]

Stim generates ``surface_code:rotated_memory_z`` with d rounds and noise p (0.1 % by default)
after every Clifford, before every round on the data qubits, after resets and before
measurements. ``stim_to_orvek`` turns it into our circuit (one classical bit per measurement,
REPEAT blocks unrolled) and its DETECTORs and OBSERVABLE_INCLUDEs into classical-bit lists.

Per distance and shot count, in this one process:
  - ours, detection events: ``sample_parities(circuit, shots, detectors, packed=True)``, the
    whole call (reference run and frames); ours, measurements: ``sample(..., packed=True)``;
  - Stim: ``compile_detector_sampler().sample(shots, bit_packed=True)`` and
    ``compile_sampler().sample(shots, bit_packed=True)``, compile included (it runs Stim's
    reference sample, as our call does);
  - Aer's stabilizer method on the same circuit (Pauli errors as circuit instructions), timed on
    --aer-shots shots and scaled linearly to the shot count (marked "~").
Every timing is the median of --repeat calls. Stim samples on one thread and we on every core the
process may use: run under ``taskset -c 0`` for a one-core comparison. Detection-event rates are compared with Stim's per
detector (z-score of the difference of two binomial means) and in total, and Aer's rates on its
few shots against ours ("aer max|z|"; Aer's --aer-shots dominate its variance).
"""

import argparse
import math

import numpy as np

import orvek_sim.kelvo_python as k
from orvek_sim import stabilizer as st
from bench_util import at_most, median_time

GOAL_STIM = at_most(2.0)   # ours / Stim
GOAL_AER = at_most(0.05)   # ours / Aer

try:
    import stim
except ImportError:  # pragma: no cover - benchmark environment only
    stim = None
try:
    import qiskit
    from qiskit_aer import AerSimulator
    from qiskit_aer.noise import depolarizing_error, pauli_error
except ImportError:  # pragma: no cover
    qiskit = None

_PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1.0, -1.0])]


def _tuples(m):
    return [[(float(z.real), float(z.imag)) for z in row] for row in np.asarray(m, dtype=complex)]


def depolarize2(p):
    """Stim's DEPOLARIZE2(p): each of the 15 non-identity two-qubit Paulis with probability p/15."""
    ops = []
    for p1 in range(4):
        for p0 in range(4):
            weight = 1 - p if p0 == p1 == 0 else p / 15
            ops.append(_tuples(math.sqrt(weight) * np.kron(_PAULI[p1], _PAULI[p0])))
    return k.NoiseChannel2.custom(ops)


def stim_to_orvek(circuit):
    """(our Circuit, detectors, observables): detectors and observables as classical-bit lists."""
    out = k.Circuit(circuit.num_qubits)
    detectors, observables = [], {}
    measured = 0
    two = {}

    def pairs(targets):
        qs = [t.value for t in targets]
        return zip(qs[0::2], qs[1::2])

    def records(targets):
        return [measured + t.value for t in targets if t.is_measurement_record_target]

    for ins in circuit.flattened():
        name, targets, args = ins.name, ins.targets_copy(), ins.gate_args_copy()
        if name in ("QUBIT_COORDS", "SHIFT_COORDS", "TICK"):
            continue
        if name == "R":
            for t in targets:
                out.reset(t.value)
        elif name == "H":
            for t in targets:
                out.h(t.value)
        elif name == "CX":
            for a, b in pairs(targets):
                out.cx(a, b)
        elif name in ("M", "MR"):
            for t in targets:
                if args and args[0] > 0:
                    out.add_noise(k.NoiseChannel.bit_flip(args[0]), t.value)
                out.measure(t.value, measured)
                measured += 1
                if name == "MR":
                    out.reset(t.value)
        elif name == "X_ERROR":
            for t in targets:
                out.add_noise(k.NoiseChannel.bit_flip(args[0]), t.value)
        elif name == "Z_ERROR":
            for t in targets:
                out.add_noise(k.NoiseChannel.phase_flip(args[0]), t.value)
        elif name == "DEPOLARIZE1":
            for t in targets:
                out.add_noise(k.NoiseChannel.depolarizing(4 * args[0] / 3), t.value)  # each Pauli p/3
        elif name == "DEPOLARIZE2":
            ch = two.setdefault(args[0], depolarize2(args[0]))
            for a, b in pairs(targets):
                out.add_noise_2q(ch, a, b)
        elif name == "DETECTOR":
            detectors.append(records(targets))
        elif name == "OBSERVABLE_INCLUDE":
            observables.setdefault(int(args[0]), []).extend(records(targets))
        else:
            raise ValueError(f"no conversion for Stim instruction {name}")
    return out, detectors, [observables[i] for i in sorted(observables)]


def stim_to_qiskit(circuit):
    """The same circuit for Aer: Pauli errors appended as instructions, one clbit per measurement."""
    qc = qiskit.QuantumCircuit(circuit.num_qubits, circuit.num_measurements)
    measured = 0
    for ins in circuit.flattened():
        name, targets, args = ins.name, [t.value for t in ins.targets_copy()], ins.gate_args_copy()
        if name in ("QUBIT_COORDS", "SHIFT_COORDS", "TICK", "DETECTOR", "OBSERVABLE_INCLUDE"):
            continue
        if name == "R":
            for q in targets:
                qc.reset(q)
        elif name == "H":
            for q in targets:
                qc.h(q)
        elif name == "CX":
            for a, b in zip(targets[0::2], targets[1::2]):
                qc.cx(a, b)
        elif name in ("M", "MR"):
            for q in targets:
                if args and args[0] > 0:
                    qc.append(pauli_error([("X", args[0]), ("I", 1 - args[0])]), [q])
                qc.measure(q, measured)
                measured += 1
                if name == "MR":
                    qc.reset(q)
        elif name == "X_ERROR":
            for q in targets:
                qc.append(pauli_error([("X", args[0]), ("I", 1 - args[0])]), [q])
        elif name == "DEPOLARIZE1":
            for q in targets:
                qc.append(depolarizing_error(4 * args[0] / 3, 1), [q])
        elif name == "DEPOLARIZE2":
            for a, b in zip(targets[0::2], targets[1::2]):
                qc.append(depolarizing_error(16 * args[0] / 15, 2), [a, b])
        else:
            raise ValueError(f"no conversion for Stim instruction {name}")
    return qc


def rates(packed, columns):
    bits = np.unpackbits(packed, axis=1, bitorder="little", count=columns)
    return bits.mean(axis=0)


def agreement(ours, theirs, shots):
    """Largest |z| over detectors and the z of the summed rate, two binomial samples of `shots`."""
    var = (ours * (1 - ours) + theirs * (1 - theirs)) / shots
    z = np.where(var > 0, (ours - theirs) / np.sqrt(np.maximum(var, 1e-300)), 0.0)
    total = (ours.sum() - theirs.sum()) / math.sqrt(max(var.sum(), 1e-300))
    return float(np.max(np.abs(z))), float(total)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--distances", type=int, nargs="+", default=[3, 5, 7, 9])
    ap.add_argument("--shots", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--noise", type=float, default=0.001)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--aer-shots", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    if stim is None:
        raise SystemExit("Stim is not installed: run in the benchmark environment")

    print(f"goals: ours/Stim {GOAL_STIM.text()}, ours/Aer {GOAL_AER.text()}")
    header = ("d", "shots", "dets", "ours det s", "stim det s", "ours/stim det", "ours meas s", "stim meas s",
              "ours/stim meas", "aer s", "ours/aer", "max|z|", "total z", "aer max|z|")
    print(" | ".join(header))
    for d in args.distances:
        sc = stim.Circuit.generated(
            "surface_code:rotated_memory_z", distance=d, rounds=d,
            after_clifford_depolarization=args.noise, before_round_data_depolarization=args.noise,
            before_measure_flip_probability=args.noise, after_reset_flip_probability=args.noise)
        ours_c, detectors, _observables = stim_to_orvek(sc)
        nd = len(detectors)
        qc = stim_to_qiskit(sc) if qiskit is not None else None
        aer = AerSimulator(method="stabilizer") if qiskit is not None else None
        aer_time, aer_rates = None, None
        if aer is not None:
            t_aer, res = median_time(
                lambda: aer.run(qc, shots=args.aer_shots, seed_simulator=1, memory=True).result(), 1)
            aer_time = t_aer / args.aer_shots
            memory = np.array([[int(ch) for ch in m[::-1]] for m in res.get_memory()], dtype=np.uint8)
            aer_rates = st.parities(memory, detectors).mean(axis=0)
        for shots in args.shots:
            t_od, ours_det = median_time(
                lambda: st.sample_parities(ours_c, shots, detectors, seed=args.seed, packed=True), args.repeat)
            t_sd, stim_det = median_time(
                lambda: sc.compile_detector_sampler(seed=args.seed).sample(shots, bit_packed=True), args.repeat)
            t_om, _ = median_time(lambda: st.sample(ours_c, shots, seed=args.seed, packed=True), args.repeat)
            t_sm, _ = median_time(
                lambda: sc.compile_sampler(seed=args.seed).sample(shots, bit_packed=True), args.repeat)
            ours_rates = rates(ours_det, nd)
            zmax, ztot = agreement(ours_rates, rates(stim_det, nd), shots)
            # Aer's few shots against ours (their variance dominates).
            aer_z = "-"
            if aer_rates is not None:
                # Under the hypothesis of equal rates, estimated by ours (Aer's few shots may see none).
                var = ours_rates * (1 - ours_rates) * (1 / args.aer_shots + 1 / shots)
                aer_z = f"{np.max(np.abs(aer_rates - ours_rates) / np.sqrt(np.maximum(var, 1e-12))):.2f}"
            aer_s = f"~{aer_time * shots:.1f}" if aer_time is not None else "-"
            ratio_aer = GOAL_AER.show(t_om / (aer_time * shots), ".1e") if aer_time is not None else "-"
            print(" | ".join(str(v) for v in (
                d, shots, nd, f"{t_od:.3f}", f"{t_sd:.3f}", GOAL_STIM.show(t_od / t_sd), f"{t_om:.3f}",
                f"{t_sm:.3f}", GOAL_STIM.show(t_om / t_sm), aer_s, ratio_aer, f"{zmax:.2f}", f"{ztot:.2f}", aer_z)),
                flush=True)


if __name__ == "__main__":
    main()
