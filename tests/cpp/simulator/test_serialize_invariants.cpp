// Result and circuit encodings that are readable field by field but describe an impossible object
// (two forms of one state that disagree, statistics that do not describe the state, bonds beyond
// the bond limit, count keys of several widths, a switch with two default cases): decoding gives an
// error value naming the disagreement. Each forgery differs from a valid encoding, decoded first,
// in one field.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulator/serialize.h"
#include "simulator/serialize_wire.h"

namespace orvek::sim {
namespace {

using core::c64;
using u64 = std::uint64_t;

const double kS = 1.0 / std::sqrt(2.0);

// A sparse result of the Bell state (|00> + |11>)/√2 on `state_n` qubits with a dense copy of
// `dense_n` qubits (none for 0).
struct SparseFields {
  u64 dense_n = 2;
  std::optional<u64> state_n = 2;
  u64 max_entries = 16;
  u64 nnz = 2;
  u64 peak = 2;
};

std::string sparse_result(const SparseFields& f) {
  wire::Writer w;
  w.header(EncodedObject::SimulationResult);
  w.u8(6);
  w.u8(2);
  w.varint(0);
  w.flag(f.dense_n != 0);
  if (f.dense_n != 0) {
    w.varint(f.dense_n);
    for (u64 i = 0; i < (u64{1} << f.dense_n); ++i) w.complex(c64(i == 0 || i == 3 ? kS : 0.0, 0.0));
  }
  w.flag(f.state_n.has_value());
  if (f.state_n) {
    w.varint(*f.state_n);
    w.varint(f.max_entries);
    w.varint(2);  // the state's peak
    w.varint(2);
    for (u64 key : {0, 3}) {
      w.varint(key);
      w.varint(0);
      w.complex(c64(kS, 0.0));
    }
  }
  w.varint(f.nnz);
  w.varint(f.peak);
  return w.take();
}

// An MPS f64 result of |00>: dense amplitudes of `amps_n` qubits (none for 0), the result's bond
// limit and observed bond, and a final product MPS of two sites with `state_bond` as its limit.
struct MpsFields {
  u64 amps_n = 2;
  u64 max_bond = 4;
  u64 observed = 1;
  u64 state_bond = 4;
  u64 middle_bond = 1;
};

std::string mps_result(const MpsFields& f) {
  wire::Writer w;
  w.header(EncodedObject::SimulationResult);
  w.u8(4);
  w.u8(2);
  w.varint(0);
  w.flag(f.amps_n != 0);
  if (f.amps_n != 0) {
    w.varint(f.amps_n);
    for (u64 i = 0; i < (u64{1} << f.amps_n); ++i) w.complex(c64(i == 0 ? 1.0 : 0.0, 0.0));
  }
  w.varint(f.max_bond);
  w.f64(0.0);
  w.f64(1.0);
  w.f64(0.0);
  w.varint(f.observed);
  w.flag(true);
  w.varint(2);
  w.varint(f.state_bond);
  w.f64(0.0);
  w.f64(0.0);
  w.flag(false);
  const u64 bonds[3] = {1, f.middle_bond, 1};
  for (int j = 0; j < 2; ++j) {
    w.varint(bonds[j]);
    w.varint(bonds[j + 1]);
    for (u64 e = 0; e < bonds[j] * 2 * bonds[j + 1]; ++e) w.complex(c64(e == 0 ? 1.0 : 0.0, 0.0));
  }
  return w.take();
}

void expect_error(const std::string& bytes, const char* fragment) {
  auto r = decode_result(bytes);
  ASSERT_FALSE(r.has_value()) << fragment;
  EXPECT_NE(r.error().text().find(fragment), std::string::npos) << r.error().text();
}

TEST(SerializeInvariants, SparseFormsAndStatisticsAgree) {
  auto fine = decode_result(sparse_result({}));
  ASSERT_TRUE(fine) << fine.error().text();
  const auto& s = std::get<SparseF64>(*fine);
  EXPECT_EQ(s.dense->n_qubits(), s.final_state->n_qubits());

  expect_error(sparse_result({.state_n = 3}), "최종 상태의 큐비트 수 3");
  expect_error(sparse_result({.dense_n = 3}), "최종 상태의 큐비트 수 2");
  expect_error(sparse_result({.dense_n = 0}), "dense 복사본 (없음)");
  expect_error(sparse_result({.nnz = 1}), "nnz 1 / peak 2");
  expect_error(sparse_result({.peak = 3}), "nnz 2 / peak 3");
  expect_error(sparse_result({.state_n = std::nullopt, .nnz = 3}), "nnz 3 가 peak 2");
  expect_error(sparse_result({.max_entries = 1}), "max_entries 1");
  // A trajectory result: a dense copy and no final state.
  EXPECT_TRUE(decode_result(sparse_result({.state_n = std::nullopt})));
}

TEST(SerializeInvariants, MpsFormsAndStatisticsAgree) {
  auto fine = decode_result(mps_result({}));
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(std::get<MpsF64>(*fine).final_mps->n_qubits, 2u);
  EXPECT_TRUE(decode_result(mps_result({.amps_n = 0})));

  expect_error(mps_result({.amps_n = 1}), "dense 진폭의 큐비트 수 1");
  expect_error(mps_result({.state_bond = 8}), "max_bond_dim 8");
  expect_error(mps_result({.max_bond = 1, .state_bond = 1, .middle_bond = 2}), "max_bond_dim 1 을 넘습니다");
  expect_error(mps_result({.observed = 5}), "observed_max_bond_dim 5");
  expect_error(mps_result({.observed = 0}), "observed_max_bond_dim 0");
  expect_error(mps_result({.max_bond = 0, .observed = 0}), "max_bond_dim 0");
}

TEST(SerializeInvariants, CountKeysShareOneWidth) {
  wire::Writer w;
  w.header(EncodedObject::SimulationResult);
  w.u8(6);
  w.u8(1);
  w.varint(2);
  w.text("01");
  w.varint(1);
  w.text("1");
  w.varint(1);
  // "1" sorts after "01": the order is fine, the width is not.
  expect_error(w.take(), "키 길이 1");
}

TEST(SerializeInvariants, SwitchHasOneDefaultCaseAtMost) {
  auto circuit_with_cases = [](std::vector<std::optional<u64>> labels) {
    wire::Writer w;
    w.header(EncodedObject::Circuit);
    w.varint(1);
    w.varint(1);
    w.f64(0.0);
    w.varint(0);
    w.varint(0);
    w.varint(1);
    w.u8(11);
    w.varint(1);
    w.varint(0);
    w.varint(labels.size());
    for (const auto& label : labels) {
      w.flag(label.has_value());
      if (label) w.varint(*label);
      w.varint(0);
    }
    return w.take();
  };
  EXPECT_TRUE(decode_circuit(circuit_with_cases({0, std::nullopt})));
  auto r = decode_circuit(circuit_with_cases({std::nullopt, 1, std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("기본 case 가 둘 이상"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace orvek::sim
