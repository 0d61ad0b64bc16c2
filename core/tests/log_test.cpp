/*
 * Checks the text and JSON layouts of log lines, then the delivery of lines to a sink. The layout
 * tests call the formatters directly with a fixed time, so whole lines can be compared. The
 * delivery tests install capture() with a Captured object and log through the public calls. Sink
 * and format are shared by the whole process, so those tests put them back before they check what
 * was collected.
 */
#include "ostrel/core/log.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ostrel::UtcTime;
using ostrel::core::log::Level;
using ostrel::core::log::Span;

// Prints as 2025-03-01T08:15:30.123456Z: lines show microseconds, and the last three digits, 789,
// are cut off and not rounded.
const UtcTime kTime{1740816930, 123'456'789};

TEST(Log, PlainLineLayout) {
  // Levels are right-aligned in five columns, which gives INFO and WARN a second blank before
  // them. An empty span adds nothing to the line, not even a colon.
  EXPECT_EQ(
      ostrel::core::log::format_line(kTime, Level::kInfo, Span{}, "ostrel_server",
                                     "starting ostrel-server", {{"addr", "0.0.0.0:8080"}}, false),
      "2025-03-01T08:15:30.123456Z  INFO ostrel_server: starting ostrel-server "
      "addr=0.0.0.0:8080\n");
  EXPECT_EQ(ostrel::core::log::format_line(
                kTime, Level::kWarn, Span{}.child("run_once"), "ostrel_server::housekeeping",
                "failed to remove job directory",
                {{"error", "Permission denied (os error 13)"}, {"path", "/x"}}, false),
            "2025-03-01T08:15:30.123456Z  WARN run_once: ostrel_server::housekeeping: failed to "
            "remove job directory error=Permission denied (os error 13) path=/x\n");
  // With an empty message a single blank separates the target from the fields.
  EXPECT_EQ(
      ostrel::core::log::format_line(kTime, Level::kError, Span{}, "t", "", {{"a", "1"}}, false),
      "2025-03-01T08:15:30.123456Z ERROR t: a=1\n");
}

TEST(Log, NestedSpansWithFields) {
  // Each child() call adds a level beneath the span it is called on, so names read from outermost
  // to innermost. The braces appear only for a span with fields.
  const Span span = Span{}.child("generate_proof", {{"job_id", "abc"}}).child("ensure");
  EXPECT_EQ(span.render(false), "generate_proof{job_id=abc}:ensure");
  EXPECT_EQ(
      ostrel::core::log::format_line(kTime, Level::kInfo, span, "ostrel_shared", "ok", {}, false),
      "2025-03-01T08:15:30.123456Z  INFO generate_proof{job_id=abc}:ensure: ostrel_shared: "
      "ok\n");
}

TEST(Log, ColouredLineCarriesAnsiCodesAndTheSameText) {
  const std::string line = ostrel::core::log::format_line(
      kTime, Level::kInfo, Span{}.child("list_jobs"), "ostrel_server", "hello", {{"k", "v"}}, true);
  // The colour also covers the padding blank, so the level keeps its width of five once the codes
  // are removed.
  EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      // Jumps to the 'm' that ends the colour code, and the loop's own increment then steps past
      // it.
      i = line.find('m', i);
      continue;
    }
    stripped += line[i];
  }
  EXPECT_EQ(stripped, "2025-03-01T08:15:30.123456Z  INFO list_jobs: ostrel_server: hello k=v\n");
}

struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The sink is a plain function with an untyped context, so the pointer given to set_sink must be a
// Captured. The line is copied because the view does not own its text.
void capture(std::string_view line, void* context) {
  auto* c = static_cast<Captured*>(context);
  std::lock_guard lock(c->mutex);
  c->lines.emplace_back(line);
}

TEST(Log, InfoThresholdAndWholeLinesFromManyThreads) {
  Captured captured;
  ostrel::core::log::set_sink(&capture, &captured, false);
  // Below the threshold, so it must not reach the sink: a 201st line would fail the count.
  ostrel::core::log::debug({}, "t", "dropped");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      const Span span = Span{}.child("worker", {{"n", std::to_string(t)}});
      for (int i = 0; i < 50; ++i) ostrel::core::log::info(span, "t", "event");
    });
  }
  for (auto& th : threads) th.join();
  // The sink points at a local object, so it is removed before the test can return. The threads
  // are joined first, so no line is still on its way.
  ostrel::core::log::set_sink(nullptr, nullptr, false);
  // Four threads times 50 events, with none lost or split.
  ASSERT_EQ(captured.lines.size(), 200u);
  for (const auto& line : captured.lines) {
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(" INFO worker{n="), std::string::npos) << line;
  }
}

