// Runs the ostrel-server binary as a black box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ostrel/testing/http_client.hpp"
#include "ostrel/testing/process.hpp"

extern char** environ;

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
  const int port = ostrel::testkit::free_port();
  const std::string bind = "OSTREL_SERVER_BIND_ADDR=127.0.0.1:" + std::to_string(port);
  ostrel::testkit::TempDir dir;
  const std::string workspace = "OSTREL_WORKSPACE_ROOT=" + (dir.path() / "ws").string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(bind.c_str()));
  envp.push_back(const_cast<char*>(workspace.c_str()));
  envp.push_back(const_cast<char*>("NO_COLOR=1"));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(OSTREL_SERVER_BIN), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, OSTREL_SERVER_BIN, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  // Read the first two lines, then go away like `head -n 2`.
  std::string seen;
  char c;
  while (std::count(seen.begin(), seen.end(), '\n') < 2 && ::read(fds[0], &c, 1) == 1) seen += c;
  ::close(fds[0]);
  ASSERT_TRUE(ostrel::testkit::wait_until_serving(port, std::chrono::seconds(20)));

  // Shutdown logs "shutdown signal received" into the closed pipe.
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
