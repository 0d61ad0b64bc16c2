#pragma once
// Shared pieces of the runner's tests: fake programs on PATH and running a
// coroutine to completion.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runner_test {

// Runs `op` on a fresh io_context until it completes; rethrows an exception
// that escaped it (none should).
template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Writes an executable /bin/sh script `body` (the "#!/bin/sh" line is added).
void write_script(const std::filesystem::path& path, const std::string& body);

// Puts `dir` first on this process's PATH (or makes it the whole PATH) while
// it lives. Children started by the runner inherit it.
class PathScope {
 public:
  explicit PathScope(const std::filesystem::path& dir, bool keep_rest = true);
  ~PathScope();
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A script body that appends "program=NAME", "cwd=...", one "arg=..." line
// per argument and "end" to `record` in one write, then runs `then`.
std::string recording_body(const std::string& name, const std::filesystem::path& record,
                           const std::string& then = "");

// True when `pid` no longer runs: gone, or a zombie waiting for its parent.
bool not_running(int pid);

// Reads a decimal pid from `file`; nullopt while it is absent or incomplete.
std::optional<int> read_pid(const std::filesystem::path& file);

// A program that starts a grandchild in the background, records both pids in
// `dir` and waits, for the tests of cancellation: it must leave neither
// running and the child reaped. While this lives, this process is the
// subreaper of orphaned grandchildren, so that their end can be observed here
// rather than depending on what runs as init; at its end anything left is
// killed and reaped.
class HangingProgram {
 public:
  explicit HangingProgram(std::filesystem::path dir);
  ~HangingProgram();
  HangingProgram(const HangingProgram&) = delete;
  HangingProgram& operator=(const HangingProgram&) = delete;

  // The script lines that do it.
  [[nodiscard]] std::string body() const;
  // Forgets the pids of an earlier run.
  void reset() const;
  // Waits (on the caller's executor) until both pids are recorded.
  [[nodiscard]] boost::asio::awaitable<void> started() const;
  // Expects the child reaped by the runner and the grandchild killed with
  // its group (SIGKILL).
  void expect_all_gone() const;

 private:
  std::filesystem::path child_pid_;
  std::filesystem::path grandchild_pid_;
};

}  // namespace runner_test
