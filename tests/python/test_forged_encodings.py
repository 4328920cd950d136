"""Encodings that are well formed byte by byte but describe an impossible object: each field is
consistent with the bytes around it and inconsistent with another field (a dense copy of another
width than the stored state, statistics that do not describe the state, bonds beyond the bond limit,
count keys of several widths...). Decoding refuses every one with ValueError; the valid encoding
each forgery starts from decodes and behaves as the NumPy reference says, so the refusals are not
a decoder that refuses everything."""

import math
import pickle
import struct

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
import wire_format as w

S = 1 / math.sqrt(2)
BELL = [S, 0, 0, S]
BELL_ENTRIES = [(0, S), (3, S)]
MAX_ENTRIES = 2**24


def load_result(data):
    r = k.SimulationResult.__new__(k.SimulationResult)
    r.__setstate__(data)
    return r


def bell_circuit():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    return c


# ------------------------------------------------------------------ valid starting points


def valid_sparse(**changes):
    fields = dict(c={}, dense=(2, BELL), state=(2, MAX_ENTRIES, 2, BELL_ENTRIES), nnz=2, peak=2)
    fields.update(changes)
    return w.sparse_result(**fields)


def valid_mps(**changes):
    # |10> (qubit 0 set) as a product MPS: site 0 holds |1>, site 1 holds |0>.
    sites = [(1, 1, [0, 1]), (1, 1, [1, 0])]
    state_fields = dict(n=2, max_bond=4, threshold=0.0, error_sum=0.0, center=None, sites=sites)
    state_fields.update(changes.pop("state_fields", {}))
    fields = dict(c={}, amps=(2, [0, 1, 0, 0]), max_bond=4, threshold=0.0, norm_sq=1.0, error_sum=0.0, observed=1,
                  state=w.mps_state(**state_fields))
    fields.update(changes)
    return w.mps_result(**fields)


def test_the_writer_matches_the_extension_bytes():
    r = k.run(bell_circuit(), shots=0, backend="sparse")
    amps = r.statevector()
    entries = [(i, complex(a)) for i, a in enumerate(amps) if a != 0]
    assert r.__getstate__() == w.sparse_result({}, dense=(2, amps), state=(2, MAX_ENTRIES, 2, entries), nnz=2, peak=2)
    sv = k.run(bell_circuit(), shots=0)
    assert sv.__getstate__() == w.dense_result(w.SV_F64, 2, sv.statevector(), {})


ZZ = [([3, 3], 1.0, 0.0)]
XI = [([1, 0], 1.0, 0.0)]


def test_valid_starting_points_decode_and_agree_with_numpy():
    sparse = load_result(valid_sparse())
    np.testing.assert_allclose(sparse.statevector(), BELL)
    assert sparse.expectation(ZZ) == pytest.approx(1.0)
    assert (sparse.sparse_nnz, sparse.sparse_peak_nnz) == (2, 2)
    mps = load_result(valid_mps())
    np.testing.assert_allclose(mps.statevector(), [0, 1, 0, 0])
    assert mps.expectation([([3, 0], 1.0, 0.0)]) == pytest.approx(-1.0)
    # Without the dense copy the MPS itself answers: <10|Z0|10> = -1, <X0> = 0.
    mps_only = load_result(valid_mps(amps=None))
    assert mps_only.expectation([([3, 0], 1.0, 0.0)]) == pytest.approx(-1.0)
    assert mps_only.expectation(XI) == pytest.approx(0.0)
    # A result without statistics (bond limit 0) is the form a counts-only layout decodes to.
    bare = load_result(valid_mps(max_bond=0, observed=0, amps=None, state=None, c={"01": 3}))
    assert (bare.counts(), bare.mps_max_bond_dim) == ({"01": 3}, 0)
    counts = load_result(w.dense_result(w.SV_F64, 1, [0, 1], {"1": 7}))
    assert counts.counts() == {"1": 7}


# ------------------------------------------------------------------ the table of forgeries


