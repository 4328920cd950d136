#pragma once
// Exact contraction order for small sets of tensors: a dynamic programme over subsets (O(3^m)
// time, O(2^m) memory), with label sets held as bitsets.
#include <cstdint>
#include <vector>

#include "tensornet/labels.h"

namespace orvek::tensornet {

inline constexpr std::size_t kOptimalMaxTensors = 20;

SsaPath optimal_path(const std::vector<LabelSet>& inputs, const Dims& dims);

namespace detail {
// Emits the optimal order of `sets` (whose SSA ids are `ids`) into `path`, numbering new tensors
// from `next_id`; returns the id of the result.
std::uint64_t optimal_emit(const std::vector<const DenseSet*>& sets, const DenseNet& net,
                           const std::vector<std::uint64_t>& ids, std::uint64_t& next_id, SsaPath& path);
SsaPath dense_optimal_path(const DenseNet& net);
}  // namespace detail

}  // namespace orvek::tensornet
