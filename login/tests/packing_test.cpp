#include "ostrel/login/packing.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"

namespace {

using ostrel::login::Bytes;
using ostrel::login::bytes_to_circom_limbs;
using ostrel::login::ClaimPosition;
using ostrel::login::find_claim_position;
using ostrel::login::little_endian_bytes_to_packed;
using Strings = std::vector<std::string>;

using ostrel::login::testkit::oracle_limbs;
using ostrel::login::testkit::oracle_packed;

TEST(FindClaimPosition, Table) {
  struct Case {
    std::string_view text;
    std::string_view key;
    std::size_t left, right;
    std::string_view value;
  };
  const std::string_view sample = R"({"aud":"abc","exp":17})";
  ASSERT_EQ(sample.size(), 22u);
  const Case cases[] = {
      {sample, R"("aud":)", 1, 11, "abc"},
      {sample, R"("exp":)", 13, 20, "17"},
      // An escaped quotation mark ends the value: the backslash stays in it.
      {R"({"sub":"a\"b"})", R"("sub":)", 1, 10, R"(a\)"},
      // Empty string: right = left + key length + 1.
      {R"({"nonce":""})", R"("nonce":)", 1, 10, ""},
      // White space after the colon is skipped; left still points at the key.
      {"{\"aud\": \t\r\n\f\"x\"}", R"("aud":)", 1, 14, "x"},
      // A blank before the closing brace belongs to a non-string value.
      {R"({"exp":17 })", R"("exp":)", 1, 9, "17 "},
      {R"({"exp": true,"a":1})", R"("exp":)", 1, 11, "true"},
      // Without a delimiter the value runs to the end of the text.
      {R"("exp":123)", R"("exp":)", 0, 8, "123"},
      // The first occurrence counts, even inside a nested object.
      {R"({"o":{"aud":"in"},"aud":"out"})", R"("aud":)", 6, 15, "in"},
      // The escaped form is kept as it stands in the text.
      {R"({"aud":"\u00e9"})", R"("aud":)", 1, 14, R"(\u00e9)"},
      {"{\"sub\":\"\xc3\xa9\"}", R"("sub":)", 1, 10, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const auto got = find_claim_position(c.text, c.key);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, (ClaimPosition{c.left, c.right, std::string(c.value)})) << c.text;
  }
}

TEST(FindClaimPosition, Errors) {
  struct Case {
    std::string_view text;
    std::string_view key;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"aud":"abc","exp":17})", R"("sub":)", "claim `\"sub\":` not found"},
      {"", R"("aud":)", "claim `\"aud\":` not found"},
      {R"({"aud" :"abc"})", R"("aud":)", "claim `\"aud\":` not found"},
      {"{\"aud\":", R"("aud":)", "claim `\"aud\":` missing value"},
      {"{\"aud\": \t\n", R"("aud":)", "claim `\"aud\":` missing value"},
      {R"({"aud":,"x":1})", R"("aud":)", "claim `\"aud\":` value format is invalid"},
      {R"({"aud":})", R"("aud":)", "claim `\"aud\":` value format is invalid"},
      {R"({"aud":  })", R"("aud":)", "claim `\"aud\":` value format is invalid"},
      {R"({"aud":"abc})", R"("aud":)", "claim `\"aud\":` missing closing quote"},
      {R"({"aud":"abc\})", R"("aud":)", "claim `\"aud\":` missing closing quote"},
  };
  for (const Case& c : cases) {
    const auto got = find_claim_position(c.text, c.key);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

// Random texts over the bytes that matter to the scan, each with the key
// planted at a random offset: a located claim starts at the key's first
// occurrence, and its value is the run of bytes that ends at `right` (a
// non-string value) or just before it (a string, `right` at its closing
// quote). Under ASan this also checks that nothing past the text is read.
TEST(FindClaimPosition, RandomTextsStayInBounds) {
  std::mt19937 rng(7);
  const std::string alphabet = "\"aud:, }{\\\t1x";
  const std::string key = R"("aud":)";
  std::size_t located = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    text.insert(rng() % (text.size() + 1), key);
    const auto got = find_claim_position(text, key);
    if (!got) {
      // The key is always there: only the value can be at fault.
      ASSERT_NE(got.error().message(), "claim `\"aud\":` not found") << text;
      continue;
    }
    ++located;
    ASSERT_EQ(got->left, text.find(key)) << text;
    ASSERT_LT(got->right, text.size()) << text;
    const std::size_t n = got->value.size();
    ASSERT_LE(got->left + key.size() + n, got->right + 1) << text;
    const bool quoted = text[got->right] == '"' && got->right >= n + 1 &&
                        text[got->right - n - 1] == '"' &&
                        text.compare(got->right - n, n, got->value) == 0;
    const bool bare = text.compare(got->right + 1 - n, n, got->value) == 0;
    ASSERT_TRUE(quoted || bare) << text << " -> " << got->value;
  }
  // About three in five planted keys are followed by a readable value.
  EXPECT_GT(located, 10000u);
}

