// Kernel calls prepared once for many blocks. The job each block gets is the one the kernels'
// simd_matrix / simd_pair (operations.cpp) would build for that block: the same loops, tried in the
// same order, with the same layout and coefficients; only the amplitude pointer changes, so the
// bits are those of apply_kernel_call on the block.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/operations.h"
#include "core/operations_simd.h"

namespace orvek::core {

namespace {

inline std::uint64_t bit(std::uint64_t q) { return std::uint64_t{1} << q; }

// Coefficient storage aligned for the widest vector loads.
template <class F>
class AlignedScratch {
 public:
  explicit AlignedScratch(std::size_t n) : buf_(n + 64 / sizeof(F)) {
    const auto addr = reinterpret_cast<std::uintptr_t>(buf_.data());
    ptr_ = buf_.data() + ((64 - addr % 64) % 64) / sizeof(F);
  }
  F* data() { return ptr_; }

 private:
  std::vector<F> buf_;
  F* ptr_;
};

}  // namespace


template <class F>
struct BlockKernel<F>::Prepared {
  const simd::Loops<F>* loops = nullptr;
  bool pair = false;
  simd::MatrixJob<F> matrix{};
  simd::PairJob<F> pair_job{};
  AlignedScratch<F> coef{0};
};

namespace {

// The first of `tables` that takes the matrix job (the order simd_matrix tries them in).
template <class F>
std::unique_ptr<typename BlockKernel<F>::Prepared> prepare_matrix_job(std::uint64_t block_qubits,
                                                                      const std::complex<F>* m, std::uint64_t k,
                                                                      const std::uint64_t* sorted,
                                                                      const std::uint64_t* offset) {
  using P = typename BlockKernel<F>::Prepared;
  const simd::Loops<F>* tables[2] = {simd::active_wide_loops(static_cast<F*>(nullptr)),
                                     simd::active_loops(static_cast<F*>(nullptr))};
  for (const simd::Loops<F>* loops : tables) {
    if (loops == nullptr) continue;
    simd::MatrixJob<F> job{};
    job.a = nullptr;
    job.m = m;
    job.k = k;
    job.groups = (std::uint64_t{1} << block_qubits) >> k;
    std::copy(sorted, sorted + k, job.sorted);
    std::copy(offset, offset + (std::uint64_t{1} << k), job.offset);
    if (loops->plan_matrix(job) == 0) continue;
    auto p = std::make_unique<P>();
    p->loops = loops;
    p->coef = AlignedScratch<F>(loops->matrix_coef_size(job));
    loops->prepare_matrix(job, p->coef.data());
    job.coef = p->coef.data();
    p->matrix = job;
    return p;
  }
  return nullptr;
}

template <class F, std::size_t K>
std::unique_ptr<typename BlockKernel<F>::Prepared> prepare_pair_job(std::uint64_t block_qubits,
                                                                    const std::complex<F>* m,
                                                                    const std::array<std::uint64_t, K>& sorted,
                                                                    std::uint64_t ox, std::uint64_t oy) {
  using P = typename BlockKernel<F>::Prepared;
  const simd::Loops<F>* tables[2] = {simd::active_wide_loops(static_cast<F*>(nullptr)),
                                     simd::active_loops(static_cast<F*>(nullptr))};
  for (const simd::Loops<F>* loops : tables) {
    if (loops == nullptr || loops->plan_pair == nullptr) continue;
    simd::PairJob<F> job{};
    std::copy(m, m + 4, job.m);
    job.k = K;
    job.groups = (std::uint64_t{1} << block_qubits) >> K;
    std::copy(sorted.begin(), sorted.end(), job.sorted);
    job.ox = ox;
    job.oy = oy;
    if (loops->plan_pair(job) == 0) continue;
    auto p = std::make_unique<P>();
    p->loops = loops;
    p->pair = true;
    p->coef = AlignedScratch<F>(loops->pair_coef_size(job));
    loops->prepare_pair(job, p->coef.data());
    job.coef = p->coef.data();
    p->pair_job = job;
    return p;
  }
  return nullptr;
}

}  // namespace

template <class F>
BlockKernel<F>::BlockKernel(const KernelCall<F>& call, std::span<const std::uint64_t> qubits,
                            std::uint64_t block_qubits)
    : call_(&call), qubits_(qubits.begin(), qubits.end()), block_qubits_(block_qubits) {
  using Kind = typename KernelCall<F>::Kind;
  const std::uint64_t k = qubits_.size();
  // Anything the kernels might refuse stays with them (and their messages).
  if (k == 0 || k > simd::kMaxTargets || k != call.qubits.size() || block_qubits >= 63) return;
  std::uint64_t seen = 0;
  for (std::uint64_t q : qubits_) {
    if (q >= block_qubits || (seen & bit(q))) return;
    seen |= bit(q);
  }
  std::array<std::uint64_t, simd::kMaxTargets> sorted{};
  std::copy(qubits_.begin(), qubits_.end(), sorted.begin());
  for (std::uint64_t i = 1; i < k; ++i) {  // k <= 6: insertion sort
    for (std::uint64_t j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
  }
  std::uint64_t offset[64] = {};
  for (std::uint64_t c = 0; c < bit(k); ++c) {
    for (std::uint64_t l = 0; l < k; ++l) {
      if (c & bit(l)) offset[c] |= bit(qubits_[l]);
    }
  }
  const std::complex<F>* small = call.small.data();
  switch (call.kind) {
    case Kind::Single:
      if (k == 1) prepared_ = prepare_matrix_job<F>(block_qubits, small, 1, sorted.data(), offset);
      break;
    case Kind::Two:
      if (k == 2) prepared_ = prepare_matrix_job<F>(block_qubits, small, 2, sorted.data(), offset);
      break;
    case Kind::Multi:
      if (call.multi.size() == bit(2 * k)) {
        prepared_ = prepare_matrix_job<F>(block_qubits, call.multi.data(), k, sorted.data(), offset);
      }
      break;
    case Kind::Controlled:
      if (k == 2) {
        const std::uint64_t ox = bit(qubits_[0]), oy = ox | bit(qubits_[1]);
        prepared_ = prepare_pair_job<F, 2>(block_qubits, small, {sorted[0], sorted[1]}, ox, oy);
      }
      break;
    case Kind::DoublyControlled:
      if (k == 3) {
        const std::uint64_t ox = bit(qubits_[0]) | bit(qubits_[1]), oy = ox | bit(qubits_[2]);
        prepared_ = prepare_pair_job<F, 3>(block_qubits, small, {sorted[0], sorted[1], sorted[2]}, ox, oy);
      }
      break;
    case Kind::ControlledSwap:
      break;
  }
}

template <class F>
BlockKernel<F>::BlockKernel(BlockKernel&&) noexcept = default;
template <class F>
BlockKernel<F>& BlockKernel<F>::operator=(BlockKernel&&) noexcept = default;
template <class F>
BlockKernel<F>::~BlockKernel() = default;

template <class F>
void BlockKernel<F>::apply(std::complex<F>* block) const {
  if (!prepared_) {
    apply_kernel_call(AmplitudeBlock<F>{block, block_qubits_}, *call_, qubits_);
    return;
  }
  const Prepared& p = *prepared_;
  if (p.pair) {
    simd::PairJob<F> job = p.pair_job;
    job.a = block;
    p.loops->run_pair(job, 0, job.groups);
  } else {
    simd::MatrixJob<F> job = p.matrix;
    job.a = block;
    p.loops->run_matrix(job, 0, job.groups);
  }
}

template class BlockKernel<float>;
template class BlockKernel<double>;

}  // namespace orvek::core
