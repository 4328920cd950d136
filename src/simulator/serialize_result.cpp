// Encoding and decoding of engine results (layout in serialize.h): one encode/decode pair per
// result kind, each with its own layout version.
//
// Kind layouts, version 1:
//   StatevectorF32/F64  n_qubits, 2^n amplitudes (complex float / double), counts
//   DensityF32/F64      n_qubits, 4^n elements row-major (complex float / double), counts
//   MpsF64, MpsF32      counts
//   SparseF64           counts
// Counts: the number of entries, then per entry its key (text of '0'/'1') and its count; keys in
// ascending byte order, so equal results encode to equal bytes.
#include <algorithm>

#include "simulator/serialize.h"
#include "simulator/serialize_wire.h"

namespace orvek::sim {
namespace {

using wire::Reader;
using wire::Writer;

// ---- counts ----------------------------------------------------------------------------------

void write_counts(Writer& w, const Counts& counts) {
  std::vector<const Counts::value_type*> entries;
  entries.reserve(counts.size());
  for (const auto& e : counts) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.varint(entries.size());
  for (const auto* e : entries) {
    w.text(e->first);
    w.varint(e->second);
  }
}

bool read_counts(Reader& r, Counts& counts) {
  std::uint64_t n = 0;
  if (!r.count(n, 2, "counts")) return false;
  counts.reserve(static_cast<std::size_t>(n));
  std::string previous;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key;
    std::uint64_t value = 0;
    if (!r.text(key, "counts key") || !r.varint(value, "counts value")) return false;
    if (key.find_first_not_of("01") != std::string::npos) return r.fail("counts: 키는 '0' 과 '1' 로만 이루어져야 합니다");
    if (i > 0 && !(previous < key)) return r.fail("counts: 키가 오름차순이 아니거나 중복됩니다");
    counts.emplace(key, value);
    previous = std::move(key);
  }
  return true;
}

// ---- dense states ----------------------------------------------------------------------------

template <class F>
void write_state(Writer& w, const core::StateVector<F>& s) {
  w.varint(s.n_qubits());
  w.complex_array(s.data(), static_cast<std::size_t>(s.size()));
}

template <class F>
bool read_state(Reader& r, core::StateVector<F>& out) {
  std::uint64_t n = 0;
  if (!r.varint(n, "statevector n_qubits")) return false;
  if (n == 0 || n >= 64) return r.failf("statevector: 큐비트 수 {} 가 허용 범위 (1..63) 밖입니다", n);
  const std::uint64_t size = std::uint64_t{1} << n;
  if (size > r.remaining() / sizeof(std::complex<F>)) {
    return r.failf("statevector: 진폭 {} 개가 남은 {} 바이트에 들어갈 수 없습니다", size, r.remaining());
  }
  out = core::StateVector<F>::make(n);
  return r.complex_array(out.data(), static_cast<std::size_t>(size), "statevector");
}

template <class F>
void write_state(Writer& w, const core::DensityMatrix<F>& rho) {
  w.varint(rho.n_qubits());
  w.complex_array(rho.data(), static_cast<std::size_t>(rho.size()));
}

template <class F>
bool read_state(Reader& r, core::DensityMatrix<F>& out) {
  std::uint64_t n = 0;
  if (!r.varint(n, "density n_qubits")) return false;
  if (n == 0 || n >= 32) return r.failf("density matrix: 큐비트 수 {} 가 허용 범위 (1..31) 밖입니다", n);
  const std::uint64_t size = std::uint64_t{1} << (2 * n);
  if (size > r.remaining() / sizeof(std::complex<F>)) {
    return r.failf("density matrix: 원소 {} 개가 남은 {} 바이트에 들어갈 수 없습니다", size, r.remaining());
  }
  out = core::DensityMatrix<F>::make(n);
  return r.complex_array(out.data(), static_cast<std::size_t>(size), "density matrix");
}

// ---- one pair per kind -----------------------------------------------------------------------

template <class K>
struct KindCoder;

// State-vector and density kinds: the final state, then the counts.
template <class K>
struct DenseCoder {
  static constexpr std::uint8_t kVersion = 1;
  static void encode(Writer& w, const K& k) {
    write_state(w, k.state);
    write_counts(w, k.counts);
  }
  static bool decode(Reader& r, std::uint8_t /*version*/, K& k) { return read_state(r, k.state) && read_counts(r, k.counts); }
};

// Kinds that carry only counts so far.
template <class K>
struct CountsOnlyCoder {
  static constexpr std::uint8_t kVersion = 1;
  static void encode(Writer& w, const K& k) { write_counts(w, k.counts); }
  static bool decode(Reader& r, std::uint8_t /*version*/, K& k) { return read_counts(r, k.counts); }
};

template <> struct KindCoder<StatevectorF32> : DenseCoder<StatevectorF32> {};
template <> struct KindCoder<StatevectorF64> : DenseCoder<StatevectorF64> {};
template <> struct KindCoder<DensityF32> : DenseCoder<DensityF32> {};
template <> struct KindCoder<DensityF64> : DenseCoder<DensityF64> {};
template <> struct KindCoder<MpsF64> : CountsOnlyCoder<MpsF64> {};
template <> struct KindCoder<MpsF32> : CountsOnlyCoder<MpsF32> {};
template <> struct KindCoder<SparseF64> : CountsOnlyCoder<SparseF64> {};

template <std::size_t I>
bool decode_kind(Reader& r, std::uint8_t tag, std::optional<SimulationResult>& out) {
  if constexpr (I < std::variant_size_v<SimulationResult>) {
    if (tag != I) return decode_kind<I + 1>(r, tag, out);
    using K = std::variant_alternative_t<I, SimulationResult>;
    std::uint8_t version = 0;
    if (!r.u8(version, "result layout version")) return false;
    if (version == 0 || version > KindCoder<K>::kVersion) {
      return r.failf("결과 종류 {} 의 layout 버전 {} 를 읽을 수 없습니다 (지원: 1..{})", tag, version,
                     KindCoder<K>::kVersion);
    }
    K k{};
    if (!KindCoder<K>::decode(r, version, k)) return false;
    out = SimulationResult(std::in_place_index<I>, std::move(k));
    return true;
  } else {
    return r.failf("알 수 없는 결과 종류 {}", tag);
  }
}

}  // namespace

std::string encode_result(const SimulationResult& result) {
  Writer w;
  w.header(EncodedObject::SimulationResult);
  w.u8(static_cast<std::uint8_t>(result.index()));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        w.u8(KindCoder<K>::kVersion);
        KindCoder<K>::encode(w, k);
      },
      result);
  return w.take();
}

std::expected<SimulationResult, DecodeError> decode_result(std::string_view bytes) {
  Reader r(bytes);
  std::optional<SimulationResult> out;
  std::uint8_t tag = 0;
  if (r.header(EncodedObject::SimulationResult) && r.u8(tag, "result kind") && decode_kind<0>(r, tag, out) &&
      r.finish()) {
    return std::move(*out);
  }
  return std::unexpected(r.error());
}

}  // namespace orvek::sim
