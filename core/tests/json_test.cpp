/*
 * Fixes the exact text of the JSON writers and the behaviour of ExactJson, which carries numbers
 * through without converting them. Expected results are whole strings, so a change in spacing,
 * member order or escaping fails a test. The inputs lean on cases an ordinary parse and print
 * would alter, such as numbers beyond the range of a double, repeated names and punctuation inside
 * strings.
 */
#include "ostrel/core/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

TEST(Json, PrettyPrintsWithTwoSpacesAndNoTrailingNewline) {
  boost::json::object obj;
  obj["message"] = boost::json::array{"1", "0"};
  obj["message_length"] = "2";
  // Empty arrays and objects stay on one line, even in the indented layout.
  obj["empty"] = boost::json::array{};
  obj["nested"] = boost::json::object{{"a", 1}};
  obj["none"] = boost::json::object{};
  obj["text"] = "quote\" \\ \n";
  EXPECT_EQ(ostrel::core::to_pretty(obj),
            "{\n"
            "  \"message\": [\n"
            "    \"1\",\n"
            "    \"0\"\n"
            "  ],\n"
            "  \"message_length\": \"2\",\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"a\": 1\n"
            "  },\n"
            "  \"none\": {},\n"
            "  \"text\": \"quote\\\" \\\\ \\n\"\n"
            "}");
}

TEST(Json, CompactKeepsInsertionOrder) {
  boost::json::object obj;
  obj["z"] = 1;
  obj["a"] = nullptr;
  // The largest unsigned 64-bit value: going through a double or a signed integer would change it.
  obj["m"] = boost::json::array{true, 18446744073709551615ull};
  EXPECT_EQ(ostrel::core::to_compact(obj), R"({"z":1,"a":null,"m":[true,18446744073709551615]})");
}

TEST(Json, ExactJsonKeepsNumbersAsWritten) {
  // Each row gives an input and its expected compact form. As doubles, 1e400 would overflow and
  // -4.9e-500 would shrink to zero, so the written digits must be kept. In the row with nested
  // objects the second "a" replaces the first one whole, so the inner "b" disappears and is not
  // merged.
  const struct {
    const char* text;
    const char* compact;
  } cases[] = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"1e400", "1e400"},
      {"-4.9e-500", "-4.9e-500"},
      {" 1.5 ", "1.5"},
      {"-0", "-0"},
      {"[1.0, 2E+3 ,\n-1e-7]", "[1.0,2E+3,-1e-7]"},
      {R"({ "a" : 18446744073709551616, "b":[ ], "c":{}, "d":[{"e":null}], "f":true, "g":false })",
       R"({"a":18446744073709551616,"b":[],"c":{},"d":[{"e":null}],"f":true,"g":false})"},
      // Member order is kept; a repeated name keeps its first place and its last value,
      // in nested objects too, and an array value may replace a number.
      {R"({"z":1,"a":2,"z":3})", R"({"z":3,"a":2})"},
      {R"({"z":1.10,"a":{"b":1,"b":[2.50,1e400]},"z":{"q":0},"a":{"c":1,"c":2}})",
       R"({"z":{"q":0},"a":{"c":2}})"},
      {R"([{"x":1,"y":2,"x":12345678901234567890123}])",
       R"([{"x":12345678901234567890123,"y":2}])"},
      // Names are compared after unescaping.
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      // Strings are re-escaped as the serialiser writes them.
      {R"(["\u00e9\/\"\\\n\u0001"])", "[\"\xC3\xA9/\\\"\\\\\\n\\u0001\"]"},
  };
  for (const auto& c : cases) {
    const auto parsed = ostrel::core::ExactJson::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->compact(), c.compact) << c.text;
  }
  // A value built in memory; the default is null.
  EXPECT_EQ(ostrel::core::ExactJson::from_value(boost::json::object{{"exp", 1729448648}}).compact(),
            R"({"exp":1729448648})");
  EXPECT_EQ(ostrel::core::ExactJson().compact(), "null");
}

TEST(Json, ExactJsonRefusesWhatIsNotOneJsonValue) {
  // Nesting of exactly kMaxDepth is accepted and one level more is refused, which tests the limit
  // from both sides.
  const std::string deepest =
      std::string(ostrel::core::kMaxDepth, '[') + std::string(ostrel::core::kMaxDepth, ']');
  EXPECT_TRUE(ostrel::core::ExactJson::parse(deepest));
  const std::string deeper = "[" + deepest + "]";
  // Each text breaks a different rule, among them text after the value, a trailing comma, a
  // leading zero, a byte that is not UTF-8, a comment and an array left open.
  for (const std::string& text :
       {std::string(""), std::string("{\"a\":1} x"), std::string("[1,]"), std::string("01"),
        std::string("NaN"), std::string("Infinity"), std::string("\"\xFF\""),
        std::string("// c\n1"), std::string("[1"), deeper}) {
    const auto parsed = ostrel::core::ExactJson::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error().message().empty());
  }
  // The text must be the library's own message for depth, which tells this refusal apart from a
  // plain syntax error.
  EXPECT_EQ(ostrel::core::ExactJson::parse(deeper).error().message(),
            boost::json::make_error_code(boost::json::error::too_deep).message());
}

TEST(Json, PrettyTextLaysOutCompactText) {
  // The name and the value of "b" contain quotes, brackets, commas and colons, so the layout must
  // know when it is inside a string. 1e400 passes through as written.
  EXPECT_EQ(ostrel::core::pretty_text(R"({"a":[1e400,{}],"b\"[,:":"x,{}:","c":[],"d":{"e":[[]]}})"),
            "{\n"
            "  \"a\": [\n"
            "    1e400,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\\\"[,:\": \"x,{}:\",\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(ostrel::core::pretty_text("7"), "7");
  // The string is one escaped backslash. Its closing quote follows a backslash but is not escaped,
  // so looking back just one character would miss the end of the string.
  EXPECT_EQ(ostrel::core::pretty_text(R"("\\")"), R"("\\")");
}

// One blank per level is the layout of JSON.stringify(value, null, 1), which
// the toolchain's proof, public-signals and key files use.
TEST(Json, PrettyTextWithOneBlankIndentation) {
  boost::json::object proof;
  proof["pi_a"] = boost::json::array{"1", "2", "1"};
  proof["pi_b"] = boost::json::array{boost::json::array{"3", "4"}, boost::json::array{"5", "6"}};
  proof["protocol"] = "groth16";
  proof["nPublic"] = 2;
  proof["IC"] = boost::json::array();
  // The second argument is the number of blanks per level, so the innermost numbers of pi_b, three
  // levels deep, get three. Without the argument the step is two.
  EXPECT_EQ(ostrel::core::to_pretty(proof, 1),
            "{\n"
            " \"pi_a\": [\n"
            "  \"1\",\n"
            "  \"2\",\n"
            "  \"1\"\n"
            " ],\n"
            " \"pi_b\": [\n"
            "  [\n"
            "   \"3\",\n"
            "   \"4\"\n"
            "  ],\n"
            "  [\n"
            "   \"5\",\n"
            "   \"6\"\n"
            "  ]\n"
            " ],\n"
            " \"protocol\": \"groth16\",\n"
            " \"nPublic\": 2,\n"
            " \"IC\": []\n"
            "}");
}

}  // namespace
