/*
 * Checks the request-side helpers of the HTTP API in process, with no server running: how errors
 * become statuses, how JSON numbers and lists become bytes, how the JSON reader walks and refuses
 * text, and how reply bodies are laid out. A typical test parses a literal, hands the node to a
 * helper and compares the complete message, position included, so a change of wording or of column
 * counting fails here. Positions are a line and a column counted from 1, and the column restarts
 * on each line. The tests share no state and can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel/server/api/handler_support.hpp"
#include "ostrel/server/api/json_reader.hpp"

namespace {

using namespace ostrel::server;

// Takes ints so that a braced list needs no casts at the call. The cast keeps only the low eight
// bits, so callers must stay within 0 to 255: 256 would become 0 without complaint.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Statuses follow the error's kind, never its text: the same message is the
// client's fault (400) or the deployment's (500) by kind alone, and an error
// nobody classified is the service's (500).
TEST(ApiErrors, StatusFollowsTheKind) {
  using ostrel::ErrorCode;
  const std::string text = "token-signing key is not configured";
  EXPECT_EQ(to_api_error(ostrel::Error(text)).status, 500);
  EXPECT_EQ(to_api_error(ostrel::Error(ErrorCode::kInvalidArgument, text)).status, 400);
  const ostrel::Error deployment(ErrorCode::kFailedPrecondition, text);
  const ApiError wrapped = to_api_error(deployment.context("failed to build the circuit input"));
  EXPECT_EQ(wrapped.status, 500);
  // Only the outermost context reaches the reply: the inner text about the signing key must not
  // show up in the message.
  EXPECT_EQ(wrapped.message, "failed to build the circuit input");
  // The whole map, and the endpoints' exceptions to it.
  const struct {
    ErrorCode code;
    // Expected status by site: `any` is the default, `issuance` is kTokenIssuance, `lookup` is
    // kJobLookup. Issuance turns each kind into 500, while lookup differs from the default in one
    // row, where kNotFound goes from 404 to 400.
    std::uint16_t any, issuance, lookup;
  } cases[] = {
      {ErrorCode::kUnknown, 500, 500, 500},     {ErrorCode::kInvalidArgument, 400, 500, 400},
      {ErrorCode::kNotFound, 404, 500, 400},    {ErrorCode::kFailedPrecondition, 500, 500, 500},
      {ErrorCode::kUnavailable, 503, 500, 503}, {ErrorCode::kCancelled, 503, 500, 503},
      {ErrorCode::kInternal, 500, 500, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_for(c.code), c.any) << static_cast<int>(c.code);
    EXPECT_EQ(status_for(c.code, ErrorSite::kTokenIssuance), c.issuance)
        << static_cast<int>(c.code);
    EXPECT_EQ(status_for(c.code, ErrorSite::kJobLookup), c.lookup) << static_cast<int>(c.code);
  }
}

TEST(ApiConversions, VecU64ToU8) {
  // One element short of 32. The message has to give both the wanted and the received length.
  const auto short_pk = vec_u64_to_u8("ephemeral_pk", std::vector<std::uint64_t>(31, 1), 32);
  ASSERT_FALSE(short_pk);
  EXPECT_EQ(short_pk.error().status, 400);
  EXPECT_EQ(short_pk.error().message, "Field `ephemeral_pk` length must be 32, got 31");

  std::vector<std::uint64_t> one_big(32, 255);
  // 256 is the smallest value that does not fit a byte; a plain narrowing would turn it into 0.
  // Its neighbours are all 255, the highest value allowed, so a single bad element is enough to
  // refuse the list.
  one_big[7] = 256;
  const auto big = vec_u64_to_u8("ephemeral_pk", one_big, 32);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Field `ephemeral_pk` must contain integers between 0 and 255");

  const auto all = vec_u64_to_u8("ephemeral_pk", std::vector<std::uint64_t>(32, 255), 32);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<std::uint8_t>(32, 255));

  // An empty list is no special case: it fails the length check with a count of 0.
  EXPECT_EQ(vec_u64_to_u8("salt", {}, 8).error().message, "Field `salt` length must be 8, got 0");
  // Length is checked before range.
  EXPECT_EQ(vec_u64_to_u8("x", {300, 1}, 8).error().message, "Field `x` length must be 8, got 2");
}

TEST(ApiConversions, IntOrBytesToVec) {
  // An integer is written as eight big-endian bytes. 4919 is 0x1337, so six zero bytes come first
  // and 0x13, 0x37 last.
  EXPECT_EQ(*int_or_bytes_to_vec("user_rand", IntOrBytes{std::uint64_t{4919}}, 8),
            bytes({0, 0, 0, 0, 0, 0, 0x13, 0x37}));
  EXPECT_EQ(*int_or_bytes_to_vec("user_rand", IntOrBytes{std::uint64_t{0}}, 8),
            std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(*int_or_bytes_to_vec("user_rand", IntOrBytes{UINT64_MAX}, 8),
            std::vector<std::uint8_t>(8, 0xFF));
  EXPECT_EQ(
      *int_or_bytes_to_vec("x", IntOrBytes{std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}}, 8),
      bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(
      int_or_bytes_to_vec("x", IntOrBytes{std::vector<std::uint64_t>{1, 2, 3}}, 8).error().message,
      "Field `x` length must be 8, got 3");
  // The length is right here, so the range check is reached. A list gets the same two messages as
  // in vec_u64_to_u8.
  EXPECT_EQ(
      int_or_bytes_to_vec("x", IntOrBytes{std::vector<std::uint64_t>{300, 0, 0, 0, 0, 0, 0, 0}}, 8)
          .error()
          .message,
      "Field `x` must contain integers between 0 and 255");
  // The integer form fits 8-byte fields only. The width of 32 is an argument of the calling code
  // and not something the client sent, hence 500 and not 400.
  const auto wide = int_or_bytes_to_vec("pk", IntOrBytes{std::uint64_t{1}}, 32);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().status, 500);
  EXPECT_EQ(wide.error().message, "Field `pk` only supports 8-byte integer representation");
}

// Reading settles only the shape of the value. `[]` and `[1,2,3]` pass although no 8-byte field
// could take them, since int_or_bytes_to_vec judges the length later. 2^64-1 is accepted and 2^64
// refused, and `1e2` is refused although it equals 100.
TEST(ApiConversions, ReadingIntOrBytes) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {{"0", true},
               {"18446744073709551615", true},
               {"[]", true},
               {"[1,2,3]", true},
               {"-1", false},
               {"1.5", false},
               {"1e2", false},
               {"\"7\"", false},
               {"null", false},
               {"{}", false},
               {"18446744073709551616", false},
               {"[1,-1]", false},
               {"[1,\"2\"]", false}};
  for (const auto& c : cases) {
    const auto node = parse(c.json);
    // Every text in the table is valid JSON, so a refusal has to come from read_int_or_bytes and
    // not from the parser.
    ASSERT_TRUE(node) << c.json;
    const auto v = read_int_or_bytes(*node, "user_rand");
    EXPECT_EQ(v.has_value(), c.ok) << c.json;
    if (!c.ok) {
      // The error is placed at the end of the whole value, not at the bad element: `[1,-1]` gives
      // column 6, though `-1` ends at column 5.
      EXPECT_EQ(v.error().describe(),
                "user_rand: data did not match any variant of untagged enum IntOrBytes at line 1 "
                "column " +
                    std::to_string(std::string_view(c.json).size()));
    }
  }
}

TEST(JsonReader, SyntaxErrorsDescribeThePosition) {
  const struct {
    const char* text;
    const char* description;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\n  \"a\": tru}", "expected ident at line 2 column 11"},
      {"{\"a\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"{\"a\":\"\xFF\"}", "invalid unicode code point at line 1 column 7"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto node = parse(c.text);
    ASSERT_FALSE(node) << c.text;
    EXPECT_EQ(node.error().description, c.description) << c.text;
  }
}

TEST(JsonReader, StopsAfterTheFirstValueAndKeepsNumberKinds) {
  const auto doc =
      parse("{\"a\":[1,-2,2.5,18446744073709551616,-0],\"b\":\"\\u00e9\\ud83d\\ude00\"} trailing");
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  std::vector<Value::Kind> kinds;
  std::string b;
  doc->for_each_member([&](std::string_view name, const Value& member) {
    names.emplace_back(name);
    // Runs for `b` too, which is a string. The five kinds expected below all come from `a`, so a
    // value that is not an array yields no elements.
    member.for_each_element([&](const Value& element) {
      kinds.push_back(element.kind());
      return true;
    });
    if (name == "b") b = member.string();
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // The kind follows the value as well as the sign: 18446744073709551616 is one past the 64-bit
  // range and becomes floating, and `-0` counts as unsigned while `-2` is negative.
  EXPECT_EQ(kinds, (std::vector<Value::Kind>{Value::Kind::kUnsignedInt, Value::Kind::kNegativeInt,
                                             Value::Kind::kFloating, Value::Kind::kFloating,
                                             Value::Kind::kUnsignedInt}));
  EXPECT_EQ(b, "\xC3\xA9\xF0\x9F\x98\x80");
  // The source ends at the closing brace and leaves out ` trailing`. The text is a single line, so
  // the end column equals its length.
  EXPECT_EQ(doc->source().size(), doc->source().rfind('}') + 1);
  EXPECT_EQ(doc->end().column, doc->source().size());
}

// The nesting limit is that of every JSON text the service reads: 128 levels.
TEST(JsonReader, NestingLimit) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(parse(nested(128)));
  // The object uses one level, which leaves 127 for the arrays.
  EXPECT_TRUE(parse("{\"a\":" + nested(127) + "}"));
  EXPECT_EQ(parse(nested(129)).error().description,
            "recursion limit exceeded at line 1 column 129");
  // The column is that of the bracket that goes too deep. `{"a":` takes 5 columns and the 128th
  // bracket opens level 129, so 5 + 128 = 133.
  EXPECT_EQ(parse("{\"a\":" + nested(128) + "}").error().description,
            "recursion limit exceeded at line 1 column 133");
  // The limit is reported at bracket 129, before the reader can notice that nothing is closed.
  EXPECT_EQ(parse(std::string(200, '[')).error().description,
            "recursion limit exceeded at line 1 column 129");
}

// Values of a checked body, read where they lie.
TEST(JsonReader, ValuesAndTheirPositions) {
  const std::string text = "{\n \"k\\u0065y\": [ true , null, \"x\\n\" ],\n \"n\": 12 }";
  const auto doc = parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->kind(), Value::Kind::kObject);
  EXPECT_EQ(doc->size(), 2u);
  std::vector<std::string> seen;
  doc->for_each_member([&](std::string_view name, const Value& member) {
    const auto end = member.end();
    seen.push_back(fmt::format("{}={} {}:{}", name, member.source(), end.line, end.column));
    if (member.kind() == Value::Kind::kArray) {
      EXPECT_EQ(member.size(), 3u);
      member.for_each_element([&](const Value& e) {
        const auto at = e.end();
        seen.push_back(fmt::format("{} {}:{}", unexpected(e), at.line, at.column));
        return true;
      });
    }
    return true;
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"(key=[ true , null, "x\n" ] 2:35)", "boolean `true` 2:19",
                                      "null 2:26", R"(string "x\n" 2:33)", "n=12 3:8"}));
}

TEST(JsonReader, VisitFieldsRefusesDuplicatesOfKnownFieldsOnly) {
  const auto node = parse(R"({"x":1,"x":2,"jwt":"a","jwt":"b"})");
  std::vector<std::string> visited;
  // `x` is not in the list of known fields, so its repeat is ignored and the callback never sees
  // it. The second `jwt` is refused before the callback runs for it, at the end of its value,
  // column 32.
  const auto r = visit_fields(*node, "P", {"jwt"}, [&](std::string_view name, const Value&) {
    visited.emplace_back(name);
    // An empty optional reports no error, and the walk goes on.
    return std::optional<TypeError>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "duplicate field `jwt` at line 1 column 32");
  EXPECT_EQ(visited, std::vector<std::string>{"jwt"});
  const auto array = parse("[1]");
  // The value is refused for not being an object before any field is visited, so an empty callback
  // is enough.
  EXPECT_EQ(visit_fields(*array, "ProofGeneratePayload", {}, {}).error().describe(),
            "invalid type: sequence, expected struct ProofGeneratePayload at line 1 column 3");
}

TEST(ApiEnvelope, ErrorBodyIsExact) {
  // The body is compared byte for byte, so the order of the members counts: `success` comes first
  // in both kinds of reply.
  const auto r = error_response(ApiError{"job not found", 400});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"success":false,"error":"job not found"})");
  EXPECT_EQ(success_response({{"job_id", "x"}}).body, R"({"success":true,"job_id":"x"})");
}

TEST(ApiPath, JobIdSegments) {
  EXPECT_TRUE(read_job_id("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  // `%2D` is a hyphen: the segment is decoded before it is checked as an id.
  EXPECT_TRUE(read_job_id("67e55044%2D10b1-426f-9247-bb680e5fe0c8"));
  const auto bad = read_job_id("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400u);
  EXPECT_EQ(bad.error().body.rfind("Invalid URL: ", 0), 0u);
  // Malformed escapes stay as they are: `%zz` has no hex digits and `%4` is cut short. With
  // `true`, `+` becomes a space.
  EXPECT_EQ(percent_decode("a%20b+c%zz%4", true), "a b c%zz%4");
}

}  // namespace
