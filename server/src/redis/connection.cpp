/*
 * Runs one Redis connection as a pipeline on a strand. open() connects, does TLS if the URL asks
 * for it, then sends its login commands through the same command() that callers use. Each command
 * is appended to an output buffer and queued as pending; write_loop drains the buffer while
 * read_loop gives each decoded reply to the oldest pending command. Replies carry no identifier,
 * so the order of the queue must match the order of the bytes sent. Every failure that ends an
 * established connection goes through shut(), which closes the socket and fails all that still
 * wait.
 */
#include "redis/connection.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>

#include "ostrel/core/fs.hpp"

namespace ostrel::server::redis {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ostrel::ErrorCode;
using ostrel::Result;
using Stream = asio::generic::stream_protocol;

namespace {

// Completion values come back as a tuple that includes the error code, so failed I/O is handled by
// a branch and does not throw through the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies a hiredis reply into an owned Reply, going down into arrays, so the caller can free the
// original at once. Text is copied by length and may hold zero bytes. A type not listed here
// becomes nil.
Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
      break;
    default:
      out.kind = Reply::Kind::kNil;
      break;
  }
  return out;
}

ostrel::Error unavailable(std::string message) {
  return ostrel::Error(ErrorCode::kUnavailable, std::move(message));
}

// The largest key file accepted, 65536 bytes.
constexpr std::size_t kMaxTlsKeyFileSize = 64 * 1024;

// The TLS client settings of a rediss:// connection: TLS 1.2 or later, the
// server's certificate checked against the CA file (or the system's store),
// and the client certificate and key when configured. The files are read at
// each connection, so that renewed certificates are picked up on reconnecting.
Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const RedisTls& tls) {
  namespace ssl = asio::ssl;
  // This method negotiates the protocol version, so the options set next are what rule out the
  // older ones.
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Reads `ec` by reference at the time of the call, so it must be called before another step
  // overwrites the code.
  const auto failed = [&](const std::string& step) {
    return std::unexpected(unavailable(step + ": " + ec.message()));
  };
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return failed("cannot set up TLS");
  // A configured CA file is used in place of the system's store, not in addition to it.
  if (tls.ca_file) {
    ctx->load_verify_file(tls.ca_file->string(), ec);
    if (ec) return failed("cannot read the Redis TLS CA file " + tls.ca_file->string());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return failed("cannot load the system's CA store");
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return failed("cannot set up TLS");
  // The certificate is loaded before the key so that OpenSSL can compare the two, and a key that
  // does not belong to the certificate fails when it is loaded below.
  if (tls.cert_file) {
    ctx->use_certificate_chain_file(tls.cert_file->string(), ec);
    if (ec) return failed("cannot read the Redis TLS certificate file " + tls.cert_file->string());
  }
  if (tls.key_file) {
    // The key is a secret: its file is checked as the token-signing key's is.
    auto fd = ostrel::core::open_private_file(*tls.key_file, "Redis TLS key file");
    if (!fd) return std::unexpected(fd.error().with_code(ErrorCode::kUnavailable));
    // One byte more than the limit lets an oversized file show itself: 65536 bytes read is
    // accepted, 65537 means the file is too big.
    std::string key(kMaxTlsKeyFileSize + 1, '\0');
    const auto read = ostrel::core::read_full(*fd, std::span(key.data(), key.size()));
    ::close(*fd);
    const std::size_t size = read ? *read : 0;
    if (read && size <= kMaxTlsKeyFileSize) {
      ctx->use_private_key(asio::buffer(key.data(), size), ssl::context::pem, ec);
    }
    // The key text is wiped before any of the results are examined, so each return below leaves no
    // copy in this buffer. `ec` still holds the outcome of loading the key and is tested last.
    OPENSSL_cleanse(key.data(), key.size());
    if (!read) {
      return std::unexpected(unavailable("cannot read the Redis TLS key file " +
                                         tls.key_file->string() + ": " +
                                         ostrel::os_error(read.error()).message()));
    }
    if (size > kMaxTlsKeyFileSize) {
      return std::unexpected(
          unavailable("the Redis TLS key file " + tls.key_file->string() + " is over 64 KiB"));
    }
    if (ec) return failed("cannot use the Redis TLS key file " + tls.key_file->string());
  }
  return ctx;
}

}  // namespace

// "OOM command not allowed" gives "OOM", and a text without a space is returned whole. The view
// points into `reply`, which must outlive it.
std::string_view error_word(const Reply& reply) noexcept {
  if (!reply.is_error()) return {};
  const std::string_view text = reply.text;
  return text.substr(0, text.find(' '));
}

