#pragma once
// Large scratch arrays for the data-parallel routines (NTT inputs, MSM
// buckets, prover polynomials): anonymous memory mappings that start out
// zero-filled without being written, and that ask for transparent huge pages
// above 2 MiB, which cuts the page faults of first use by a factor of 512.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace ostrel::bn254 {

namespace detail {
// Zero-filled memory of `bytes` bytes (nullptr when `bytes` is 0); throws
// std::bad_alloc when the system refuses.
void* map_zeroed(std::size_t bytes);
void unmap(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// A fixed-size array of T whose elements start as all-zero bytes (for the
// field and point types of this library, the value zero or the point at
// infinity). T must be trivially copyable and trivially destructible.
template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  LargeArray() noexcept = default;
  explicit LargeArray(std::size_t size)
      : data_(static_cast<T*>(detail::map_zeroed(size * sizeof(T)))), size_(size) {}
  LargeArray(LargeArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  LargeArray& operator=(LargeArray&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() { reset(); }

  // Frees the memory; the array becomes empty.
  void reset() noexcept {
    if (data_ != nullptr) detail::unmap(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] std::span<T> span() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const T> span() const noexcept { return {data_, size_}; }
  // The elements' bytes as they lie in memory (the scalar input of the MSMs).
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_ * sizeof(T)};
  }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ostrel::bn254
