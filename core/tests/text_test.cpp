/*
 * Exercises the text helpers on UTF-8 written as escaped bytes, so expectations don't depend on
 * the source file's encoding. Validation, decoding and display are tested on ill-formed as well as
 * good input, because they must agree on where a bad sequence starts and ends. Trimming and
 * lower-casing are tested where Unicode rules differ from ASCII ones.
 */
#include "ostrel/core/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ostrel::core;

TEST(Text, Utf8ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_utf8("plain ascii"));
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC3"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_utf8("\xC0\xAF"));      // overlong
  // The literals are split because b is a hexadecimal digit: written together, the escape would
  // swallow it.
  EXPECT_EQ(from_utf8_lossy("a\xFF"
                            "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(from_utf8_lossy("\xE2\x82"
                            "x"),
            "\xEF\xBF\xBD"
            "x");
  // Three bytes of a four-byte sequence cut off by the end of input also give one replacement, not
  // three.
  EXPECT_EQ(from_utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(Text, FirstInvalidUtf8IsTheOffsetOfTheFirstBadSequence) {
  const struct {
    std::string_view bytes;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"", std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", 2},
      {"\xC0\xAF", 0},                 // overlong
      {"x\xED\xA0\x80", 1},            // surrogate
      {"\xC3\xA9\xF0\x9F\x98", 2},     // truncated at the end
      {"\xF4\x90\x80\x80", 0},         // beyond U+10FFFF
      {"ok\xE2\x82\xAC\xE2\x82x", 5},  // a good sequence, then a cut one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.offset) << debug_quoted(c.bytes);
    // Ties the two functions together: text is valid exactly when no offset is reported.
    EXPECT_EQ(is_utf8(c.bytes), !c.offset.has_value()) << debug_quoted(c.bytes);
  }
}

TEST(Text, CodePoints) {
  EXPECT_EQ(code_points(""), U"");
  EXPECT_EQ(code_points("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00E9\U0001F600");
  // Ill-formed subsequences count as one replacement character each.
  EXPECT_EQ(code_points("\xE2\x82x\xFF"), U"\uFFFDx\uFFFD");
}

TEST(Text, Displayable) {
  EXPECT_EQ(displayable("caf\xC3\xA9 ok"), "caf\xC3\xA9 ok");
  // The explicit length 3 keeps the NUL inside the view; a plain literal would end at "a".
  EXPECT_EQ(displayable(std::string_view("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  // Four replacements: an ill-formed byte, ESC, DEL and the two-byte control U+0085. The printable
  // "[1m" stays.
  EXPECT_EQ(displayable("\xFF\x1B[1m\x7F\xC2\x85"),
            "\xEF\xBF\xBD\xEF\xBF\xBD[1m\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, DebugQuoting) {
  EXPECT_EQ(debug_quoted("target/circuit/server"), "\"target/circuit/server\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // Quoting keeps the value of an ill-formed byte, where displayable would replace it.
  EXPECT_EQ(debug_quoted("x\xFFy"), "\"x\\xFFy\"");
  EXPECT_EQ(debug_char(U'x'), "'x'");
  EXPECT_EQ(debug_char(U'\''), "'\\''");
  EXPECT_EQ(debug_char(U'\n'), "'\\n'");
  EXPECT_EQ(debug_char(0x7F), "'\\u{7f}'");
}

TEST(Text, UnicodeWhiteSpaceTrim) {
  EXPECT_EQ(trim_unicode_whitespace("  ab \n"), "ab");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"
                                    "ab"
                                    "\xC2\xA0"),
            "ab");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "ab"),
            "\xE2\x80\x8B"
            "ab");  // ZWSP is not
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
}

TEST(Text, FullUnicodeLowerCase) {
  EXPECT_EQ(to_lower_unicode("TRUE"), "true");
  EXPECT_EQ(to_lower_unicode("Yes"), "yes");
  EXPECT_EQ(to_lower_unicode("\xC3\x96N"), "\xC3\xB6n");                // ÖN
  // One code point becomes two, i and U+0307, so the result can be longer than the input: two
  // bytes give three.
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                 // İ
  // Sigma lowers to its final form at the end of a word, but only after another letter.
  EXPECT_EQ(to_lower_unicode("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος
  EXPECT_EQ(to_lower_unicode("\xCE\xA3"), "\xCF\x83");                  // Σ alone -> σ
}

}  // namespace
