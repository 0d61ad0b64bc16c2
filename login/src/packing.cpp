/*
 * Finds a claim's value in JSON text by plain substring search, and packs byte strings into lists
 * of decimal integers. The two packers differ in byte order and width: one reads its whole input
 * as a single big-endian number and cuts it into 121-bit limbs, the other takes 31-byte groups,
 * each little-endian. Both list the lowest limb or the first group first, give "0" for empty
 * input, and print through the same 256-bit decimal routine.
 */
#include "ostrel/login/packing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

namespace ostrel::login {

namespace {

// The GNU 128-bit integer; every use stays within 128 bits.
__extension__ typedef unsigned __int128 u128;

bool is_blank(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Decimal text of the unsigned integer held in `words` (64-bit words, least
// significant first). Plain long division by 10^19, enough for 256 bits.
std::string to_decimal(std::array<std::uint64_t, 4> words) {
  // The largest power of ten that fits in 64 bits, so each division yields as many digits as a
  // word can hold.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;  // 10^19
  // 2^256 has 78 decimal digits and five chunks hold 95, so `n` cannot run past the end.
  std::array<std::uint64_t, 5> chunks{};  // base 10^19 digits, least significant first
  std::size_t n = 0;
  std::size_t top = words.size();
  while (top > 0 && words[top - 1] == 0) --top;
  while (top > 0) {
    std::uint64_t rem = 0;
    for (std::size_t i = top; i-- > 0;) {
      // `rem` is below 10^19, so the quotient is below 2^64 and the cast drops nothing.
      const u128 cur = (static_cast<u128>(rem) << 64) | words[i];
      words[i] = static_cast<std::uint64_t>(cur / kChunk);
      rem = static_cast<std::uint64_t>(cur % kChunk);
    }
    chunks[n++] = rem;
    while (top > 0 && words[top - 1] == 0) --top;
  }
  if (n == 0) return "0";
  std::string out = fmt::format("{}", chunks[n - 1]);
  // Lower chunks need their leading zeros: 10^19 itself splits into the chunks 0 and 1 and must
  // print as "1" and nineteen zeros.
  for (std::size_t i = n - 1; i-- > 0;) out += fmt::format("{:019}", chunks[i]);
  return out;
}

}  // namespace

// The value has to follow `key` directly, blanks aside, so `key` must include the colon. For
// `{"a":"xy"}` and key `"a":` the result is 1, 8 and `xy`: the end index is inclusive and covers
// the closing quote, while the text leaves the quotes out.
ostrel::Result<ClaimPosition> find_claim_position(std::string_view text, std::string_view key) {
  const std::size_t left = text.find(key);
  if (left == std::string_view::npos)
    return ostrel::invalid_argument(fmt::format("claim `{}` not found", key));
  std::size_t p = left + key.size();
  while (p < text.size() && is_blank(text[p])) ++p;
  if (p == text.size())
    return ostrel::invalid_argument(fmt::format("claim `{}` missing value", key));
  if (text[p] == '"') {
    const std::size_t q = text.find('"', p + 1);
    if (q == std::string_view::npos) {
      return ostrel::invalid_argument(fmt::format("claim `{}` missing closing quote", key));
    }
    return ClaimPosition{left, q, std::string(text.substr(p + 1, q - p - 1))};
  }
  std::size_t q = text.find_first_of(",}", p);
  if (q == std::string_view::npos) q = text.size();
  if (q == p)
    return ostrel::invalid_argument(fmt::format("claim `{}` value format is invalid", key));
  return ClaimPosition{left, q - 1, std::string(text.substr(p, q - p))};
}

std::vector<std::string> bytes_to_circom_limbs(std::span<const std::uint8_t> bytes) {
  constexpr unsigned kLimbBits = 121;
  // Leading zero bytes carry no value.
  const auto first =
      std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  const std::span<const std::uint8_t> value(first, bytes.end());
  if (value.empty()) return {"0"};
  const std::size_t bit_length =
      8 * (value.size() - 1) + static_cast<std::size_t>(std::bit_width(value.front()));
  // Rounds up: a 2048-bit value needs (2048 + 120) / 121 = 17 limbs.
  const std::size_t count = (bit_length + kLimbBits - 1) / kLimbBits;
  // Byte k of the little-endian view is the (k+1)-th byte from the end.
  const auto le_byte = [&](std::size_t k) -> std::uint8_t {
    // The top limb's window can reach past the value, where the bytes read as zero.
    return k < value.size() ? value[value.size() - 1 - k] : 0;
  };
  std::vector<std::string> limbs;
  limbs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * kLimbBits;
    // 16 bytes from the limb's first byte hold at least 128 - 7 = 121 of its bits.
    u128 window = 0;
    for (std::size_t k = 16; k-- > 0;) window = (window << 8) | le_byte(start / 8 + k);
    // Limb 1 starts at bit 121, which is bit 1 of byte 15, so its window is shifted right by one
    // before the mask.
    window >>= start % 8;
    window &= (static_cast<u128>(1) << kLimbBits) - 1;
    limbs.push_back(to_decimal(
        {static_cast<std::uint64_t>(window), static_cast<std::uint64_t>(window >> 64), 0, 0}));
  }
  return limbs;
}

std::vector<std::string> little_endian_bytes_to_packed(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kGroup = 31;
  if (bytes.empty()) return {"0"};
  std::vector<std::string> out;
  out.reserve((bytes.size() + kGroup - 1) / kGroup);
  for (std::size_t start = 0; start < bytes.size(); start += kGroup) {
    const std::size_t end = std::min(bytes.size(), start + kGroup);
    std::array<std::uint64_t, 4> words{};
    for (std::size_t k = start; k < end; ++k) {
      const std::size_t at = k - start;
      // Byte 9 of a group lands in word 1, shifted by 8 bits. A group has at most 248 bits, so the
      // four words suffice.
      words[at / 8] |= static_cast<std::uint64_t>(bytes[k]) << (8 * (at % 8));
    }
    out.push_back(to_decimal(words));
  }
  return out;
}

}  // namespace ostrel::login
