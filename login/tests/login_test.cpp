#include "ostrel/login/login.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"

namespace {

using ostrel::login::Bytes;
using ostrel::login::decode_base64;
using ostrel::login::encode_base64url;
using ostrel::login::JwtComponents;

TEST(JwtComponents, DefaultRecord) {
  const JwtComponents c = JwtComponents::defaults();
  EXPECT_TRUE(c.email.ends_with("@example.com"));
  EXPECT_EQ(c.ephemeral_pk, Bytes(32, 0x01));
  EXPECT_EQ(c.user_rand, (Bytes{0, 0, 0, 0, 0, 0x13, 0x33, 0x37}));
  EXPECT_EQ(c.expiry_time, (Bytes{0, 0, 0, 0, 0x68, 0xAD, 0x45, 0xB8}));
  EXPECT_EQ(c.address_salt, Bytes(8, 0x00));
  EXPECT_EQ(c.authority_account, Bytes(32, 0xFF));
  EXPECT_FALSE(c.sub_id.has_value());
  EXPECT_TRUE(c.validate_lengths());
}

TEST(JwtComponents, DefaultIntegersReadBigEndian) {
  const auto be = [](const Bytes& b) {
    std::uint64_t v = 0;
    for (auto x : b) v = v * 256 + x;
    return v;
  };
  EXPECT_EQ(be(JwtComponents::defaults().user_rand), 1258295u);
  EXPECT_EQ(be(JwtComponents::defaults().expiry_time), 1756186040u);
}

TEST(JwtComponents, ValidateLengthsReportsTheFirstWrongFieldInOrder) {
  struct Case {
    std::size_t pk, rand, exp, salt, acct;
    const char* message;
  };
  const Case cases[] = {
      {31, 8, 8, 8, 0, "field `ephemeral_pk` must be 32 bytes long, found 31"},
      {32, 7, 8, 8, 32, "field `user_rand` must be 8 bytes long, found 7"},
      {32, 8, 9, 0, 32, "field `expiry_time` must be 8 bytes long, found 9"},
      {32, 8, 8, 0, 31, "field `address_salt` must be 8 bytes long, found 0"},
      {32, 8, 8, 8, 33, "field `authority_account` must be 32 bytes long, found 33"},
      {0, 0, 0, 0, 0, "field `ephemeral_pk` must be 32 bytes long, found 0"},
  };
  for (const Case& c : cases) {
    JwtComponents r = JwtComponents::defaults();
    r.ephemeral_pk.resize(c.pk);
    r.user_rand.resize(c.rand);
    r.expiry_time.resize(c.exp);
    r.address_salt.resize(c.salt);
    r.authority_account.resize(c.acct);
    const auto status = r.validate_lengths();
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(status.error().cause(), nullptr);
  }
}

TEST(DecodeBase64, Table) {
  struct Case {
    std::string_view segment;
    std::optional<std::string_view> bytes;  // nullopt: fails
    std::string_view message;               // expected message on failure
  };
  const Case cases[] = {
      {"", "", ""},
      {"QQ", "A", ""},
      {"QQ==", "A", ""},
      {"QUI", "AB", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA", "ABCD", ""},
      {"QUJDRA==", "ABCD", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      // A padding '=' short: the missing one is supplied.
      {"QQ=", "A", ""},
      {"QUJDR", std::nullopt, "Base64 decode failed: invalid length"},
      {"Q", std::nullopt, "Base64 decode failed: invalid length"},
      {"QUJD=", std::nullopt, "Base64 decode failed: invalid length"},
      // Leftover bits of the last symbol must be zero.
      {"QR", std::nullopt, "Base64 decode failed: invalid last symbol 'R' at offset 1"},
      {"QR==", std::nullopt, "Base64 decode failed: invalid last symbol 'R' at offset 1"},
      {"QUJ", std::nullopt, "Base64 decode failed: invalid last symbol 'J' at offset 2"},
      // The standard alphabet's symbols and other junk.
      {"ab+c", std::nullopt, "Base64 decode failed: invalid symbol '+' at offset 2"},
      {"ab/c", std::nullopt, "Base64 decode failed: invalid symbol '/' at offset 2"},
      {"ab c", std::nullopt, "Base64 decode failed: invalid symbol byte 0x20 at offset 2"},
      {"QQ\n", std::nullopt, "Base64 decode failed: invalid symbol byte 0x0a at offset 2"},
      {"ab\xc3\xa9", std::nullopt, "Base64 decode failed: invalid symbol byte 0xc3 at offset 2"},
      // Padding in the wrong place or too much of it.
      {"Q=Q=", std::nullopt, "Base64 decode failed: invalid symbol '=' at offset 1"},
      {"QQ===", std::nullopt, "Base64 decode failed: invalid length"},
      {"Q===", std::nullopt, "Base64 decode failed: invalid padding"},
      {"====", std::nullopt, "Base64 decode failed: invalid padding"},
      {"QUJDRA=", "ABCD", ""},
  };
  for (const Case& c : cases) {
    const auto got = decode_base64(c.segment);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.segment << ": " << got.error().message();
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.segment;
    } else {
      ASSERT_FALSE(got) << c.segment;
      EXPECT_EQ(got.error().message(), c.message) << c.segment;
    }
  }
}

TEST(DecodeBase64, AgreesWithOpenSslOnRandomBytesWithAndWithoutPadding) {
  std::mt19937 rng(20240521);
  for (std::size_t len = 0; len < 70; ++len) {
    Bytes bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string unpadded = encode_base64url(bytes);
    EXPECT_EQ(unpadded.find('='), std::string::npos);
    EXPECT_EQ(unpadded.size(), (len * 4 + 2) / 3);
    // The oracle reads our encoding back.
    EXPECT_EQ(ostrel::login::testkit::openssl_base64url_decode(unpadded), bytes) << len;
    std::string padded = unpadded;
    while (padded.size() % 4 != 0) padded += '=';
    const auto a = decode_base64(unpadded);
    const auto b = decode_base64(padded);
    ASSERT_TRUE(a && b) << len;
    EXPECT_EQ(*a, bytes);
    EXPECT_EQ(*b, bytes);
  }
}

TEST(DecodeBase64, NeverReadsPastItsInput) {
  // Every string over a small alphabet up to length 6 either decodes to the
  // bytes whose encoding it is, or fails. (Under ASan this also checks bounds.)
  const std::string alphabet = "AQgw_-=+";
  std::string s;
  std::size_t accepted = 0;
  const auto visit = [&](auto&& self, std::size_t depth) -> void {
    const auto got = decode_base64(s);
    if (got) {
      ++accepted;
      std::string stripped = s;
      while (!stripped.empty() && stripped.back() == '=') stripped.pop_back();
      EXPECT_EQ(encode_base64url(*got), stripped) << s;
    }
    if (depth == 6) return;
    for (char c : alphabet) {
      s.push_back(c);
      self(self, depth + 1);
      s.pop_back();
    }
  };
  visit(visit, 0);
  EXPECT_GT(accepted, 1000u);
}

}  // namespace
