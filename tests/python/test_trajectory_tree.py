"""Seeded trajectory runs of the state-vector method: shots that share their history share its
state, and the counts and the returned state must stay those of one state per shot, bit for bit."""

import hashlib

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from trajectory_tree_circuits import CASES

# Counts and SHA-256 of the returned state's bytes (f64, f32) of seeded runs, recorded with the
# one-state-per-shot loop before shots shared their histories.
PINNED = {
    "syndrome_rounds": (
        {
            "00000": 212, "00010": 132, "00011": 21, "00100": 201, "00101": 3, "00110": 143, "00111": 22,
            "01000": 8, "01001": 44, "01010": 5, "01011": 294, "01100": 9, "01101": 54, "01110": 7, "01111":
            306, "10000": 229, "10001": 6, "10010": 145, "10011": 27, "10100": 227, "10101": 2, "10110":
            142, "10111": 13, "11000": 12, "11001": 58, "11010": 4, "11011": 289, "11100": 8, "11101": 68,
            "11110": 4, "11111": 305
        },
        "fd4f6cb27609cfbb167ce76b6a03fd73c3678fc6ceeb606927de5a2f67980034",
        "d493bfec3d044ffd28a0e12f6a4f0715acb0d9f71e20048e358467d74ec8bfd4",
    ),
    "noisy_mixture": (
        {
            "0000": 124, "0001": 105, "0010": 82, "0011": 114, "0100": 92, "0101": 185, "0110": 157, "0111":
            88, "1000": 85, "1001": 86, "1010": 61, "1011": 73, "1100": 138, "1101": 282, "1110": 211,
            "1111": 117
        },
        "f50812d395f204f043cd466a3e106118e1ae3341f709e68d9c3fb83c9225794e",
        "eadde02f501f929f4e44643902d692812d6352c5d5508e16043ae59bb8774439",
    ),
    "control_flow": (
        {
            "000000": 434, "000010": 182, "000011": 8, "000100": 11, "001000": 178, "001010": 81, "001011":
            11, "001100": 1, "001110": 3, "100000": 61, "100001": 270, "100010": 25, "100100": 4, "100101":
            4, "100110": 1, "101000": 30, "101001": 642, "101010": 9, "101101": 12, "110011": 6, "111011":
            24, "111111": 3
        },
        "eaa13d69674aa4a27c7bdae6a48ebb5d517e01f3d651fc3b75ab75d6f0866843",
        "1f51dc029ba91ef7779d1c4d9cfe47b96693466644670ad7c7a2f04ee345b9ad",
    ),
    "qf21_n15": (
        {
            "0000000000": 514, "0010000000": 380, "0100000000": 271, "0110000000": 867, "1000000000": 191,
            "1010000000": 270, "1100000000": 260, "1110000000": 1247
        },
        "a05828cace35d684ec6e75966594f73f415a07c774b609438ca92a80ad288462",
        "286b042e61b1035e7b596362d064e6940209fd52af8605bb776079f8cb0aaae6",
    ),
    "qec9xz_n17": (
        {
            "00000000": 4000
        },
        "53a139c12b69d2c4e3bba02f1a01e332c0c6fec481651fb44f0ad1dabd508460",
        "fdbec6351e31b8adcd61c5902b7165535daee74b3635559f99145aa5ab9b8fe6",
    ),
}


@pytest.mark.parametrize("name", list(PINNED))
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_seeded_counts_and_state_bytes_are_unchanged(name, precision):
    circuit, shots, seed = CASES[name]()
    counts, sha64, sha32 = PINNED[name]
    result = k.run(circuit, shots=shots, seed=seed, precision=precision)
    assert result.counts() == counts
    state = result.statevector()
    assert state.dtype == (np.complex128 if precision == "f64" else np.complex64)
    assert hashlib.sha256(state.tobytes()).hexdigest() == (sha64 if precision == "f64" else sha32)


def test_returned_state_is_the_last_shots_collapsed_state():
    # H on both qubits, measure qubit 0, CX onto qubit 1, measure qubit 1: the last shot's state
    # is one basis state whose bits are consistent with a key of the counts.
    c = k.Circuit(2)
    c.h(0)
    c.h(1)
    c.measure(0, 0)
    c.cx(0, 1)
    c.measure(1, 1)
    result = k.run(c, shots=500, seed=3)
    probs = np.abs(result.statevector()) ** 2
    index = int(np.argmax(probs))
    assert probs[index] == pytest.approx(1.0, abs=1e-12)
    assert format(index, "02b") in result.counts()
    assert sum(result.counts().values()) == 500
    assert set(result.counts()) <= {"00", "01", "10", "11"}
