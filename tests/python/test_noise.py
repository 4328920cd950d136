"""NoiseChannel / NoiseChannel2: static constructors, representation, Kraus-list conversion and
validation, Circuit.add_noise / add_noise_2q, and the statistics of noisy trajectories checked
against the exact channel probabilities."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k

NC = k.NoiseChannel
NC2 = k.NoiseChannel2

I2 = [[(1, 0), (0, 0)], [(0, 0), (1, 0)]]


def eye4(scale=1.0):
    return [[(scale if r == c else 0.0, 0.0) for c in range(4)] for r in range(4)]


def fraction(counts, pred, shots):
    return sum(v for key, v in counts.items() if pred(key)) / shots


def binomial_tol(p, shots, sigmas=5.0):
    """Tolerance of an observed frequency: `sigmas` standard deviations of Binomial(shots, p)."""
    return sigmas * math.sqrt(max(p * (1 - p), 1e-12) / shots) + 1e-12


# ---------------------------------------------------------------- construction and repr


@pytest.mark.parametrize(
    "channel, text",
    [
        (NC.bit_flip(0.1), "NoiseChannel.bit_flip(p=0.1)"),
        (NC.phase_flip(0), "NoiseChannel.phase_flip(p=0)"),
        (NC.depolarizing(1.0), "NoiseChannel.depolarizing(p=1)"),
        (NC.amplitude_damping(0.25), "NoiseChannel.amplitude_damping(gamma=0.25)"),
        (NC.phase_damping(1e-7), "NoiseChannel.phase_damping(gamma=0.0000001)"),
        (NC.generalized_amplitude_damping(0.2, 0.9), "NoiseChannel.generalized_amplitude_damping(gamma=0.2, p=0.9)"),
        (NC.custom([I2]), "NoiseChannel.custom(1 Kraus ops)"),
        (NC.custom([[[(math.sqrt(0.5), 0), (0, 0)], [(0, 0), (math.sqrt(0.5), 0)]]] * 2),
         "NoiseChannel.custom(2 Kraus ops)"),
        (NC2.custom([eye4()]), "NoiseChannel2.custom(1 Kraus ops)"),
    ],
)
def test_repr_and_str(channel, text):
    assert repr(channel) == text
    assert str(channel) == text


def test_no_direct_constructor_and_no_attributes():
    with pytest.raises(TypeError):
        NC()
    with pytest.raises(TypeError):
        NC2()
    ch = NC.bit_flip(0.1)
    assert not hasattr(ch, "p")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: NC.bit_flip(1.5), "bit_flip: p must be in [0, 1], got 1.5"),
        (lambda: NC.phase_flip(-1), "phase_flip: p must be in [0, 1], got -1"),
        (lambda: NC.depolarizing(float("nan")), "depolarizing: p must be in [0, 1], got NaN"),
        (lambda: NC.amplitude_damping(float("inf")), "amplitude_damping: gamma must be in [0, 1], got inf"),
        (lambda: NC.phase_damping(-0.1), "PhaseDamping: gamma must be in [0, 1], got -0.1"),
        (lambda: NC.generalized_amplitude_damping(2, -3),
         "GeneralizedAmplitudeDamping: gamma must be in [0, 1], got 2"),
        (lambda: NC.generalized_amplitude_damping(0.5, 1.0000000000000002),
         "GeneralizedAmplitudeDamping: p must be in [0, 1], got 1.0000000000000002"),
    ],
)
def test_parameter_range_messages(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


def test_ints_are_accepted_as_floats_and_bad_types_name_the_parameter():
    assert repr(NC.bit_flip(1)) == "NoiseChannel.bit_flip(p=1)"
    with pytest.raises(TypeError, match="'p'"):
        NC.bit_flip("0.1")
    with pytest.raises(TypeError, match="'gamma'"):
        NC.generalized_amplitude_damping(None, 0.1)


@pytest.mark.parametrize(
    "kraus, exc, message",
    [
        ([], ValueError, "custom: Kraus 연산자가 1개 이상 필요합니다"),
        ([[[(1, 0), (0, 0), (0, 0)], [(0, 0), (1, 0)]]], ValueError, "custom: Kraus 연산자 0 가 2×2 가 아닙니다"),
        ([I2, [[(1, 0), (0, 0)]]], ValueError, "custom: Kraus 연산자 1 가 2×2 가 아닙니다"),
        ([I2, [[(float("nan"), 0), (0, 0)], [(0, 0), (0, 0)]]], ValueError,
         "custom: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"),
        ([[[(1, 0), (0, 0)], [(0, 0), (1.000000002, 0)]]], ValueError,
         "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [1][1] 차이 4.000e-9)"),
        ([[[(1, 0), (0, 0.001)], [(0, 0), (1, 0)]]], ValueError,
         "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][1] 차이 1.000e-3)"),
    ],
)
def test_custom_validation(kraus, exc, message):
    with pytest.raises(exc) as e:
        NC.custom(kraus)
    assert str(e.value) == message


def test_custom_nan_reported_even_when_an_earlier_operator_is_bad():
    bad_scale = [[(2, 0), (0, 0)], [(0, 0), (1, 0)]]
    with_inf = [[(0, 0), (0, float("inf"))], [(0, 0), (0, 0)]]
    with pytest.raises(ValueError, match="Kraus 연산자 1 에 비유한 원소"):
        NC.custom([bad_scale, with_inf])


@pytest.mark.parametrize(
    "kraus, message",
    [
        ([I2], "custom: Kraus 연산자 0 가 4×4 가 아닙니다"),
        ([eye4(), eye4()[:3]], "custom: Kraus 연산자 1 가 4×4 가 아닙니다"),
        ([], "custom2: Kraus 연산자가 1개 이상 필요합니다"),
        ([eye4(), [[(0, float("nan"))] * 4] * 4], "custom2: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다"),
        ([eye4(), eye4()],
         "custom2: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I₄, [0][0] 차이 1.000e0)"),
    ],
)
def test_custom2_validation(kraus, message):
    with pytest.raises(ValueError) as e:
        NC2.custom(kraus)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "kraus",
    [
        "abc",
        ["ab"],
        [["ab", "cd"]],
        [[[(1, 0), "xy"], [(0, 0), (1, 0)]]],
        [[[[1, 0], (0, 0)], [(0, 0), (1, 0)]]],  # entries must be tuples
        [[[(1, 0, 0), (0, 0)], [(0, 0), (1, 0)]]],
        [[[(1, "0"), (0, 0)], [(0, 0), (1, 0)]]],
        5,
        [5],
    ],
)
def test_kraus_conversion_type_errors_name_the_parameter(kraus):
    with pytest.raises(TypeError, match="kraus_ops"):
        NC.custom(kraus)
    with pytest.raises(TypeError, match="kraus_ops"):
        NC2.custom(kraus)


def test_conversion_precedes_shape_checks():
    # A bad entry in a later matrix is a TypeError even though matrix 0 already has the wrong shape.
    with pytest.raises(TypeError):
        NC.custom([[[(1, 0)]], [[(1, 0), "x"], [(0, 0), (1, 0)]]])


def test_any_sequences_hold_matrices_and_rows_but_entries_are_tuples():
    s = math.sqrt(0.5)
    half_id = (((s, 0.0), (0.0, 0.0)), ((0.0, 0.0), (s, 0.0)))
    half_x = [[(0.0, 0.0), (s, 0.0)], [(s, 0.0), (0.0, 0.0)]]
    assert repr(NC.custom((half_id, half_x))) == "NoiseChannel.custom(2 Kraus ops)"
    # Rows of a NumPy array yield arrays, not 2-tuples, for their entries.
    with pytest.raises(TypeError, match="kraus_ops"):
        NC.custom([np.array(half_x), half_x])


# ---------------------------------------------------------------- attaching


def test_add_noise_checks_and_listing():
    c = k.Circuit(2)
    with pytest.raises(ValueError) as e:
        c.add_noise(NC.bit_flip(0.1), 2)
    assert str(e.value) == "add_noise: qubit 2 가 범위를 벗어남 (n_qubits=2)"
    with pytest.raises(TypeError, match="channel"):
        c.add_noise(NC2.custom([eye4()]), 0)
    ch = NC.depolarizing(0.1)
    c.h(0)
    c.add_noise(ch, 0)
    c.add_noise(ch, 1)
    assert c.instructions() == [("h", [0], [])]
    assert c.instructions_nested() == [("h", (0,), ())]
    assert c.has_dynamic() is False


def test_add_noise_2q_checks():
    c = k.Circuit(3)
    ch = NC2.custom([eye4()])
    with pytest.raises(ValueError) as e:
        c.add_noise_2q(ch, 0, 3)
    assert str(e.value) == "add_noise_2q: qubit (0,3) 가 범위를 벗어남 (n_qubits=3)"
    with pytest.raises(ValueError) as e:
        c.add_noise_2q(ch, 5, 5)
    assert str(e.value) == "add_noise_2q: qubit (5,5) 가 범위를 벗어남 (n_qubits=3)"
    with pytest.raises(ValueError) as e:
        c.add_noise_2q(ch, 1, 1)
    assert str(e.value) == "add_noise_2q: q0 == q1 (1)"
    with pytest.raises(TypeError, match="channel"):
        c.add_noise_2q(NC.bit_flip(0.1), 0, 1)
    c.add_noise_2q(ch, 2, 0)
    assert c.instructions_nested() == []


# ---------------------------------------------------------------- statistics

SHOTS = 20000


def run_counts(circuit, seed=1234, shots=SHOTS, precision="f64"):
    return k.run(circuit, shots=shots, seed=seed, precision=precision).counts()


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize(
    "prepare, channel, p_one",
    [
        # X and Y flip |0>, Z does not: P(1) = p/2.
        (lambda c: None, NC.depolarizing(0.4), 0.2),
        (lambda c: None, NC.depolarizing(1.0), 0.5),
        (lambda c: c.x(0), NC.amplitude_damping(0.3), 0.7),
        (lambda c: c.x(0), NC.amplitude_damping(1.0), 0.0),
        (lambda c: None, NC.bit_flip(0.15), 0.15),
        # populations of |1> under generalized damping: 1 - gamma*p
        (lambda c: c.x(0), NC.generalized_amplitude_damping(0.4, 0.75), 1 - 0.4 * 0.75),
        # ground state heats up: gamma*(1-p)
        (lambda c: None, NC.generalized_amplitude_damping(0.4, 0.75), 0.4 * 0.25),
        # phase damping keeps populations
        (lambda c: c.x(0), NC.phase_damping(0.9), 1.0),
    ],
)
def test_one_qubit_channel_statistics(prepare, channel, p_one, precision):
    c = k.Circuit(1)
    prepare(c)
    c.add_noise(channel, 0)
    c.measure(0, 0)
    counts = run_counts(c, precision=precision)
    assert sum(counts.values()) == SHOTS
    assert set(counts) <= {"0", "1"}
    # 5 binomial standard deviations at 20000 shots (at most 0.018 for p = 1/2): a false failure
    # has probability below 1e-6, while a wrong branch weight (for example p instead of p/2)
    # is off by far more.
    assert abs(fraction(counts, lambda key: key == "1", SHOTS) - p_one) <= binomial_tol(p_one, SHOTS)


@pytest.mark.parametrize("p", [0.1, 0.5])
def test_phase_noise_seen_in_the_x_basis(p):
    # H, noise, H: only the Paulis that anticommute with X (Z and Y) flip |+>, so P(1) = p for
    # phase_flip and 2·p/4 for depolarizing; phase damping shrinks the coherence to sqrt(1-γ),
    # so P(1) = (1 - sqrt(1-γ))/2.
    for channel, expected in [(NC.phase_flip(p), p), (NC.depolarizing(p), p / 2),
                              (NC.phase_damping(p), (1 - math.sqrt(1 - p)) / 2)]:
        c = k.Circuit(1)
        c.h(0)
        c.add_noise(channel, 0)
        c.h(0)
        c.measure(0, 0)
        counts = run_counts(c, seed=7)
        assert abs(fraction(counts, lambda key: key == "1", SHOTS) - expected) <= binomial_tol(expected, SHOTS)


def test_custom_channel_statistics_match_the_kraus_weights():
    # Rotation-like channel: K0 = sqrt(0.7)·Ry(pi/2), K1 = sqrt(0.3)·X. On |0>: P(1) = 0.7·0.5 + 0.3.
    s = math.sqrt(0.5)
    a, b = math.sqrt(0.7), math.sqrt(0.3)
    k0 = [[(a * s, 0), (-a * s, 0)], [(a * s, 0), (a * s, 0)]]
    k1 = [[(0, 0), (b, 0)], [(b, 0), (0, 0)]]
    c = k.Circuit(1)
    c.add_noise(NC.custom([k0, k1]), 0)
    c.measure(0, 0)
    counts = run_counts(c, seed=99)
    expected = 0.7 * 0.5 + 0.3
    assert abs(fraction(counts, lambda key: key == "1", SHOTS) - expected) <= binomial_tol(expected, SHOTS)


def test_two_qubit_custom_channel_statistics():
    # K0 = sqrt(0.75)·I, K1 = sqrt(0.25)·(X on q0 and q1): from |00> the pair flips with 1/4.
    p = 0.25
    k0 = eye4(math.sqrt(1 - p))
    k1 = [[(0.0, 0.0)] * 4 for _ in range(4)]
    for r in range(4):
        k1[r][3 - r] = (math.sqrt(p), 0.0)
    c = k.Circuit(3)
    c.add_noise_2q(NC2.custom([k0, k1]), 0, 2)
    c.measure_all()
    counts = run_counts(c, seed=5)
    assert set(counts) <= {"000", "101"}
    assert abs(fraction(counts, lambda key: key == "101", SHOTS) - p) <= binomial_tol(p, SHOTS)


def test_channel_objects_are_reusable_and_independent_of_the_circuit():
    ch = NC.bit_flip(1.0)
    c = k.Circuit(2)
    c.add_noise(ch, 0)
    c.add_noise(ch, 1)
    del ch
    c.measure_all()
    assert run_counts(c, shots=10) == {"11": 10}


def test_noise_against_the_density_matrix_method():
    # The trajectory frequencies converge to the diagonal of the exact density matrix.
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.add_noise(NC.amplitude_damping(0.35), 1)
    c.add_noise(NC.depolarizing(0.2), 0)
    c.ry(0.4, 1)
    c.measure_all()
    exact = np.real(np.diag(k.run(c, shots=0, backend="density_matrix").density_matrix()))
    counts = run_counts(c, seed=11)
    for index, p in enumerate(exact):
        key = format(index, "02b")
        assert abs(counts.get(key, 0) / SHOTS - p) <= binomial_tol(p, SHOTS)
