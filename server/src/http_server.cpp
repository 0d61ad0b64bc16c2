// HTTP/1.1 on Boost.Beast: one coroutine per connection, keep-alive, the
// body rules of the API, and graceful shutdown.

#include <algorithm>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>
#include <tuple>

#include <openssl/crypto.h>

#include "ostrel/core/log.hpp"
#include "ostrel/server/detail/connection.hpp"
#include "ostrel/server/http_server.hpp"

namespace ostrel::server {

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

// A chunked body's reservation grows in steps of this size as its chunks arrive.
constexpr std::size_t kChunkedReservationStep = 64 * 1024;

// The memory that request bodies being read may take, across all connections
// (OSTREL_MAX_BODY_BUFFER_BYTES). A body reserves its size before it is read
// (a declared length at once, a chunked body step by step) and gives it back
// when its request is done or its connection ends.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` from the budget; false (nothing taken) when they do not fit.
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - used) {
        if (!exhausted_.exchange(true)) {
          ostrel::core::log::warn({}, "ostrel_server",
                                  "request body budget reached; answering 503 to new bodies",
                                  {{"limit_bytes", std::to_string(limit_)}});
        }
        return false;
      }
    } while (!used_.compare_exchange_weak(used, used + bytes));
    exhausted_ = false;
    return true;
  }
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> exhausted_{false};  // warned; cleared once a body fits again
};

// One request's share of the body budget, given back when it goes away.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { budget_.give_back(held_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Holds at least `bytes` in all; false when the budget cannot give more.
  bool grow_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_.try_take(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = false;  // waiting for a request header; touched only on the connection's strand
};

// The open connections, so that shutdown can close the idle ones and wait for
// the rest, and so that their number stays within the configured cap.
class Connections {
 public:
  Connections(std::size_t limit, std::size_t body_budget)
      : limit_(limit), body_budget_(body_budget) {}

  bool stopping() const { return stopping_.load(); }
  std::size_t limit() const { return limit_; }
  BodyBudget& body_budget() { return body_budget_; }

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
  BodyBudget body_budget_;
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
      return Method::kGet;
    case bhttp::verb::head:
      return Method::kHead;
    case bhttp::verb::post:
      return Method::kPost;
    default:
      return Method::kOther;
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

using Parser = bhttp::request_parser<bhttp::string_body>;

// How reading a request header ended.
enum class HeaderRead {
  kRequest,   // a header is in the parser
  kRejected,  // malformed: answered with 400, the connection ends with input unread
  kClosed,    // peer closed, idle time-out or shutdown: the connection just ends
};

// Reads the next request header into `parser` (a fresh one per request). The
// connection counts as idle while it waits, so that shutdown may close it.
asio::awaitable<HeaderRead> read_header(Connection& conn, beast::flat_buffer& buffer,
                                        Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // decided after the header checks
  conn.idle = true;
  conn.stream.expires_after(kHeaderTimeout);
  auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buffer, parser, use_tuple);
  conn.idle = false;
  if (!ec) co_return HeaderRead::kRequest;
  // A malformed request line or header gets 400; anything else ends the
  // connection without an answer.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    BeastResponse bad{bhttp::status::bad_request, 11};
    bad.set(bhttp::field::connection, "close");
    bad.prepare_payload();
    co_await write_response(conn.stream, bad, false);
    co_return HeaderRead::kRejected;
  }
  co_return HeaderRead::kClosed;
}

// The request as the handlers see it, from its header (no body yet).
Request request_of(const bhttp::request<bhttp::string_body>& header) {
  Request request;
  request.method = method_of(header.method());
  request.target = std::string(header.target());
  std::tie(request.path, request.query) = split_target(request.target);
  request.content_type = std::string(header[bhttp::field::content_type]);
  for (const auto& field : header) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return request;
}

