#pragma once
// A weighted sum of Pauli strings, the observable form every method's expectation value takes
// (the state vector, density matrix, MPS, sparse and CAMPS ones read it as it is; the Clifford+T
// and tensor-network methods take the strings in their own text form).
//
// A Pauli string is one code per qubit, entry q for qubit q: 0 = I, 1 = X, 2 = Y, 3 = Z.
#include <complex>
#include <cstdint>
#include <vector>

namespace orvek::core {

using PauliCodes = std::vector<std::uint8_t>;

struct PauliTerm {
  PauliCodes codes;
  std::complex<double> coefficient;
};

using PauliSum = std::vector<PauliTerm>;

}  // namespace orvek::core
