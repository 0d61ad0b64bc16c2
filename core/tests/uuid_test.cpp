/*
 * Checks UUID generation, parsing and error messages. Generated values are judged by their text
 * form, and accepted spellings must all print as the same lower-case hyphenated text. Refused
 * input must yield an error whose message counts characters, not bytes.
 */
#include "ostrel/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using ostrel::Uuid;

TEST(Uuid, RandomV4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string s = Uuid::random_v4().to_string();
    ASSERT_EQ(s.size(), 36u);
    // Index 14 is the first digit of the third group (8+1+4+1), which holds the version.
    EXPECT_EQ(s[14], '4');
    // The variant fixes the top two bits of this digit to 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesTheUsualForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string& form : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                  std::string("67e5504410b1426f9247bb680e5fe0c8"),
                                  "{" + canonical + "}", "urn:uuid:" + canonical}) {
    const auto id = Uuid::parse(form);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), canonical);
  }
}

TEST(Uuid, RefusesMalformedText) {
  // In turn: empty, not hexadecimal, one digit short, a wrong separator, a wrong last digit, an
  // unclosed brace and a trailing space, which is not trimmed.
  for (const std::string_view bad :
       {"", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044x10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

// The messages count characters: "é" is one character of two bytes, and
// an ill-formed byte is one character as it is shown (U+FFFD).
TEST(Uuid, MessagesCountCharacters) {
  const std::string hex36 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Positions count from 1, so the hyphen at index 8 is position 9. Replacing it with the
  // three-byte U+2010 gives 38 bytes but still 36 characters, so the complaint is about that
  // position and not the length.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"caf\xC3\xA9",
       "invalid UUID caf\xC3\xA9: expected 32 hexadecimal digits or 36 characters in groups of "
       "8-4-4-4-12, found 4 characters"},
      {"ab\xFF",
       "invalid UUID ab\xFF: expected 32 hexadecimal digits or 36 characters in groups of "
       "8-4-4-4-12, found 3 characters"},
      // 36 characters in 37 bytes: read as the hyphenated form.
      {hex36.substr(0, 35) + "\xC3\xA9",
       "invalid UUID " + hex36.substr(0, 35) + "\xC3\xA9: invalid character at position 36"},
      {"\xC3\xA9" + hex36.substr(1),
       "invalid UUID \xC3\xA9" + hex36.substr(1) + ": invalid character at position 1"},
      {hex36.substr(0, 8) + "\xE2\x80\x90" + hex36.substr(9), "invalid UUID " + hex36.substr(0, 8) +
                                                                  "\xE2\x80\x90" + hex36.substr(9) +
                                                                  ": expected '-' at position 9"},
      {"abc",
       "invalid UUID abc: expected 32 hexadecimal digits or 36 characters in groups of "
       "8-4-4-4-12, found 3 characters"},
  };
  for (const auto& c : cases) {
    const auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message(), c.message);
    // The code is the same whether the length, a digit or a separator is at fault.
    EXPECT_EQ(id.error().code(), ostrel::ErrorCode::kInvalidArgument);
  }
}

}  // namespace
