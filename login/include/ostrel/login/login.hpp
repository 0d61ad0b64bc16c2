#pragma once
// Login inputs: the record that ties one login to one circuit run (apart from
// the token itself), its length rule, and the reader of one segment of a
// compact token.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"

namespace ostrel::login {

// A byte string.
using Bytes = std::vector<std::uint8_t>;

struct JwtResponseData;  // ostrel/login/token.hpp
struct ProofArtifacts;   // ostrel/login/circuit_input.hpp
class SigningKey;        // ostrel/login/signing_key.hpp

// The e-mail address used where a caller supplies none (a reserved example domain).
inline constexpr std::string_view kPlaceholderEmail = "user@example.com";

// Required byte lengths of the login inputs.
inline constexpr std::size_t kEphemeralPkLength = 32;
inline constexpr std::size_t kUserRandLength = 8;
inline constexpr std::size_t kExpiryTimeLength = 8;
inline constexpr std::size_t kAddressSaltLength = 8;
inline constexpr std::size_t kAuthorityAccountLength = 32;

// A byte string of a fixed length.
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// The login inputs of one circuit run with their lengths checked: the form
// that issuance and circuit-input assembly take, so that nothing downstream
// checks a length again. A plain value.
struct LoginInputs {
  std::string email;
  ByteArray<kEphemeralPkLength> ephemeral_pk{};
  ByteArray<kUserRandLength> user_rand{};      // an unsigned 64-bit integer, big-endian
  ByteArray<kExpiryTimeLength> expiry_time{};  // an unsigned 64-bit integer, big-endian
  ByteArray<kAddressSaltLength> address_salt{};
  ByteArray<kAuthorityAccountLength> authority_account{};
  std::optional<std::string> sub_id;  // replaces the derived subject when present

  // The inputs from loose byte strings, checked by validate_login_lengths
  // (its message on the first wrong length).
  [[nodiscard]] static ostrel::Result<LoginInputs> from_bytes(
      std::string email, std::span<const std::uint8_t> ephemeral_pk,
      std::span<const std::uint8_t> user_rand, std::span<const std::uint8_t> expiry_time,
      std::span<const std::uint8_t> address_salt, std::span<const std::uint8_t> authority_account,
      std::optional<std::string> sub_id = std::nullopt);
};

// The login inputs of one circuit run as loose byte strings. A plain value;
// the lengths are not enforced on construction but by checked() (or
// validate_lengths), which every consumer calls first.
struct JwtComponents {
  std::string email;
  Bytes ephemeral_pk;                 // 32 bytes
  Bytes user_rand;                    // 8 bytes, an unsigned 64-bit integer, big-endian
  Bytes expiry_time;                  // 8 bytes, an unsigned 64-bit integer, big-endian
  Bytes address_salt;                 // 8 bytes
  Bytes authority_account;            // 32 bytes
  std::optional<std::string> sub_id;  // replaces the derived subject when present

  // The default record: the placeholder e-mail, ephemeral_pk 32 x 0x01,
  // user_rand 1258295, expiry_time 1756186040, salt 8 x 0x00, authority
  // account 32 x 0xFF, no subject override.
  [[nodiscard]] static JwtComponents defaults();

  // Checks ephemeral_pk, user_rand, expiry_time, address_salt and
  // authority_account in this order; the first wrong one fails with
  // "field `{name}` must be {expected} bytes long, found {actual}".
  [[nodiscard]] ostrel::Status validate_lengths() const;
  // The record as checked login inputs (the same rule and message).
  [[nodiscard]] ostrel::Result<LoginInputs> checked() const;

  // Component-mode token issuance (the same as generate_jwt_from_components in
  // ostrel/login/token.hpp): the record made of the four arguments plus the
  // default salt and authority account, then a token signed with `key`
  // (nullptr: "token-signing key is not configured"). Thread-safe.
  [[nodiscard]] static ostrel::Result<JwtResponseData> from_component_request(const SigningKey* key,
                                                                              std::string email,
                                                                              Bytes ephemeral_pk,
                                                                              Bytes user_rand,
                                                                              Bytes expiry_time);

  // The component path of circuit-input assembly: issues the component-mode
  // token for this record with `key` and assembles input.json and
  // metadata.json for it (ostrel/login/circuit_input.hpp). Thread-safe.
  [[nodiscard]] ostrel::Result<ProofArtifacts> generate_proof_artifacts(
      const SigningKey* key) const;
};

// The length rule of validate_lengths applied to five loose byte strings (the
// proof request carries the same fields).
[[nodiscard]] ostrel::Status validate_login_lengths(
    std::span<const std::uint8_t> ephemeral_pk, std::span<const std::uint8_t> user_rand,
    std::span<const std::uint8_t> expiry_time, std::span<const std::uint8_t> address_salt,
    std::span<const std::uint8_t> authority_account);

// Decodes one segment of a compact token: URL-safe base64 without padding, or
// failing that, with its padding completed ("==" for length 2 mod 4, "=" for
// 3 mod 4) and decoded as padded base64. `+` and `/` are invalid, and bits left
// over in the last symbol must be zero. Errors: "Base64 decode failed: invalid
// length" (length 1 mod 4) and "Base64 decode failed: {reason}".
[[nodiscard]] ostrel::Result<Bytes> decode_base64(std::string_view segment);

// URL-safe base64 without padding.
[[nodiscard]] std::string encode_base64url(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::login