// Compares the whole first word. A reply that is not an error has an empty word and so gives
// false.
bool refuses_writes(const Reply& reply) noexcept {
  const std::string_view word = error_word(reply);
  return word == "READONLY" || word == "MISCONF" || word == "OOM" || word == "NOREPLICAS";
}

// All the state that the strand protects. Code outside the strand reads only `url`, which does not
// change after construction, and the connection's atomic `open_`.
struct Connection::Impl {
  // A command waiting for its reply. Its timer is both the wake-up and the time limit.
  struct Pending {
    explicit Pending(asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
    asio::steady_timer timer;
    // Empty while the command waits. It is set before the entry leaves `pending`, and send()
    // relies on that after it wakes.
    std::optional<Result<Reply>> result;
  };

  Impl(asio::any_io_executor executor, RedisUrl u, std::chrono::milliseconds t)
      : strand(asio::make_strand(std::move(executor))),
        socket(strand),
        url(std::move(u)),
        timeout(t),
        reader(redisReaderCreate()) {}
  ~Impl() {
    if (reader != nullptr) redisReaderFree(reader);
  }

  // Declared before `socket`, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  Stream::socket socket;
  // rediss://: the TLS session over `socket` (and its settings), once connected.
  std::unique_ptr<asio::ssl::context> tls_context;
  // Holds a reference to `socket`, so it is declared after it and destroyed before it.
  std::optional<asio::ssl::stream<Stream::socket&>> tls;
  RedisUrl url;
  std::chrono::milliseconds timeout;
  redisReader* reader;
  // Commands without a reply, oldest first, including those whose bytes are still in `out`.
  std::deque<std::shared_ptr<Pending>> pending;
  // Encoded commands that write_loop has not taken yet.
  std::string out;
  // True from the moment a write_loop is started until it ends, so that two never write at once.
  bool writing = false;
  // Set by shut() and not cleared again, which is why a broken connection cannot be reused.
  bool closed = false;
  bool draining = false;  // after READONLY: no new commands, closed once the sent ones are answered
  PushHandler push;
};

std::shared_ptr<Connection> Connection::create(asio::any_io_executor executor, RedisUrl url,
                                               std::chrono::milliseconds timeout) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Connection>(new Connection(std::move(executor), std::move(url), timeout));
}

Connection::Connection(asio::any_io_executor executor, RedisUrl url,
                       std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(url), timeout)) {}

// Defined here because Impl is an incomplete type in the header and unique_ptr needs the full one
// to delete it.
Connection::~Connection() = default;

// Why a connection broke: the system's message, or TLS's (an alert from the
// server, such as a refused client certificate).
std::string lost_reason(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return ostrel::os_error(ec.value()).message();
  }
  return ec.message();
}

// The connection's work; everything here runs on its strand.
struct ConnectionOps {
  // Cancelling a timer wakes its send(), which reads the result set here. The queue can be cleared
  // at once because each waiting send() holds its own reference to its entry.
  static void fail_all(Connection::Impl& impl, const std::string& reason) {
    for (const auto& op : impl.pending) {
      if (!op->result) op->result = std::unexpected(unavailable(reason));
      op->timer.cancel();
    }
    impl.pending.clear();
  }

  // Ends the connection for good, and must run on the strand. Closing the socket also makes
  // outstanding reads and writes complete, and the loops then see `closed` and stop. A second call
  // is harmless: the queue is already empty, so commands keep the first reason.
  static void shut(Connection& c, const std::string& reason) {
    Connection::Impl& impl = *c.impl_;
    c.open_ = false;
    impl.closed = true;
    boost::system::error_code ignored;
    impl.socket.close(ignored);
    impl.out.clear();
    fail_all(impl, reason);
  }

