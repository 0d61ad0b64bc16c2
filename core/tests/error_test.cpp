/*
 * Pins down how errors are built, wrapped, compared, printed and passed on. An Error heads a chain
 * that runs from the newest context down to the root cause; the earlier tests check its kinds and
 * links, and the report tests check the text printed from it. Small helper functions then run the
 * propagation macros in plain functions and in a coroutine, with a shared counter that shows when
 * the context text is evaluated.
 */
#include "ostrel/core/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

TEST(Error, ContextKeepsTheOldErrorAsCause) {
  const ostrel::Error inner("No such file or directory (os error 2)");
  const ostrel::Error outer = inner.context("failed to create directory: /x");
  EXPECT_EQ(outer.message(), "failed to create directory: /x");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(*outer.cause(), inner);
  // causes() lists only what lies beneath the error, without its own message.
  EXPECT_EQ(outer.causes(), std::vector<std::string>{inner.message()});
}

TEST(Error, KindSurvivesContextAndComparison) {
  const ostrel::Error plain("x");
  EXPECT_EQ(plain.code(), ostrel::ErrorCode::kUnknown);
  const ostrel::Error missing(ostrel::ErrorCode::kFailedPrecondition, "no key");
  // context() takes no kind, so kFailedPrecondition has to be carried through both layers.
  const ostrel::Error wrapped = missing.context("cannot sign").context("request failed");
  EXPECT_EQ(wrapped.code(), ostrel::ErrorCode::kFailedPrecondition);
  EXPECT_NE(missing, ostrel::Error("no key"));  // same text, other kind
}

