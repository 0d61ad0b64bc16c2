#pragma once
// One connection to Redis on the service's Asio runtime. Commands are encoded
// with hiredis's formatter and replies decoded by its reply reader; the socket
// I/O is ours, on a strand of the service's executor, so no thread ever waits
// for Redis. A connection is used once: after it breaks, the owner makes a
// new one. After a READONLY reply the connection takes no new commands and
// closes once those already sent are answered: the server was demoted to a
// replica, and the owner's next connection looks the host name up again,
// which follows a failover by DNS.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/server/config.hpp"

namespace ostrel::server::redis {

// A decoded reply (RESP2).
struct Reply {
  enum class Kind { kString, kArray, kInteger, kNil, kStatus, kError };
  Kind kind = Kind::kNil;
  std::string text;  // string, status and error replies
  long long integer = 0;
  std::vector<Reply> elements;

  [[nodiscard]] bool is_error() const noexcept { return kind == Kind::kError; }
  [[nodiscard]] bool is_nil() const noexcept { return kind == Kind::kNil; }
  [[nodiscard]] bool is_string() const noexcept { return kind == Kind::kString; }
};

// The first word of an error reply ("READONLY", "OOM", "ERR", ...); empty
// for other replies.
[[nodiscard]] std::string_view error_word(const Reply& reply) noexcept;

// Whether an error reply says that Redis refuses writes for now: READONLY (a
// replica), MISCONF (snapshots failing with stop-writes-on-bgsave-error),
// OOM (maxmemory reached) or NOREPLICAS (min-replicas-to-write not met).
[[nodiscard]] bool refuses_writes(const Reply& reply) noexcept;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Replies that arrive while no command waits (pub/sub messages); called on
  // the connection's strand.
  using PushHandler = std::function<void(Reply)>;

  // A connection that is not open yet; `timeout` bounds connecting and every
  // command's wait for its reply.
  [[nodiscard]] static std::shared_ptr<Connection> create(boost::asio::any_io_executor executor,
                                                          RedisUrl url,
                                                          std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects, authenticates, selects the database and checks the server with
  // PING. Errors: "cannot connect to Redis at {address}" with the reason as
  // cause (kUnavailable). The password is sent, never shown.
  boost::asio::awaitable<ostrel::Status> open();

  // Sends one command and waits for its reply, which may be an error reply.
  // Errors (kUnavailable): the connection is not open, broke, or gave no reply
  // within the timeout (it is closed then). Safe to call from any thread;
  // commands are answered in the order they were sent.
  boost::asio::awaitable<ostrel::Result<Reply>> command(std::vector<std::string> args);

  void set_push_handler(PushHandler handler);
  [[nodiscard]] bool is_open() const noexcept { return open_.load(); }
  // Closes the connection; commands still waiting fail. Safe from any thread.
  void close();

 private:
  friend struct ConnectionOps;
  struct Impl;
  Connection(boost::asio::any_io_executor executor, RedisUrl url,
             std::chrono::milliseconds timeout);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> open_{false};
};

}  // namespace ostrel::server::redis
