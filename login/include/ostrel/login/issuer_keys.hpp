#pragma once
// Issuer keys: the public RSA keys of the identity providers whose tokens the
// service proves, read from a JWKS document (RFC 7517) at start-up, and the
// choice of the key whose modulus goes into a circuit input.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"

namespace ostrel::login {

// The variable that names the JWKS file.
inline constexpr std::string_view kIssuerJwksVar = "OSTREL_ISSUER_JWKS";

// One issuer key: its key id and its modulus (big-endian, no leading zero
// bytes, 256 bytes); the exponent is always 65537.
struct IssuerKey {
  std::string kid;
  Bytes modulus;
};

// The loaded issuer keys, in document order, each key id once. Immutable.
class IssuerKeys {
 public:
  IssuerKeys() = default;

  // Reads a JWKS document: an object whose "keys" member is a non-empty array
  // of key objects. Each key must have "kty" "RSA", a non-empty string "kid"
  // unique in the document, "alg" "RS256" and "use" "sig" when present, no
  // private members, a 2048-bit modulus "n" and the exponent "e" 65537 (both
  // base64url). The first fault fails the whole document with a message
  // that names the key (its "kid", or its index when it has none) and the
  // fault, e.g. `key "k1": "kty" must be "RSA", found "EC"`.
  [[nodiscard]] static ostrel::Result<IssuerKeys> from_jwks(std::string_view text);

  // The key with this key id, or nullptr.
  [[nodiscard]] const IssuerKey* find(std::string_view kid) const noexcept;
  [[nodiscard]] const std::vector<IssuerKey>& keys() const noexcept { return keys_; }
  [[nodiscard]] bool empty() const noexcept { return keys_.empty(); }

 private:
  std::vector<IssuerKey> keys_;
};

// Reads and checks a JWKS file (at most 1 MiB). Errors: "failed to read
// issuer key set: {path}" with the system error as cause, "invalid issuer key
// set: {path}" with from_jwks's message as cause.
[[nodiscard]] ostrel::Result<IssuerKeys> load_issuer_keys_file(const std::filesystem::path& path);

// Start-up step: the keys of the file OSTREL_ISSUER_JWKS names, or no keys when
// it is unset. A URL is refused here: the server fetches https:// URLs itself
// (ostrel/server/issuer_jwks.hpp) and never calls this with one; any other
// scheme, plain http:// included, is refused for good.
[[nodiscard]] ostrel::Result<IssuerKeys> issuer_keys_from_env(const EnvLookup& env);

// The string member "kid" of a compact token's header, or nullopt when the
// token, its header or the member is malformed or absent.
[[nodiscard]] std::optional<std::string> token_kid(std::string_view jwt);

// The keys a submitted token may be proved under: the service's own signing
// key (may be null) and the issuer keys (may be null or empty). Both are the
// caller's and outlive the call.
struct TokenKeys {
  const SigningKey* signing = nullptr;
  const IssuerKeys* issuers = nullptr;
};

// The key chosen for a token whose header is `header_json` (decoded text).
struct SelectedKey {
  const Bytes* modulus = nullptr;  // points into `keys`
  std::string label;               // "key {kid}" for an issuer key, or "the signing key"
};

// The issuer key whose kid the header's string member "kid" names; otherwise
// the signing key, or "token-signing key is not configured"
// (ErrorCode::kFailedPrecondition) when there is none. A header that is not a
// JSON object, or has no string "kid", gets the signing key.
[[nodiscard]] ostrel::Result<SelectedKey> select_token_key(const TokenKeys& keys,
                                                           std::string_view header_json);

}  // namespace ostrel::login