TEST(Limbs, Table) {
  Bytes two_121(17, 0);
  two_121[1] = 0x02;  // 2^121 = 2^(8*15+1): bit 1 of the 16th byte from the end
  struct Case {
    Bytes bytes;
    Strings limbs;
  };
  const Case cases[] = {
      {{}, {"0"}},
      {{0x00, 0x00}, {"0"}},
      {{0x01, 0x00}, {"256"}},
      {{0x00, 0x00, 0x01, 0x00}, {"256"}},
      {two_121, {"0", "1"}},
      {Bytes(16, 0xFF), {"2658455991569831745807614120560689151", "127"}},  // 2^121-1, 2^7-1
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_to_circom_limbs(c.bytes), c.limbs);
}

TEST(Limbs, AgreeWithBignumOnRandomValues) {
  std::mt19937 rng(121);
  for (std::size_t len = 0; len <= 260; ++len) {
    Bytes bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    if (len > 3) bytes[0] = bytes[1] = 0;  // leading zero bytes add nothing
    EXPECT_EQ(bytes_to_circom_limbs(bytes), oracle_limbs(bytes)) << len;
  }
  // A full 2048-bit value has 17 limbs; one just below 2^1936 has 16.
  EXPECT_EQ(bytes_to_circom_limbs(Bytes(256, 0xFF)).size(), 17u);
  Bytes below(256, 0);
  std::fill(below.begin() + 14, below.end(), 0xFF);  // 242 bytes = 1936 bits
  EXPECT_EQ(bytes_to_circom_limbs(below).size(), 16u);
  EXPECT_EQ(bytes_to_circom_limbs(below), oracle_limbs(below));
}

TEST(Packing, Table) {
  struct Case {
    Bytes bytes;
    Strings packed;
  };
  const Case cases[] = {
      {{}, {"0"}},
      {{0x01, 0x00}, {"1"}},
      {{0x00, 0x01}, {"256"}},
      {Bytes(30, 0), {"0"}},
      {Bytes(32, 0), {"0", "0"}},
      {Bytes(32, 0xFF),
       {"452312848583266388373324160190187140051835877600158453279131187530910662655",
        "255"}},  // 2^248 - 1
      {Bytes(155, 0), {"0", "0", "0", "0", "0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(little_endian_bytes_to_packed(c.bytes), c.packed);
}

TEST(Packing, AgreesWithBignumOnRandomValues) {
  std::mt19937 rng(248);
  for (std::size_t len = 0; len <= 200; ++len) {
    Bytes bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
    const Strings got = little_endian_bytes_to_packed(bytes);
    EXPECT_EQ(got, oracle_packed(bytes)) << len;
    EXPECT_EQ(got.size(), len == 0 ? 1 : (len + 30) / 31);
  }
}

}  // namespace
