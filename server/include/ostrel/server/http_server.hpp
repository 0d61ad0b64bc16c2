#pragma once
// The HTTP layer's view for handlers: plain request and response values and
// a route table. Beast stays inside the server's connection code.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/server/config.hpp"

namespace ostrel::server {

enum class Method { kGet, kHead, kPost, kOther };

// "GET", "HEAD", "POST" or "OTHER".
[[nodiscard]] std::string_view method_name(Method method) noexcept;

struct Request {
  Method method = Method::kGet;
  std::string target;                         // path and query as received
  std::string path;                           // without the query
  std::string query;                          // after '?', without it; empty when none
  std::map<std::string, std::string> params;  // values of ":name" path segments (raw)
  std::string content_type;
  // Every header field in arrival order, names in lower case, values as
  // received (without surrounding blanks).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of the header `lower_name` (lower case), in arrival order.
  [[nodiscard]] std::vector<std::string_view> header_values(std::string_view lower_name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // 200 (or `status`) with an application/json body.
  [[nodiscard]] static Response json(std::string body, unsigned status = 200);
  // A plain-text rejection (content type text/plain; charset=utf-8).
  [[nodiscard]] static Response text(unsigned status, std::string body);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// How the body of a route is read before its handler runs.
enum class BodyKind {
  kNone,  // any body is read (within the limit) and ignored
  kJson,  // a JSON content type is required (415 otherwise)
};

// The largest request body accepted (larger ones get 413).
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Route {
  Method method;
  std::string pattern;  // "/api/proof/status/:job_id"
  BodyKind body;
  Handler handler;
};

// The route table. Lookup answers the handler and path parameters, or why
// there is none (404 unknown path, 405 with the allowed methods).
class Router {
 public:
  Router& add(Method method, std::string pattern, BodyKind body, Handler handler);

  struct Match {
    const Route* route = nullptr;  // null: no route for this method
    std::map<std::string, std::string> params;
    std::string allow;         // for 405: "GET,HEAD" / "POST"; empty when the path is unknown
    std::string_view pattern;  // the pattern the path matched (also for 405); empty for 404
  };
  // HEAD requests match GET routes.
  [[nodiscard]] Match find(Method method, std::string_view path) const;

  // What the connection code reports of each answered request, just before
  // the answer is written.
  struct Outcome {
    std::string_view route;  // the pattern the path matched (also for 405); empty for 404
    Method method;
    unsigned status;
    std::chrono::steady_clock::duration elapsed;  // since the request header was read
  };
  using Observer = std::function<void(const Outcome&)>;
  // Installs the observer (before serving starts; it is called from many
  // threads at once and must be thread-safe).
  void set_observer(Observer observer);
  // Reports `outcome` to the observer, if any.
  void observe(const Outcome& outcome) const;

  // Access control, decided from the request header before the route table
  // answers or a body is read: the path, the pattern it matched (empty for an
  // unknown path) and the Authorization header (nullopt when absent) give an
  // answer that refuses the request, or nullopt to let it go on.
  using Guard = std::function<std::optional<Response>(
      std::string_view path, std::string_view pattern, std::optional<std::string_view>)>;
  // Installs the guard (before serving starts; called from many threads at once).
  void set_guard(Guard guard);
  // The guard's answer; nullopt when there is no guard.
  [[nodiscard]] std::optional<Response> guard(std::string_view path, std::string_view pattern,
                                              std::optional<std::string_view> authorization) const;

 private:
  std::vector<Route> routes_;
  Observer observer_;
  Guard guard_;
};

// Serves `router` on `address` until `stop` completes: binds (the error is
// the operating system's), accepts connections (at most `max_connections`
// open at once; further ones are closed as soon as they are accepted), and on
// stop closes the listener, lets requests in progress finish and closes idle
// connections. Request bodies being read take at most `body_buffer_bytes` in
// all (at least kBodyLimit); a body that does not fit is answered 503 with
// {"success":false,"error":...} and its connection closed.
boost::asio::awaitable<ostrel::Status> serve(std::shared_ptr<const Router> router,
                                             SocketAddress address, std::size_t max_connections,
                                             std::size_t body_buffer_bytes,
                                             std::function<boost::asio::awaitable<void>()> stop);

// Whether a Content-Type value denotes JSON: application/json (with or
// without parameters) or an application/...+json type.
[[nodiscard]] bool is_json_content_type(std::string_view value);

}  // namespace ostrel::server
