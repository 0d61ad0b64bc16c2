// Issuer keys from a JWKS document, the key chosen for a submitted token, and
// the checks a job makes before its toolchain runs. Keys are made with
// OpenSSL here; tokens are signed and encoded with OpenSSL's own primitives.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/login/token_check.hpp"
#include "ostrel/testing/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::login::Bytes;
using ostrel::login::CircuitChecks;
using ostrel::login::IssuerKeys;
using ostrel::login::JwtComponents;
using ostrel::login::LoginInputs;
using ostrel::login::ProofArtifacts;
using ostrel::login::TokenKeys;
using ostrel::login::testkit::generate_key;
using ostrel::login::testkit::openssl_base64url_encode;
using ostrel::login::testkit::oracle_limbs;
using ostrel::login::testkit::oracle_sha256;
using ostrel::login::testkit::test_key;
using ostrel::login::testkit::test_signing_key;
using ostrel::login::testkit::TestKey;

// RS256 signature of `message` with the PEM private key, straight on OpenSSL.
std::string sign(const std::string& pem, std::string_view message) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 512;
  std::string sig(length, '\0');
  const bool ok =
      pkey != nullptr && ctx != nullptr &&
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(ok);
  sig.resize(length);
  return sig;
}

// The nonce the login circuit accepts for the default login inputs.
std::string derived_nonce() {
  const JwtComponents d = JwtComponents::defaults();
  std::string input;
  for (const Bytes* part : {&d.ephemeral_pk, &d.expiry_time, &d.user_rand})
    input.append(part->begin(), part->end());
  return openssl_base64url_encode(oracle_sha256(input));
}

std::string token(const std::string& pem, std::string_view kid, std::string_view nonce) {
  const std::string header =
      kid.empty() ? std::string(R"({"alg":"RS256","typ":"JWT"})")
                  : R"({"alg":"RS256","kid":")" + std::string(kid) + R"(","typ":"JWT"})";
  const std::string payload = R"({"iss":"https://issuer.example","aud":"client-1","sub":"u-7",)"
                              R"("nonce":")" +
                              std::string(nonce) + R"(","exp":1756186040})";
  const std::string input =
      openssl_base64url_encode(header) + "." + openssl_base64url_encode(payload);
  return input + "." + openssl_base64url_encode(sign(pem, input));
}

std::string jwk(const TestKey& key, std::string_view kid, std::string_view extra = "") {
  return R"({"kty":"RSA","kid":")" + std::string(kid) + R"(","use":"sig","alg":"RS256","n":")" +
         openssl_base64url_encode(key.n) + R"(","e":"AQAB")" + std::string(extra) + "}";
}

struct TwoKeys {
  TestKey a = generate_key(2048, 65537);
  TestKey b = generate_key(2048, 65537);
  IssuerKeys keys;
  TwoKeys() {
    auto parsed =
        IssuerKeys::from_jwks(R"({"keys":[)" + jwk(a, "key-a") + "," + jwk(b, "key-b") + "]}");
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    if (parsed) keys = std::move(*parsed);
  }
};

const TwoKeys& two_keys() {
  static const TwoKeys keys;
  return keys;
}

ostrel::Result<ProofArtifacts> assemble(const TokenKeys& keys, std::string jwt) {
  auto inputs = JwtComponents::defaults().checked();
  EXPECT_TRUE(inputs.has_value());
  return ostrel::login::assemble_submitted_token(keys, std::move(jwt), std::move(*inputs));
}

TEST(IssuerKeys, ReadsAJwksAndFindsKeysByKid) {
  const TwoKeys& k = two_keys();
  ASSERT_EQ(k.keys.keys().size(), 2u);
  EXPECT_EQ(k.keys.keys()[0].kid, "key-a");
  ASSERT_NE(k.keys.find("key-b"), nullptr);
  EXPECT_EQ(k.keys.find("key-b")->modulus, k.b.n);
  EXPECT_EQ(k.keys.find("key-c"), nullptr);
  // "alg" and "use" are optional; unknown members are ignored.
  auto minimal =
      IssuerKeys::from_jwks(R"({"keys":[{"kty":"RSA","kid":"m","n":")" +
                            openssl_base64url_encode(k.a.n) + R"(","e":"AQAB","x5t":"abc"}]})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_EQ(minimal->find("m")->modulus, k.a.n);
}

