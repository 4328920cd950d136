#pragma once
// Noise channel values carried by noise instructions. Custom Kraus lists are immutable and
// shared by reference count between copies of a circuit.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/gates.h"

namespace orvek::core {

struct BitFlip { double p; };
struct PhaseFlip { double p; };
struct Depolarizing { double p; };
struct AmplitudeDamping { double gamma; };
struct PhaseDamping { double gamma; };
struct GeneralizedAmplitudeDamping { double gamma; double p; };
struct CustomChannel { std::shared_ptr<const std::vector<Mat2>> kraus_ops; };

struct NoiseChannel {
  std::variant<BitFlip, PhaseFlip, Depolarizing, AmplitudeDamping, PhaseDamping,
               GeneralizedAmplitudeDamping, CustomChannel>
      kind;

  // Text form used in instruction texts and reprs.
  std::string text() const;
};

// Two-qubit channel: 4x4 Kraus operators, basis index k = b(q0) + 2*b(q1).
struct NoiseChannel2 {
  std::vector<Mat4> kraus_ops;
  std::string text() const;
};

}  // namespace orvek::core