// Each maker gives its own kind and the message as it is; with a cause, the
// new kind replaces the cause's and the cause is kept.
TEST(Error, MakersGiveTheirKind) {
  using ostrel::ErrorCode;
  // The makers return std::unexpected, which converts to a Result of any value type, as the
  // Result<int> below shows.
  const struct {
    std::unexpected<ostrel::Error> made;
    ErrorCode code;
  } cases[] = {
      {ostrel::invalid_argument("m"), ErrorCode::kInvalidArgument},
      {ostrel::not_found("m"), ErrorCode::kNotFound},
      {ostrel::failed_precondition("m"), ErrorCode::kFailedPrecondition},
      {ostrel::unavailable("m"), ErrorCode::kUnavailable},
      {ostrel::cancelled("m"), ErrorCode::kCancelled},
      {ostrel::internal("m"), ErrorCode::kInternal},
      {ostrel::fail("m"), ErrorCode::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made.error().code(), c.code);
    EXPECT_EQ(c.made.error().message(), "m");
    EXPECT_EQ(c.made.error().cause(), nullptr);
  }
  const ostrel::Error cause(ErrorCode::kInternal, "inner");
  const ostrel::Result<int> wrapped = ostrel::invalid_argument("outer", cause);
  // The cause is kInternal, so this kind can only have come from the maker.
  EXPECT_EQ(wrapped.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(wrapped.error().message(), "outer");
  ASSERT_NE(wrapped.error().cause(), nullptr);
  EXPECT_EQ(*wrapped.error().cause(), cause);
  EXPECT_EQ(ostrel::not_found("a", cause).error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(ostrel::failed_precondition("a", cause).error().code(), ErrorCode::kFailedPrecondition);
  EXPECT_EQ(ostrel::unavailable("a", cause).error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(ostrel::internal("a", ostrel::Error("x")).error().code(), ErrorCode::kInternal);
}

TEST(Error, FatalReportLayouts) {
  const ostrel::Error none("failed to install signal handler");
  EXPECT_EQ(ostrel::fatal_report(none), "Error: failed to install signal handler\n");

  // A single cause is printed without an index. Numbering starts with the second cause, as the
  // chain below shows.
  const ostrel::Error one("failed to parse OSTREL_SERVER_BIND_ADDR",
                          ostrel::Error("invalid socket address syntax"));
  EXPECT_EQ(ostrel::fatal_report(one),
            "Error: failed to parse OSTREL_SERVER_BIND_ADDR\n"
            "\n"
            "Caused by:\n"
            "    invalid socket address syntax\n");

  ostrel::Error chain("root cause");
  // Each call makes the previous error the cause of the new one, so the last context becomes the
  // headline and the causes run from newest to oldest.
  chain = std::move(chain).context("middle");
  chain = std::move(chain).context("outer");
  chain = std::move(chain).context("top");
  EXPECT_EQ(ostrel::fatal_report(chain),
            "Error: top\n"
            "\n"
            "Caused by:\n"
            "    0: outer\n"
            "    1: middle\n"
            "    2: root cause\n");
}

TEST(Error, FatalReportRightAlignsIndicesInFiveColumns) {
  ostrel::Error chain("c0");
  // Twelve errors in all: c11 is the headline and c10 to c0 take indices 0 to 10. The two lines
  // checked are therefore where the index grows from one digit to two.
  for (int i = 1; i <= 11; ++i) chain = chain.context("c" + std::to_string(i));
  const std::string report = ostrel::fatal_report(chain);
  EXPECT_NE(report.find("\n    9: c1\n   10: c0\n"), std::string::npos) << report;
}

TEST(Error, OsErrorUsesTheSystemText) {
  EXPECT_EQ(ostrel::os_error(ENOENT).message(), "No such file or directory (os error 2)");
  // The errno does not choose the kind: ENOENT gives kInternal, not kNotFound.
  EXPECT_EQ(ostrel::os_error(ENOENT).code(), ostrel::ErrorCode::kInternal);
}

ostrel::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return ostrel::fail(ostrel::ErrorCode::kInvalidArgument, "not a digit");
  return c - '0';
}

// Shared by all calls of counted(), so a test must reset it before relying on its value.
int contexts_built = 0;
std::string counted(std::string text) {
  ++contexts_built;
  return text;
}

ostrel::Result<int> sum_of_digits(std::string_view text) {
  int sum = 0;
  for (char c : text) {
    // On failure the macro returns from the whole function, not just from the loop. The context is
    // an argument with a side effect, which reveals whether it was evaluated.
    OSTREL_ASSIGN_OR_RETURN(const int digit, parse_digit(c), counted("bad text"));
    sum += digit;
  }
  return sum;
}

// Drops the digit and forwards only the error, here without a context, so the original message
// stays on top.
ostrel::Status check_digit(char c) {
  OSTREL_RETURN_IF_ERROR(parse_digit(c));
  return {};
}

// Coroutines cannot use a plain return, hence the separate macros. The text must not be empty
// because of front(), and its characters must outlive the coroutine, since the view does not own
// them.
boost::asio::awaitable<ostrel::Result<int>> co_sum(std::string_view text) {
  OSTREL_CO_RETURN_IF_ERROR(check_digit(text.front()), "first");
  OSTREL_CO_ASSIGN_OR_RETURN(auto sum, sum_of_digits(text));
  co_return sum + 0;
}

TEST(Error, MacrosForwardTheErrorWithItsKindAndOptionalContext) {
  contexts_built = 0;
  EXPECT_EQ(sum_of_digits("123"), 6);
  EXPECT_EQ(contexts_built, 0);  // the context is built only on failure

  // The '1' passes, the 'x' fails and the '3' is never reached, so exactly one context is built.
  const auto bad = sum_of_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad text");
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"not a digit"});
  EXPECT_EQ(bad.error().code(), ostrel::ErrorCode::kInvalidArgument);
  EXPECT_EQ(contexts_built, 1);

  EXPECT_TRUE(check_digit('7'));
  EXPECT_EQ(check_digit('y').error().message(), "not a digit");
}

TEST(Error, CoroutineMacrosReturnFromTheCoroutine) {
  boost::asio::io_context io;
  std::vector<ostrel::Result<int>> results;
  // One input per path: "45" succeeds with 9, "x5" fails the check of the first character, and
  // "4x" passes that check but fails in the sum.
  for (std::string_view text : {"45", "x5", "4x"}) {
    // Capturing results by reference works because io.run() finishes the coroutines before the
    // vector goes away. One thread runs them and none of them waits, so the results arrive in the
    // order spawned.
    boost::asio::co_spawn(io, co_sum(text), [&](std::exception_ptr, ostrel::Result<int> r) {
      results.push_back(std::move(r));
    });
  }
  io.run();
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0], 9);
  EXPECT_EQ(results[1].error().message(), "first");
  EXPECT_EQ(results[2].error().message(), "bad text");
}

}  // namespace
