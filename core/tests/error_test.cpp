#include "ostrel/core/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, ContextKeepsTheOldErrorAsCause) {
  const ostrel::Error inner("No such file or directory (os error 2)");
  const ostrel::Error outer = inner.context("failed to create directory: /x");
  EXPECT_EQ(outer.message(), "failed to create directory: /x");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(*outer.cause(), inner);
  EXPECT_EQ(outer.causes(), std::vector<std::string>{inner.message()});
}

TEST(Error, KindSurvivesContextAndComparison) {
  const ostrel::Error plain("x");
  EXPECT_EQ(plain.code(), ostrel::ErrorCode::kUnknown);
  const ostrel::Error missing(ostrel::ErrorCode::kFailedPrecondition, "no key");
  const ostrel::Error wrapped = missing.context("cannot sign").context("request failed");
  EXPECT_EQ(wrapped.code(), ostrel::ErrorCode::kFailedPrecondition);
  EXPECT_NE(missing, ostrel::Error("no key"));  // same text, other kind
}

TEST(Error, FatalReportLayouts) {
  const ostrel::Error none("failed to install signal handler");
  EXPECT_EQ(ostrel::fatal_report(none), "Error: failed to install signal handler\n");

  const ostrel::Error one("failed to parse OSTREL_SERVER_BIND_ADDR",
                          ostrel::Error("invalid socket address syntax"));
  EXPECT_EQ(ostrel::fatal_report(one),
            "Error: failed to parse OSTREL_SERVER_BIND_ADDR\n"
            "\n"
            "Caused by:\n"
            "    invalid socket address syntax\n");

  ostrel::Error chain("root cause");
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
  for (int i = 1; i <= 11; ++i) chain = chain.context("c" + std::to_string(i));
  const std::string report = ostrel::fatal_report(chain);
  EXPECT_NE(report.find("\n    9: c1\n   10: c0\n"), std::string::npos) << report;
}

TEST(Error, OsErrorUsesTheSystemText) {
  EXPECT_EQ(ostrel::os_error(ENOENT).message(), "No such file or directory (os error 2)");
}

}  // namespace