// The answer that the route table gives without a handler: 404 when nothing
// matches the path, 405 (with Allow) when only other methods do, 415 when a
// JSON route gets another content type; nullopt when the handler is to run.
std::optional<Response> route_rejection(const Router::Match& match, const Request& request) {
  if (match.route == nullptr) {
    if (match.allow.empty()) return Response{404, "", "", {}};
    return Response{405, "", "", {{"Allow", match.allow}}};
  }
  if (match.route->body == BodyKind::kJson && !is_json_content_type(request.content_type)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

// How reading a request body ended.
enum class BodyRead {
  kRead,     // the body is in the request
  kRefused,  // answered without the handler (413, 400); the body stays unread
  kDropped,  // time-out, shutdown or peer gone: the connection ends without an answer
};

// The answer to a body that the body budget has no room for.
Response budget_refusal() {
  Response busy = Response::json(
      R"({"success":false,"error":"too many request bodies are being read; try again later"})",
      503);
  busy.headers.emplace_back("Retry-After", "1");
  return busy;
}

// The body policy: a declared length over kBodyLimit is refused before
// reading, a body the budget has no room for gets 503 (a declared length is
// reserved before anything is read, a chunked body as its chunks arrive),
// "Expect: 100-continue" is answered, and the body is read within the limit
// and the body time-out. `refusal` is set when the result is kRefused.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    Parser& parser, Request& request, BodyReservation& reservation,
                                    std::optional<Response>& refusal) {
  const auto too_large = [] {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  };
  if (parser.content_length() && *parser.content_length() > kBodyLimit) {
    refusal = too_large();
    co_return BodyRead::kRefused;
  }
  if (parser.content_length() &&
      !reservation.grow_to(static_cast<std::size_t>(*parser.content_length()))) {
    refusal = budget_refusal();
    co_return BodyRead::kRefused;
  }
  parser.body_limit(kBodyLimit);
  const auto& header = parser.get();
  if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, header.version()};
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream, cont, use_tuple);
    if (ec) co_return BodyRead::kDropped;
  }
  stream.expires_after(kBodyTimeout);
  boost::system::error_code ec;
  while (!parser.is_done()) {
    auto [read_ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    if (read_ec) {
      ec = read_ec;
      break;
    }
    // A chunked body takes its share of the budget as it grows.
    if (!parser.chunked()) continue;
    const std::size_t size = parser.get().body().size();
    const std::size_t steps = (size + kChunkedReservationStep - 1) / kChunkedReservationStep;
    if (!reservation.grow_to(std::min(kBodyLimit, steps * kChunkedReservationStep))) {
      refusal = budget_refusal();
      co_return BodyRead::kRefused;
    }
  }
  if (ec == bhttp::error::body_limit) {
    refusal = too_large();
    co_return BodyRead::kRefused;
  }
  if (ec) {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
      co_return BodyRead::kDropped;
    }
    refusal = Response::text(400, "Failed to buffer the request body: " + ec.message());
    co_return BodyRead::kRefused;
  }
  request.body = std::move(parser.get().body());
  co_return BodyRead::kRead;
}

// Runs the route's handler; an exception becomes a bare 500.
asio::awaitable<Response> dispatch(Router::Match& match, Request request) {
  request.params = std::move(match.params);
  try {
    co_return co_await match.route->handler(std::move(request));
  } catch (const std::exception& e) {
    ostrel::core::log::error({}, "ostrel_server", "request handler failed", {{"error", e.what()}});
  }
  co_return Response{500, "", "", {}};
}

// Whether append_head writes `response` exactly as Beast would: no header
// fields beyond Content-Type, and a status that may carry a body (Beast
// refuses a body for 1xx, 204 and 304).
bool plain_answer(const Response& response) {
  return response.headers.empty() && response.status >= 200 && response.status != 204 &&
         response.status != 304;
}

// Appends the status line and header of a plain answer (plain_answer) to
// `out`, byte for byte as Beast serialises the same message after to_beast
// and keep_alive(keep_alive): Content-Type when there is one, Content-Length,
// and Connection where the version's default is not what `keep_alive` asks.
void append_head(std::string& out, const Response& response, unsigned version, bool keep_alive) {
  const auto append_number = [&out](std::size_t value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
  };
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(response.status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!response.content_type.empty()) {
    out += "Content-Type: ";
    out += response.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  append_number(response.body.size());
  out += "\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
}

// Writes the answer in the request's HTTP version (1.0 stays 1.0, anything
// else is answered as 1.1); for HEAD only its header. A plain answer is
// written from `head` (the connection's buffer, reused) and the body in one
// gathered write; others go through Beast's message and serializer.
asio::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream, std::string& head,
                                                const Response& response, unsigned version,
                                                bool keep_alive, bool head_only) {
  if (!plain_answer(response)) {
    BeastResponse out = to_beast(response, version == 10 ? 10 : 11);
    out.keep_alive(keep_alive);
    co_return co_await write_response(stream, out, head_only);
  }
  head.clear();
  append_head(head, response, version, keep_alive);
  const std::array<asio::const_buffer, 2> answer{
      asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(response.body)};
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, answer, use_tuple);
  co_return ec;
}

// Overwrites everything the read buffer has held (request bytes, tokens
// among them) with zeros; whatever it still held is dropped.
void wipe_read_buffer(beast::flat_buffer& buffer) {
  buffer.consume(buffer.size());
  const auto whole = buffer.prepare(buffer.capacity());
  OPENSSL_cleanse(whole.data(), whole.size());
}