  // Sends what has gathered in `out` until it is empty. Holding `self` keeps the connection alive
  // while a write is under way.
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    Connection::Impl& impl = *self->impl_;
    while (!impl.out.empty() && !impl.closed) {
      std::string chunk;
      // Swapping gives the write a buffer that stays fixed while send() appends to `out`. If A is
      // being written when B and C arrive, both go out together in the next write.
      chunk.swap(impl.out);
      auto [ec, written] =
          impl.tls ? co_await asio::async_write(*impl.tls, asio::buffer(chunk), kTuple)
                   : co_await asio::async_write(impl.socket, asio::buffer(chunk), kTuple);
      (void)written;
      if (ec) {
        shut(*self, "connection to Redis lost: " + lost_reason(ec));
        break;
      }
    }
    // There is no suspension between the loop's last test of `out` and this line, so a command
    // cannot slip in between and be left unsent.
    impl.writing = false;
  }

  // Started once by connect() and runs until the connection is shut. Its `self` keeps an open
  // connection alive even when the owner drops its pointer, so an owner that is done with it has
  // to call close().
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    Connection::Impl& impl = *self->impl_;
    std::vector<char> buffer(16 * 1024);
    while (!impl.closed) {
      auto [ec, n] = impl.tls ? co_await impl.tls->async_read_some(asio::buffer(buffer), kTuple)
                              : co_await impl.socket.async_read_some(asio::buffer(buffer), kTuple);
      // shut() may have run during the wait. Returning here keeps the aborted read from being
      // reported as a second failure.
      if (impl.closed) co_return;
      if (ec) {
        shut(*self, ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                        ? std::string("Redis closed the connection")
                        : "connection to Redis lost: " + lost_reason(ec));
        co_return;
      }
      // The reader keeps incomplete input between calls, so a reply may span several reads, and
      // one read may hold several replies.
      if (redisReaderFeed(impl.reader, buffer.data(), n) != REDIS_OK) {
        shut(*self, "unreadable reply from Redis");
        co_return;
      }
      while (true) {
        void* raw = nullptr;
        if (redisReaderGetReply(impl.reader, &raw) != REDIS_OK) {
          shut(*self, "unreadable reply from Redis");
          co_return;
        }
        // Null means that the rest of the input is not a full reply yet, so more must be read.
        if (raw == nullptr) break;
        Reply reply = convert(*static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        // Tested before the reply is moved away below.
        const bool demoted = error_word(reply) == "READONLY";
        // Matching goes by order alone: the oldest waiting command takes the reply. After a
        // SUBSCRIBE to one channel, the confirmation answers that command, and messages that come
        // while nothing waits go to the push handler. Without a handler they are dropped.
        if (!impl.pending.empty()) {
          const auto op = std::move(impl.pending.front());
          impl.pending.pop_front();
          op->result = std::move(reply);
          op->timer.cancel();
        } else if (impl.push) {
          impl.push(std::move(reply));
        }
        if (demoted && !impl.draining) {
          // This server is a replica now: no new commands go here, so the
          // owner connects again; those already sent get their replies first.
          impl.draining = true;
          self->open_ = false;
        }
        // If the first of three sent commands gets READONLY, the other two are still answered and
        // the connection closes after the third. If it was the only one, it closes right away. The
        // test comes after the pop above so that this reply is counted as given.
        if (impl.draining && impl.pending.empty()) {
          shut(*self, "Redis refuses writes (READONLY); connecting again");
          co_return;
        }
      }
    }
  }

  // Queues one command and waits on its timer, which either a reply, a shutdown or the time limit
  // ends. It must run on the strand, as it touches the buffer and the queue without a lock.
  static asio::awaitable<Result<Reply>> send(std::shared_ptr<Connection> self,
                                             std::vector<std::string> args) {
    Connection::Impl& impl = *self->impl_;
    if (impl.closed || impl.draining || !impl.socket.is_open())
      co_return std::unexpected(unavailable("not connected to Redis"));
    // These pointers refer to the strings in `args`, which live in this coroutine. With explicit
    // lengths, arguments may hold spaces, line breaks or zero bytes and need no escaping.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    char* formatted = nullptr;
    const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()),
                                              argv.data(), lengths.data());
    if (length < 0 || formatted == nullptr)
      co_return std::unexpected(ostrel::Error(ErrorCode::kInternal, "out of memory"));
    // From here to the push onto `pending` nothing suspends, so another command cannot get between
    // and break the match between bytes and queue order.
    impl.out.append(formatted, static_cast<std::size_t>(length));
    redisFreeCommand(formatted);

    const auto op = std::make_shared<Connection::Impl::Pending>(impl.strand);
    // The limit covers the time spent in the output buffer as well as the wait for the server.
    op->timer.expires_after(impl.timeout);
    impl.pending.push_back(op);
    if (!impl.writing) {
      impl.writing = true;
      asio::co_spawn(impl.strand, write_loop(self), asio::detached);
    }
    co_await op->timer.async_wait(kTuple);
    // The result decides, not the timer's error code: a reply that arrives just as the timer
    // expires is still used.
    if (!op->result) {
      // No answer in time: the server is stuck or the network is. The
      // connection is given up, failing every other command on it too.
      shut(*self, "no reply from Redis within " + std::to_string(impl.timeout.count()) + " ms");
    }
    // Set in every case: by a reply, by an earlier shutdown, or by the shut() just above, since a
    // command without a result is still in the queue.
    co_return std::move(*op->result);
  }

  // The TLS handshake on the connected socket: SNI and the check of the
  // server's certificate against the URL's host (a name, or an address).
  static asio::awaitable<ostrel::Status> handshake(Connection::Impl& impl) {
    // A session left from before is dropped first, as its stream was built on the old context.
    impl.tls.reset();
    auto context = make_tls_context(*impl.url.tls);
    if (!context) co_return std::unexpected(context.error());
    impl.tls_context = std::move(*context);
    impl.tls.emplace(impl.socket, *impl.tls_context);
    SSL* handle = impl.tls->native_handle();
    boost::system::error_code not_ip;
    const auto ip = asio::ip::make_address(impl.url.host, not_ip);
    // A host that does not parse as an address is a name, and gets both SNI and a name check. An
    // address gets only the address check, because SNI carries host names and not addresses.
    // Without either check, a valid certificate issued for another host would be accepted.
    if (not_ip) {
      if (SSL_set_tlsext_host_name(handle, impl.url.host.c_str()) != 1 ||
          SSL_set1_host(handle, impl.url.host.c_str()) != 1) {
        co_return std::unexpected(unavailable("cannot set the TLS host name"));
      }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ip.to_string().c_str()) != 1) {
      co_return std::unexpected(unavailable("cannot set the TLS host address"));
    }
    // A wildcard must stand for a whole label: "*.example.com" can match, "r*.example.com" cannot.
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    asio::steady_timer timer(impl.strand, impl.timeout);
    auto attempt = impl.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    auto expiry = timer.async_wait(kTuple);
    // Whichever finishes first gives the index, 0 for the handshake and 1 for the timer, and the
    // other is cancelled.
    auto first = co_await (std::move(attempt) || std::move(expiry));
    if (first.index() == 1) {
      impl.tls.reset();
      co_return std::unexpected(
          unavailable("no TLS handshake within " + std::to_string(impl.timeout.count()) + " ms"));
    }
    if (auto [error] = std::get<0>(first); error) {
      std::string text = "TLS handshake failed: " + error.message();
      // The verification verdict tells what was wrong with the certificate, which the general
      // error may not. It is read before the reset below frees the session that `handle` points
      // to.
      if (const long verdict = SSL_get_verify_result(handle); verdict != X509_V_OK) {
        text += " (" + std::string(X509_verify_cert_error_string(verdict)) + ")";
      }
      impl.tls.reset();
      co_return std::unexpected(unavailable(std::move(text)));
    }
    co_return ostrel::Status{};
  }

  // Tries the addresses in turn until one connects, then starts read_loop. The time limit applies
  // to each step, not to the whole: with 2 seconds, a slow lookup and three silent addresses can
  // take about 8 seconds.
  static asio::awaitable<ostrel::Status> connect(std::shared_ptr<Connection> self) {
    Connection::Impl& impl = *self->impl_;
    std::vector<Stream::endpoint> endpoints;
    if (impl.url.transport == RedisUrl::Transport::kUnixSocket) {
      endpoints.emplace_back(asio::local::stream_protocol::endpoint(impl.url.socket_path));
    } else {
      asio::ip::tcp::resolver resolver(impl.strand);
      asio::steady_timer timer(impl.strand, impl.timeout);
      auto lookup = resolver.async_resolve(impl.url.host, std::to_string(impl.url.port), kTuple);
      auto expiry = timer.async_wait(kTuple);
      auto first = co_await (std::move(lookup) || std::move(expiry));
      if (first.index() == 1) co_return std::unexpected(unavailable("host name lookup timed out"));
      auto [ec, results] = std::get<0>(first);
      if (ec) co_return std::unexpected(unavailable("host name lookup failed: " + ec.message()));
      for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
    }
    // Returned as it is only when the lookup gives no addresses; otherwise it is replaced by the
    // error of the latest address tried.
    ostrel::Error last = unavailable("no address to connect to");
    for (const auto& endpoint : endpoints) {
      boost::system::error_code ec;
      // A socket left from a failed address must be closed, since opening one that is already open
      // is an error. Opening anew also lets the next address use another protocol, such as IPv6
      // after IPv4.
      if (impl.socket.is_open()) impl.socket.close(ec);
      impl.socket.open(endpoint.protocol(), ec);
      if (ec) {
        last = unavailable(ostrel::os_error(ec.value()).message());
        continue;
      }
      ::fcntl(impl.socket.native_handle(), F_SETFD, FD_CLOEXEC);
      asio::steady_timer timer(impl.strand, impl.timeout);
      auto attempt = impl.socket.async_connect(endpoint, kTuple);
      auto expiry = timer.async_wait(kTuple);
      auto first = co_await (std::move(attempt) || std::move(expiry));
      if (first.index() == 1) {
        last = unavailable("no answer within " + std::to_string(impl.timeout.count()) + " ms");
        continue;
      }
      if (auto [error] = std::get<0>(first); error) {
        last = unavailable(ostrel::os_error(error.value()).message());
        continue;
      }
      // The option belongs to TCP and does not exist on a Unix socket. It sends small commands at
      // once and does not hold them back to be merged.
      if (endpoint.protocol().family() != AF_UNIX) {
        impl.socket.set_option(asio::ip::tcp::no_delay(true), ec);
      }
      if (impl.url.tls) {
        // A server that fails the TLS checks ends the attempt: its other
        // addresses are not tried.
        const ostrel::Status secured = co_await handshake(impl);
        if (!secured) {
          impl.socket.close(ec);
          co_return secured;
        }
      }
      // Set before the reader starts and before open() has sent its login commands, so at this
      // point it stands for a connected socket and not yet for a finished login.
      self->open_ = true;
      asio::co_spawn(impl.strand, read_loop(self), asio::detached);
      co_return ostrel::Status{};
    }
    co_return std::unexpected(last);
  }
};

