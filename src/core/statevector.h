#pragma once
// Dense state vector of n qubits in single or double precision. Amplitude i belongs to the basis
// state whose bit q is qubit q (qubit 0 least significant).
#include <complex>
#include <cstdint>
#include <new>
#include <vector>

#include "core/amplitude_array.h"
#include "support/error.h"

namespace orvek::core {

template <class F>
class StateVector {
 public:
  using value_type = std::complex<F>;

  using Amplitudes = AmplitudeArray<value_type>;

  // The |0...0> state. Aborts for 0 or >= 64 qubits; throws std::bad_alloc when the array
  // cannot be allocated (its byte size must fit a signed 64-bit size). The array's pages are
  // first touched in parallel, in one pass.
  static StateVector make(std::uint64_t n_qubits);

  std::uint64_t n_qubits() const { return n_qubits_; }
  std::uint64_t size() const { return amplitudes_.size(); }
  value_type* data() { return amplitudes_.data(); }
  const value_type* data() const { return amplitudes_.data(); }
  Amplitudes& amplitudes() { return amplitudes_; }
  const Amplitudes& amplitudes() const { return amplitudes_; }

  // Rescales to unit norm; an all-zero or non-rescalable state is left unchanged.
  void normalize();

 private:
  std::uint64_t n_qubits_ = 0;
  Amplitudes amplitudes_;
};

extern template class StateVector<float>;
extern template class StateVector<double>;

}  // namespace orvek::core
