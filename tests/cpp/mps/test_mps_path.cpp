// Engine MPS path: routing, result kinds and statistics, refusals before any work, key encoders.
#include <gtest/gtest.h>

#include <cmath>

#include "simulator/engine.h"
#include "simulator/mps_path.h"

namespace orvek::sim {
namespace {

ExecutionEngine mps_engine(Precision p, std::uint64_t bond = 64) {
  return ExecutionEngine::make(5, p, BackendKind::CpuMps).with_mps_bond_dim(bond);
}

TEST(MpsPath, RoutesToTheMpsKindsWithStatistics) {
  Circuit c(3);
  c.h(0).cx(0, 2);
  c.measure_all();
  auto r64 = run_checked(mps_engine(Precision::F64), c, 100);
  ASSERT_TRUE(r64.has_value());
  const auto* k64 = std::get_if<MpsF64>(&*r64);
  ASSERT_NE(k64, nullptr);
  EXPECT_TRUE(k64->amplitudes.has_value());
  EXPECT_TRUE(k64->final_mps.has_value());
  EXPECT_EQ(k64->observed_max_bond_dim, 2u);
  EXPECT_NEAR(k64->final_norm_sq, 1.0, 1e-12);
  std::uint64_t total = 0;
  for (const auto& [key, n] : k64->counts) {
    EXPECT_TRUE(key == "000" || key == "101") << key;
    total += n;
  }
  EXPECT_EQ(total, 100u);
  auto r32 = run_checked(mps_engine(Precision::F32, 1), c, 0);
  ASSERT_TRUE(r32.has_value());
  const auto* k32 = std::get_if<MpsF32>(&*r32);
  ASSERT_NE(k32, nullptr);
  EXPECT_EQ(k32->max_bond_dim, 1u);
  EXPECT_NEAR(k32->truncation_error_sum, 0.5, 1e-6);
  EXPECT_TRUE(k32->counts.empty());
}

TEST(MpsPath, NonFiniteAnglesAndUnitariesAreRefusedAsValues) {
  Circuit nan(2);
  nan.h(0).rx(std::nan(""), 1).cx(0, 1);
  auto r = run_checked(mps_engine(Precision::F64), nan, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("Rx(NaN)"), std::string::npos) << r.error().text();
  Circuit u(2);
  u.unitary(std::vector<c64>{1, 0, 0, 1}, {0});
  auto ru = run_checked(mps_engine(Precision::F32), u, 10);
  ASSERT_FALSE(ru.has_value());
  EXPECT_EQ(ru.error().message, kMpsNoUnitary);  // the display text adds the Unsupported prefix
}

TEST(MpsPath, KeyEncoders) {
  mps::SampleRecord rec;
  rec[{1, 0, 0}] = 3;
  rec[{1, 1, 0}] = 2;
  const Counts all = encode_mps_counts_measure_all(rec, 3);
  EXPECT_EQ(all.at("001"), 3u);
  EXPECT_EQ(all.at("011"), 2u);
  // Qubit 0 -> cbit 1, then qubit 1 -> cbit 1 (the later pair wins); width 2.
  const CbitMap map = {{0, 1}, {1, 1}};
  const Counts regs = encode_mps_counts_with_cbits(rec, map, 2);
  EXPECT_EQ(regs.at("00"), 3u);
  EXPECT_EQ(regs.at("10"), 2u);
}

}  // namespace
}  // namespace orvek::sim