// Ends the connection: a lingering close when request bytes were left
// unread, else a plain shutdown.
asio::awaitable<void> end_connection(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     bool unread_input) {
  if (unread_input) {
    co_await linger_close(stream, buffer);
    co_return;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// One connection: requests in turn while the peer keeps it alive and the
// service is not stopping.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<Connections> connections) {
  beast::flat_buffer buffer;
  std::string head;           // the answer's status line and header, reused by each answer
  bool unread_input = false;  // the connection ends with request bytes not yet read
  while (!connections->stopping()) {
    Parser parser;
    const HeaderRead header = co_await read_header(*conn, buffer, parser);
    if (header != HeaderRead::kRequest) {
      unread_input = header == HeaderRead::kRejected;
      break;
    }
    const auto began = std::chrono::steady_clock::now();
    Request request = request_of(parser.get());
    const Method method = request.method;
    const unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();

    Router::Match match = router->find(method, request.path);
    std::optional<std::string_view> authorization;
    if (const auto field = parser.get().find(bhttp::field::authorization);
        field != parser.get().end()) {
      authorization = field->value();
    }
    std::optional<Response> response = router->guard(request.path, match.pattern, authorization);
    if (!response) response = route_rejection(match, request);
    bool body_read = !has_body(parser);
    // The body's share of the budget, held until this request is answered.
    BodyReservation reservation(connections->body_budget());
    if (!response && !body_read) {
      const BodyRead body =
          co_await read_body(conn->stream, buffer, parser, request, reservation, response);
      if (body == BodyRead::kDropped) break;
      body_read = body == BodyRead::kRead;
    }
    if (!response) response = co_await dispatch(match, std::move(request));
    router->observe(
        {match.pattern, method, response->status, std::chrono::steady_clock::now() - began});

    // A body left unread cannot be skipped safely: the connection ends after this answer.
    if (!body_read || connections->stopping()) keep_alive = false;
    if (co_await write_answer(conn->stream, head, *response, version, keep_alive,
                              method == Method::kHead)) {
      break;
    }
    if (!keep_alive) {
      unread_input = !body_read;
      break;
    }
  }
  co_await end_connection(conn->stream, buffer, unread_input);
  wipe_read_buffer(buffer);
}

// Accepts connections, each served on a strand of `executor` of its own.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  std::shared_ptr<Connections> connections,
                                  asio::any_io_executor executor) {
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
        ostrel::core::log::warn({}, "ostrel_server",
                                "connection limit reached; refusing new connections",
                                {{"limit", std::to_string(connections->limit())}});
      }
      saturated = true;
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    saturated = false;
    // Answers go out as soon as they are written, not held back for the
    // acknowledgement of the previous one (a pipelining client's second answer).
    beast::error_code ignored;
    conn->stream.socket().set_option(tcp::no_delay(true), ignored);
    auto session = serve_connection(conn, router, connections);
    asio::co_spawn(conn->stream.get_executor(), std::move(session),
                   [conn, connections](std::exception_ptr) { connections->remove(conn); });
  }
}

// Accepts connections until `stop` completes. `||` cancels the loser from the
// thread of the winner, and an Asio cancellation is not safe against the
// cancelled coroutine running on another thread: the caller runs this on a
// strand.
asio::awaitable<void> accept_until_stopped(tcp::acceptor& acceptor,
                                           std::shared_ptr<const Router> router,
                                           std::shared_ptr<Connections> connections,
                                           asio::any_io_executor executor,
                                           std::function<asio::awaitable<void>()> stop) {
  co_await (accept_loop(acceptor, std::move(router), std::move(connections), std::move(executor)) ||
            stop());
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
    case Method::kGet:
      return "GET";
    case Method::kHead:
      return "HEAD";
    case Method::kPost:
      return "POST";
    case Method::kOther:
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

void Router::set_guard(Guard guard) {
  guard_ = std::move(guard);
}

std::optional<Response> Router::guard(std::string_view path, std::string_view pattern,
                                      std::optional<std::string_view> authorization) const {
  if (!guard_) return std::nullopt;
  return guard_(path, pattern, authorization);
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
    if (route.method == method || (method == Method::kHead && route.method == Method::kGet)) {
      result.route = &route;
      result.params = std::move(*params);
      result.pattern = route.pattern;
      return result;
    }
    if (route.method == Method::kGet) {
      allowed.push_back("GET");
      allowed.push_back("HEAD");
    } else if (route.method == Method::kPost) {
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
  auto connections = std::make_shared<Connections>(1, kBodyLimit);
  connections->try_add(conn);
  co_await serve_connection(conn, std::move(router), connections);
  connections->remove(conn);
}

asio::awaitable<ostrel::Status> serve(std::shared_ptr<const Router> router, SocketAddress address,
                                      std::size_t max_connections, std::size_t body_buffer_bytes,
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

  auto connections = std::make_shared<Connections>(max_connections, body_buffer_bytes);
  co_await asio::co_spawn(
      asio::make_strand(executor),
      accept_until_stopped(acceptor, router, connections, executor, std::move(stop)),
      asio::use_awaitable);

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

std::vector<std::string_view> Request::header_values(std::string_view lower_name) const {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) out.emplace_back(value);
  }
  return out;
}

}  // namespace ostrel::server