def forged_results():
    two_sites_bond_2 = [(1, 2, [1, 0, 0, 0]), (2, 1, [1, 0, 0, 0])]
    return {
        # Sparse: the dense copy, the stored state and the statistics describe one state.
        "sparse dense 2 qubits, state 3 qubits": valid_sparse(state=(3, MAX_ENTRIES, 2, BELL_ENTRIES)),
        "sparse dense 3 qubits, state 2 qubits": valid_sparse(dense=(3, BELL + [0] * 4)),
        "sparse small state without its dense copy": valid_sparse(dense=None),
        "sparse dense copy wider than 20 qubits": w.sparse_result({}, dense=(21, bytes(16 * 2**21))),
        "sparse nnz differs from the state": valid_sparse(nnz=1),
        "sparse peak differs from the state": valid_sparse(peak=3),
        "sparse nnz above peak without a state": valid_sparse(state=None, nnz=3, peak=2),
        "sparse more entries than max_entries": valid_sparse(state=(2, 1, 2, BELL_ENTRIES)),
        "sparse max_entries 0": valid_sparse(state=(2, 0, 2, []), nnz=0),
        "sparse key beyond the width": valid_sparse(state=(2, MAX_ENTRIES, 2, [(0, S), (4, S)])),
        "sparse keys out of order": valid_sparse(state=(2, MAX_ENTRIES, 2, [(3, S), (0, S)])),
        # MPS: the amplitudes, the final state and the statistics describe one run.
        "mps amplitudes 1 qubit, state 2 qubits": valid_mps(amps=(1, [0, 1])),
        "mps state bond limit differs from the result": valid_mps(state_fields=dict(max_bond=8)),
        "mps state threshold differs from the result": valid_mps(state_fields=dict(threshold=0.5)),
        "mps bond above the bond limit": valid_mps(max_bond=1, state_fields=dict(max_bond=1, sites=two_sites_bond_2)),
        "mps observed bond above the limit": valid_mps(observed=5),
        "mps observed bond 0": valid_mps(observed=0),
        "mps threshold NaN": valid_mps(threshold=float("nan"), state=None),
        "mps threshold negative": valid_mps(threshold=-1.0, state=None),
        "mps bond limit 0 with amplitudes": valid_mps(max_bond=0, observed=0, state=None),
        "mps bond limit 0 with an observed bond": valid_mps(max_bond=0, amps=None, state=None),
        "mps broken bond chain": valid_mps(state_fields=dict(sites=[(1, 1, [1, 0]), (2, 1, [1, 0, 0, 0])])),
        "mps last bond not 1": valid_mps(state_fields=dict(sites=[(1, 1, [1, 0]), (1, 2, [1, 0, 0, 0])])),
        "mps centre beyond the chain": valid_mps(state_fields=dict(center=2)),
        # Counts: readings of one register, so one key width.
        "counts keys of two widths": w.dense_result(w.SV_F64, 1, [1, 0], {"0": 1, "10": 1}),
        "counts key not binary": w.dense_result(w.SV_F64, 1, [1, 0], {"2": 1}),
        # Dense kinds: a width and exactly its element count.
        "statevector 0 qubits": w.dense_result(w.SV_F64, 0, [1], {}),
        "statevector f32 one amplitude short": w.dense_result(w.SV_F32, 2, [1, 0, 0], {}, single=True),
        "density 1 qubit, 2 elements": w.dense_result(w.DM_F64, 1, [1, 0], {}),
    }


FORGED = forged_results()


@pytest.mark.parametrize("name", sorted(FORGED))
def test_forged_result_is_a_value_error(name):
    data = FORGED[name]
    with pytest.raises(ValueError, match="from_bytes"):
        load_result(data)
    # The unpickler's path: a stream in the form __reduce__ writes, carrying the forged state.
    with pytest.raises(ValueError, match="from_bytes"):
        pickle.loads(pickle_stream("SimulationResult", data))


def pickle_stream(cls_name, state):
    """The stream pickle writes for (copyreg.__newobj__, (cls,), state), protocol 3: PROTO, GLOBAL,
    EMPTY_TUPLE, NEWOBJ, BINBYTES state, BUILD, STOP."""
    return (b"\x80\x03corvek_sim.kelvo_python\n" + cls_name.encode() + b"\n)\x81B" + struct.pack("<I", len(state))
            + state + b"b.")


def test_the_sparse_forgery_of_a_byte_is_refused():
    # One byte of a real result's state changed: the stored state's width from 2 to 3 qubits.
    data = bytearray(k.run(bell_circuit(), shots=0, backend="sparse").__getstate__())
    # header 7, kind and layout 2, empty counts 1, dense flag 1, dense width 1, 4 amplitudes 64, state flag 1
    width_at = 77
    assert data[width_at] == 2
    data[width_at] = 3
    with pytest.raises(ValueError, match="from_bytes"):
        load_result(bytes(data))


# ------------------------------------------------------------------ circuits and channels


