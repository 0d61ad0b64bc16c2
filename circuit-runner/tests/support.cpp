#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ostrel/testing/process.hpp"

namespace runner_test {

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

PathScope::PathScope(const std::filesystem::path& dir, bool keep_rest) {
  if (const char* old = std::getenv("PATH")) saved_ = old;
  std::string value = dir.string();
  if (keep_rest && saved_) value += ":" + *saved_;
  ::setenv("PATH", value.c_str(), 1);
}

PathScope::~PathScope() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string recording_body(const std::string& name, const std::filesystem::path& record,
                           const std::string& then) {
  // One write per run: concurrent fakes (the native build compiles two units
  // at a time) must not interleave their lines.
  return "entry=$(\n"
         "  printf 'program=%s\\n' '" +
         name +
         "'\n"
         "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "  printf 'end'\n"
         ")\n"
         "printf '%s\\n' \"$entry\" >> '" +
         record.string() + "'\n" + then;
}

bool not_running(int pid) {
  const std::string stat = ostrel::testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state follows the parenthesised command name.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::optional<int> read_pid(const std::filesystem::path& file) {
  const std::string text = ostrel::testkit::read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::atoi(text.c_str());
}

HangingProgram::HangingProgram(std::filesystem::path dir)
    : child_pid_(dir / "child.pid"), grandchild_pid_(dir / "grandchild.pid") {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

HangingProgram::~HangingProgram() {
  for (const auto& file : {child_pid_, grandchild_pid_}) {
    if (auto pid = read_pid(file); pid && !not_running(*pid)) ::kill(*pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string HangingProgram::body() const {
  return "sleep 1000 &\necho $! > '" + grandchild_pid_.string() + "'\necho $$ > '" +
         child_pid_.string() + "'\nwait\n";
}

void HangingProgram::reset() const {
  std::filesystem::remove(child_pid_);
  std::filesystem::remove(grandchild_pid_);
}

boost::asio::awaitable<void> HangingProgram::started() const {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!read_pid(child_pid_) || !read_pid(grandchild_pid_)) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void HangingProgram::expect_all_gone() const {
  const auto child = read_pid(child_pid_);
  const auto grandchild = read_pid(grandchild_pid_);
  ASSERT_TRUE(child && grandchild);
  // The program runs under the runner's supervisor, which the runner reaps;
  // the program itself is reaped by the supervisor, or (when the whole group
  // was killed at once) by whoever adopts it: here this process, as the
  // subreaper. Either way it is gone and no zombie of it is left.
  // (The group's SIGKILL may still be on its way when the supervisor has been
  // reaped; the bound only turns a hang into a failure.)
  bool child_gone = false;
  for (int i = 0; i < 2000 && !child_gone; ++i) {
    errno = 0;
    const pid_t reaped = ::waitpid(*child, nullptr, WNOHANG);
    child_gone = reaped == *child || (reaped == -1 && errno == ECHILD && not_running(*child));
    if (!child_gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(child_gone) << "child still running";
  // The grandchild was killed with the group; as its subreaper we can see
  // how it ended. The bound only turns a hang into a failure.
  int status = 0;
  pid_t waited = 0;
  // Until its parent is gone it is not ours to wait for (ECHILD).
  for (int i = 0; i < 2000 && waited != *grandchild; ++i) {
    waited = ::waitpid(*grandchild, &status, WNOHANG);
    if (waited != *grandchild) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(waited, *grandchild) << "grandchild still running";
  // Killed with the group: SIGTERM on a cancellation, SIGKILL when the
  // runner's state is destroyed.
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL))
      << status;
}

}  // namespace runner_test
