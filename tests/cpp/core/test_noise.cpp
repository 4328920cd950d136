// Noise channel constructors, Kraus operators and the stochastic action on pure states.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/noise.h"

namespace orvek::core {
namespace {

using C = std::complex<double>;

// Σ K†K computed entry by entry, independently of the channel code.
std::array<C, 4> kdk_sum(const std::vector<Mat2>& ops) {
  std::array<C, 4> s{};
  for (const auto& k : ops) {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int r = 0; r < 2; ++r) s[i * 2 + j] += std::conj(k[r * 2 + i]) * k[r * 2 + j];
  }
  return s;
}

// ρ' = Σ K ρ K† for a 2x2 ρ.
std::array<C, 4> apply_channel(const std::vector<Mat2>& ops, const std::array<C, 4>& rho) {
  std::array<C, 4> out{};
  for (const auto& k : ops) {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) out[i * 2 + j] += k[i * 2 + a] * rho[a * 2 + b] * std::conj(k[j * 2 + b]);
  }
  return out;
}

std::string error_of(const std::expected<NoiseChannel, std::string>& r) { return r ? "<ok>" : r.error(); }

TEST(NoiseConstructors, RangeMessagesUseLabelNameAndPlainNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::expected<NoiseChannel, std::string> result;
    const char* message;
  };
  const Case cases[] = {
      {NoiseChannel::bit_flip(1.5), "bit_flip: p must be in [0, 1], got 1.5"},
      {NoiseChannel::bit_flip(-0.0), "<ok>"},
      {NoiseChannel::phase_flip(2.0), "phase_flip: p must be in [0, 1], got 2"},
      {NoiseChannel::depolarizing(nan), "depolarizing: p must be in [0, 1], got NaN"},
      {NoiseChannel::amplitude_damping(-inf), "amplitude_damping: gamma must be in [0, 1], got -inf"},
      {NoiseChannel::phase_damping(-0.1), "PhaseDamping: gamma must be in [0, 1], got -0.1"},
      {NoiseChannel::generalized_amplitude_damping(1.25, 7.0),
       "GeneralizedAmplitudeDamping: gamma must be in [0, 1], got 1.25"},
      {NoiseChannel::generalized_amplitude_damping(0.5, 1e-300 - 1.0),
       "GeneralizedAmplitudeDamping: p must be in [0, 1], got -1"},
      {NoiseChannel::generalized_amplitude_damping(1.0, 0.0), "<ok>"},
      {NoiseChannel::depolarizing(1.0), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.result), c.message);
}

TEST(NoiseConstructors, CustomValidationOrderAndTexts) {
  const Mat2 id{C(1), C(0), C(0), C(1)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_of(NoiseChannel::custom({})), "custom: Kraus 연산자가 1개 이상 필요합니다");
  EXPECT_EQ(error_of(NoiseChannel::custom({id})), "<ok>");
  // The NaN check runs over every operator before the trace test, so a later NaN wins over an
  // earlier non-trace-preserving operator.
  const Mat2 big{C(2), C(0), C(0), C(1)};
  const Mat2 with_nan{C(0), C(0, nan), C(0), C(0)};
  EXPECT_EQ(error_of(NoiseChannel::custom({big, with_nan})),
            "custom: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다");
  EXPECT_EQ(error_of(NoiseChannel::custom({id, Mat2{C(0), C(0), C(std::numeric_limits<double>::infinity()), C(0)}})),
            "custom: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다");
  EXPECT_EQ(error_of(NoiseChannel::custom({Mat2{C(1), C(0), C(0), C(1.000000002)}})),
            "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [1][1] 차이 4.000e-9)");
  // Off-diagonal entries are checked in row-major order: [0][1] comes before [1][1].
  const Mat2 skew{C(1), C(0.001), C(0), C(1)};
  EXPECT_EQ(error_of(NoiseChannel::custom({skew})),
            "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][1] 차이 1.000e-3)");
  // Within tolerance passes.
  EXPECT_EQ(error_of(NoiseChannel::custom({Mat2{C(1), C(0), C(0), C(1.0000000002)}})), "<ok>");
  // Entries so large that Σ K†K overflows into inf − inf = NaN must not pass as trace preserving.
  const Mat2 huge{C(1e200), C(1e200), C(1e200), C(-1e200)};
  EXPECT_EQ(error_of(NoiseChannel::custom({huge})),
            "custom: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I, [0][0] 차이 inf)");
  const Mat2 cancel{C(1e200), C(1e200), C(-1e200), C(1e200)};
  auto r = NoiseChannel::custom({cancel});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("trace-preserving"), std::string::npos);
}

