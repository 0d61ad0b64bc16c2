// Runs the ostrel-server binary as a black box.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The "Max core file size" line of /proc/<pid>/limits: its soft and hard
// values as the kernel prints them ("0", "unlimited", a number of bytes).
std::pair<std::string, std::string> core_limit_of(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {"<missing>", "<missing>"};
}

// The service holds the signing key and tokens: it leaves no core dump
// unless OSTREL_ALLOW_CORE_DUMPS asks for one, in which case it keeps the
// limits it was started with.
TEST(Entry, CoreDumpsAreOffUnlessAllowed) {
  // Start the services with a non-zero core limit of our own, so that the
  // allowed case can be told apart from a zero the environment imposed.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  rlimit raised = saved;
  raised.rlim_cur = 1 << 20;
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur)
    raised.rlim_max = raised.rlim_cur;  // the tests run as root
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  const std::string raised_hard =
      raised.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(raised.rlim_max);

  const struct {
    const char* setting;  // nullptr: unset
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {nullptr, {"0", "0"}},
      {"false", {"0", "0"}},
      {"true", {"1048576", raised_hard}},
  };
  for (const auto& c : cases) {
    ostrel::testkit::EnvChanges env;
    if (c.setting != nullptr) env["OSTREL_ALLOW_CORE_DUMPS"] = c.setting;
    // Under AddressSanitizer the runtime zeroes the soft limit itself unless told not to.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":disable_coredump=0";
    ostrel::testkit::Service svc(env);
    ASSERT_TRUE(svc.serving()) << svc.process().err();
    EXPECT_EQ(core_limit_of(svc.process().pid()), c.expected)
        << (c.setting != nullptr ? c.setting : "unset");
    EXPECT_EQ(svc.process().out().find("core dumps allowed") != std::string::npos,
              c.setting != nullptr && std::string(c.setting) == "true")
        << svc.process().out();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &saved), 0);
}

}  // namespace
