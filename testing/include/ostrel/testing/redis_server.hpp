#pragma once
// A redis-server of the test's own, on a free 127.0.0.1 port, stopped by its
// process id. A missing redis-server is reported, never skipped: tests assert
// running() and show error().

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/testing/process.hpp"

namespace ostrel::testkit {

class RedisServer {
 public:
  // TLS only (--port 0 --tls-port): the server's certificate and key, the CA
  // that signs client certificates, whether clients must show one, and the
  // client certificate and key that query() shows.
  struct Tls {
    std::filesystem::path cert, key, ca;
    bool auth_clients = false;
    std::filesystem::path client_cert, client_key;
  };

  // Starts the server without persistence, or with an append-only file
  // (written through at every command) in its own directory.
  explicit RedisServer(bool persistent = false);
  // Starts the server without persistence, speaking TLS only.
  explicit RedisServer(Tls tls);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  [[nodiscard]] bool running() const { return proc_ != nullptr && error_.empty(); }
  // Why the server is not running.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int pid() const { return proc_ ? proc_->pid() : -1; }
  // "redis://127.0.0.1:{port}".
  [[nodiscard]] std::string url() const;

  // SIGSTOP / SIGCONT: the server keeps its connections but stops answering.
  void pause();
  void resume();
  // SIGTERM, then waits for the process to end (a persistent server writes its file first).
  bool stop();
  // Starts it again on the same port and directory; waits until it answers PING.
  bool start();

  // One command through hiredis's blocking client (redis-cli with TLS); the
  // reply as text (integers in decimal, nil as "(nil)", array elements one
  // per line), or nullopt when the server cannot be reached.
  std::optional<std::string> query(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  bool persistent_;
  std::optional<Tls> tls_;
  int port_;
  std::unique_ptr<BackgroundProcess> proc_;
  std::string error_;
};

}  // namespace ostrel::testkit
