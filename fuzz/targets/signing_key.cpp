// Fuzz target: the token-signing key file (a PEM RSA private key, or three
// decimal lines d, p, q), read from a file as at start-up.
//
// Properties: a key that loads has a 2048-bit modulus, and what it signs
// verifies with OpenSSL under that modulus and exponent 65537 alone.

#include <cstdint>
#include <string>

#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"
#include "support.hpp"
#include "test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ostrel::fuzz::ScratchFile file("signing-key");
  const auto key =
      ostrel::login::load_signing_key_file(file.write(ostrel::fuzz::as_text(data, size)));
  if (!key) {
    FUZZ_CHECK(key.error().message().starts_with("invalid token-signing key file: ") ||
                   key.error().message().starts_with("failed to read token-signing key file: "),
               key.error().message());
    return 0;
  }
  ostrel::fuzz::note_accepted();
  FUZZ_CHECK(key->modulus().size() == 256 && (key->modulus()[0] & 0x80) != 0,
             "modulus is not 2048 bits");
  const std::string signing_input = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJmdXp6In0";
  const auto signature = ostrel::login::rsa_sign(
      *key, {reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()});
  FUZZ_CHECK(signature.has_value(), "a loaded key does not sign");
  const std::string jwt = signing_input + "." + ostrel::login::encode_base64url(*signature);
  FUZZ_CHECK(ostrel::login::testkit::verify_rs256(jwt, key->modulus()),
             "signature does not verify under the key's modulus");
  return 0;
}
