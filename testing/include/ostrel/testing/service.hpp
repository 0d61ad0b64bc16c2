#pragma once
// The real ostrel-server binary on a free loopback port, for black-box tests.
// The including test program defines OSTREL_SERVER_BIN (the binary's path).

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/testing/http_client.hpp"
#include "ostrel/testing/process.hpp"

namespace ostrel::testkit {

using namespace std::chrono_literals;

struct ServiceOptions {
  // Not an aggregate, so that Service({{"NAME", "value"}}) means environment changes.
  ServiceOptions() = default;
  // Added to the test's environment; OSTREL_SERVER_BIND_ADDR and NO_COLOR are
  // set by the fixture, OSTREL_WORKSPACE_ROOT defaults to a directory of its own.
  EnvChanges env;
  // Wraps the command line (resource limits: {"prlimit", "--fsize=4096", "--"}).
  std::vector<std::string> command_prefix;
  // The service's working directory; empty: the fixture's own directory.
  std::filesystem::path work_dir;
  // Where standard output goes; -1: a file (process().out()).
  int stdout_fd = -1;
  // How long the service may take to answer /health.
  std::chrono::milliseconds start_limit = 20s;
};

// A running service with its own port and directory. serving() tells whether
// it answered /health within the start limit.
class Service {
 public:
  explicit Service(EnvChanges env = {}) : Service(with_env(std::move(env))) {}
  explicit Service(ServiceOptions options) : port_(free_port()) {
    EnvChanges env = std::move(options.env);
    env["OSTREL_SERVER_BIND_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    env["NO_COLOR"] = "1";
    if (!env.count("OSTREL_WORKSPACE_ROOT"))
      env["OSTREL_WORKSPACE_ROOT"] = (dir_.path() / "ws").string();
    std::vector<std::string> argv = std::move(options.command_prefix);
    argv.push_back(OSTREL_SERVER_BIN);
    proc_ = std::make_unique<BackgroundProcess>(
        argv, env, options.work_dir.empty() ? dir_.path() : options.work_dir, options.stdout_fd);
    serving_ = wait_until_serving(port_, options.start_limit);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool serving() const { return serving_; }
  BackgroundProcess& process() { return *proc_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  // Both output streams so far, for failure messages.
  [[nodiscard]] std::string output() const { return proc_->out() + proc_->err(); }
  HttpReply get(const std::string& target) { return http_request(port_, "GET", target); }
  HttpReply post_json(const std::string& target, const std::string& body) {
    return http_request(port_, "POST", target, body, "application/json");
  }
  // SIGTERM, then waits up to `limit`: the exit status, or nullopt when the
  // service was still running.
  std::optional<ProcessOutput> stop(std::chrono::milliseconds limit) {
    proc_->signal(SIGTERM);
    return proc_->wait(limit);
  }

 private:
  static ServiceOptions with_env(EnvChanges env) {
    ServiceOptions options;
    options.env = std::move(env);
    return options;
  }

  TempDir dir_;
  int port_;
  std::unique_ptr<BackgroundProcess> proc_;
  bool serving_ = false;
};

}  // namespace ostrel::testkit
