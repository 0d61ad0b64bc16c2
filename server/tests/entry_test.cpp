// Runs the ostrel-server binary as a black box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ostrel/testing/http_client.hpp"
#include "ostrel/testing/process.hpp"
#include "ostrel/testing/service.hpp"

namespace {

using ostrel::testkit::run_process;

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

TEST(Entry, BadLogFormatStopsStartUpBeforeAnyLogLine) {
  const auto out = run_process({OSTREL_SERVER_BIN}, {{"OSTREL_LOG_FORMAT", "logfmt"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: OSTREL_LOG_FORMAT must be text or json: logfmt\n");
  EXPECT_EQ(out.out, "");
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
  ostrel::testkit::BackgroundProcess proc(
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

// `ostrel-server | head -n 2`: once the reader is gone, further log lines must
// not end the process (a default SIGPIPE would kill it with signal 13).
TEST(Entry, ClosedLogReaderDoesNotStopTheService) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Standard output into the pipe; the fixture's wait for /health runs while
  // nobody reads it, which the pipe's buffer absorbs.
  ostrel::testkit::ServiceOptions options;
  options.stdout_fd = fds[1];
  ostrel::testkit::Service svc(std::move(options));
  ::close(fds[1]);
  ASSERT_TRUE(svc.serving()) << svc.process().err();

  // Read the first two lines, then go away like `head -n 2`.
  std::string seen;
  char c;
  while (std::count(seen.begin(), seen.end(), '\n') < 2 && ::read(fds[0], &c, 1) == 1) seen += c;
  ::close(fds[0]);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;

  // Shutdown logs "shutdown signal received" into the closed pipe.
  const auto result = svc.stop(std::chrono::seconds(30));
  ASSERT_TRUE(result.has_value()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(result->signal, 0) << "killed by signal " << result->signal;
  EXPECT_EQ(result->exit_code, 0);
}

}  // namespace
