#pragma once
// Thin wrappers over the process-wide oneTBB pool. Work items always write disjoint data.
// Sums that decide random branches or are reported go through `ordered_sum`, whose value does
// not depend on how many threads ran it. This is the only header that names the pool's library:
// the rest of the tree reaches threads through the helpers below.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

namespace orvek {

// Dense kernels go parallel from this many amplitudes (2^13) up.
inline constexpr std::uint64_t kParallelThreshold = 8192;
// Fixed chunk of the ordered reductions.
inline constexpr std::uint64_t kReduceChunk = 4096;

// Calls body(begin, end) over [0, n) in pieces of about `grain` items, in parallel.
template <class Body>
void parallel_ranges(std::uint64_t n, std::uint64_t grain, const Body& body) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, grain == 0 ? 1 : grain),
                    [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
}

// Runs body(begin, end) over [0, n): sequentially in one piece when `parallel` is false.
template <class Body>
void for_ranges(bool parallel, std::uint64_t n, std::uint64_t grain, const Body& body) {
  if (!parallel) {
    if (n) body(std::uint64_t{0}, n);
    return;
  }
  parallel_ranges(n, grain, body);
}

// Calls body(i) for every i in [first, last), in parallel, one index per task at the finest.
// For independent items of uneven cost (path-search trials, candidates, amplitudes).
template <class Index, class Body>
void parallel_for_each(Index first, Index last, const Body& body) {
  tbb::parallel_for(first, last, body);
}

// Runs the two (or more) calls, possibly at the same time; returns when all are done.
template <class... Fs>
void parallel_invoke(const Fs&... fs) {
  tbb::parallel_invoke(fs...);
}

// Sorts [first, last) by `less` on the pool. Only for orders that do not depend on how equal
// elements end up (distinct keys), since the result of equal elements is unspecified.
template <class It, class Less>
void parallel_sort(It first, It last, const Less& less) {
  tbb::parallel_sort(first, last, less);
}

// One lazily made T per pool thread (scratch buffers): `local()` is the calling thread's copy.
template <class T>
using PerThread = tbb::enumerable_thread_specific<T>;

// Sum of chunk(begin, end) over fixed chunks of [0, n), combined in index order. Deterministic:
// the same bits for any thread count. `parallel` only decides whether chunks run on the pool.
template <class T, class Chunk>
T ordered_sum(bool parallel, std::uint64_t n, const Chunk& chunk) {
  const std::uint64_t chunks = (n + kReduceChunk - 1) / kReduceChunk;
  if (chunks <= 1) return n ? chunk(std::uint64_t{0}, n) : T{};
  std::vector<T> partial(chunks);
  auto run = [&](std::uint64_t c0, std::uint64_t c1) {
    for (std::uint64_t c = c0; c < c1; ++c) {
      std::uint64_t b = c * kReduceChunk;
      std::uint64_t e = b + kReduceChunk < n ? b + kReduceChunk : n;
      partial[c] = chunk(b, e);
    }
  };
  for_ranges(parallel, chunks, 1, run);
  T total{};
  for (const T& p : partial) total += p;
  return total;
}

}  // namespace orvek
