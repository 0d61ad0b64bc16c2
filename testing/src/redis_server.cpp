/*
 * Runs a redis-server child process on a loopback port and sends commands to it. A constructor
 * looks for the needed programs on PATH and then calls start(), which launches the child and polls
 * it through query() until it answers PING. A failed start does not throw but leaves its reason in
 * error_. query() speaks to the plain port with hiredis and to the TLS port by running redis-cli.
 * Pausing, resuming and stopping work by signals to proc_, which is null before a launch and after
 * stop().
 */
#include "ostrel/testing/redis_server.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace ostrel::testkit {

namespace fs = std::filesystem;

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // The error_code overload reports a directory that cannot be read as a miss instead of
    // throwing, so the search goes on.
    std::error_code ec;
    if (!dir.empty() && fs::exists(fs::path(dir) / program, ec)) return true;
  }
  return false;
}

std::string render(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r.integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (std::size_t i = 0; i < r.elements; ++i) {
        if (i != 0) out += '\n';
        out += render(*r.element[i]);
      }
      return out;
    }
    // An error reply takes this path too, so its text reaches the caller like an ordinary string.
    // The explicit length keeps zero bytes in the value.
    default:
      return std::string(r.str, r.len);
  }
}

}  // namespace

RedisServer::RedisServer(bool persistent) : persistent_(persistent), port_(free_port()) {
  if (!on_path("redis-server")) {
    error_ =
        "redis-server is not installed (Debian package redis-server; scripts/bootstrap.sh "
        "installs it)";
    return;
  }
  start();
}

RedisServer::RedisServer(Tls tls) : persistent_(false), tls_(std::move(tls)), port_(free_port()) {
  // query() runs redis-cli in TLS mode, so the client is needed here as much as the server.
  for (const char* program : {"redis-server", "redis-cli"}) {
    if (!on_path(program)) {
      error_ = std::string(program) +
               " is not installed (Debian package redis-server; scripts/bootstrap.sh installs it)";
      return;
    }
  }
  start();
}

RedisServer::~RedisServer() {
  if (proc_) {
    // A paused server must run again to act on SIGTERM.
    proc_->signal(SIGCONT);
    proc_.reset();
  }
}

std::string RedisServer::url() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

bool RedisServer::start() {
  // The TLS branch overwrites element 2, the value of --port, so the first three arguments must
  // keep their places.
  std::vector<std::string> argv = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--dir",
                                   dir_.path().string()};
  if (tls_) {
    // TLS only: the plain port is closed and the TLS port takes its number.
    argv[2] = "0";
    argv.insert(argv.end(),
                {"--tls-port", std::to_string(port_), "--tls-cert-file", tls_->cert.string(),
                 "--tls-key-file", tls_->key.string(), "--tls-ca-cert-file", tls_->ca.string(),
                 "--tls-auth-clients", tls_->auth_clients ? "yes" : "no"});
  }
  if (persistent_) {
    argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  } else {
    argv.insert(argv.end(), {"--appendonly", "no"});
  }
  proc_ = std::make_unique<BackgroundProcess>(argv, EnvChanges{});
  // 500 rounds with a pause of 20 ms allow about 10 s, plus the time the queries take.
  for (int i = 0; i < 500; ++i) {
    if (query({"PING"}) == "PONG") {
      error_.clear();
      return true;
    }
    // A zero wait is a poll: a value means the child has already exited, and more pings would be
    // pointless.
    if (proc_->wait(std::chrono::milliseconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "redis-server did not start: " + proc_->out() + proc_->err();
  return false;
}

void RedisServer::pause() {
  if (proc_) proc_->signal(SIGSTOP);
}

void RedisServer::resume() {
  if (proc_) proc_->signal(SIGCONT);
}

// True when the server ended within 20 s or none was running. SIGCONT comes first because a
// stopped process does not handle SIGTERM until it continues.
bool RedisServer::stop() {
  if (!proc_) return true;
  proc_->signal(SIGCONT);
  proc_->signal(SIGTERM);
  const bool ended = proc_->wait(std::chrono::seconds(20)).has_value();
  proc_.reset();
  return ended;
}

// Each call opens its own connection, so state such as SELECT or MULTI does not carry over to the
// next call.
std::optional<std::string> RedisServer::query(const std::vector<std::string>& args) const {
  if (tls_) {
    std::vector<std::string> argv = {"redis-cli", "--tls",     "--cacert", tls_->ca.string(),
                                     "-h",        "127.0.0.1", "-p",       std::to_string(port_)};
    if (!tls_->client_cert.empty()) {
      argv.insert(argv.end(),
                  {"--cert", tls_->client_cert.string(), "--key", tls_->client_key.string()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessOutput out = run_process(argv, {}, std::chrono::seconds(5));
    if (out.exit_code != 0 || out.out.find("Could not connect") != std::string::npos ||
        out.err.find("Could not connect") != std::string::npos) {
      return std::nullopt;
    }
    // redis-cli ends its output with a newline; without it the text equals the "PONG" that start()
    // compares with.
    std::string text = out.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The same one-second limit covers connecting and later reads and writes, so a paused server
  // yields nullopt instead of blocking the caller.
  const timeval timeout{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeout);
  // hiredis can return a context that carries an error, and that context must be freed as well.
  if (c == nullptr || c->err != 0) {
    if (c != nullptr) redisFree(c);
    return std::nullopt;
  }
  redisSetTimeout(c, timeout);
  // The pointers borrow from args, which outlives the call. The separate lengths let an argument
  // contain zero bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  std::optional<std::string> out;
  if (reply != nullptr) {
    out = render(*reply);
    freeReplyObject(reply);
  }
  redisFree(c);
  return out;
}

}  // namespace ostrel::testkit
