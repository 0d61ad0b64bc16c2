/*
 * Makes random version 4 UUIDs from kernel randomness, parses several text forms and prints the
 * lower-case hyphenated one. The 16 bytes are kept in text order, so parse reads back what
 * to_string writes. Parsing first strips an optional wrapper, then checks the length, then reads
 * digits and stops at the first bad character.
 */
#include "ostrel/core/uuid.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "ostrel/core/text.hpp"

namespace ostrel {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid id;
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at filled until the array is full.
  while (filled < id.bytes.size()) {
    const ssize_t n = ::getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's CSPRNG is unavailable: nothing safe to fall back to
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the top two variant bits to binary 10, leaving 122 random
  // bits: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  // The prefix must be all lower or all upper case, and braces after it are not stripped.
  if (body.size() >= 9 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (!body.empty() && body.front() == '{') {
    if (body.back() != '}' || body.size() < 2)
      return invalid_argument(fmt::format("invalid UUID {}: unbalanced braces", text));
    body = body.substr(1, body.size() - 2);
  }
  // Lengths and positions count characters, not bytes (an ill-formed UTF-8
  // sequence counts as one character, as it is shown).
  const std::u32string chars = core::code_points(body);
  const bool hyphenated = chars.size() == 36;
  if (!hyphenated && chars.size() != 32) {
    return invalid_argument(fmt::format(
        "invalid UUID {}: expected 32 hexadecimal digits or 36 characters in groups of 8-4-4-4-12, "
        "found {} characters",
        text, chars.size()));
  }
  Uuid id;
  // Counted apart from i, because hyphens take a position but no digit.
  std::size_t digit = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != U'-') {
        // Positions start at 1 and count within body, after any prefix or brace has gone.
        return invalid_argument(
            fmt::format("invalid UUID {}: expected '-' at position {}", text, i + 1));
      }
      continue;
    }
    // The range test must come before narrowing: U+0130 cut to one byte would pass as the digit
    // '0'.
    const int v = c < 0x80 ? hex_digit(static_cast<char>(c)) : -1;
    if (v < 0) {
      return invalid_argument(
          fmt::format("invalid UUID {}: invalid character at position {}", text, i + 1));
    }
    // Even digits fill the high half and odd ones the low half: "a7" gives 0xA0, then 0xA7. This
    // needs bytes that start at zero.
    id.bytes[digit / 2] =
        static_cast<std::uint8_t>(id.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace ostrel
