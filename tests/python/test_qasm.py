"""Circuit.from_qasm / Circuit.to_qasm: error texts, version handling, state vectors of imported
programs against a NumPy evolution, and export / re-import round trips."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, random_circuit, H, X, apply_matrix, controlled, phase, rz, u3, zero_state


def state(circuit):
    return k.run(circuit, shots=0).statevector()


# ---------------------------------------------------------------- from_qasm


def test_bell_program_state():
    c = k.Circuit.from_qasm('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\nh q[0];\ncx q[0],q[1];\n')
    assert type(c) is k.Circuit
    assert c.num_qubits() == 2
    np.testing.assert_allclose(state(c), [1 / math.sqrt(2), 0, 0, 1 / math.sqrt(2)], atol=1e-12)


def test_decomposed_gates_match_reference_matrices():
    # Controlled gates the model lacks are decomposed; the state must still be exact, phase included.
    program = """OPENQASM 2.0;
include "qelib1.inc";
qreg a[1];
qreg b[2];
h a[0]; h b;
cu1(0.3) a[0], b[1];
crz(-1.1) b[1], b[0];
cu3(0.4, 0.5, 0.6) b[0], a[0];
u2(0.1, 0.2) b[1];
sx a[0];
"""
    psi = zero_state(3)
    for q in range(3):
        psi = apply_matrix(psi, H, [q])
    psi = apply_matrix(psi, controlled(phase(0.3)), [0, 2])
    psi = apply_matrix(psi, controlled(rz(-1.1)), [2, 1])
    psi = apply_matrix(psi, controlled(u3(0.4, 0.5, 0.6)), [1, 0])
    psi = apply_matrix(psi, u3(math.pi / 2, 0.1, 0.2), [2])
    sx = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
    psi = apply_matrix(psi, sx, [0])
    np.testing.assert_allclose(state(k.Circuit.from_qasm(program)), psi, atol=1e-12)


@pytest.mark.parametrize(
    "program, message",
    [
        ("qreg q[1];\nfoo q[0];", "qasm unknown gate 'foo' at line 2:1"),
        ("qreg q[1]; x q[0]", "qasm parse error at line 1:18: expected ';', got Eof"),
        ("qreg q[1]; x q[0]; $", "qasm lex error at line 1:20: unexpected character '$'"),
        ("OPENQASM 4;", "qasm parse error at line 1:10: unsupported OPENQASM version 4"),
        ("qreg q[1];\nx q[0];\nelse x q[0];",
         "qasm unsupported feature: OpenQASM 3.0 'else' (dynamic circuits) at line 3:1 (planned for v0.7)"),
        ('OPENQASM 2.0;\ninclude "other.inc";',
         'qasm unsupported feature: include of "other.inc" at line 2:1 not supported '
         "(only qelib1.inc / stdgates.inc) (planned for v0.4+)"),
        ("qreg q[2]; creg c[2]; if (c == 4) x q[0];",
         "qasm 'if (c == 4)' at line 1:23: value out of range (creg max=3)"),
        ("qreg q[2]; cx q[0], q[0];",
         "qasm gate 'cx' at line 1:12: duplicate qubit operand(s) [0, 0] — multi-qubit gate operands must be distinct"),
        ("qreg q[1]; creg c[0]; if (c == 0) x q[0];",
         'qasm lower error: at line 1:23: condition on classical register "c" of size 0 has no bits to compare'),
    ],
)
def test_front_end_errors_are_value_errors_with_the_full_text(program, message):
    with pytest.raises(ValueError) as e:
        k.Circuit.from_qasm(program)
    assert str(e.value) == message


@pytest.mark.parametrize("bad", [None, 3, b"qreg q[1];", ["qreg q[1];"]])
def test_from_qasm_needs_a_str(bad):
    with pytest.raises(TypeError, match="qasm"):
        k.Circuit.from_qasm(bad)


@pytest.mark.parametrize(
    "program",
    [
        "rz(" + "(" * 100000 + "1" + ")" * 100000 + ") q;",
        "if (c == 1) " * 100000 + "x q;",
        "opaque g",
        "box [[",
        "qreg q[1]; creg c[1]; if (c == " + "9" * 1000000 + ") x q[0];",
        "qreg q[1000000000000]; x q;",
        "qreg q[1]; for i in [-9223372036854775808:9223372036854775807] { x q[0]; }",
        "qreg q[1]; rz(1e300 ^ 1) q[0];",
    ],
)
def test_hostile_texts_end_in_value_errors(program):
    with pytest.raises(ValueError, match="^qasm "):
        k.Circuit.from_qasm(program)


def test_fan_out_is_bounded():
    src = "gate g0 a { x a; }\n"
    for i in range(1, 16):
        src += f"gate g{i} a {{" + f" g{i - 1} a;" * 10 + " }\n"
    with pytest.raises(ValueError, match="^qasm lower error: program "):
        k.Circuit.from_qasm(src + "qreg q[1]; g15 q[0];")


def test_control_flow_program_runs():
    # X on q0, measure it into c; the if-else then flips q1 exactly when c == 1.
    program = """OPENQASM 3.0;
