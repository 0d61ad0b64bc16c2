#include "ostrel/login/token.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "ostrel/core/json.hpp"
#include "test_support.hpp"

namespace {

using ostrel::login::Bytes;
using ostrel::login::generate_jwt_from_components;
using ostrel::login::generate_jwt_from_nonce;
using ostrel::login::JwtComponents;
using ostrel::login::JwtMode;
using ostrel::login::JwtResponseData;
using ostrel::login::testkit::test_key;
using ostrel::login::testkit::token_part;
using ostrel::login::testkit::verify_rs256;

constexpr std::string_view kHeaderJson =
    R"({"alg":"RS256","kid":"5595516de7522da6a4b0aedb3e14af79b86eec8e","typ":"JWT"})";

// The payload written out by hand, for comparison with what the code builds.
std::string expected_payload(std::string_view sub_json, std::string_view nonce_json) {
  const std::string aud(ostrel::login::kTestAudience);
  return R"({"iss":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","azp":")" +
         aud + R"(","aud":")" + aud + R"(","sub":")" + std::string(sub_json) + R"(","nonce":")" +
         std::string(nonce_json) +
         R"(","nbf":1729444748,"iat":1729445048,"exp":1729448648,"jti":"8d28c48b385405d0671094fa5456ef0bb06dbc84"})";
}

class TokenTest : public ::testing::Test {
 protected:
  const ostrel::login::SigningKey* key_ = &ostrel::login::testkit::test_signing_key();
};

TEST(TestAudience, IsAClientIdentifierWithinTheLimits) {
  const std::string aud(ostrel::login::kTestAudience);
  EXPECT_EQ(aud.size(), 72u);
  EXPECT_TRUE(
      std::regex_match(aud, std::regex(R"([0-9]+-[a-z0-9]{32}\.apps\.googleusercontent\.com)")));
  EXPECT_EQ(ostrel::core::to_compact(boost::json::value(aud)),
            "\"" + aud + "\"");  // nothing escaped
}

