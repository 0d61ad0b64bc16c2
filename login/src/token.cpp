/*
 * Issues RS256 tokens whose header and claims are constant except for subject and nonce. In nonce
 * mode the caller supplies the nonce and may supply the subject; in component mode the nonce is a
 * hash of the login inputs, and the subject is a hash of the e-mail unless one is given. Both
 * modes meet in detail::assemble_token, which serializes, checks the length, signs and joins the
 * segments. The response carries the token together with the values a client needs to go on
 * working with it.
 */
#include "ostrel/login/token.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "ostrel/core/json.hpp"
#include "ostrel/core/sha256.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/login/signing_key.hpp"
#include "token_assembly.hpp"

namespace ostrel::login {

namespace {

// Gives a JSON array of numbers, not a string: the bytes 01 ff become [1,255].
boost::json::array byte_array(const Bytes& bytes) {
  boost::json::array out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) out.emplace_back(b);
  return out;
}

// 64 decimal digits, each uniform and independent, from OpenSSL's generator.
ostrel::Result<std::string> random_decimal_subject() {
  constexpr std::size_t kDigits = 64;
  std::string out;
  out.reserve(kDigits);
  std::array<unsigned char, 96> pool{};
  // About 94 of 96 random bytes are usable on average, so one round is normally enough; the loop
  // covers a pool with too many rejects. Byte 249 gives '9', byte 250 is dropped.
  while (out.size() < kDigits) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      ERR_clear_error();
      return ostrel::internal("random number generator failed");
    }
    for (const unsigned char b : pool) {
      // 250 = 25 * 10: bytes from 250 up would favour the digits 0-5.
      if (b < 250 && out.size() < kDigits) out += static_cast<char>('0' + b % 10);
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(JwtMode mode) noexcept {
  return mode == JwtMode::kComponentBased ? "component_based" : "nonce_based";
}

// `email` is left out, not written as null, when there is none, as in nonce mode.
boost::json::object JwtResponseData::to_json() const {
  boost::json::object out;
  out["jwt"] = jwt;
  if (email) out["email"] = *email;
  out["sub_id"] = sub_id;
  out["nonce"] = nonce;
  out["ephemeral_pk"] = byte_array(ephemeral_pk);
  out["user_rand"] = byte_array(user_rand);
  out["expiry_time"] = byte_array(expiry_time);
  out["mode"] = to_string(mode);
  return out;
}

// boost::json objects keep insertion order, so the order here fixes the header text and with it
// the signed bytes.
boost::json::object build_header_value() {
  boost::json::object header;
  header["alg"] = "RS256";
  header["kid"] = kTokenKeyId;
  header["typ"] = "JWT";
  return header;
}

// The times and the token id are constants, so equal subject and nonce give an equal payload.
// Reordering the claims changes the text that is signed and that claims are located in.
boost::json::object build_payload_value(std::string_view subject, std::string_view nonce) {
  boost::json::object payload;
  payload.reserve(9);
  payload["iss"] = kTokenIssuer;
  payload["azp"] = kTestAudience;
  payload["aud"] = kTestAudience;
  payload["sub"] = subject;
  payload["nonce"] = nonce;
  payload["nbf"] = kTokenNotBefore;
  payload["iat"] = kTokenIssuedAt;
  payload["exp"] = kTokenExpiresAt;
  payload["jti"] = kTokenId;
  return payload;
}

namespace detail {

// The length is checked before the key, so an oversized token is reported as bad input even when
// no key is configured. The returned `key` pointer is borrowed: the caller's key must outlive the
// token that refers to it.
ostrel::Result<AssembledToken> assemble_token(const SigningKey* key, std::string_view subject,
                                              std::string_view nonce) {
  boost::json::object header = build_header_value();
  boost::json::object payload = build_payload_value(subject, nonce);
  // Serialized once and kept, so that the returned text is exactly what was encoded and signed.
  std::string payload_json = ostrel::core::to_compact(payload);
  std::string signing_input = encode_base64url(ostrel::core::to_compact(header));
  signing_input += '.';
  signing_input += encode_base64url(payload_json);
  // Counts the encoded segments and the dot between them, not the signature.
  if (signing_input.size() > kMaxSigningInputLength) {
    return ostrel::invalid_argument("generated JWT header + payload exceeds 1024 bytes");
  }
  OSTREL_ASSIGN_OR_RETURN(const SigningKey* signer, require_signing_key(key));
  OSTREL_ASSIGN_OR_RETURN(Bytes signature,
                          rsa_sign(*signer, ostrel::core::as_bytes(signing_input)));
  // A copy, because `signing_input` is itself returned below.
  std::string jwt = signing_input;
  jwt += '.';
  jwt += encode_base64url(signature);
  return AssembledToken{std::move(header),       std::move(payload),
                        std::move(payload_json), std::move(signing_input),
                        std::move(signature),    signer,
                        std::move(jwt)};
}

std::string derive_subject(std::string_view email) {
  return to_hex(ostrel::core::sha256({ostrel::core::as_bytes(email)}));
}

// The expiry time comes before the randomness here, unlike in the parameter lists below; swapping
// them would change every nonce.
std::string derive_nonce(const LoginInputs& inputs) {
  return encode_base64url(
      ostrel::core::sha256({inputs.ephemeral_pk, inputs.expiry_time, inputs.user_rand}));
}

}  // namespace detail

ostrel::Result<JwtResponseData> generate_jwt_from_nonce(const SigningKey* key,
                                                        std::string_view nonce,
                                                        std::optional<std::string_view> subject) {
  // The trimmed form is used for both the token and the response, so the two agree. A nonce of
  // whitespace alone counts as empty.
  const std::string_view trimmed = ostrel::core::trim_unicode_whitespace(nonce);
  if (trimmed.empty()) return ostrel::invalid_argument("nonce must not be empty");
  std::string sub;
  // A given subject is used as it stands, even when empty; only an absent one is drawn at random.
  if (subject) {
    sub = *subject;
  } else {
    OSTREL_ASSIGN_OR_RETURN(sub, random_decimal_subject());
  }
  OSTREL_ASSIGN_OR_RETURN(detail::AssembledToken token, detail::assemble_token(key, sub, trimmed));
  // The nonce arrives ready made, so no components are known. The response's component fields are
  // filled with the defaults, and the nonce is not computed from them.
  const JwtComponents defaults = JwtComponents::defaults();
  return JwtResponseData{std::move(token.jwt), std::nullopt,          std::move(sub),
                         std::string(trimmed), defaults.ephemeral_pk, defaults.user_rand,
                         defaults.expiry_time, JwtMode::kNonceBased};
}

ostrel::Result<JwtResponseData> generate_jwt_from_login(const SigningKey* key, LoginInputs inputs) {
  // Derived before `inputs.email` is moved into the response below.
  std::string subject = inputs.sub_id ? *inputs.sub_id : detail::derive_subject(inputs.email);
  std::string nonce = detail::derive_nonce(inputs);
  OSTREL_ASSIGN_OR_RETURN(detail::AssembledToken token,
                          detail::assemble_token(key, subject, nonce));
  // The moves come after assemble_token, which reads `subject` and `nonce` through views.
  return JwtResponseData{std::move(token.jwt),
                         std::move(inputs.email),
                         std::move(subject),
                         std::move(nonce),
                         Bytes(inputs.ephemeral_pk.begin(), inputs.ephemeral_pk.end()),
                         Bytes(inputs.user_rand.begin(), inputs.user_rand.end()),
                         Bytes(inputs.expiry_time.begin(), inputs.expiry_time.end()),
                         JwtMode::kComponentBased};
}

ostrel::Result<JwtResponseData> generate_jwt_from_components(const SigningKey* key,
                                                             std::string email, Bytes ephemeral_pk,
                                                             Bytes user_rand, Bytes expiry_time) {
  // Whatever the arguments do not replace keeps its default, and checked() must accept the whole
  // set before anything is signed.
  JwtComponents components = JwtComponents::defaults();
  components.email = std::move(email);
  components.ephemeral_pk = std::move(ephemeral_pk);
  components.user_rand = std::move(user_rand);
  components.expiry_time = std::move(expiry_time);
  OSTREL_ASSIGN_OR_RETURN(LoginInputs inputs, components.checked());
  return generate_jwt_from_login(key, std::move(inputs));
}

ostrel::Result<JwtResponseData> JwtComponents::from_component_request(const SigningKey* key,
                                                                      std::string email,
                                                                      Bytes ephemeral_pk,
                                                                      Bytes user_rand,
                                                                      Bytes expiry_time) {
  // The three byte strings share one type, so a swapped pair would still compile; keep the order
  // key, randomness, expiry.
  return generate_jwt_from_components(key, std::move(email), std::move(ephemeral_pk),
                                      std::move(user_rand), std::move(expiry_time));
}

}  // namespace ostrel::login