qubit[2] q; bit[1] c;
x q[0];
c[0] = measure q[0];
if (c == 1) { x q[1]; } else { h q[1]; }
for int i in [0:1] { sx q[0]; }
"""
    counts = k.run(k.Circuit.from_qasm(program), shots=50, seed=3).counts()
    assert counts == {"1": 50}
    psi = k.run(k.Circuit.from_qasm(program), shots=1, seed=3).statevector()
    # Two sx on |1> give X|1> = |0>, with the native gates' phases (no top-level bookkeeping).
    np.testing.assert_allclose(np.abs(psi), [0, 0, 1, 0], atol=1e-12)


# ---------------------------------------------------------------- to_qasm


def test_to_qasm_versions():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    assert c.to_qasm() == c.to_qasm("2.0") == c.to_qasm("2") == c.to_qasm(version="2.0")
    assert c.to_qasm("3") == c.to_qasm("3.0")
    assert c.to_qasm() == 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[1];\nh q[0];\nmeasure q[0] -> c[0];\n'
    assert c.to_qasm("3") == 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[1] c;\nh q[0];\nc[0] = measure q[0];\n'


@pytest.mark.parametrize("version, shown", [("4.0", '"4.0"'), ("", '""'), ("3.0\n", '"3.0\\n"'), ('"2"', '"\\"2\\""')])
def test_to_qasm_bad_version(version, shown):
    with pytest.raises(ValueError) as e:
        k.Circuit(1).to_qasm(version)
    assert str(e.value) == f"to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: {shown})"


@pytest.mark.parametrize("bad", [2.0, 3, None])
def test_to_qasm_version_must_be_str(bad):
    with pytest.raises(TypeError, match="version"):
        k.Circuit(1).to_qasm(bad)


def test_to_qasm_export_errors_are_prefixed():
    c = k.Circuit.from_qasm("OPENQASM 3.0; qubit q; bit c; while (c == 0) { x q; }")
    with pytest.raises(ValueError) as e:
        c.to_qasm("2.0")
    assert str(e.value) == 'to_qasm: qasm export error: OpenQASM 2.0 doesn\'t support while loop; use to_qasm("3.0")'
    c = k.Circuit(1)
    c.rz(float("nan"), 0)
    with pytest.raises(ValueError, match="^to_qasm: qasm export error: .*NaN"):
        c.to_qasm()


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("version", ["2.0", "3.0"])
def test_export_reimport_gives_the_same_state(seed, version):
    rng = np.random.default_rng(500 + seed)
    circuit, psi = random_circuit(rng, 4, 60)
    back = k.Circuit.from_qasm(circuit.to_qasm(version))
    got = state(back)
    np.testing.assert_allclose(got, psi, atol=1e-9)


def test_global_phase_survives_only_in_version_3():
    c = k.Circuit.from_qasm("qreg q[1]; gphase(0.25); h q[0];")
    assert "// global_phase: 0.25\n" in c.to_qasm("2.0")
    assert "gphase(0.25);\n" in c.to_qasm("3.0")
    expected = np.exp(0.25j) * (H @ np.array([1, 0]))
    np.testing.assert_allclose(state(k.Circuit.from_qasm(c.to_qasm("3.0"))), expected, atol=1e-12)
    np.testing.assert_allclose(state(k.Circuit.from_qasm(c.to_qasm("2.0"))), H @ np.array([1, 0]), atol=1e-12)


def test_block_control_flow_round_trips_textually():
    program = (
        'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[2] c;\nc[0] = measure q[0];\n'
        "if (c == 1) {\nx q[1];\n}\nelse {\nh q[0];\n}\nwhile (c == 2) {\nc[1] = measure q[1];\n}\n"
        "for int _ in [0:2] {\nrz(0.5) q[0];\n}\nswitch (c) {\ncase 3 {\ny q[0];\n}\ndefault {\n}\n}\n"
    )
    assert k.Circuit.from_qasm(program).to_qasm("3.0") == program
