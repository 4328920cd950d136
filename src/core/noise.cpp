#include "core/noise.h"

#include <fmt/format.h>

#include "support/numbers.h"

namespace orvek::core {
namespace {

std::string complex_text(const c64& z) {
  return fmt::format("Complex {{ re: {}, im: {} }}", debug_number(z.real()), debug_number(z.imag()));
}

template <class M>
std::string kraus_list_text(const std::vector<M>& ops) {
  std::string out = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ", ";
    out += "[";
    for (std::size_t j = 0; j < ops[i].size(); ++j) {
      if (j) out += ", ";
      out += complex_text(ops[i][j]);
    }
    out += "]";
  }
  return out + "]";
}

struct TextOf {
  std::string operator()(const BitFlip& c) const { return "BitFlip { p: " + debug_number(c.p) + " }"; }
  std::string operator()(const PhaseFlip& c) const { return "PhaseFlip { p: " + debug_number(c.p) + " }"; }
  std::string operator()(const Depolarizing& c) const {
    return "Depolarizing { p: " + debug_number(c.p) + " }";
  }
  std::string operator()(const AmplitudeDamping& c) const {
    return "AmplitudeDamping { gamma: " + debug_number(c.gamma) + " }";
  }
  std::string operator()(const PhaseDamping& c) const {
    return "PhaseDamping { gamma: " + debug_number(c.gamma) + " }";
  }
  std::string operator()(const GeneralizedAmplitudeDamping& c) const {
    return "GeneralizedAmplitudeDamping { gamma: " + debug_number(c.gamma) + ", p: " + debug_number(c.p) +
           " }";
  }
  std::string operator()(const CustomChannel& c) const {
    return "Custom { kraus_ops: " + (c.kraus_ops ? kraus_list_text(*c.kraus_ops) : std::string("[]")) + " }";
  }
};

}  // namespace

std::string NoiseChannel::text() const { return std::visit(TextOf{}, kind); }

std::string NoiseChannel2::text() const { return "Custom { kraus_ops: " + kraus_list_text(kraus_ops) + " }"; }

}  // namespace orvek::core
