#pragma once
// The owned, contiguous array behind a dense state. A std::vector would zero a fresh array on the
// calling thread alone, faulting every page in one after another; for a state of several
// gigabytes that serial pass costs more than the gates. Here a large array comes straight from
// the operating system (already zero) and its pages are first written in parallel, in the same
// pieces the kernels later sweep, so allocation and initialisation are one pass at memory speed.
// Copies are made in parallel the same way.
//
// The interface is the part of std::vector that states use (size, data, indexing, iteration),
// plus assignment from and conversion to std::vector for code that hands amplitudes over as one.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/checked.h"

namespace orvek::core {

namespace detail {
// `bytes` of zeroed memory aligned to 64 bytes, pages already present; throws std::bad_alloc.
void* allocate_zeroed(std::uint64_t bytes);
// `bytes` aligned to 64 bytes, contents unspecified, pages not yet touched; throws std::bad_alloc.
void* allocate_untouched(std::uint64_t bytes);
void release(void* p, std::uint64_t bytes) noexcept;
}  // namespace detail

// dst[0, bytes) = src[0, bytes) for blocks that do not overlap, in parallel pieces when large (the
// destination's pages are then first touched by the threads that copy into them).
void copy_in_parallel(void* dst, const void* src, std::uint64_t bytes);

template <class T>
class AmplitudeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = std::size_t;

  AmplitudeArray() = default;
  // `n` value-initialised (zero) elements.
  explicit AmplitudeArray(std::size_t n)
      : data_(n ? static_cast<T*>(detail::allocate_zeroed(bytes_of(n))) : nullptr), size_(n) {}
  AmplitudeArray(std::initializer_list<T> values) { assign_from(values.begin(), values.size()); }
  explicit AmplitudeArray(const std::vector<T>& values) { assign_from(values.data(), values.size()); }
  AmplitudeArray(const AmplitudeArray& other) { assign_from(other.data_, other.size_); }
  AmplitudeArray(AmplitudeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ~AmplitudeArray() { reset(); }

  AmplitudeArray& operator=(const AmplitudeArray& other) {
    if (this != &other) assign(other.data_, other.size_);
    return *this;
  }
  AmplitudeArray& operator=(AmplitudeArray&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AmplitudeArray& operator=(const std::vector<T>& values) {
    assign(values.data(), values.size());
    return *this;
  }
  AmplitudeArray& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.size());
    return *this;
  }

  // A std::vector copy, for callers that keep amplitudes as one.
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T* cbegin() const { return data_; }
  const T* cend() const { return data_ + size_; }

  friend bool operator==(const AmplitudeArray& a, const AmplitudeArray& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.data_[i] == b.data_[i])) return false;
    }
    return true;
  }

 private:
  static std::uint64_t bytes_of(std::size_t n);

  // Fresh storage filled from src (which may not alias this array's storage).
  void assign_from(const T* src, std::size_t n) {
    if (n == 0) return;
    data_ = static_cast<T*>(detail::allocate_untouched(bytes_of(n)));
    size_ = n;
    copy_in_parallel(data_, src, bytes_of(n));
  }
  void assign(const T* src, std::size_t n) {
    if (n == size_ && n != 0) {
      if (src != data_) copy_in_parallel(data_, src, bytes_of(n));
      return;
    }
    AmplitudeArray fresh;
    fresh.assign_from(src, n);
    *this = std::move(fresh);
  }
  void reset() noexcept {
    if (data_ != nullptr) detail::release(data_, bytes_of_unchecked(size_));
    data_ = nullptr;
    size_ = 0;
  }
  static std::uint64_t bytes_of_unchecked(std::size_t n) { return static_cast<std::uint64_t>(n) * sizeof(T); }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

template <class T>
std::uint64_t AmplitudeArray<T>::bytes_of(std::size_t n) {
  return checked_bytes<T>(n);
}

}  // namespace orvek::core