TEST(IssuerKeys, RefusesBadDocumentsNamingTheKeyAndTheFault) {
  const TestKey& good = two_keys().a;
  const TestKey small = generate_key(1024, 65537);
  const TestKey e3 = generate_key(2048, 3);
  const std::string n = openssl_base64url_encode(good.n);
  const struct {
    std::string doc;
    std::string message;
  } cases[] = {
      {"{\"keys\":[", "not a JSON document"},
      {"[]", "not a JWKS document: expected a JSON object"},
      {R"({"keys":{}})", R"(not a JWKS document: "keys" must be an array)"},
      {R"({"keys":[]})", "the key set holds no keys"},
      {R"({"keys":[{"kty":"EC","kid":"ec1","crv":"P-256"}]})",
       R"(key "ec1": "kty" must be "RSA", found "EC")"},
      {R"({"keys":[)" + jwk(small, "short") + "]}",
       R"(key "short": modulus "n" must be 2048 bits, found 1024)"},
      {R"({"keys":[)" + jwk(e3, "e3").replace(jwk(e3, "e3").find("AQAB"), 4, "Aw") + "]}",
       R"(key "e3": exponent "e" must be 65537 ("AQAB"), found 0x03)"},
      {R"({"keys":[)" + jwk(good, "x").replace(jwk(good, "x").find("RS256"), 5, "RS512") + "]}",
       R"(key "x": "alg" must be "RS256", found "RS512")"},
      {R"({"keys":[{"kty":"RSA","n":")" + n + R"(","e":"AQAB"}]})",
       R"(key #0 (no "kid"): "kid" is missing)"},
      {R"({"keys":[)" + jwk(good, "a") + "," + jwk(good, "a") + "]}",
       R"(key "a": the key id appears twice)"},
      {R"({"keys":[)" + jwk(good, "priv", R"(,"d":"AQAB")") + "]}",
       R"(key "priv": holds the private member "d")"},
      {R"({"keys":[{"kty":"RSA","kid":"bad-n","n":"*","e":"AQAB"}]})",
       R"(key "bad-n": "n" is not base64url)"},
  };
  for (const auto& c : cases) {
    const auto parsed = IssuerKeys::from_jwks(c.doc);
    ASSERT_FALSE(parsed.has_value()) << c.doc;
    EXPECT_TRUE(parsed.error().message().starts_with(c.message))
        << parsed.error().message() << "\nexpected: " << c.message;
  }
}

TEST(IssuerKeys, FileAndEnvironmentErrorsNameTheFile) {
  ostrel::testkit::TempDir dir;
  const fs::path bad = dir.path() / "jwks.json";
  std::ofstream(bad) << R"({"keys":[{"kty":"oct","kid":"k"}]})";
  const auto loaded = ostrel::login::load_issuer_keys_file(bad);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "invalid issuer key set: " + bad.string());
  ASSERT_NE(loaded.error().cause(), nullptr);
  EXPECT_EQ(loaded.error().cause()->message(), R"(key "k": "kty" must be "RSA", found "oct")");

  const auto missing = ostrel::login::load_issuer_keys_file(dir.path() / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to read issuer key set: " + (dir.path() / "none.json").string());

  const auto env = [](std::string value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == ostrel::login::kIssuerJwksVar) return value;
      return std::nullopt;
    };
  };
  const auto url = ostrel::login::issuer_keys_from_env(env("http://issuer.example/jwks"));
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().message().starts_with("OSTREL_ISSUER_JWKS must name a file"));
  const auto unset = ostrel::login::issuer_keys_from_env(
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(unset.has_value());
  EXPECT_TRUE(unset->empty());
}

TEST(IssuerKeys, TheHeadersKidSelectsTheModulusElseTheSigningKey) {
  const TwoKeys& k = two_keys();
  const TokenKeys keys{&test_signing_key(), &k.keys};
  const struct {
    const TestKey* signer;
    std::string kid;
    const Bytes* modulus;
  } cases[] = {
      {&k.a, "key-a", &k.a.n},
      {&k.b, "key-b", &k.b.n},
      {&test_key(), "unknown-kid", &test_key().n},
      {&test_key(), "", &test_key().n},
  };
  for (const auto& c : cases) {
    const auto artifacts = assemble(keys, token(c.signer->pem_pkcs8, c.kid, derived_nonce()));
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error().message();
    EXPECT_EQ(artifacts->circuit_input.modulus, oracle_limbs(*c.modulus)) << c.kid;
    const auto selected = ostrel::login::select_token_key(
        keys, ostrel::login::testkit::token_part(artifacts->metadata.jwt, 0));
    ASSERT_TRUE(selected.has_value());
    EXPECT_TRUE(
        ostrel::login::check_token_signature(artifacts->circuit_input, selected->label).has_value())
        << c.kid;
  }
}

