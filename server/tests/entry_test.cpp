// Runs the ostrel-server binary as a black box.
#include <gtest/gtest.h>

#include "ostrel/testing/process.hpp"

namespace {

using ostrel::testing::run_process;

TEST(Entry, BadVariableStopsStartUpWithTheFatalReport) {
  const auto out = run_process({OSTREL_SERVER_BIN}, {{"OSTREL_SERVER_BIND_ADDR", "localhost:8080"},
                                                     {"OSTREL_DRY_RUN", "maybe"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "Error: failed to parse OSTREL_SERVER_BIND_ADDR\n"
            "\n"
            "Caused by:\n"
            "    invalid socket address syntax\n");
  EXPECT_EQ(out.out.find("loaded configuration"), std::string::npos);
}

TEST(Entry, MessageWithoutCauseHasNoCausedBySection) {
  const auto out = run_process({OSTREL_SERVER_BIN}, {{"OSTREL_DRY_RUN", "ON"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: OSTREL_DRY_RUN cannot be parsed as bool: on\n");
}

TEST(Entry, UnknownWitnessGeneratorStopsStartUp) {
  const auto out = run_process({OSTREL_SERVER_BIN}, {{"OSTREL_WITNESS_GENERATOR", "GPU"},
                                                     {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:0"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "Error: OSTREL_WITNESS_GENERATOR cannot be parsed as witness generator (auto, wasm or "
            "native): gpu\n");
  EXPECT_EQ(out.out.find("loaded configuration"), std::string::npos);
}

TEST(Entry, NonUtf8VariableTakesItsDefault) {
  ostrel::testing::BackgroundProcess proc(
      {OSTREL_SERVER_BIN},
      {{"OSTREL_DRY_RUN", "\xFF"}, {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:0"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(proc.wait_for_output("loaded configuration", std::chrono::seconds(20)));
  const std::string out = proc.out();
  EXPECT_NE(out.find(" INFO ostrel_server: loaded configuration config=ServerConfig { "
                     "bind_addr: 127.0.0.1:0,"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("dry_run: false"), std::string::npos);
}

}  // namespace
