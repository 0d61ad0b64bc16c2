// HTTP/1.1 on Boost.Beast: one coroutine per connection, keep-alive, the
// body rules of the API, and graceful shutdown.

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <set>
#include <tuple>

#include "ostrel/core/log.hpp"
#include "ostrel/server/detail/connection.hpp"
#include "ostrel/server/http.hpp"

namespace ostrel_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHeaderTimeout = 30s;  // an idle connection is closed after this
constexpr auto kBodyTimeout = 60s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kDrainLimit = 60s;  // longest wait for requests in progress at shutdown
// A connection closed with request bytes still unread keeps reading (and
// discarding) for at most this long and this much, so that the peer receives
// the answer instead of a reset.
constexpr auto kLingerTime = 5s;
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = false;  // waiting for a request header; touched only on the connection's strand
};

// The open connections, so that shutdown can close the idle ones and wait for
// the rest, and so that their number stays within the configured cap.
class Connections {
 public:
  explicit Connections(std::size_t limit) : limit_(limit) {}

  bool stopping() const { return stopping_.load(); }
  std::size_t limit() const { return limit_; }

  // Registers `c` unless the cap is reached (false: the caller closes it).
  bool try_add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= limit_) return false;
    open_.insert(c);
    return true;
  }
  void remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    open_.erase(c);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  // From now on no connection starts another request; idle ones are closed.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& c : open_) {
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.cancel();
      });
    }
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Connection>> open_;
  std::atomic<bool> stopping_{false};
  const std::size_t limit_;
};

// The path of a request target, and its query after '?' (empty when none).
// Absolute-form targets ("http://host/health?x") are routed on their path.
std::pair<std::string, std::string> split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    const bool scheme =
        scheme_end != std::string_view::npos && scheme_end > 0 &&
        std::isalpha(static_cast<unsigned char>(target[0])) &&
        target.substr(0, scheme_end)
                .find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            std::string_view::npos;
    if (scheme) {
      const std::string_view rest = target.substr(scheme_end + 3);
      const auto path_start = rest.find_first_of("/?");
      const std::string_view origin =
          path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
      if (origin.empty() || origin.front() == '?') return split_target("/" + std::string(origin));
      target = origin;
    }
  }
  const auto qpos = target.find('?');
  if (qpos == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, qpos)), std::string(target.substr(qpos + 1))};
}

// Closes a connection whose request was not read to the end: the sending side
// first, then whatever the peer still sends is read and dropped (bounded in
// time and amount) until it closes too. Closing at once with unread bytes makes
// the kernel reset the connection, and a client that writes its whole body
// before reading would lose the answer (nginx calls this a lingering close).
asio::awaitable<void> linger_close(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t discarded = buffer.size();
  buffer.consume(buffer.size());
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  while (discarded < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    discarded += n;
  }
  stream.close();
}

Method method_of(bhttp::verb verb) {
  switch (verb) {
    case bhttp::verb::get:
      return Method::get;
    case bhttp::verb::head:
      return Method::head;
    case bhttp::verb::post:
      return Method::post;
    default:
      return Method::other;
  }
}

