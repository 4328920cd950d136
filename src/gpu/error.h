#pragma once
// The error value of every GPU operation, and the conversion of a failure raised inside the GPU
// layer (a WebGPU validation or out-of-memory report, a broken invariant) into one.
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvek::gpu {

struct GpuError {
  // Display texts: NoAdapter has a fixed text, every other kind carries `message`.
  enum class Kind { NoAdapter, DeviceCreation, Shader, Buffer, Unsupported, Other };
  Kind kind = Kind::Unsupported;
  std::string message;

  static GpuError no_adapter() { return GpuError{Kind::NoAdapter, {}}; }
  static GpuError unsupported(std::string text) { return GpuError{Kind::Unsupported, std::move(text)}; }
  static GpuError buffer(std::string text) { return GpuError{Kind::Buffer, std::move(text)}; }
  static GpuError other(std::string text) { return GpuError{Kind::Other, std::move(text)}; }

  // "지원되지 않음: …", "buffer IO 실패: …", …
  std::string text() const;
  // Kind name, then the carried text quoted: `Unsupported("…")`; `NoAdapter` alone.
  std::string debug() const;
};

std::string_view kind_name(GpuError::Kind kind);

// A failure inside the GPU layer: thrown where the WebGPU implementation reports an error through
// its callback (validation, out of memory) or a call cannot go on. It is not a GpuError value on
// purpose: like a broken invariant it ends the whole run, and the engine's checked run turns it
// into one with `panic_to_gpu_error`.
class GpuFailure : public std::runtime_error {
 public:
  explicit GpuFailure(std::string message) : std::runtime_error(std::move(message)) {}
};

// `Other` with "{context} panic: {message}{hint}\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)".
// An empty message reads "(non-string panic payload)". The hint names the limit that was hit
// (memory, buffer size, dispatch size, binding size) when the message shows one.
GpuError panic_to_gpu_error(std::string_view context, std::string_view message);

// The hint alone (empty when no rule matches); exposed for tests.
std::string_view failure_hint(std::string_view message);

}  // namespace orvek::gpu
