/*
 * Turns a login request into the decimal inputs of a proof circuit and a metadata record that
 * describes them. A request brings a finished token, which assemble_submitted_token splits and
 * decodes, or just its components, from which generate_proof_artifacts has a token assembled
 * first. Both paths then locate the claims in the payload text, derive the address from the sub
 * claim, and hand the signed text, modulus, signature and claim offsets to build_circuit_input.
 * The metadata is filled last, because it takes over strings that the earlier steps still read.
 * Either result can be written to disk as pretty-printed JSON.
 */
#include "ostrel/login/circuit_input.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/wipe.hpp"
#include "ostrel/login/packing.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/login/token.hpp"
#include "token_assembly.hpp"

namespace ostrel::login {

namespace {

// Fixed width of the aud value before packing. Shorter values are filled up with zero bytes, so
// the number of packed values doesn't depend on the token.
constexpr std::size_t kAudLength = 155;
// The two values of the metadata's mode, which record whether the token was submitted or assembled
// here.
constexpr std::string_view kModeSubmitted = "submitted_jwt";
constexpr std::string_view kModeComponents = "component_based";

// "0" .. "255", so that the 1024 message entries need no formatting.
const std::array<std::string, 256>& byte_texts() {
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // thread-safe. The index is the byte itself, so texts[7] is "7".
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::to_string(i);
    return out;
  }();
  return texts;
}

// One text per byte, without leading zeros: {0, 13, 255} gives "0", "13", "255".
std::vector<std::string> bytes_in_decimal(std::span<const std::uint8_t> bytes) {
  const auto& texts = byte_texts();
  std::vector<std::string> out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) out.push_back(texts[b]);
  return out;
}

// Keeps the bounds of each claim together with its value, so the offsets given to the circuit and
// the values used for the address and metadata come from the same search.
struct LocatedClaims {
  ClaimPosition aud;
  ClaimPosition nonce;
  ClaimPosition sub;

  // The values go in by position, so this order has to follow the members of ClaimOffsets. A swap
  // would send the bounds of one claim under the name of another.
  [[nodiscard]] ClaimOffsets offsets() const {
    return {aud.left, aud.right, nonce.left, nonce.right, sub.left, sub.right};
  }
};

// The claims the circuit needs, located in this order; exp must be present
// although its position is not used.
ostrel::Result<LocatedClaims> locate_claims(std::string_view payload) {
  // The search text includes the quotes and the colon, so it aims at a member's name and not at
  // the bare word. The first claim that can't be located ends the function with its error.
  OSTREL_ASSIGN_OR_RETURN(ClaimPosition aud, find_claim_position(payload, "\"aud\":"));
  OSTREL_ASSIGN_OR_RETURN(ClaimPosition nonce, find_claim_position(payload, "\"nonce\":"));
  OSTREL_RETURN_IF_ERROR(find_claim_position(payload, "\"exp\":"));
  OSTREL_ASSIGN_OR_RETURN(ClaimPosition sub, find_claim_position(payload, "\"sub\":"));
  return LocatedClaims{std::move(aud), std::move(nonce), std::move(sub)};
}

Bytes bytes_of(std::span<const std::uint8_t> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// The record of a request whose artifacts were assembled: everything but
// the token's parts and the mode.
ProofMetadata metadata_for(const LoginInputs& inputs, const Address& address) {
  ProofMetadata meta;
  meta.email = inputs.email;
  // to_hex writes lower-case digits without a 0x prefix, and the whole address is covered, unlike
  // packed_address in the circuit input.
  meta.derived_address_hex = to_hex(address);
  meta.ephemeral_pk = bytes_of(inputs.ephemeral_pk);
  meta.user_rand = bytes_of(inputs.user_rand);
  meta.expiry_time = bytes_of(inputs.expiry_time);
  meta.authority_account = bytes_of(inputs.authority_account);
  meta.address_salt = bytes_of(inputs.address_salt);
  return meta;
}

// Token headers and payloads: one JSON value with the nesting depth of
// request bodies, its numbers kept exactly.
ostrel::Result<ostrel::core::ExactJson> parse_json(std::string_view text, std::string message) {
  // Header and payload share this parser, so the caller's message is what tells which of them
  // failed.
  OSTREL_ASSIGN_OR_RETURN(ostrel::core::ExactJson value, ostrel::core::ExactJson::parse(text),
                          std::move(message));
  return value;
}

// Writes compact JSON text pretty-printed.
ostrel::Status write_json_text(const std::filesystem::path& path, std::string_view compact) {
  // A bare file name such as input.json has an empty parent path; there is no directory to create
  // then.
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    // Like `mkdir -p`: anything but a directory in the way is an error here,
    // not at the write.
    OSTREL_RETURN_IF_ERROR(ostrel::core::create_dir_all(parent));
  }
  // Mode 0600 means read and write for the owner alone. The metadata contains the complete token,
  // so other accounts should have no access.
  return ostrel::core::write_file(path, ostrel::core::pretty_text(compact), 0600);
}

}  // namespace

