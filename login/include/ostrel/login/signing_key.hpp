#pragma once
// The token-signing key: an RSA-2048 private key with public exponent 65537,
// supplied by the deployment in a file, checked once at start-up and kept in
// memory. Nothing here logs, prints or writes key material; error messages
// never contain it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "ostrel/core/env.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/login/login.hpp"

namespace ostrel::login {

// The variable that names the key file.
inline constexpr std::string_view kSigningKeyFileVar = "OSTREL_JWT_SIGNING_KEY_FILE";
// Modulus size and public exponent every token-signing key must have.
inline constexpr int kSigningKeyBits = 2048;
inline constexpr unsigned long kSigningKeyExponent = 65537;

// An assembled, checked RSA private key. Immutable; copies share the
// underlying OpenSSL key, and one key may sign from many threads at once.
class SigningKey {
 public:
  // Assembles the key from the decimal texts of d, p and q: n = p*q, e = 65537,
  // the CRT values derived from d, p and q. A component that is not an unsigned
  // decimal integer fails with "failed to parse decimal big integer" (without
  // the digits); components that OpenSSL rejects fail with its error; the key
  // must have a 2048-bit modulus.
  [[nodiscard]] static ostrel::Result<SigningKey> from_decimal(std::string_view d,
                                                               std::string_view p,
                                                               std::string_view q);
  // Reads a PEM RSA private key (PKCS#1 or unencrypted PKCS#8) and assembles it
  // from its d, p and q as above. Encrypted keys are refused (no prompt).
  [[nodiscard]] static ostrel::Result<SigningKey> from_pem(std::string_view pem);
  // The text of a key file: a PEM key when it contains "-----BEGIN", otherwise
  // exactly three non-empty lines holding d, p and q in decimal (blanks around
  // a line and a final line break are allowed).
  [[nodiscard]] static ostrel::Result<SigningKey> from_file_text(std::string_view text);

  // The modulus n, big-endian, without leading zero bytes (256 bytes).
  [[nodiscard]] const Bytes& modulus() const noexcept { return *modulus_; }
  // The OpenSSL key, for signing and verification. Owned by this object.
  [[nodiscard]] EVP_PKEY* native_handle() const noexcept { return pkey_.get(); }

 private:
  SigningKey(std::shared_ptr<EVP_PKEY> pkey, std::shared_ptr<const Bytes> modulus)
      : pkey_(std::move(pkey)), modulus_(std::move(modulus)) {}
  // Builds and checks the key from n = p*q, e = 65537, d and the CRT values.
  static ostrel::Result<SigningKey> assemble(const BIGNUM* d, const BIGNUM* p, const BIGNUM* q);

  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<const Bytes> modulus_;
};

// Reads and checks a key file (at most 64 KiB). A regular file that group or
// others may access (any of the mode bits 0077), or that another user than
// the service's owns, is refused unread (ostrel::core::open_private_file).
// Errors: "failed to read token-signing key file: {path}" with the system
// error as cause, "unprotected token-signing key file: {path}" with the
// permissions and the `chmod 600` fix (or the owner and the `chown` fix) as
// cause, and "invalid token-signing key file:
// {path}" with the reason as cause.
[[nodiscard]] ostrel::Result<SigningKey> load_signing_key_file(const std::filesystem::path& path);

// The token-signing key argument of issuance and circuit-input assembly: the
// deployment's key, or nullptr when none is configured. The caller owns the
// key (the service keeps it in its state) and keeps it alive for the call.
//
// `key` itself, or "token-signing key is not configured"
// (ErrorCode::kFailedPrecondition) when it is null.
[[nodiscard]] ostrel::Result<const SigningKey*> require_signing_key(const SigningKey* key);

using ostrel::core::EnvLookup;

// Start-up step: when OSTREL_JWT_SIGNING_KEY_FILE is set, loads that file and
// returns the key, or the loading error (the caller stops start-up); when it
// is unset, returns nullopt (no key configured).
[[nodiscard]] ostrel::Result<std::optional<SigningKey>> signing_key_from_env(const EnvLookup& env);

// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) signature of `message`, 256 bytes for a
// 2048-bit key. The private-key operation is blinded with fresh randomness from
// OpenSSL's generator. Error: "signature operation failed". Thread-safe.
[[nodiscard]] ostrel::Result<Bytes> rsa_sign(const SigningKey& key,
                                             std::span<const std::uint8_t> message);

}  // namespace ostrel::login
