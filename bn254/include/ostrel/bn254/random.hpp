#pragma once
// Secret scalars: drawing them from the system's random source and wiping
// them and their temporaries once used.

#include <string.h>

#include <expected>
#include <type_traits>
#include <utility>

#include "ostrel/bn254/field.hpp"

namespace ostrel::bn254 {

// A uniformly random element of [1, r) from the system's random source
// (getrandom), by rejection of 254-bit draws. The buffers it reads into are
// wiped before it returns. Error: the errno value of the failed read.
[[nodiscard]] std::expected<Fr, int> random_scalar() noexcept;

// Overwrites each value's bytes with zeros in a way the compiler keeps. For
// trivially copyable values: scalars, points, arrays of them.
template <class... T>
void secure_wipe(T&... values) noexcept {
  (::explicit_bzero(static_cast<void*>(&values), sizeof(values)), ...);
}

// Overwrites `count` objects at `data` with zeros in a way the compiler keeps.
template <class T>
void secure_wipe_n(T* data, std::size_t count) noexcept {
  if (count != 0) ::explicit_bzero(static_cast<void*>(data), count * sizeof(T));
}

// A secret value (a scalar, or a struct or array of them) that is wiped with
// secure_wipe when its holder goes out of scope, on every path: normal end,
// early return, exception. Not copyable, so that no copy is left behind
// unwiped; a move wipes the source.
template <class T>
class Secret {
  static_assert(std::is_trivially_copyable_v<T>, "Secret holds plain values only");

 public:
  Secret() noexcept : value_{} {}
  explicit Secret(const T& value) noexcept : value_(value) {}
  Secret(Secret&& other) noexcept : value_(other.value_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      value_ = other.value_;
      other.wipe();
    }
    return *this;
  }
  Secret& operator=(const T& value) noexcept {
    value_ = value;
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  [[nodiscard]] T& operator*() noexcept { return value_; }
  [[nodiscard]] const T& operator*() const noexcept { return value_; }
  [[nodiscard]] T* operator->() noexcept { return &value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &value_; }

  // Overwrites the value with zeros now.
  void wipe() noexcept { secure_wipe(value_); }

 private:
  T value_;
};

}  // namespace ostrel::bn254
