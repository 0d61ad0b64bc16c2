#pragma once
// Test login tokens: the fixed header and claim layout, RS256 signing with
// the caller's token-signing key, and the two issuance modes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "ostrel/core/error.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"

namespace ostrel::login {

// The test audience (azp and aud): an OAuth client identifier, 72 characters.
inline constexpr std::string_view kTestAudience =
    "573910284665-k3v9q2m7x1c8r5t0w4z6b2n8h1j7d9fa.apps.googleusercontent.com";
inline constexpr std::string_view kTokenIssuer =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kTokenKeyId = "5595516de7522da6a4b0aedb3e14af79b86eec8e";
inline constexpr std::string_view kTokenId = "8d28c48b385405d0671094fa5456ef0bb06dbc84";
inline constexpr std::int64_t kTokenNotBefore = 1729444748;  // 2024-10-20T17:19:08Z
inline constexpr std::int64_t kTokenIssuedAt = kTokenNotBefore + 300;
inline constexpr std::int64_t kTokenExpiresAt = kTokenIssuedAt + 3600;
// Longest signing input (header segment, ".", payload segment) the circuit takes.
inline constexpr std::size_t kMaxSigningInputLength = 1024;

// How a token was issued.
enum class JwtMode { kComponentBased, kNonceBased };

// "component_based" or "nonce_based".
[[nodiscard]] std::string_view to_string(JwtMode mode) noexcept;

// The result of issuing a token.
struct JwtResponseData {
  std::string jwt;
  std::optional<std::string> email;  // component mode only
  std::string sub_id;
  std::string nonce;
  Bytes ephemeral_pk;
  Bytes user_rand;
  Bytes expiry_time;
  JwtMode mode = JwtMode::kNonceBased;

  // {"jwt", ["email",] "sub_id", "nonce", "ephemeral_pk", "user_rand",
  // "expiry_time", "mode"} in this order; byte strings as arrays of numbers.
  [[nodiscard]] boost::json::object to_json() const;
};

// {"alg":"RS256","kid":...,"typ":"JWT"}.
[[nodiscard]] boost::json::object build_header_value();

// The claims iss, azp, aud, sub, nonce, nbf, iat, exp, jti in this order.
[[nodiscard]] boost::json::object build_payload_value(std::string_view subject,
                                                      std::string_view nonce);

// Every issuance signs with `key`, which the caller owns; nullptr means no key
// is configured ("token-signing key is not configured", reported after the
// length checks below).

// Nonce-mode issuance: the nonce trimmed of Unicode white space ("nonce must
// not be empty" when nothing is left); the subject as given, or 64 random
// decimal digits when absent. Errors also: "generated JWT header + payload
// exceeds 1024 bytes", "token-signing key is not configured", "signature
// operation failed". Thread-safe.
[[nodiscard]] ostrel::Result<JwtResponseData> generate_jwt_from_nonce(
    const SigningKey* key, std::string_view nonce, std::optional<std::string_view> subject);

// Component-mode issuance (JwtComponents::from_component_request): subject =
// hex SHA-256 of the e-mail, nonce = base64url SHA-256 of ephemeral_pk ||
// expiry_time || user_rand. The length rule of JwtComponents applies first.
// Thread-safe.
[[nodiscard]] ostrel::Result<JwtResponseData> generate_jwt_from_components(const SigningKey* key,
                                                                           std::string email,
                                                                           Bytes ephemeral_pk,
                                                                           Bytes user_rand,
                                                                           Bytes expiry_time);

// Component-mode issuance for inputs whose lengths are checked already; the
// subject is `inputs.sub_id` when present, else derived from the e-mail.
// Thread-safe.
[[nodiscard]] ostrel::Result<JwtResponseData> generate_jwt_from_login(const SigningKey* key,
                                                                      LoginInputs inputs);

}  // namespace ostrel::login
