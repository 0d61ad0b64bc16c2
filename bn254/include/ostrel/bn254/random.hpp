#pragma once
// Secret scalars: drawing them from the system's random source and wiping
// them and their temporaries once used.

#include <string.h>

#include <expected>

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

}  // namespace ostrel::bn254
