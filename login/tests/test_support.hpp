#pragma once
// Test helpers: a freshly generated RSA-2048 key (one per test process, never
// written to the repository) and an RS256 verifier built straight on OpenSSL,
// independent of the library's own signing and base64 code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"

namespace ostrel::login::testkit {

struct TestKey {
  std::string pem_pkcs8;         // "-----BEGIN PRIVATE KEY-----"
  std::string pem_traditional;   // "-----BEGIN RSA PRIVATE KEY-----"
  std::string public_pem;        // "-----BEGIN PUBLIC KEY-----"
  std::string d, p, q;           // decimal
  std::string dmp1, dmq1, iqmp;  // decimal CRT values as generated
  Bytes n;                       // big-endian
};

// A 2048-bit key with e = 65537, generated on first use.
const TestKey& test_key();
// A fresh key of `bits` bits and exponent `e` (for refusal tests).
TestKey generate_key(int bits, unsigned long e);

// test_key() assembled as the library's token-signing key (once per process),
// for the key argument of issuance and input assembly.
const SigningKey& test_signing_key();

// Base64url (with or without padding) decoded with OpenSSL's own decoder.
std::optional<Bytes> openssl_base64url_decode(std::string_view text);
// Base64url without padding, through OpenSSL's encoder.
std::string openssl_base64url_encode(std::string_view bytes);
std::string openssl_base64url_encode(const Bytes& bytes);

// True when `jwt` carries a valid RS256 signature under the public key (n, 65537).
bool verify_rs256(std::string_view jwt, const Bytes& n);

// The decoded header and payload segments of a compact token (OpenSSL decoder).
std::string token_part(std::string_view jwt, int index);

// Decimal text of an RSA parameter of `pkey` (an OSSL_PKEY_PARAM_RSA_* name).
std::string bn_param_decimal(const EVP_PKEY* pkey, const char* name);

// Decimal text of `bytes` read as a big-endian unsigned integer (OpenSSL BIGNUM).
std::string bn_decimal(const Bytes& big_endian);

// Limbs (121 bits, least significant first) of a big-endian value, by BIGNUM
// shifting and masking.
std::vector<std::string> oracle_limbs(const Bytes& big_endian);
// 248-bit elements of a little-endian value, by BIGNUM shifting and masking.
std::vector<std::string> oracle_packed(const Bytes& little_endian);
// SHA-256 through OpenSSL's one-shot digest.
Bytes oracle_sha256(std::string_view bytes);

}  // namespace ostrel::login::testkit