// Expects signing_input to be header.payload without the signature, and offsets that were found in
// the decoded payload. Numbers leave here as decimal strings, and nothing is returned until every
// check has passed.
ostrel::Result<CircuitInput> build_circuit_input(std::string_view signing_input,
                                                 std::span<const std::uint8_t> modulus,
                                                 std::span<const std::uint8_t> signature,
                                                 const ClaimOffsets& offsets,
                                                 std::string_view aud_value, const Address& address,
                                                 const LoginInputs& inputs) {
  // Exactly 1024 bytes are still accepted. The check also protects the copy below, which writes
  // into an array of that size without a bound of its own.
  if (signing_input.size() > kMaxSigningInputLength) {
    return ostrel::invalid_argument("JWT length exceeds the supported maximum of 1024 bytes");
  }
  // The zero fill matters: the message always has 1024 entries, and message_length says where the
  // text ends. A text of 700 bytes gives 700 entries for its characters followed by 324 entries of
  // "0".
  std::array<std::uint8_t, kMaxSigningInputLength> buffer{};
  std::copy(signing_input.begin(), signing_input.end(), buffer.begin());

  CircuitInput in;
  in.modulus = bytes_to_circom_limbs(modulus);
  in.signature = bytes_to_circom_limbs(signature);
  // Must stay ahead of the copy into the 155-byte array. A value of exactly 155 bytes fits and
  // leaves no padding.
  if (aud_value.size() > kAudLength) return ostrel::invalid_argument("aud claim exceeds 155 bytes");
  std::array<std::uint8_t, kAudLength> aud{};
  std::copy(aud_value.begin(), aud_value.end(), aud.begin());

  in.packed_ephemeral_pk = little_endian_bytes_to_packed(inputs.ephemeral_pk);
  in.packed_aud_value = little_endian_bytes_to_packed(aud);
  in.packed_authority_account = little_endian_bytes_to_packed(inputs.authority_account);
  // The first two bytes of the address are left out of the packed form.
  in.packed_address = little_endian_bytes_to_packed(std::span(address).subspan(2));
  std::uint64_t expiry = 0;
  // The first byte is the most significant. For 00 00 00 00 68 AD 45 B8 the loop yields
  // 0x68AD45B8, written as "1756186040". Eight bytes fill the 64-bit value exactly; with more, the
  // leading ones would be shifted out.
  for (const std::uint8_t b : inputs.expiry_time) expiry = (expiry << 8) | b;
  in.packed_expiry_time = std::to_string(expiry);

  in.message = bytes_in_decimal(buffer);
  in.message_length = std::to_string(signing_input.size());

  // Index of the first dot, which equals the length of the encoded header: "abc.def" gives 3.
  // assemble_submitted_token has already found its dots, but this function can be called without
  // it.
  const std::size_t period = signing_input.find('.');
  if (period == std::string_view::npos) {
    return ostrel::invalid_argument("failed to find separator in JWT message");
  }
  in.period = std::to_string(period);
  // The offsets pass through unchanged. They count from the start of the decoded payload, not from
  // the start of the message.
  in.nonce_l = std::to_string(offsets.nonce_l);
  in.nonce_r = std::to_string(offsets.nonce_r);
  in.aud_l = std::to_string(offsets.aud_l);
  in.aud_r = std::to_string(offsets.aud_r);
  in.sub_l = std::to_string(offsets.sub_l);
  in.sub_r = std::to_string(offsets.sub_r);
  // user_rand and the salt go in one entry per byte, while the key, aud, account and address above
  // are packed.
  in.user_rand = bytes_in_decimal(inputs.user_rand);
  in.salt = bytes_in_decimal(inputs.address_salt);
  return in;
}

