/*
 * Runs the server binary as a child process for one test and waits up to 20 s for it to serve. A
 * test checks serving() first, then sends requests to the chosen port. The temporary directory is
 * the child's working directory and, unless the test names another root, also holds its workspace.
 */
#pragma once
// The real ostrel-server binary on a free loopback port, for black-box tests.

#include <memory>
#include <string>
#include <vector>

#include "ostrel/testing/http_client.hpp"
#include "ostrel/testing/process.hpp"

namespace ostrel::testkit {

using namespace std::chrono_literals;

// A running service with its own port and workspace.
class Service {
 public:
  explicit Service(EnvChanges env = {}) : port_(free_port()) {
    env["OSTREL_SERVER_BIND_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    env["NO_COLOR"] = "1";
    // A root passed in by the test is kept, while the address and NO_COLOR set above replace
    // whatever it passed.
    if (!env.count("OSTREL_WORKSPACE_ROOT"))
      env["OSTREL_WORKSPACE_ROOT"] = (dir_.path() / "ws").string();
    proc_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{OSTREL_SERVER_BIN}, env,
                                                dir_.path());
    serving_ = wait_until_serving(port_, 20s);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool serving() const { return serving_; }
  BackgroundProcess& process() { return *proc_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  HttpReply get(const std::string& target) { return http_request(port_, "GET", target); }
  HttpReply post_json(const std::string& target, const std::string& body) {
    return http_request(port_, "POST", target, body, "application/json");
  }

 private:
  // Declared before proc_, so it is destroyed after it and the child's working directory outlasts
  // the process object.
  TempDir dir_;
  int port_;
  std::unique_ptr<BackgroundProcess> proc_;
  bool serving_ = false;
};

}  // namespace ostrel::testkit
