"""The largest state vectors: time per phase and peak memory, ours against Aer and qsim.

Two circuits on n qubits, each ending in a measurement of every qubit and 100 shots:

- layers: an H layer, a CX chain (0-1, 1-2, ...), an RZ layer (angle 0.1·(q+1) on qubit q);
- brickwork: the whole-circuit benchmark's brickwork (bench/whole_circuit.py), U3 with random
  angles on every qubit then CX on alternating neighbour pairs, `--depth` layers.

Every (simulator, circuit, n, precision) runs in its own child process under an address-space
limit (`prlimit --as`), so a size that does not fit fails alone and the peak resident size of the
child (ru_maxrss) is that run's. In the child, the layers circuit is also run cut short after each
part (empty, +H, +CX, +RZ, then measured), so the difference between consecutive rows is the cost
of that part: allocation and initialisation, the three layers, sampling. The peers run their
partial circuits with one shot (they would skip a circuit that produces nothing); ours with none.

    .venv-bench/bin/python bench/large_statevector.py                      # 26-28 f64, 26-29 f32
    .venv-bench/bin/python bench/large_statevector.py --sizes 30:f64 31:f32 --sims ours
    .venv-bench/bin/python bench/large_statevector.py --sizes 24:f64 --circuits layers --no-phases

`--sizes` takes n:precision items. The address-space limit is 1.25 × state + 4 GiB unless `--as-gb`
fixes it (the 30-qubit f64 and 31-qubit f32 proof runs use `--as-gb 23`, which leaves no room for
a second copy of a 17 GB state). The slack is address space, not memory: glibc reserves 64 MiB of
address space for the heap of every thread that allocates, and the pools of a many-core machine
have dozens of threads. Before the timed rows a small child checks that
the simulators agree on both circuits (state overlap at 14 qubits, both precisions).

Peers (bench/requirements-peers.txt) in a separate environment with our package installed:

    python3 -m venv .venv-bench && .venv-bench/bin/pip install -r bench/requirements-peers.txt
    .venv/bin/pip wheel --no-build-isolation --no-deps -w build/wheel .
    .venv-bench/bin/pip install --force-reinstall --no-deps build/wheel/orvek_sim-*.whl

A peer that is not installed is left out.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from bench_circuits import brickwork, u3_matrix
from bench_util import at_most

# ours / peer on the measured layers circuit: the 28-qubit double-precision row at most 0.4 of Aer.
GOALS = {"Aer": at_most(0.4), "qsim": at_most(1.0)}
SHOTS = 100
PARTS = ["empty", "h", "cx", "rz"]


def layers_ops(n, upto="rz"):
    ops = []
    keep = PARTS[: PARTS.index(upto) + 1]
    if "h" in keep:
        ops += [("h", None, (q,)) for q in range(n)]
    if "cx" in keep:
        ops += [("cx", None, (q, q + 1)) for q in range(n - 1)]
    if "rz" in keep:
        ops += [("rz", 0.1 * (q + 1), (q,)) for q in range(n)]
    return ops


# ---------------------------------------------------------------------------------------------
# Simulators: run(n, ops, precision, shots) runs the circuit (measured when shots > 0) and returns
# nothing that holds the state; state(n, ops, precision) returns the final state (agreement check).
# ---------------------------------------------------------------------------------------------


class Ours:
    name = "ours"

    def __init__(self):
        import orvek_sim
        import orvek_sim.kelvo_python as k

        self.k = k
        self.view = orvek_sim.statevector_view

    def supports(self, precision):
        return True

    def circuit(self, n, ops, measure):
        c = self.k.Circuit(n)
        for kind, arg, qs in ops:
            if kind == "h":
                c.h(qs[0])
            elif kind == "cx":
                c.cx(qs[0], qs[1])
            elif kind == "rz":
                c.rz(arg, qs[0])
            else:
                c.u(arg[0], arg[1], arg[2], qs[0])
        if measure:
            c.measure_all()
        return c

    def run(self, n, ops, precision, shots, partial):
        c = self.circuit(n, ops, shots > 0 and not partial)
        r = self.k.run(c, shots=0 if partial else shots, seed=1, precision=precision)
        return sum(r.counts().values())

    def state(self, n, ops, precision):
        return np.array(self.view(self.k.run(self.circuit(n, ops, False), shots=0, precision=precision)))


class Aer:
    name = "Aer"

    def __init__(self):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator

        self.QuantumCircuit = QuantumCircuit
        self.AerSimulator = AerSimulator

    def supports(self, precision):
        return True

    def circuit(self, n, ops):
        qc = self.QuantumCircuit(n)
        for kind, arg, qs in ops:
            if kind == "h":
                qc.h(qs[0])
            elif kind == "cx":
                qc.cx(qs[0], qs[1])
            elif kind == "rz":
                qc.rz(arg, qs[0])
            else:
                qc.u(arg[0], arg[1], arg[2], qs[0])
        return qc

    def sim(self, precision):
        return self.AerSimulator(method="statevector", precision="single" if precision == "f32" else "double")

    def run(self, n, ops, precision, shots, partial):
        qc = self.circuit(n, ops)
        qc.measure_all()
        counts = self.sim(precision).run(qc, shots=1 if partial else shots, seed_simulator=1).result().get_counts()
        return sum(counts.values())

    def state(self, n, ops, precision):
        qc = self.circuit(n, ops)
        qc.save_statevector()
        return np.asarray(self.sim(precision).run(qc, shots=1).result().get_statevector())


class Qsim:
    name = "qsim"

    def __init__(self):
        import cirq
        import qsimcirq

        self.cirq = cirq
        self.qsimcirq = qsimcirq

    def supports(self, precision):
        return precision == "f32"

    def circuit(self, n, ops, measure):
        cirq = self.cirq
        # cirq's state index has its first qubit most significant: our qubit q is LineQubit(n-1-q).
        Q = [cirq.LineQubit(n - 1 - q) for q in range(n)]
        gates = []
        for kind, arg, qs in ops:
            if kind == "h":
                gates.append(cirq.H(Q[qs[0]]))
            elif kind == "cx":
                gates.append(cirq.CNOT(Q[qs[0]], Q[qs[1]]))
            elif kind == "rz":
                gates.append(cirq.rz(arg).on(Q[qs[0]]))
            else:
                gates.append(cirq.MatrixGate(u3_matrix(*arg)).on(Q[qs[0]]))
        circuit = cirq.Circuit(gates)
        if measure:
            circuit.append(cirq.measure(*[cirq.LineQubit(i) for i in range(n)], key="m"))
        return circuit

    def simulator(self):
        return self.qsimcirq.QSimSimulator(qsim_options={"t": len(os.sched_getaffinity(0)), "f": 4})

    def run(self, n, ops, precision, shots, partial):
        result = self.simulator().run(self.circuit(n, ops, True), repetitions=1 if partial else shots)
        return len(result.measurements["m"])

    def state(self, n, ops, precision):
        order = [self.cirq.LineQubit(i) for i in range(n)]
        return np.asarray(self.simulator().simulate(self.circuit(n, ops, False), qubit_order=order).final_state_vector)


SIMS = {"ours": Ours, "Aer": Aer, "qsim": Qsim}


def make_sim(name):
    try:
        return SIMS[name]()
    except ImportError as e:
        print(f"# {name} not installed ({e}); left out", file=sys.stderr)
        return None


def maxrss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# ---------------------------------------------------------------------------------------------
# Children
# ---------------------------------------------------------------------------------------------


def child_row(args):
    sim = make_sim(args.sim)
    if sim is None:
        print(json.dumps({"missing": True}))
        return
    n, precision = args.n, args.precision
    base = maxrss_bytes()
    row = {"sim": args.sim, "circuit": args.circuit, "n": n, "precision": precision, "phases": {}}
    if args.circuit == "layers" and args.phases:
        # The first state of a process also pays for the pool's threads and for memory the kernel
        # must first free or compact; that run is reported apart, the parts are timed after it.
        t0 = time.perf_counter()
        sim.run(n, layers_ops(n, "empty"), precision, SHOTS, partial=True)
        row["cold"] = time.perf_counter() - t0
        for part in PARTS:
            t0 = time.perf_counter()
            sim.run(n, layers_ops(n, part), precision, SHOTS, partial=True)
            row["phases"][part] = time.perf_counter() - t0
        ops = layers_ops(n)
    elif args.circuit == "layers":
        ops = layers_ops(n)
    else:
        ops = brickwork(n, args.depth, seed=1000 + n)
    t0 = time.perf_counter()
    shots = sim.run(n, ops, precision, SHOTS, partial=False)
    row["total"] = time.perf_counter() - t0
    assert shots == SHOTS, shots
    row["base_rss"] = base
    row["peak_rss"] = maxrss_bytes()
    print(json.dumps(row), flush=True)


def child_agree(args):
    out = {}
    for circuit in ("layers", "brickwork"):
        n = 14
        ops = layers_ops(n) if circuit == "layers" else brickwork(n, args.depth, seed=1000 + n)
        for precision in ("f64", "f32"):
            ref = Ours().state(n, ops, precision).astype(np.complex128)
            for name in args.sims:
                if name == "ours":
                    continue
                sim = make_sim(name)
                if sim is None or not sim.supports(precision):
                    continue
                s = sim.state(n, ops, precision).astype(np.complex128)
                out[f"{circuit}/{precision}/{name}"] = float(abs(np.vdot(ref, s)) / (np.linalg.norm(ref) * np.linalg.norm(s)))
    print(json.dumps(out), flush=True)


# ---------------------------------------------------------------------------------------------
# Parent
# ---------------------------------------------------------------------------------------------


def state_bytes(n, precision):
    return (16 if precision == "f64" else 8) << n


def as_limit(args, n, precision):
    if args.as_gb:
        return int(args.as_gb * 1e9)
    return int(1.25 * state_bytes(n, precision) + 4 * 2**30)


def run_child(cmd, limit):
    full = ["prlimit", f"--as={limit}", sys.executable, __file__, *cmd]
    t0 = time.perf_counter()
    proc = subprocess.run(full, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    rows = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not rows:
        tail = (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
        return {"failed": tail[:160], "wall": wall, "code": proc.returncode}
    return rows[-1]


def gb(x):
    return f"{x / 1e9:.2f}"


def table(rows):
    out = [
        "| circuit | n | prec | state GB | sim | first empty s | empty s | +H s | +CX s | +RZ s | +sample s | total s | "
        "peak RSS GB | peak/state | (peak−import)/state | ours/sim |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    ours = {(r["circuit"], r["n"], r["precision"]): r.get("total") for r in rows if r["sim"] == "ours"}
    for r in rows:
        key = (r["circuit"], r["n"], r["precision"])
        sb = state_bytes(r["n"], r["precision"])
        head = f"| {r['circuit']} | {r['n']} | {r['precision']} | {gb(sb)} | {r['sim']} | "
        if "failed" in r:
            out.append(head + f"failed: {r['failed']} | | | | | | | | | | |")
            continue
        ph = r.get("phases", {})
        cells = [f"{r['cold']:.2f}" if "cold" in r else "—"]
        prev = 0.0
        for part in PARTS:
            if part in ph:
                cells.append(f"{ph[part] - prev:.2f}" if part != "empty" else f"{ph[part]:.2f}")
                prev = ph[part]
            else:
                cells.append("—")
        cells.append(f"{r['total'] - prev:.2f}" if ph else "—")
        cells.append(f"{r['total']:.2f}")
        cells.append(gb(r["peak_rss"]))
        cells.append(f"{r['peak_rss'] / sb:.2f}")
        cells.append(f"{(r['peak_rss'] - r['base_rss']) / sb:.2f}")
        if r["sim"] == "ours" or not ours.get(key):
            cells.append("")
        else:
            ratio = ours[key] / r["total"]
            cells.append(GOALS[r["sim"]].show(ratio) if r["sim"] in GOALS else f"{ratio:.2f}")
        out.append(head + " | ".join(cells) + " |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", nargs="+", default=["26:f64", "27:f64", "28:f64", "26:f32", "27:f32", "28:f32", "29:f32"])
    ap.add_argument("--sims", nargs="+", default=["ours", "Aer", "qsim"], choices=list(SIMS))
    ap.add_argument("--circuits", nargs="+", default=["layers", "brickwork"], choices=["layers", "brickwork"])
    ap.add_argument("--depth", type=int, default=10)
    ap.add_argument("--as-gb", type=float, help="address-space limit of every child in GB (default: from the size)")
    ap.add_argument("--no-phases", dest="phases", action="store_false", help="time only the whole layers circuit")
    ap.add_argument("--no-agree", dest="agree", action="store_false", help="skip the agreement check")
    ap.add_argument("--json", help="append every row to this file")
    ap.add_argument("--child", choices=["row", "agree"], help=argparse.SUPPRESS)
    ap.add_argument("--sim", help=argparse.SUPPRESS)
    ap.add_argument("--circuit", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--precision", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child == "row":
        child_row(args)
        return
    if args.child == "agree":
        child_agree(args)
        return

    print(f"# load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors", file=sys.stderr)
    if args.agree:
        agree = run_child(["--child", "agree", "--depth", str(args.depth), "--sims", *args.sims], 8 * 2**30)
        print(f"# agreement (state overlap at 14 qubits): {json.dumps(agree)}", file=sys.stderr)
        bad = {k: v for k, v in agree.items() if isinstance(v, float) and abs(v - 1) > (1e-4 if "/f32/" in k else 1e-9)}
        if bad or "failed" in agree:
            print(f"SIMULATORS DISAGREE: {bad or agree}", file=sys.stderr)
            sys.exit(1)
    rows = []
    for item in args.sizes:
        n_text, precision = item.split(":")
        n = int(n_text)
        for circuit in args.circuits:
            for name in args.sims:
                if name == "qsim" and precision != "f32":
                    continue
                cmd = ["--child", "row", "--sim", name, "--circuit", circuit, "--n", str(n),
                       "--precision", precision, "--depth", str(args.depth)]
                if not args.phases:
                    cmd.append("--no-phases")
                row = run_child(cmd, as_limit(args, n, precision))
                if row.get("missing"):
                    continue
                row.update({"sim": name, "circuit": circuit, "n": n, "precision": precision})
                rows.append(row)
                print(json.dumps(row), file=sys.stderr, flush=True)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps(row) + "\n")
    print(table(rows))


if __name__ == "__main__":
    main()