// Callable on an rvalue only, since it moves the email and the token out of the request. A request
// without an email gets the placeholder. The lengths are checked before the token is moved, and no
// sub_id is passed because the subject comes from the token.
ostrel::Result<ProofArtifacts> ProofGenerationRequest::into_artifacts(const SigningKey* key) && {
  OSTREL_ASSIGN_OR_RETURN(
      LoginInputs inputs,
      LoginInputs::from_bytes(email ? std::move(*email) : std::string(kPlaceholderEmail),
                              ephemeral_pk, user_rand, expiry_time, address_salt,
                              authority_account));
  return assemble_submitted_token(key, std::move(jwt), std::move(inputs));
}

// Without issuer keys, select_token_key goes straight to the given signing key, whatever kid the
// header names.
ostrel::Result<ProofArtifacts> assemble_submitted_token(const SigningKey* key, std::string jwt,
                                                        LoginInputs inputs) {
  return assemble_submitted_token(TokenKeys{key, nullptr}, std::move(jwt), std::move(inputs));
}

ostrel::Result<ProofArtifacts> assemble_submitted_token(const TokenKeys& keys, std::string jwt,
                                                        LoginInputs inputs) {
  // The token and its decoded parts are wiped on every way out; on success
  // the token itself has moved into the metadata by then.
  const auto wipe_token = ostrel::core::on_scope_exit([&jwt] { ostrel::core::wipe(jwt); });
  // Exactly two dots are required: "a.b.c" passes, "a.b" and "a.b.c.d" are refused. The guard on
  // npos keeps the second search from starting at a wrapped-around position.
  const std::size_t first_dot = jwt.find('.');
  const std::size_t second_dot =
      first_dot == std::string::npos ? std::string::npos : jwt.find('.', first_dot + 1);
  if (second_dot == std::string::npos || jwt.find('.', second_dot + 1) != std::string::npos) {
    return ostrel::invalid_argument("invalid JWT format; expected header.payload.signature");
  }
  // A view into jwt, as is signing_input below. The string must therefore not be moved or changed
  // until build_circuit_input has returned.
  const std::string_view token(jwt);
  OSTREL_ASSIGN_OR_RETURN(Bytes header_bytes, decode_base64(token.substr(0, first_dot)));
  OSTREL_ASSIGN_OR_RETURN(Bytes payload_bytes,
                          decode_base64(token.substr(first_dot + 1, second_dot - first_dot - 1)));
  OSTREL_ASSIGN_OR_RETURN(Bytes signature, decode_base64(token.substr(second_dot + 1)));
  // Declared after both buffers, so it runs before their destructors release the memory.
  // header_text and payload_text point into these buffers and stay valid until then.
  const auto wipe_parts = ostrel::core::on_scope_exit([&header_bytes, &payload_bytes] {
    ostrel::core::wipe_bytes(header_bytes.data(), header_bytes.capacity());
    ostrel::core::wipe_bytes(payload_bytes.data(), payload_bytes.capacity());
  });

  const std::string_view header_text(reinterpret_cast<const char*>(header_bytes.data()),
                                     header_bytes.size());
  const std::string_view payload_text(reinterpret_cast<const char*>(payload_bytes.data()),
                                      payload_bytes.size());
  OSTREL_ASSIGN_OR_RETURN(ostrel::core::ExactJson header,
                          parse_json(header_text, "failed to parse JWT header"));
  OSTREL_ASSIGN_OR_RETURN(ostrel::core::ExactJson payload,
                          parse_json(payload_text, "failed to parse JWT payload"));
  // The parser refuses ill-formed UTF-8 already; the check keeps the claim
  // search independent of that.
  if (!ostrel::core::is_utf8(payload_text)) {
    return ostrel::invalid_argument("JWT payload is not valid UTF-8",
                                    ostrel::Error("invalid UTF-8 sequence in the decoded payload"));
  }

  const std::string_view signing_input = token.substr(0, second_dot);
  // build_circuit_input checks this too; here it makes an overlong token fail before a key is
  // chosen, so the length is the error reported.
  if (signing_input.size() > kMaxSigningInputLength) {
    return ostrel::invalid_argument("JWT length exceeds the supported maximum of 1024 bytes");
  }
  // The selected key holds a pointer to a modulus owned by the caller's keys, which have to
  // outlive this call.
  OSTREL_ASSIGN_OR_RETURN(const SelectedKey key, select_token_key(keys, header_text));

  OSTREL_ASSIGN_OR_RETURN(LocatedClaims claims, locate_claims(payload_text));
  // The address depends on the sub claim found in the token, together with the account and the
  // salt; inputs.sub_id plays no part.
  OSTREL_ASSIGN_OR_RETURN(Address address, derive_address(inputs.authority_account,
                                                          claims.sub.value, inputs.address_salt));
  OSTREL_ASSIGN_OR_RETURN(CircuitInput input,
                          build_circuit_input(signing_input, *key.modulus, signature,
                                              claims.offsets(), claims.aud.value, address, inputs));

  ProofMetadata meta = metadata_for(inputs, address);
  // Safe to move from here on, as nothing below reads the views into jwt any more.
  meta.jwt = std::move(jwt);
  meta.email = std::move(inputs.email);
  meta.nonce = std::move(claims.nonce.value);
  meta.sub_id = std::move(claims.sub.value);
  meta.mode = kModeSubmitted;
  meta.header = std::move(header);
  meta.payload = std::move(payload);
  return ProofArtifacts{std::move(input), std::move(meta)};
}

