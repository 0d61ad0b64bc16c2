#pragma once
// Helpers for tests that run the project's programs as black boxes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testkit {

struct ProcessOutput {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `argv` to completion with the current environment plus `env`, standard
// input from /dev/null, and both output streams captured. Kills it after `limit`.
ProcessOutput run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          std::chrono::seconds limit = std::chrono::seconds(60),
                          const std::filesystem::path& work_dir = {});

// A child process running in the background with its output sent to files
// (standard output to `stdout_fd` instead when that is not -1).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                    const std::filesystem::path& work_dir = {}, int stdout_fd = -1);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // Sends `sig` to the process.
  void signal(int sig) const;
  // Waits up to `limit` for the process to end; its status, or nullopt on time-out.
  std::optional<ProcessOutput> wait(std::chrono::milliseconds limit);
  // Everything the process has written to standard output / error so far.
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  // Polls standard output until it contains `text` (true) or `limit` passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const;
  // One line per thread of the running process: its id, name, state, the
  // kernel function it sleeps in and its system call; for the report on a
  // process that does not end.
  [[nodiscard]] std::string threads() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path dir_;
};

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls `done` every 20 ms until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace ostrel::testkit
