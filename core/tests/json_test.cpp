#include "ostrel/core/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

TEST(Json, PrettyPrintsWithTwoSpacesAndNoTrailingNewline) {
  boost::json::object obj;
  obj["message"] = boost::json::array{"1", "0"};
  obj["message_length"] = "2";
  obj["empty"] = boost::json::array{};
  obj["nested"] = boost::json::object{{"a", 1}};
  obj["none"] = boost::json::object{};
  obj["text"] = "quote\" \\ \n";
  EXPECT_EQ(ostrel::json::to_pretty(obj),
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
  obj["m"] = boost::json::array{true, 18446744073709551615ull};
  EXPECT_EQ(ostrel::json::to_compact(obj), R"({"z":1,"a":null,"m":[true,18446744073709551615]})");
}

}  // namespace