// checked() runs first, so wrong lengths are reported before anything is derived or a token is
// assembled. The components themselves stay unchanged.
ostrel::Result<ProofArtifacts> JwtComponents::generate_proof_artifacts(
    const SigningKey* key) const {
  OSTREL_ASSIGN_OR_RETURN(const LoginInputs inputs, checked());
  // An explicit sub_id wins, even an empty one; only an unset one is replaced by a subject derived
  // from the email.
  std::string subject = inputs.sub_id ? *inputs.sub_id : detail::derive_subject(inputs.email);
  std::string nonce = detail::derive_nonce(inputs);
  OSTREL_ASSIGN_OR_RETURN(detail::AssembledToken token,
                          detail::assemble_token(key, subject, nonce));

  // The bounds are read back from the payload text that went into the token, with the same search
  // as for submitted tokens, so they fit its actual layout.
  OSTREL_ASSIGN_OR_RETURN(LocatedClaims claims, locate_claims(token.payload_json));
  OSTREL_ASSIGN_OR_RETURN(Address address, derive_address(inputs.authority_account,
                                                          claims.sub.value, inputs.address_salt));
  OSTREL_ASSIGN_OR_RETURN(
      CircuitInput input,
      build_circuit_input(token.signing_input, token.key->modulus(), token.signature,
                          claims.offsets(), claims.aud.value, address, inputs));

  ProofMetadata meta = metadata_for(inputs, address);
  meta.jwt = std::move(token.jwt);
  meta.nonce = std::move(nonce);
  meta.sub_id = std::move(subject);
  meta.mode = kModeComponents;
  // The assembled token offers header and payload as values, not as text to parse, hence
  // from_value here.
  meta.header = ostrel::core::ExactJson::from_value(token.header);
  meta.payload = ostrel::core::ExactJson::from_value(token.payload);
  return ProofArtifacts{std::move(input), std::move(meta)};
}

// Goes through compact text so that both overloads share write_json_text with its directory
// handling and file mode.
ostrel::Status write_json_file(const std::filesystem::path& path, const CircuitInput& input) {
  return write_json_text(path, ostrel::core::to_compact(input.to_json()));
}

ostrel::Status write_json_file(const std::filesystem::path& path, const ProofMetadata& metadata) {
  return write_json_text(path, metadata.to_json_text());
}

}  // namespace ostrel::login
