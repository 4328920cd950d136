"""Every function and method carries its text signature: the first docstring line, then "--",
an empty line and a Korean description; inspect.signature reads it on the module, the class and
an instance."""

import inspect
import re

import pytest

import orvek_sim.kelvo_python as k

HANGUL = re.compile("[\uac00-\ud7a3]")

# The signatures of this module's own members (later members are checked by the generic walk).
EXPECTED = {
    "run": "(circuit, shots=1024, seed=None, precision='f64', backend='statevector', max_bond_dim=64, "
    "trunc_threshold=0.0, sparse_max_entries=16777216, sparse_epsilon=0.0)",
    "Circuit": "(n_qubits)",
    "Circuit.h": "(qubit)",
    "Circuit.rx": "(theta, qubit)",
    "Circuit.cx": "(control, target)",
    "Circuit.cz": "(qubit0, qubit1)",
    "Circuit.rzx": "(theta, qubit0, qubit1)",
    "Circuit.crz": "(theta, control, target)",
    "Circuit.ccx": "(ctrl1, ctrl2, target)",
    "Circuit.cswap": "(control, target1, target2)",
    "Circuit.num_qubits": "()",
    "Circuit.measure": "(qubit, cbit)",
    "Circuit.measure_all": "()",
    "Circuit.reset": "(qubit)",
    "Circuit.apply_unitary": "(matrix, targets)",
    "Circuit.has_dynamic": "()",
    "Circuit.instructions": "()",
    "Circuit.instructions_nested": "()",
    "SimulationResult.counts": "()",
    "SimulationResult.statevector": "()",
    "SimulationResult.probabilities": "()",
    "SimulationResult.expectation": "(terms)",
    "SimulationResult.density_matrix": "()",
}
# Docstring lines of methods whose parameter `lambda` inspect cannot parse.
LAMBDA_LINES = {
    "p": "p(self, lambda, qubit)",
    "u2": "u2(self, phi, lambda, qubit)",
    "u": "u(self, theta, phi, lambda, qubit)",
    "cp": "cp(self, lambda, control, target)",
    "cu3": "cu3(self, theta, phi, lambda, control, target)",
    "cu": "cu(self, theta, phi, lambda, gamma, control, target)",
}


def check_doc(obj, name, first_param):
    """Returns the signature line. CPython accepts a text signature only when the docstring starts
    with `name(`...`)` followed by a line "--" and an empty line; it then serves the line through
    __text_signature__ and the rest through __doc__."""
    text_sig = obj.__text_signature__
    assert text_sig is not None, f"{name}: docstring has no text signature line"
    line = name + text_sig
    params = text_sig[1:-1]
    if first_param:
        assert params == first_param or params.startswith(first_param + ", "), line
    else:
        assert not params.startswith("self") and not params.startswith("$"), line
    assert HANGUL.search(obj.__doc__ or ""), name
    assert not (obj.__doc__ or "").startswith(name + "("), name
    return line


def module_functions():
    return [(n, f) for n, f in vars(k).items() if callable(f) and not isinstance(f, type) and not n.startswith("_")]


def module_classes():
    return [(n, c) for n, c in vars(k).items() if isinstance(c, type)]


def class_methods(cls):
    for name, raw in vars(cls).items():
        if name.startswith("__") and name != "__init__":
            continue
        if isinstance(raw, property):
            continue
        if isinstance(raw, staticmethod):
            yield name, raw, "static"
        elif callable(raw):
            yield name, raw, "method"


@pytest.mark.parametrize("name, func", module_functions())
def test_module_functions(name, func):
    line = check_doc(func, name, None)
    sig = inspect.signature(func)
    assert str(sig) == line[len(name) :].replace('"', "'")
    if name in EXPECTED:
        assert str(sig) == EXPECTED[name]


def all_methods():
    out = []
    for cname, cls in module_classes():
        for name, raw, kind in class_methods(cls):
            out.append(pytest.param(cls, name, kind, id=f"{cname}.{name}"))
    return out


@pytest.mark.parametrize("cls, name, kind", all_methods())
def test_methods(cls, name, kind):
    member = getattr(cls, name)
    if name == "__init__" and (member.__text_signature__ or "($self, /, *args").startswith("($self, /, *args"):
        # a class without a constructor callable from Python
        with pytest.raises(TypeError):
            cls()
        return
    if kind == "static":
        line = check_doc(member, name, None)
        assert str(inspect.signature(member)) == line[len(name) :]
        return
    line = check_doc(member, name, "self")
    if name == "__init__":
        assert str(inspect.signature(cls)) == "(" + line[len("__init__(self, ") :]
        return
    if name in LAMBDA_LINES and cls is k.Circuit:
        assert line == LAMBDA_LINES[name]
        return
    on_class = inspect.signature(member)
    assert str(on_class) == line[len(name) :]
    params = list(on_class.parameters)
    assert params[0] == "self"
    key = f"{cls.__name__}.{name}"
    if key in EXPECTED:
        assert str(on_class) == "(self" + (", " if EXPECTED[key] != "()" else "") + EXPECTED[key][1:]


def test_signatures_on_an_instance():
    c = k.Circuit(1)
    for name, raw, kind in class_methods(k.Circuit):
        if name == "__init__" or name in LAMBDA_LINES:
            continue
        bound = str(inspect.signature(getattr(c, name)))
        on_class = inspect.signature(getattr(k.Circuit, name))
        expected = on_class.replace(parameters=list(on_class.parameters.values())[1:]) if kind == "method" else on_class
        assert bound == str(expected), name
    r = k.run(c, shots=0)
    assert str(inspect.signature(r.expectation)) == "(terms)"
    assert str(inspect.signature(r.counts)) == "()"


def test_class_signature_and_expected_table():
    assert str(inspect.signature(k.Circuit)) == EXPECTED["Circuit"]
    assert str(inspect.signature(k.run)) == EXPECTED["run"]
    for key, sig in EXPECTED.items():
        if "." in key:
            cls, meth = key.split(".")
            bound_source = k.Circuit(1) if cls == "Circuit" else k.run(k.Circuit(1), shots=0)
            assert str(inspect.signature(getattr(bound_source, meth))) == sig, key


def test_every_gate_is_a_method():
    names = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id", "rx", "ry", "rz", "p", "u2", "u", "cx",
             "cy", "ch", "cz", "swap", "iswap", "dcx", "ecr", "rxx", "ryy", "rzz", "rzx", "xx_plus_yy", "xx_minus_yy",
             "crx", "cry", "crz", "cp", "cu3", "cu", "ccx", "cswap"]
    assert len(names) == 39
    for n in names:
        assert callable(getattr(k.Circuit, n))


def test_properties_have_korean_docstrings():
    for cls in (k.Circuit, k.SimulationResult):
        for name, raw in vars(cls).items():
            if isinstance(raw, property):
                assert HANGUL.search(raw.__doc__ or ""), name