def circuit_bytes(n_qubits, n_cbits, instructions, kraus=(), channels2=()):
    out = w.header(w.CIRCUIT) + w.varint(n_qubits) + w.varint(n_cbits) + w.f64(0.0)
    out += w.varint(len(kraus)) + b"".join(w.varint(len(ops)) + b"".join(w.complexes(m) for m in ops) for ops in kraus)
    out += w.varint(len(channels2))
    out += b"".join(w.varint(len(ops)) + b"".join(w.complexes(m) for m in ops) for ops in channels2)
    return out + w.varint(len(instructions)) + b"".join(instructions)


def switch(cases):
    out = bytes([11]) + w.varint(1) + w.varint(0) + w.varint(len(cases))
    for label in cases:
        out += w.flag(label is not None) + (w.varint(label) if label is not None else b"") + w.varint(0)
    return out


H0 = bytes([0, 0]) + w.varint(1) + w.varint(0)  # ApplyGate H on qubit 0
I4 = [1 if i % 5 == 0 else 0 for i in range(16)]

FORGED_CIRCUITS = {
    "switch with two default cases": circuit_bytes(1, 1, [switch([None, None])]),
    "gate on a qubit beyond the register": circuit_bytes(1, 0, [bytes([0, 0]) + w.varint(1) + w.varint(1)]),
    "gate with fewer targets than its arity": circuit_bytes(2, 0, [bytes([0, 17]) + w.varint(1) + w.varint(0)]),
    "two-qubit noise on one qubit": circuit_bytes(2, 0, [bytes([3]) + w.varint(0) + w.varint(1) + w.varint(1)],
                                                  channels2=[[I4]]),
    "two-qubit noise channel beyond the table": circuit_bytes(2, 0, [bytes([3]) + w.varint(1) + w.varint(0) + w.varint(1)],
                                                              channels2=[[I4]]),
    "measure into a bit beyond num_cbits": circuit_bytes(1, 1, [bytes([4]) + w.varint(0) + w.varint(1)]),
    "measure_all with fewer bits than qubits": circuit_bytes(2, 1, [bytes([5])]),
    "unitary matrix of the wrong size": circuit_bytes(1, 0, [bytes([1]) + w.varint(1) + w.varint(0) + w.complexes([1, 0])]),
    "Kraus list that is not trace preserving": circuit_bytes(1, 0, [], kraus=[[[2, 0, 0, 2]]]),
}


def test_the_circuit_writer_matches_the_extension_bytes():
    c = k.Circuit(1)
    c.h(0)
    assert c.to_bytes() == circuit_bytes(1, 0, [H0])
    ok = k.Circuit.from_bytes(circuit_bytes(1, 1, [switch([0, None])]))
    assert [entry[0] for entry in ok.instructions_nested()] == ["switch"]


@pytest.mark.parametrize("name", sorted(FORGED_CIRCUITS))
def test_forged_circuit_is_a_value_error(name):
    data = FORGED_CIRCUITS[name]
    with pytest.raises(ValueError, match="from_bytes"):
        k.Circuit.from_bytes(data)
    empty = k.Circuit.__new__(k.Circuit)
    with pytest.raises(ValueError, match="from_bytes"):
        empty.__setstate__(data)


FORGED_CHANNELS = {
    ("NoiseChannel", "probability above 1"): w.header(w.NOISE_CHANNEL) + bytes([0]) + w.f64(1.5),
    ("NoiseChannel", "probability NaN"): w.header(w.NOISE_CHANNEL) + bytes([2]) + w.f64(float("nan")),
    ("NoiseChannel", "unknown kind"): w.header(w.NOISE_CHANNEL) + bytes([7]) + w.f64(0.1),
    ("NoiseChannel", "custom not trace preserving"): w.header(w.NOISE_CHANNEL) + bytes([6]) + w.varint(1)
    + w.complexes([1, 0, 0, 0.5]),
    ("NoiseChannel", "custom empty"): w.header(w.NOISE_CHANNEL) + bytes([6]) + w.varint(0),
    ("NoiseChannel2", "empty"): w.header(w.NOISE_CHANNEL2) + w.varint(0),
    ("NoiseChannel2", "infinite element"): w.header(w.NOISE_CHANNEL2) + w.varint(1)
    + w.complexes([float("inf")] + I4[1:]),
    ("NoiseChannel2", "object tag of a one-qubit channel"): w.header(w.NOISE_CHANNEL) + w.varint(1) + w.complexes(I4),
}


@pytest.mark.parametrize("key", sorted(FORGED_CHANNELS), ids=lambda key: f"{key[0]}: {key[1]}")
def test_forged_channel_is_a_value_error(key):
    cls = getattr(k, key[0])
    empty = cls.__new__(cls)
    with pytest.raises(ValueError, match="from_bytes"):
        empty.__setstate__(FORGED_CHANNELS[key])
