#pragma once
// Token assembly shared by both issuance modes and the component path of
// circuit-input assembly.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "ostrel/core/error.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"

namespace ostrel::login::detail {

struct AssembledToken {
  boost::json::object header;
  boost::json::object payload;
  std::string payload_json;   // compact payload text, the one claims are located in
  std::string signing_input;  // header segment "." payload segment
  Bytes signature;
  const SigningKey* key = nullptr;  // the caller's
  std::string jwt;
};

// Builds, checks (1024-byte limit), signs and encodes a token for `subject`
// and `nonce` with `key` (nullptr: not configured).
[[nodiscard]] ostrel::Result<AssembledToken> assemble_token(const SigningKey* key,
                                                            std::string_view subject,
                                                            std::string_view nonce);

// Component mode: hex SHA-256 of the e-mail address.
[[nodiscard]] std::string derive_subject(std::string_view email);
// Component mode: base64url SHA-256 of ephemeral_pk || expiry_time || user_rand.
[[nodiscard]] std::string derive_nonce(const LoginInputs& inputs);

}  // namespace ostrel::login::detail