TEST(Log, JsonLineLayout) {
  const Span span = Span{}.child("generate_proof", {{"job_id", "abc"}}).child("ensure");
  // job_id appears in the event and in the span, and both are kept in their own place. Field
  // values are written as strings, even "600".
  EXPECT_EQ(ostrel::core::log::format_json_line(kTime, Level::kWarn, span, "ostrel_server::workers",
                                                "job execution timed out",
                                                {{"job_id", "abc"}, {"timeout_secs", "600"}}),
            R"({"time":"2025-03-01T08:15:30.123456Z","level":"WARN",)"
            R"("target":"ostrel_server::workers","message":"job execution timed out",)"
            R"("fields":{"job_id":"abc","timeout_secs":"600"},)"
            R"("spans":[{"name":"generate_proof","fields":{"job_id":"abc"}},)"
            R"({"name":"ensure","fields":{}}]})"
            "\n");
  // Unlike the text layout, empty parts stay in the line, so a reader finds the same keys each
  // time.
  EXPECT_EQ(ostrel::core::log::format_json_line(kTime, Level::kInfo, Span{}, "t", "", {}),
            R"({"time":"2025-03-01T08:15:30.123456Z","level":"INFO","target":"t","message":"",)"
            R"("fields":{},"spans":[]})"
            "\n");
}

// Every value survives the trip through a JSON parser unchanged, except bytes
// that are not UTF-8, which become U+FFFD.
TEST(Log, JsonLineEscapesAndRepairsValues) {
  // The explicit length 9 keeps the text after the zero byte. In the last row two bytes of an
  // unfinished three-byte character become one replacement character, not two.
  const struct {
    std::string value;
    std::string parsed;
  } cases[] = {
      {"plain", "plain"},
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"line\nbreak\r\ttab", "line\nbreak\r\ttab"},
      {std::string("nul\0and\x01\x1f", 9), std::string("nul\0and\x01\x1f", 9)},
      {"[\"circom\", \"--r1cs\"]", "[\"circom\", \"--r1cs\"]"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The same value goes in as span field, message and event field, so all three places must
    // escape it.
    const std::string line = ostrel::core::log::format_json_line(
        kTime, Level::kInfo, Span{}.child("s", {{"k", c.value}}), "t", c.value, {{"v", c.value}});
    ASSERT_EQ(line.back(), '\n');
    // Line breaks inside a value have to be escaped, which leaves the closing one as the only raw
    // line break.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per event";
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    EXPECT_EQ(doc.at("message").as_string(), c.parsed);
    EXPECT_EQ(doc.at("fields").at("v").as_string(), c.parsed);
    EXPECT_EQ(doc.at("spans").at(0).at("fields").at("k").as_string(), c.parsed);
  }
}

TEST(Log, FormatChoiceAppliesToTheSink) {
  Captured captured;
  // Colour is switched on here, and only the text line may show it. The format then changes twice
  // without the sink being set again.
  ostrel::core::log::set_sink(&capture, &captured, true);
  ostrel::core::log::set_format(ostrel::core::log::Format::kJson);
  ostrel::core::log::info(Span{}.child("list_jobs"), "t", "as json", {{"k", "v"}});
  // Also restores the format that the other sink test expects.
  ostrel::core::log::set_format(ostrel::core::log::Format::kText);
  ostrel::core::log::info({}, "t", "as text");
  ostrel::core::log::set_sink(nullptr, nullptr, false);
  ASSERT_EQ(captured.lines.size(), 2u);
  const boost::json::value doc = boost::json::parse(captured.lines[0]);
  EXPECT_EQ(doc.at("message").as_string(), "as json");
  EXPECT_EQ(doc.at("spans").at(0).at("name").as_string(), "list_jobs");
  EXPECT_EQ(captured.lines[0].find('\x1b'), std::string::npos) << "JSON lines are never coloured";
  EXPECT_NE(captured.lines[1].find("\x1b[32m INFO\x1b[0m"), std::string::npos);
}

}  // namespace