bool has_body(const bhttp::request_parser<bhttp::string_body>& parser) {
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

using BeastResponse = bhttp::response<bhttp::string_body>;

BeastResponse to_beast(const Response& r, unsigned version) {
  BeastResponse out{static_cast<bhttp::status>(r.status), version};
  if (!r.content_type.empty()) out.set(bhttp::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) out.set(name, value);
  out.body() = r.body;
  out.prepare_payload();
  return out;
}

// Writes `response`; for HEAD only its header (with the GET body's length).
asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream,
                                                  BeastResponse& response, bool head_only) {
  stream.expires_after(kWriteTimeout);
  if (head_only) {
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, response, use_tuple);
  co_return ec;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<Connections> connections) {
  beast::flat_buffer buffer;
  beast::tcp_stream& stream = conn->stream;
  bool unread_input = false;  // the connection ends with request bytes not yet read
  while (true) {
    if (connections->stopping()) break;
    bhttp::request_parser<bhttp::string_body> parser;  // a fresh parser for every request
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // decided after the header checks

    conn->idle = true;
    stream.expires_after(kHeaderTimeout);
    auto [read_ec, header_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    conn->idle = false;
    if (read_ec) {
      // A malformed request line or header gets 400; anything else (peer
      // closed, idle time-out, shutdown) just ends the connection.
      if (read_ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          read_ec != bhttp::error::end_of_stream && read_ec != bhttp::error::partial_message) {
        BeastResponse bad{bhttp::status::bad_request, 11};
        bad.set(bhttp::field::connection, "close");
        bad.prepare_payload();
        co_await write_response(stream, bad, false);
        unread_input = true;
      }
      break;
    }

    const auto began = std::chrono::steady_clock::now();
    const auto& header = parser.get();
    const Method method = method_of(header.method());
    Request request;
    request.method = method;
    request.target = std::string(header.target());
    std::tie(request.path, request.query) = split_target(request.target);
    request.content_type = std::string(header[bhttp::field::content_type]);
    const unsigned version = header.version();
    bool keep_alive = header.keep_alive();

    Router::Match match = router->find(method, request.path);
    std::optional<Response> response;
    bool body_read = !has_body(parser);

    if (match.route == nullptr) {
      if (match.allow.empty()) {
        response = Response{404, "", "", {}};
      } else {
        response = Response{405, "", "", {{"Allow", match.allow}}};
      }
    } else if (match.route->body == BodyKind::json && !is_json_content_type(request.content_type)) {
      response = Response::text(415, "Expected request with `Content-Type: application/json`");
    }

    if (!response && !body_read) {
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        response = Response::text(413, "Failed to buffer the request body: length limit exceeded");
      } else {
        parser.body_limit(kBodyLimit);
        if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
          stream.expires_after(kWriteTimeout);
          auto [ec, n] = co_await bhttp::async_write(stream, cont, use_tuple);
          if (ec) break;
        }
        stream.expires_after(kBodyTimeout);
        auto [body_ec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        if (body_ec == bhttp::error::body_limit) {
          response =
              Response::text(413, "Failed to buffer the request body: length limit exceeded");
        } else if (body_ec) {
          if (body_ec == beast::error::timeout || body_ec == asio::error::operation_aborted ||
              body_ec == bhttp::error::end_of_stream || body_ec == asio::error::eof)
            break;
          response = Response::text(400, "Failed to buffer the request body: " + body_ec.message());
        } else {
          body_read = true;
          request.body = std::move(parser.get().body());
        }
      }
    }

    if (!response) {
      request.params = std::move(match.params);
      try {
        response = co_await match.route->handler(std::move(request));
      } catch (const std::exception& e) {
        ostrel::log::error({}, "ostrel_server", "request handler failed", {{"error", e.what()}});
        response = Response{500, "", "", {}};
      }
    }

    router->observe(
        {match.pattern, method, response->status, std::chrono::steady_clock::now() - began});

    // A body left unread cannot be skipped safely: the connection ends after this answer.
    if (!body_read || connections->stopping()) keep_alive = false;
    BeastResponse out = to_beast(*response, version == 10 ? 10 : 11);
    out.keep_alive(keep_alive);
    if (auto ec = co_await write_response(stream, out, method == Method::head); ec) break;
    if (!keep_alive) {
      unread_input = !body_read;
      break;
    }
  }
  if (unread_input) {
    co_await linger_close(stream, buffer);
    co_return;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  std::shared_ptr<Connections> connections) {
  const auto executor = co_await asio::this_coro::executor;
  bool saturated = false;  // warned about the cap; cleared once a connection fits again
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and similar: wait briefly and go on accepting.
      asio::steady_timer pause(executor, 50ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (!connections->try_add(conn)) {
      // Over the cap: this connection is closed at once; the open ones go on.
      if (!saturated) {
        ostrel::log::warn({}, "ostrel_server", "connection limit reached; refusing new connections",
                          {{"limit", std::to_string(connections->limit())}});
      }
      saturated = true;
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    saturated = false;
    auto session = serve_connection(conn, router, connections);
    asio::co_spawn(conn->stream.get_executor(), std::move(session),
                   [conn, connections](std::exception_ptr) { connections->remove(conn); });
  }
}

}  // namespace

Response Response::json(std::string body, unsigned status) {
  return Response{status, "application/json", std::move(body), {}};
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::head:
      return "HEAD";
    case Method::post:
      return "POST";
    case Method::other:
      return "OTHER";
  }
  return "OTHER";
}

