#pragma once
// Checks a proof job makes before any toolchain program runs: what the circuit
// in use will check and can be checked cheaply here, so that a job that cannot
// succeed fails at once with a message that names the cause instead of a
// failed constraint deep in the witness generator.

#include <filesystem>
#include <string_view>

#include "ostrel/core/error.hpp"
#include "ostrel/login/circuit_input.hpp"

namespace ostrel::login {

// The file in the templates root that declares what the circuit checks. Each
// line holds check names separated by blanks; "#" starts a comment.
inline constexpr std::string_view kCircuitChecksFile = "circuit-checks.txt";

// What the circuit in use checks of the token.
struct CircuitChecks {
  bool signature = false;  // "signature": RS256 under the input's modulus
  bool nonce = false;      // "nonce": the nonce is derived from the login inputs

  friend bool operator==(const CircuitChecks&, const CircuitChecks&) = default;
};

// The declaration in `templates_root`/circuit-checks.txt; no checks when the
// file does not exist. Errors: "failed to read {path}" with the system error
// as cause, "unknown check `{word}` in {path} (known: signature, nonce)".
[[nodiscard]] ostrel::Result<CircuitChecks> read_circuit_checks(
    const std::filesystem::path& templates_root);

// Whether `input.signature` is an RS256 (RSASSA-PKCS1-v1_5, SHA-256)
// signature of the signing input in `input.message` under the public key
// (`input.modulus`, 65537), the limbs read as the circuit reads them. Error:
// "token signature does not verify under {key_label}" (key_label as
// SelectedKey::label gives it, e.g. "key k1" or "the signing key").
[[nodiscard]] ostrel::Status check_token_signature(const CircuitInput& input,
                                                   std::string_view key_label);

// Whether the token's nonce claim is the unpadded base64url SHA-256 of
// ephemeral_pk || expiry_time || user_rand. Error: "nonce is not derived from
// ephemeral_pk, expiry_time and user_rand".
[[nodiscard]] ostrel::Status check_nonce_derivation(const ProofMetadata& metadata);

}  // namespace ostrel::login
