/*
 * Checks the raw login fields and converts bytes to and from text. LoginInputs::from_bytes is the
 * gate for both request kinds: it verifies the lengths and then copies the spans into fixed-size
 * fields, so later code needn't check them again. The base64url decoder takes segments with or
 * without padding and refuses non-canonical ones, while the encoder writes none. One alphabet
 * drives both directions.
 */
#include "ostrel/login/login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ostrel::login {

namespace {

// The position of a symbol is its 6-bit value: A is 0, - is 62 and _ is 63. The decoding table is
// derived from it, so a change here affects both directions.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Valid entries end at 63, so this value can't be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

// Runs at compile time. Everything is marked invalid first; the loop then stops at 64 to leave out
// the terminating zero of the literal.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// How a symbol is shown in a decoding error: printable ASCII in quotes,
// anything else as its byte value.
std::string describe_symbol(char c) {
  // char may be signed, and the cast keeps bytes from 0x80 upwards in the range 128 to 255. A
  // space is below 0x21 and is shown as byte 0x20, where quotes would be easy to misread.
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b <= 0x7E) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

// Decodes `data`, which holds only data symbols (no padding) and whose length
// is not 1 mod 4. Returns the reason on failure.
std::optional<std::string> decode_symbols(std::string_view data, Bytes& out) {
  // decode_base64 may call this twice with the same buffer, so leftovers of a failed attempt have
  // to go.
  out.clear();
  out.reserve(data.size() / 4 * 3 + 2);
  // acc holds the bits not yet written and bits their count. For "TWE" the values are 19, 22 and
  // 4: after W, acc is 1238 with 12 bits, which writes 77 and keeps 6; after E it is 388 with 10
  // bits, which writes 97 and keeps 0. The result is "Ma".
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(data[i])];
    if (v == kInvalid)
      return fmt::format("invalid symbol {} at offset {}", describe_symbol(data[i]), i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written. No more than 6 bits ever wait for the next symbol, so acc
      // can't overflow.
      acc &= (1u << bits) - 1;
    }
  }
  // 2 or 4 bits may be left over from the last symbol; they must be zero so
  // that every byte string has exactly one encoding.
  if (acc != 0) {
    const std::size_t last = data.size() - 1;
    return fmt::format("invalid last symbol {} at offset {}", describe_symbol(data[last]), last);
  }
  return std::nullopt;
}

// Unpadded base64url.
std::optional<std::string> decode_unpadded(std::string_view text, Bytes& out) {
  if (text.find('=') != std::string_view::npos) return "padding not expected";
  // A single symbol beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return "invalid length";
  return decode_symbols(text, out);
}

// Padded base64url: a multiple of four symbols, at most two '=' and only at the end.
std::optional<std::string> decode_padded(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return "invalid length";
  // Counts from the end; a '=' further inside remains in the data and fails there as an invalid
  // symbol. Refusing three or more also means that the remaining length is never 1 mod 4, as
  // decode_symbols requires.
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return "invalid padding";
  return decode_symbols(text.substr(0, text.size() - pad), out);
}

ostrel::Status check_length(std::string_view name, std::size_t expected, std::size_t actual) {
  if (expected == actual) return {};
  return ostrel::invalid_argument(
      fmt::format("field `{}` must be {} bytes long, found {}", name, expected, actual));
}

}  // namespace

// sub_id stays unset, so a token made from these values gets a subject derived from the email.
JwtComponents JwtComponents::defaults() {
  JwtComponents c;
  c.email = std::string(kPlaceholderEmail);
  c.ephemeral_pk = Bytes(kEphemeralPkLength, 0x01);
  c.user_rand = {0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x33, 0x37};
  c.expiry_time = {0x00, 0x00, 0x00, 0x00, 0x68, 0xAD, 0x45, 0xB8};
  c.address_salt = Bytes(kAddressSaltLength, 0x00);
  c.authority_account = Bytes(kAuthorityAccountLength, 0xFF);
  return c;
}