void Router::set_observer(Observer observer) {
  observer_ = std::move(observer);
}

void Router::observe(const Outcome& outcome) const {
  if (observer_) observer_(outcome);
}

Router& Router::add(Method method, std::string pattern, BodyKind body, Handler handler) {
  routes_.push_back(Route{method, std::move(pattern), body, std::move(handler)});
  return *this;
}

namespace {

// Matches `path` against `pattern` segment by segment; ":name" takes one segment.
std::optional<std::map<std::string, std::string>> match_path(std::string_view pattern,
                                                             std::string_view path) {
  std::map<std::string, std::string> params;
  while (true) {
    if (pattern.empty() || path.empty()) {
      if (pattern.empty() && path.empty()) return params;
      return std::nullopt;
    }
    if (pattern.front() != '/' || path.front() != '/') return std::nullopt;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const auto pe = pattern.find('/');
    const auto se = path.find('/');
    const std::string_view pseg = pattern.substr(0, pe);
    const std::string_view sseg = path.substr(0, se);
    if (!pseg.empty() && pseg.front() == ':') {
      if (sseg.empty()) return std::nullopt;
      params.emplace(std::string(pseg.substr(1)), std::string(sseg));
    } else if (pseg != sseg) {
      return std::nullopt;
    }
    pattern = pe == std::string_view::npos ? std::string_view{} : pattern.substr(pe);
    path = se == std::string_view::npos ? std::string_view{} : path.substr(se);
  }
}

}  // namespace

Router::Match Router::find(Method method, std::string_view path) const {
  Match result;
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    auto params = match_path(route.pattern, path);
    if (!params) continue;
    if (result.pattern.empty()) result.pattern = route.pattern;
    if (route.method == method || (method == Method::head && route.method == Method::get)) {
      result.route = &route;
      result.params = std::move(*params);
      result.pattern = route.pattern;
      return result;
    }
    if (route.method == Method::get) {
      allowed.push_back("GET");
      allowed.push_back("HEAD");
    } else if (route.method == Method::post) {
      allowed.push_back("POST");
    }
  }
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i != 0) result.allow += ',';
    result.allow += allowed[i];
  }
  return result;
}

bool is_json_content_type(std::string_view value) {
  const auto semi = value.find(';');
  std::string_view essence = value.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
    essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
    essence.remove_prefix(1);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!beast::iequals(type, "application")) return false;
  if (beast::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

asio::awaitable<void> detail::serve_one_connection(tcp::socket socket,
                                                   std::shared_ptr<const Router> router) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  auto connections = std::make_shared<Connections>(1);
  connections->try_add(conn);
  co_await serve_connection(conn, std::move(router), connections);
  connections->remove(conn);
}

asio::awaitable<ostrel::Status> serve(std::shared_ptr<const Router> router,
                                      config::SocketAddress address, std::size_t max_connections,
                                      std::function<asio::awaitable<void>()> stop) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.address_string(), ec);
  if (ec) co_return ostrel::fail(ostrel::os_error(std::error_code(ec)));
  const tcp::endpoint endpoint(ip, address.port);

  tcp::acceptor acceptor(executor);
  const auto bind_error = [](const boost::system::error_code& e) {
    return ostrel::fail(ostrel::os_error(std::error_code(e.value(), std::generic_category())));
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return bind_error(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return bind_error(ec);
  if (acceptor.bind(endpoint, ec); ec) co_return bind_error(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) co_return bind_error(ec);

  auto connections = std::make_shared<Connections>(max_connections);
  co_await (accept_loop(acceptor, router, connections) || stop());

  acceptor.close(ec);
  connections->stop();
  asio::steady_timer poll(executor);
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (connections->size() > 0 && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(10ms);
    co_await poll.async_wait(use_tuple);
  }
  co_return ostrel::Status{};
}

}  // namespace ostrel_server::http