// The caller's coroutine stays on its own executor while connect() runs on the strand. If a login
// step fails, the connection is closed and cannot be opened again.
asio::awaitable<ostrel::Status> Connection::open() {
  const auto self = shared_from_this();
  const std::string where = "cannot connect to Redis at " + impl_->url.address();
  auto connecting = ConnectionOps::connect(self);
  const ostrel::Status connected =
      co_await asio::co_spawn(impl_->strand, std::move(connecting), asio::use_awaitable);
  OSTREL_CO_RETURN_IF_ERROR(connected, where);

  // The handshake: credentials, database, and a PING that proves the server answers.
  std::vector<std::vector<std::string>> handshake;
  // AUTH has to come first, as a server that requires a password refuses the other commands.
  // Without a user name the one-argument form logs in the default user.
  if (impl_->url.password) {
    if (impl_->url.username) {
      handshake.push_back({"AUTH", *impl_->url.username, *impl_->url.password});
    } else {
      handshake.push_back({"AUTH", *impl_->url.password});
    }
  }
  // A new connection starts in database 0, so SELECT is needed only for another one.
  if (impl_->url.db != 0) handshake.push_back({"SELECT", std::to_string(impl_->url.db)});
  handshake.push_back({"PING"});
  for (auto& args : handshake) {
    // Copied because `args` is moved into command() before the verb is needed for the message.
    const std::string verb = args.front();
    const Result<Reply> reply = co_await command(std::move(args));
    std::optional<ostrel::Error> problem;
    if (!reply) {
      // No reply at all, in contrast to an error reply below, which the server did send. Both end
      // the login with the same outer message.
      problem = reply.error();
    } else if (reply->is_error()) {
      const std::string what = verb == "AUTH"     ? "authentication failed: "
                               : verb == "SELECT" ? "cannot select the database: "
                                                  : "Redis refused PING: ";
      problem = unavailable(what + reply->text);
    }
    if (problem) {
      close();
      co_return std::unexpected(ostrel::Error(where, *problem));
    }
  }
  co_return ostrel::Status{};
}

// Moves the work onto the strand and brings the result back to the caller's executor, which is
// what lets callers on different threads share a connection.
asio::awaitable<Result<Reply>> Connection::command(std::vector<std::string> args) {
  auto sending = ConnectionOps::send(shared_from_this(), std::move(args));
  co_return co_await asio::co_spawn(impl_->strand, std::move(sending), asio::use_awaitable);
}

// Posted so that the handler is replaced on the strand and not while read_loop is calling it. It
// takes effect only when that task runs, so it should be set before subscribing.
void Connection::set_push_handler(PushHandler handler) {
  asio::post(impl_->strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->impl_->push = std::move(handler);
  });
}

// Returns before the connection is shut. is_open() can stay true until the posted task runs, and
// `self` keeps the object alive until then.
void Connection::close() {
  asio::post(impl_->strand,
             [self = shared_from_this()] { ConnectionOps::shut(*self, "connection closed"); });
}

}  // namespace ostrel::server::redis