// Reports the first field of the wrong length, in parameter order, and looks at sizes alone. Four
// parameters after the first share its type, so swapped arguments go unnoticed by the compiler.
ostrel::Status validate_login_lengths(std::span<const std::uint8_t> ephemeral_pk,
                                      std::span<const std::uint8_t> user_rand,
                                      std::span<const std::uint8_t> expiry_time,
                                      std::span<const std::uint8_t> address_salt,
                                      std::span<const std::uint8_t> authority_account) {
  OSTREL_RETURN_IF_ERROR(check_length("ephemeral_pk", kEphemeralPkLength, ephemeral_pk.size()));
  OSTREL_RETURN_IF_ERROR(check_length("user_rand", kUserRandLength, user_rand.size()));
  OSTREL_RETURN_IF_ERROR(check_length("expiry_time", kExpiryTimeLength, expiry_time.size()));
  OSTREL_RETURN_IF_ERROR(check_length("address_salt", kAddressSaltLength, address_salt.size()));
  return check_length("authority_account", kAuthorityAccountLength, authority_account.size());
}

ostrel::Result<LoginInputs> LoginInputs::from_bytes(std::string email,
                                                    std::span<const std::uint8_t> ephemeral_pk,
                                                    std::span<const std::uint8_t> user_rand,
                                                    std::span<const std::uint8_t> expiry_time,
                                                    std::span<const std::uint8_t> address_salt,
                                                    std::span<const std::uint8_t> authority_account,
                                                    std::optional<std::string> sub_id) {
  // Has to precede the copies below, which write into fixed-size fields and rely on the source
  // having exactly that size.
  OSTREL_RETURN_IF_ERROR(validate_login_lengths(ephemeral_pk, user_rand, expiry_time, address_salt,
                                                authority_account));
  LoginInputs out;
  out.email = std::move(email);
  std::ranges::copy(ephemeral_pk, out.ephemeral_pk.begin());
  std::ranges::copy(user_rand, out.user_rand.begin());
  std::ranges::copy(expiry_time, out.expiry_time.begin());
  std::ranges::copy(address_salt, out.address_salt.begin());
  std::ranges::copy(authority_account, out.authority_account.begin());
  out.sub_id = std::move(sub_id);
  return out;
}

ostrel::Status JwtComponents::validate_lengths() const {
  return validate_login_lengths(ephemeral_pk, user_rand, expiry_time, address_salt,
                                authority_account);
}

// Passes sub_id along, which a submitted token's request doesn't do. The values are copied, so the
// components can be used again.
ostrel::Result<LoginInputs> JwtComponents::checked() const {
  return LoginInputs::from_bytes(email, ephemeral_pk, user_rand, expiry_time, address_salt,
                                 authority_account, sub_id);
}

// Tries the unpadded form first, then fills up the padding and tries again. "TQ" succeeds at once;
// "TQ==" fails the first attempt because of its padding and passes the second; "TQ=" has three
// characters, gets one more '=' and passes too. An empty segment gives empty bytes.
ostrel::Result<Bytes> decode_base64(std::string_view segment) {
  Bytes out;
  if (!decode_unpadded(segment, out).has_value()) return out;
  std::string padded(segment);
  switch (segment.size() % 4) {
    case 1:
      return ostrel::invalid_argument("Base64 decode failed: invalid length");
    case 2:
      padded += "==";
      break;
    case 3:
      padded += "=";
      break;
    default:
      break;
  }
  // Errors come from this second attempt. The padding was added at the end, so the offsets still
  // fit the original segment.
  if (auto reason = decode_padded(padded, out)) {
    return ostrel::invalid_argument("Base64 decode failed: " + *reason);
  }
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() avoids an unsigned wrap for inputs shorter than
  // three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two symbols and two bytes give three. The unused low bits come out as
  // zero, which decode_symbols insists on.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Lets text such as JSON be encoded without a copy; the characters are merely viewed as bytes.
std::string encode_base64url(std::string_view bytes) {
  return encode_base64url(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// High half first, always two digits per byte: 0x0A becomes "0a".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace ostrel::login