TEST(IssuerKeys, IssuerTokensNeedNoSigningKey) {
  const TwoKeys& k = two_keys();
  const TokenKeys keys{nullptr, &k.keys};
  const auto known = assemble(keys, token(k.b.pem_pkcs8, "key-b", derived_nonce()));
  ASSERT_TRUE(known.has_value()) << known.error().message();
  EXPECT_EQ(known->circuit_input.modulus, oracle_limbs(k.b.n));
  const auto unknown = assemble(keys, token(k.b.pem_pkcs8, "key-z", derived_nonce()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "token-signing key is not configured");
  EXPECT_EQ(unknown.error().code(), ostrel::ErrorCode::kFailedPrecondition);
}

TEST(TokenCheck, SignatureMustVerifyUnderTheSelectedKey) {
  const TwoKeys& k = two_keys();
  const TokenKeys keys{&test_signing_key(), &k.keys};
  // Signed by key b but naming key a; signed by key a with an unknown kid;
  // a payload changed after signing.
  std::string forged = token(k.a.pem_pkcs8, "key-a", derived_nonce());
  const std::size_t dot = forged.find('.');
  forged.replace(dot + 1, forged.find('.', dot + 1) - dot - 1,
                 openssl_base64url_encode(R"({"aud":"client-2","sub":"u-7","nonce":")" +
                                          derived_nonce() + R"(","exp":1756186040})"));
  const struct {
    std::string jwt;
    std::string message;
  } cases[] = {
      {token(k.b.pem_pkcs8, "key-a", derived_nonce()),
       "token signature does not verify under key key-a"},
      {token(k.a.pem_pkcs8, "key-q", derived_nonce()),
       "token signature does not verify under the signing key"},
      {forged, "token signature does not verify under key key-a"},
  };
  for (const auto& c : cases) {
    const auto artifacts = assemble(keys, c.jwt);
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error().message();
    const auto selected = ostrel::login::select_token_key(
        keys, ostrel::login::testkit::token_part(artifacts->metadata.jwt, 0));
    ASSERT_TRUE(selected.has_value());
    const ostrel::Status checked =
        ostrel::login::check_token_signature(artifacts->circuit_input, selected->label);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.message);
  }
  // One bit of the signature limbs changed.
  auto artifacts = assemble(keys, token(k.a.pem_pkcs8, "key-a", derived_nonce()));
  ASSERT_TRUE(artifacts.has_value());
  std::string& limb = artifacts->circuit_input.signature[3];
  limb.back() = limb.back() == '0' ? '1' : static_cast<char>(limb.back() - 1);
  EXPECT_FALSE(ostrel::login::check_token_signature(artifacts->circuit_input, "key key-a"));
}

TEST(TokenCheck, NonceMustBeDerivedFromTheLoginInputs) {
  const TokenKeys keys{&test_signing_key(), nullptr};
  const auto good = assemble(keys, token(test_key().pem_pkcs8, "", derived_nonce()));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(ostrel::login::check_nonce_derivation(good->metadata).has_value());
  // The component path derives its nonce itself.
  const auto component = JwtComponents::defaults().generate_proof_artifacts(&test_signing_key());
  ASSERT_TRUE(component.has_value());
  EXPECT_TRUE(ostrel::login::check_nonce_derivation(component->metadata).has_value());
  for (const std::string& nonce : {std::string("abc"), derived_nonce().substr(1) + "A"}) {
    const auto bad = assemble(keys, token(test_key().pem_pkcs8, "", nonce));
    ASSERT_TRUE(bad.has_value());
    const ostrel::Status checked = ostrel::login::check_nonce_derivation(bad->metadata);
    ASSERT_FALSE(checked.has_value()) << nonce;
    EXPECT_EQ(checked.error().message(),
              "nonce is not derived from ephemeral_pk, expiry_time and user_rand");
  }
  // Another expiry than the token's nonce was made for.
  auto other = assemble(keys, token(test_key().pem_pkcs8, "", derived_nonce()));
  ASSERT_TRUE(other.has_value());
  other->metadata.expiry_time.back() ^= 1;
  EXPECT_FALSE(ostrel::login::check_nonce_derivation(other->metadata));
}

TEST(TokenCheck, TheTemplatesRootDeclaresWhatTheCircuitChecks) {
  ostrel::testkit::TempDir dir;
  const auto read = [&] {
    return ostrel::login::read_circuit_checks(dir.path());
  };
  ASSERT_TRUE(read().has_value());
  EXPECT_EQ(*read(), (CircuitChecks{false, false}));
  const fs::path file = dir.path() / ostrel::login::kCircuitChecksFile;
  const struct {
    std::string text;
    CircuitChecks checks;
  } cases[] = {
      {"# nothing\n\n", {false, false}},
      {"signature\n", {true, false}},
      {"  nonce\tsignature   # both\r\n", {true, true}},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    const auto checks = read();
    ASSERT_TRUE(checks.has_value()) << c.text;
    EXPECT_EQ(*checks, c.checks) << c.text;
  }
  std::ofstream(file) << "signature audience\n";
  const auto unknown = read();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "unknown check `audience` in " + file.string() + " (known: signature, nonce)");
  // The repository's circuits: the login circuit checks both, the example neither.
  const auto login =
      ostrel::login::read_circuit_checks(fs::path(OSTREL_SOURCE_DIR) / "circom/login");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(*login, (CircuitChecks{true, true}));
  const auto example =
      ostrel::login::read_circuit_checks(fs::path(OSTREL_SOURCE_DIR) / "circom/templates");
  ASSERT_TRUE(example.has_value());
  EXPECT_EQ(*example, (CircuitChecks{false, false}));
}

}  // namespace