TEST(NoiseConstructors, TwoQubitCustomTexts) {
  Mat4 id{};
  for (int i = 0; i < 4; ++i) id[i * 5] = C(1);
  auto err2 = [](const std::expected<NoiseChannel2, std::string>& r) { return r ? std::string("<ok>") : r.error(); };
  EXPECT_EQ(err2(NoiseChannel2::custom({})), "custom2: Kraus 연산자가 1개 이상 필요합니다");
  EXPECT_EQ(err2(NoiseChannel2::custom({id})), "<ok>");
  Mat4 bad = id;
  bad[15] = C(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(err2(NoiseChannel2::custom({id, bad})), "custom2: Kraus 연산자 1 에 비유한 원소 (NaN/Inf) 가 있습니다");
  Mat4 off = id;
  off[2 * 4 + 3] = C(0, 0.0015);  // entry [2][3]; Σ K†K gets 0.0015i at [2][3] and its conjugate at [3][2]
  EXPECT_EQ(err2(NoiseChannel2::custom({off})),
            "custom2: Kraus 연산자가 trace-preserving 이 아닙니다 (Σ K_i† K_i ≠ I₄, [2][3] 차이 1.500e-3)");
  // Two half-weight identities form a valid channel.
  Mat4 half{};
  for (int i = 0; i < 4; ++i) half[i * 5] = C(std::sqrt(0.5));
  EXPECT_EQ(err2(NoiseChannel2::custom({half, half})), "<ok>");
}

TEST(NoiseKraus, OperatorsAreTracePreservingAndMatchTheChannelAction) {
  const double p = 0.3, g = 0.2;
  // A generic one-qubit density matrix (Hermitian, trace 1, positive).
  const std::array<C, 4> rho{C(0.7), C(0.1, -0.2), C(0.1, 0.2), C(0.3)};
  struct Case {
    NoiseChannel channel;
    std::size_t count;
    std::array<C, 4> expected;  // independently derived action on rho
  };
  const C X01 = rho[1], X10 = rho[2];
  const std::vector<Case> cases = {
      // bit flip: (1-p)ρ + p XρX
      {*NoiseChannel::bit_flip(p), 2, {C(0.7 * (1 - p) + 0.3 * p), X01 * (1 - p) + X10 * p, X10 * (1 - p) + X01 * p,
                                       C(0.3 * (1 - p) + 0.7 * p)}},
      // phase flip: off-diagonals scaled by 1-2p
      {*NoiseChannel::phase_flip(p), 2, {C(0.7), X01 * (1 - 2 * p), X10 * (1 - 2 * p), C(0.3)}},
      // depolarizing: (1-p)ρ + p I/2
      {*NoiseChannel::depolarizing(p), 4, {C(0.7 * (1 - p) + p / 2), X01 * (1 - p), X10 * (1 - p),
                                           C(0.3 * (1 - p) + p / 2)}},
      // amplitude damping: ρ11 → (1-γ)ρ11, coherence × √(1-γ)
      {*NoiseChannel::amplitude_damping(g), 2, {C(0.7 + g * 0.3), X01 * std::sqrt(1 - g), X10 * std::sqrt(1 - g),
                                                C(0.3 * (1 - g))}},
      // phase damping: populations kept, coherence × √(1-γ)
      {*NoiseChannel::phase_damping(g), 2, {C(0.7), X01 * std::sqrt(1 - g), X10 * std::sqrt(1 - g), C(0.3)}},
      // generalized amplitude damping: populations relax towards (p, 1-p) at rate γ
      {*NoiseChannel::generalized_amplitude_damping(g, p), 4,
       {C(0.7 + g * (p * 0.3 - (1 - p) * 0.7)), X01 * std::sqrt(1 - g), X10 * std::sqrt(1 - g),
        C(0.3 - g * (p * 0.3 - (1 - p) * 0.7))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.text());
    auto ops = c.channel.kraus_operators();
    ASSERT_EQ(ops.size(), c.count);
    auto s = kdk_sum(ops);
    EXPECT_NEAR(std::abs(s[0] - C(1)), 0, 1e-15);
    EXPECT_NEAR(std::abs(s[1]), 0, 1e-15);
    EXPECT_NEAR(std::abs(s[3] - C(1)), 0, 1e-15);
    auto out = apply_channel(ops, rho);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::abs(out[i] - c.expected[i]), 0, 1e-14) << i;
  }
}

TEST(NoiseKraus, FixedOrderAndGeneralizedDampingAtPOneIsAmplitudeDamping) {
  auto dep = NoiseChannel::depolarizing(1.0)->kraus_operators();
  // Order I, X, Y, Z with weights 1/4 each at p = 1.
  EXPECT_DOUBLE_EQ(dep[0][0].real(), 0.5);
  EXPECT_DOUBLE_EQ(dep[1][1].real(), 0.5);
  EXPECT_DOUBLE_EQ(dep[2][1].imag(), -0.5);
  EXPECT_DOUBLE_EQ(dep[2][2].imag(), 0.5);
  EXPECT_DOUBLE_EQ(dep[3][3].real(), -0.5);
  auto gad = NoiseChannel::generalized_amplitude_damping(0.4, 1.0)->kraus_operators();
  auto ad = NoiseChannel::amplitude_damping(0.4)->kraus_operators();
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gad[k][i], ad[k][i]);
  for (int k = 2; k < 4; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gad[k][i], C(0));
}

TEST(NoiseKraus, CustomListIsSharedNotCopiedBetweenChannelCopies) {
  auto ch = *NoiseChannel::custom({Mat2{C(1), C(0), C(0), C(1)}});
  NoiseChannel copy = ch;
  const auto& a = std::get<CustomChannel>(ch.kind).kraus_ops;
  const auto& b = std::get<CustomChannel>(copy.kind).kraus_ops;
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(ch.kraus_operators().size(), 1u);
}

TEST(NoiseText, DebugNumbersInsideTextForms) {
  EXPECT_EQ(NoiseChannel::bit_flip(0.1)->text(), "BitFlip { p: 0.1 }");
  EXPECT_EQ(NoiseChannel::depolarizing(1)->text(), "Depolarizing { p: 1.0 }");
  EXPECT_EQ(NoiseChannel::generalized_amplitude_damping(0.2, 0.9)->text(),
            "GeneralizedAmplitudeDamping { gamma: 0.2, p: 0.9 }");
  EXPECT_EQ(NoiseChannel::phase_damping(1e-7)->text(), "PhaseDamping { gamma: 1e-7 }");
}

}  // namespace
}  // namespace orvek::core
