#pragma once
// Claim location in a token's payload text and the packing of numbers and
// byte strings into field elements for the circuit. Pure functions; results
// are reproducible bit for bit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"

namespace ostrel::login {

// Where a claim sits in the searched text (byte offsets from 0).
struct ClaimPosition {
  std::size_t left = 0;   // the opening quotation mark of the claim's name
  std::size_t right = 0;  // the last byte of the value token (closing quote of a string)
  std::string value;      // the value's raw bytes (no unescaping; quotes excluded)

  friend bool operator==(const ClaimPosition&, const ClaimPosition&) = default;
};

// Finds the first occurrence of `key` (with its quotes and colon, e.g.
// `"aud":`) in `text` by plain byte search and reads the value after it:
// blanks (tab, LF, FF, CR, space) are skipped; a string runs to the next
// quotation mark (backslashes have no effect); anything else runs to the next
// comma or closing brace (or the end), blanks before it included. Errors:
// "claim `{key}` not found", "claim `{key}` missing value", "claim `{key}`
// missing closing quote", "claim `{key}` value format is invalid".
[[nodiscard]] ostrel::Result<ClaimPosition> find_claim_position(std::string_view text,
                                                                std::string_view key);

// `bytes` read as a big-endian unsigned integer, split into 121-bit limbs,
// least significant first, in decimal. As many limbs as the value needs (no
// padding); "0" alone for zero or no bytes.
[[nodiscard]] std::vector<std::string> bytes_to_circom_limbs(std::span<const std::uint8_t> bytes);

// `bytes` read as a little-endian unsigned integer, split into 248-bit
// elements (31-byte groups), least significant first, in decimal. Always
// ceil(size / 31) elements, zeros kept; "0" alone for no bytes.
[[nodiscard]] std::vector<std::string> little_endian_bytes_to_packed(
    std::span<const std::uint8_t> bytes);

}  // namespace ostrel::login
