#pragma once
// The 32-byte account address a login is bound to.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/core/error.hpp"

namespace ostrel::login {

using Address = std::array<std::uint8_t, 32>;

// SHA-256 of authority_account (32 bytes) || subject fitted to 64 bytes (cut,
// or padded with zero bytes) || address_salt (8 bytes). Errors, checked in
// this order: "authority_account must be 32 bytes", "address_salt must be 8
// bytes". `subject` is taken as raw bytes.
[[nodiscard]] ostrel::Result<Address> derive_address(
    std::span<const std::uint8_t> authority_account, std::string_view subject,
    std::span<const std::uint8_t> address_salt);

}  // namespace ostrel::login
