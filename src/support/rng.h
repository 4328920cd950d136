#pragma once
// The run's random generator: ChaCha with 12 rounds (64-bit counter, 64-bit nonce 0), keyed
// from a 64-bit seed through the PCG32 expansion, or from the operating system's entropy.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvek {

class Rng {
 public:
  static Rng from_seed(std::uint64_t seed);
  // Fails with "from_entropy failed: {}" when the entropy source fails.
  static std::expected<Rng, std::string> from_entropy();
  static Rng from_key(const std::array<std::uint32_t, 8>& key);
  // A run's generator: from the seed when there is one, else from the operating system's entropy,
  // whose failure aborts the run (orvek::Abort with the from_entropy text).
  static Rng for_run(const std::optional<std::uint64_t>& seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();  // w0 + 2^32 * w1
  double next_f64();         // (u64 >> 11) * 2^-53, in [0, 1)

  const std::array<std::uint32_t, 8>& key() const { return key_; }

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  unsigned index_ = 16;
};

}  // namespace orvek
