#pragma once
// Circuit-input assembly: a login token plus its login inputs become
// input.json (the witness generator's input) and metadata.json (a readable
// record of the request).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "ostrel/core/error.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/login/address.hpp"
#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"

namespace ostrel::login {

// The content of input.json: decimal texts and lists of them (field elements).
struct CircuitInput {
  std::vector<std::string> message;  // 1024 entries: the signing input's bytes, then "0"
  std::string message_length;
  std::vector<std::string> modulus;    // limbs of the signing key's modulus
  std::vector<std::string> signature;  // limbs of the token's signature
  std::string period;                  // offset of the first "." (header segment length)
  std::string nonce_l;
  std::string nonce_r;
  std::string packed_expiry_time;
  std::vector<std::string> packed_ephemeral_pk;  // 2 elements
  std::vector<std::string> user_rand;            // 8 bytes in decimal
  std::string aud_l;
  std::string aud_r;
  std::vector<std::string> packed_aud_value;  // 5 elements (aud padded to 155 bytes)
  std::string sub_l;
  std::string sub_r;
  std::vector<std::string> packed_authority_account;  // 2 elements
  std::vector<std::string> salt;                      // 8 bytes in decimal
  std::vector<std::string> packed_address;            // 1 element: address bytes 2..31

  // The members above in this order.
  [[nodiscard]] boost::json::object to_json() const;
  friend bool operator==(const CircuitInput&, const CircuitInput&) = default;
};

// The content of metadata.json.
struct ProofMetadata {
  std::string jwt;
  std::string email;
  std::string nonce;
  std::string sub_id;
  std::string derived_address_hex;  // 64 lower-case hex digits
  std::string mode;                 // "submitted_jwt" or "component_based"
  ostrel::core::ExactJson header;   // numbers exactly as in the token
  ostrel::core::ExactJson payload;  // likewise
  Bytes ephemeral_pk;
  Bytes user_rand;
  Bytes expiry_time;
  Bytes authority_account;
  Bytes address_salt;

  // Compact JSON text of the members above in this order; byte strings as
  // arrays of numbers.
  [[nodiscard]] std::string to_json_text() const;
};

// What a proof job starts from and carries until its files are written.
struct ProofArtifacts {
  CircuitInput circuit_input;
  ProofMetadata metadata;
};

// The stored form of ProofArtifacts, which lets any replica of a fleet run a
// job that another one accepted: input.json's and metadata.json's content as
// compact JSON, except that the token's header and payload are kept as their
// exact texts (JSON strings), so that numbers such as 1e400 survive the trip.
// Both hold the user's login token.
struct StoredArtifacts {
  std::string input;
  std::string metadata;
};

[[nodiscard]] StoredArtifacts encode_artifacts(const ProofArtifacts& artifacts);

// Overwrites every text and byte string of the artifacts with zeros and
// empties them (the token, its claims, header, payload and signature, the
// circuit input's message, the login inputs): for a job's payload or stored
// form once it is no longer needed. Wiped artifacts are not to be used again.
void wipe(ProofArtifacts& artifacts) noexcept;
void wipe(StoredArtifacts& stored) noexcept;

// The artifacts back from their stored texts; decoding what encode_artifacts
// wrote gives artifacts whose files are byte for byte those of the original.
// Error: "stored job inputs are unreadable: {what}" (kInternal).
[[nodiscard]] ostrel::Result<ProofArtifacts> decode_artifacts(std::string_view input,
                                                              std::string_view metadata);

// A submitted token with its login inputs as loose byte strings.
struct ProofGenerationRequest {
  std::string jwt;
  std::optional<std::string> email;
  Bytes ephemeral_pk;       // 32 bytes
  Bytes user_rand;          // 8 bytes
  Bytes expiry_time;        // 8 bytes
  Bytes address_salt;       // 8 bytes
  Bytes authority_account;  // 32 bytes

  // The proof path: checks the lengths (validate_login_lengths), then
  // assemble_submitted_token. Thread-safe.
  [[nodiscard]] ostrel::Result<ProofArtifacts> into_artifacts(const SigningKey* key) &&;
};

// The proof path for checked login inputs (an absent e-mail is given as
// kPlaceholderEmail; `inputs.sub_id` is not used): splits and decodes the
// token, parses header and payload, locates "aud", "nonce", "exp" and "sub"
// in the decoded payload, derives the address and assembles the artifacts
// (mode "submitted_jwt") with the modulus of `key`. The signature is not
// checked. Errors (first one wins): "invalid JWT format; expected
// header.payload.signature", decode_base64's, "failed to parse JWT header" /
// "failed to parse JWT payload" (parser message as cause), "JWT payload is not
// valid UTF-8", "JWT length exceeds the supported maximum of 1024 bytes",
// "token-signing key is not configured" (`key` null), find_claim_position's,
// build_circuit_input's. Thread-safe.
[[nodiscard]] ostrel::Result<ProofArtifacts> assemble_submitted_token(const SigningKey* key,
                                                                      std::string jwt,
                                                                      LoginInputs inputs);
// The same with the modulus of the key select_token_key chooses for the
// token's header: the issuer key its "kid" names, else the signing key.
[[nodiscard]] ostrel::Result<ProofArtifacts> assemble_submitted_token(const TokenKeys& keys,
                                                                      std::string jwt,
                                                                      LoginInputs inputs);

// Offsets of the three claims the circuit checks, into the decoded payload.
struct ClaimOffsets {
  std::size_t aud_l = 0, aud_r = 0;
  std::size_t nonce_l = 0, nonce_r = 0;
  std::size_t sub_l = 0, sub_r = 0;
};

// Builds input.json's content. Errors: "JWT length exceeds the
// supported maximum of 1024 bytes" (never written past the 1024-byte buffer),
// "aud claim exceeds 155 bytes", "failed to find separator in JWT message".
[[nodiscard]] ostrel::Result<CircuitInput> build_circuit_input(
    std::string_view signing_input, std::span<const std::uint8_t> modulus,
    std::span<const std::uint8_t> signature, const ClaimOffsets& offsets,
    std::string_view aud_value, const Address& address, const LoginInputs& inputs);

// Writes the value as pretty-printed JSON (two-space indentation, no final
// line break) to `path`, creating missing parent directories first (a parent
// that exists but is not a directory is a directory error). The file is
// created with mode 0600 (it carries a login token) or replaced. Errors:
// "failed to create directory: {dir}", "failed to write file: {path}", with
// the system error as cause.
[[nodiscard]] ostrel::Status write_json_file(const std::filesystem::path& path,
                                             const CircuitInput& input);
[[nodiscard]] ostrel::Status write_json_file(const std::filesystem::path& path,
                                             const ProofMetadata& metadata);

}  // namespace ostrel::login
