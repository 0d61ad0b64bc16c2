#pragma once
// SHA-256 through OpenSSL with the digest fetched once per process.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace ostrel::core {

using Sha256 = std::array<std::uint8_t, 32>;

// The process's SHA-256 implementation (fetched on first use, never freed).
[[nodiscard]] const EVP_MD* sha256_md();

// SHA-256 of the concatenation of `parts`. Aborts only if OpenSSL cannot
// compute a digest at all (the library is unusable then).
[[nodiscard]] Sha256 sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

// SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ostrel::core