TEST_F(TokenTest, NonceModeLayoutAndSignature) {
  const auto r = generate_jwt_from_nonce(key_, "the-nonce", std::string_view("subject-1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(verify_rs256(r->jwt, test_key().n));
  EXPECT_EQ(token_part(r->jwt, 0), kHeaderJson);
  EXPECT_EQ(token_part(r->jwt, 1), expected_payload("subject-1", "the-nonce"));
  EXPECT_EQ(std::count(r->jwt.begin(), r->jwt.end(), '.'), 2);
  EXPECT_EQ(r->jwt.find('='), std::string::npos);
  EXPECT_EQ(ostrel::login::testkit::openssl_base64url_decode(r->jwt.substr(r->jwt.rfind('.') + 1))
                ->size(),
            256u);
  EXPECT_EQ(r->sub_id, "subject-1");
  EXPECT_EQ(r->nonce, "the-nonce");
  EXPECT_FALSE(r->email.has_value());
  EXPECT_EQ(r->mode, JwtMode::kNonceBased);
  EXPECT_EQ(r->ephemeral_pk, Bytes(32, 0x01));
  EXPECT_EQ(r->user_rand, (Bytes{0, 0, 0, 0, 0, 0x13, 0x33, 0x37}));
  EXPECT_EQ(r->expiry_time, (Bytes{0, 0, 0, 0, 0x68, 0xAD, 0x45, 0xB8}));
  // The same input gives the same token (PKCS#1 v1.5 is deterministic).
  EXPECT_EQ(generate_jwt_from_nonce(key_, "the-nonce", std::string_view("subject-1"))->jwt, r->jwt);
}

TEST_F(TokenTest, NonceTrimming) {
  struct Case {
    std::string_view nonce;
    std::optional<std::string_view> issued;  // nullopt: "nonce must not be empty"
  };
  const Case cases[] = {
      {"  abc ", "abc"},
      {"abc", "abc"},
      {"a b", "a b"},
      {"\n\tx\r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space, ideographic space
      {" \t \t", std::nullopt},
      {"", std::nullopt},
      {"\xe2\x80\xa8", std::nullopt},  // line separator
  };
  for (const Case& c : cases) {
    const auto r = generate_jwt_from_nonce(key_, c.nonce, std::string_view("s"));
    if (!c.issued) {
      ASSERT_FALSE(r) << c.nonce;
      EXPECT_EQ(r.error().message(), "nonce must not be empty");
      continue;
    }
    ASSERT_TRUE(r) << c.nonce;
    EXPECT_EQ(r->nonce, *c.issued);
    EXPECT_EQ(token_part(r->jwt, 1), expected_payload("s", *c.issued));
    EXPECT_TRUE(verify_rs256(r->jwt, test_key().n));
  }
}

TEST_F(TokenTest, SubjectIsKeptAsGivenAndEscapedInTheToken) {
  struct Case {
    std::string_view subject, json;
  };
  const Case cases[] = {
      {" padded ", " padded "},
      {"", ""},
      {"q\"uote\\back/slash", "q\\\"uote\\\\back/slash"},
      {"ctl\n\t\x01", "ctl\\n\\t\\u0001"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    const auto r = generate_jwt_from_nonce(key_, "n", c.subject);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sub_id, c.subject);
    EXPECT_EQ(token_part(r->jwt, 1), expected_payload(c.json, "n"));
    EXPECT_TRUE(verify_rs256(r->jwt, test_key().n));
  }
}

TEST_F(TokenTest, RandomSubjectIs64DecimalDigitsAndFresh) {
  const auto a = generate_jwt_from_nonce(key_, "n", std::nullopt);
  const auto b = generate_jwt_from_nonce(key_, "n", std::nullopt);
  ASSERT_TRUE(a && b);
  for (const auto* r : {&*a, &*b}) {
    EXPECT_TRUE(std::regex_match(r->sub_id, std::regex("[0-9]{64}"))) << r->sub_id;
    EXPECT_EQ(token_part(r->jwt, 1), expected_payload(r->sub_id, "n"));
    EXPECT_TRUE(verify_rs256(r->jwt, test_key().n));
  }
  EXPECT_NE(a->sub_id, b->sub_id);
  EXPECT_NE(a->jwt, b->jwt);
  // Every digit turns up in a few hundred draws (a crude check of the spread).
  std::string digits;
  for (int i = 0; i < 4; ++i) digits += generate_jwt_from_nonce(key_, "n", std::nullopt)->sub_id;
  for (char d = '0'; d <= '9'; ++d) EXPECT_NE(digits.find(d), std::string::npos) << d;
}

TEST_F(TokenTest, SigningInputLimit) {
  const std::string nonce(43, 'n');
  // With the 72-character audience and a 43-character nonce, a 291-character
  // subject gives 1023 bytes and 292 gives 1025.
  const auto ok = generate_jwt_from_nonce(key_, nonce, std::string(291, 's'));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->jwt.rfind('.'), 1023u);
  EXPECT_TRUE(verify_rs256(ok->jwt, test_key().n));
  for (std::size_t len : {292u, 2000u}) {
    const auto r = generate_jwt_from_nonce(key_, nonce, std::string(len, 's'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "generated JWT header + payload exceeds 1024 bytes");
  }
}

TEST_F(TokenTest, ComponentMode) {
  const JwtComponents d = JwtComponents::defaults();
  const auto r = generate_jwt_from_components(key_, "alice@example.com", d.ephemeral_pk,
                                              d.user_rand, d.expiry_time);
  ASSERT_TRUE(r) << r.error().message();
  // Digests computed independently (Python hashlib).
  const std::string sub = "ff8d9819fc0e12bf0d24892e45987e249a28dce836a85cad60e28eaaa8c6d976";
  const std::string nonce = "y61XU9Um0M6vJSBDDlN_0gZXgWbJHdHx0SzWK6oEhhI";
  EXPECT_EQ(r->sub_id, sub);
  EXPECT_EQ(r->nonce, nonce);
  EXPECT_EQ(r->email, "alice@example.com");
  EXPECT_EQ(r->mode, JwtMode::kComponentBased);
  EXPECT_EQ(token_part(r->jwt, 0), kHeaderJson);
  EXPECT_EQ(token_part(r->jwt, 1), expected_payload(sub, nonce));
  EXPECT_TRUE(verify_rs256(r->jwt, test_key().n));
  // Same inputs, same token; the member-function spelling is the same operation.
  const auto again = JwtComponents::from_component_request(
      key_, "alice@example.com", d.ephemeral_pk, d.user_rand, d.expiry_time);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwt, r->jwt);
  // The digest order is key, expiry, randomness: swapping the two 8-byte values changes it.
  const auto swapped = generate_jwt_from_components(key_, "alice@example.com", d.ephemeral_pk,
                                                    d.expiry_time, d.user_rand);
  ASSERT_TRUE(swapped);
  EXPECT_NE(swapped->nonce, nonce);
  EXPECT_EQ(swapped->nonce.size(), 43u);
  EXPECT_TRUE(verify_rs256(swapped->jwt, test_key().n));
}

TEST_F(TokenTest, ComponentModeLengthErrors) {
  const JwtComponents d = JwtComponents::defaults();
  struct Case {
    Bytes pk, rand, exp;
    const char* message;
  };
  const Case cases[] = {
      {Bytes(31, 1), d.user_rand, d.expiry_time,
       "field `ephemeral_pk` must be 32 bytes long, found 31"},
      {d.ephemeral_pk, Bytes(7, 0), d.expiry_time,
       "field `user_rand` must be 8 bytes long, found 7"},
      {d.ephemeral_pk, d.user_rand, Bytes{}, "field `expiry_time` must be 8 bytes long, found 0"},
  };
  for (const Case& c : cases) {
    const auto r = generate_jwt_from_components(key_, "a@example.com", c.pk, c.rand, c.exp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Token, WithoutAKeyIssuanceFailsAfterTheInputChecks) {
  const JwtComponents d = JwtComponents::defaults();
  struct Case {
    ostrel::Result<JwtResponseData> result;
    const char* message;
  };
  const Case cases[] = {
      {generate_jwt_from_nonce(nullptr, "n", std::nullopt), "token-signing key is not configured"},
      {generate_jwt_from_components(nullptr, "a@b.example", d.ephemeral_pk, d.user_rand,
                                    d.expiry_time),
       "token-signing key is not configured"},
      {generate_jwt_from_nonce(nullptr, " ", std::nullopt), "nonce must not be empty"},
      {generate_jwt_from_nonce(nullptr, "n", std::string(400, 's')),
       "generated JWT header + payload exceeds 1024 bytes"},
      {generate_jwt_from_components(nullptr, "a@b.example", Bytes(3, 0), d.user_rand,
                                    d.expiry_time),
       "field `ephemeral_pk` must be 32 bytes long, found 3"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

TEST(JwtResponseData, JsonForm) {
  JwtResponseData r;
  r.jwt = "h.p.s";
  r.sub_id = "sub";
  r.nonce = "non";
  r.ephemeral_pk = {0, 255};
  r.user_rand = {1};
  r.expiry_time = {};
  r.mode = JwtMode::kNonceBased;
  EXPECT_EQ(
      ostrel::core::to_compact(r.to_json()),
      R"({"jwt":"h.p.s","sub_id":"sub","nonce":"non","ephemeral_pk":[0,255],"user_rand":[1],"expiry_time":[],"mode":"nonce_based"})");
  r.email = "e@example.com";
  r.mode = JwtMode::kComponentBased;
  EXPECT_EQ(
      ostrel::core::to_compact(r.to_json()),
      R"({"jwt":"h.p.s","email":"e@example.com","sub_id":"sub","nonce":"non","ephemeral_pk":[0,255],"user_rand":[1],"expiry_time":[],"mode":"component_based"})");
}

TEST(TokenValues, HeaderAndPayloadObjects) {
  EXPECT_EQ(ostrel::core::to_compact(ostrel::login::build_header_value()), kHeaderJson);
  EXPECT_EQ(ostrel::core::to_compact(ostrel::login::build_payload_value("s", "n")),
            expected_payload("s", "n"));
}

}  // namespace
