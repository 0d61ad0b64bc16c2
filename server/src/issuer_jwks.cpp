/*
 * Downloads an issuer's JSON Web Key Set over HTTPS and keeps the server's copy current while it
 * runs. Settings from the environment become a source; a blocking download on a private event loop
 * turns that source into parsed keys, and the refresh coroutine runs the download on the blocking
 * pool before storing the keys in the shared server state. Refreshes start either from a repeating
 * timer or from a token whose key id is not in the current set. The second kind is rate-limited
 * through a timestamp guarded by a mutex. A failed download or parse leaves the stored keys
 * untouched.
 */
#include "ostrel/server/issuer_jwks.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>

#include "ostrel/core/log.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "ostrel_server::issuer_jwks";

struct HttpsUrl {
  std::string host;  // without brackets
  std::string port;
  // Path and query for the request line; a fragment is dropped because it is not sent to a server.
  std::string target;
};

ostrel::Result<HttpsUrl> parse_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return ostrel::fail("the URL must start with https://");
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  HttpsUrl out{{}, "443", slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  if (const std::size_t hash = out.target.find('#'); hash != std::string::npos) {
    out.target.resize(hash);
  }
  if (out.target.starts_with('?')) out.target.insert(0, "/");
  // Only the authority is searched, so an '@' in the path or query is still accepted.
  if (authority.find('@') != std::string_view::npos) {
    return ostrel::fail("the URL must not carry user information");
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return ostrel::fail("unclosed '[' in the host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return ostrel::fail("unexpected text after the host");
      port = after.substr(1);
    }
  } else {
    // Without a colon the position is npos, so the whole authority becomes the host. An empty
    // port, as in "host:", keeps the default 443.
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return ostrel::fail("the URL has no host");
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so the end pointer must be checked
    // to refuse "80a". Overflow is reported through ec, while 0 and 65536 parse but fail the range
    // test.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return ostrel::fail("invalid port \"" + std::string(port) + "\"");
    }
    out.port = std::string(port);
  }
  return out;
}

// The outcome of one fetch, filled in by the coroutine.
struct Fetch {
  // Starts as a failure, so a coroutine that ends without storing a result, for example through an
  // exception dropped by the detached spawn, is still reported as an error.
  ostrel::Result<std::string> body = ostrel::fail("the request did not finish");
};

std::string step_error(std::string_view step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// Performs one GET and leaves either the body or the failing step's error in out. The URL is owned
// by the coroutine frame, but ctx and out are references and must outlive it.
asio::awaitable<void> fetch(HttpsUrl url, ssl::context& ctx, std::chrono::seconds timeout,
                            Fetch& out) {
  const auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  // One deadline for the whole exchange.
  beast::get_lowest_layer(stream).expires_after(timeout);
  boost::system::error_code ec;
  // Failures land in ec instead of being thrown. Each awaited step overwrites ec, so it has to be
  // tested before the next step starts.
  auto tok = asio::redirect_error(asio::use_awaitable, ec);

  SSL* handle = stream.native_handle();
  boost::system::error_code not_ip;
  // An IP literal takes a separate route: server name indication carries only DNS names, and the
  // certificate must list the address itself. Either identity has to be set before the handshake,
  // where it is checked.
  const auto ip = asio::ip::make_address(url.host, not_ip);
  if (not_ip) {
    // SNI, and OpenSSL's check of the certificate's names against the host.
    if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1 ||
        SSL_set1_host(handle, url.host.c_str()) != 1) {
      out.body = ostrel::fail("cannot set the TLS host name");
      co_return;
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ip.to_string().c_str()) != 1) {
    out.body = ostrel::fail("cannot set the TLS host address");
    co_return;
  }
  // A wildcard must fill a whole label: "*.example.com" can match, "f*.example.com" cannot.
  SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(url.host, url.port, tok);
  if (ec) {
    out.body = ostrel::fail(step_error("resolving " + url.host, ec));
    co_return;
  }
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, tok);
  if (ec) {
    out.body = ostrel::fail(step_error("connecting", ec));
    co_return;
  }
  co_await stream.async_handshake(ssl::stream_base::client, tok);
  if (ec) {
    std::string text = step_error("TLS handshake", ec);
    // The handshake error alone tends to be generic; the verification result adds the
    // certificate's actual problem, such as expiry.
    if (const long verdict = SSL_get_verify_result(handle); verdict != X509_V_OK) {
      text += " (" + std::string(X509_verify_cert_error_string(verdict)) + ")";
    }
    out.body = ostrel::fail(std::move(text));
    co_return;
  }
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, url.target, 11);
  const bool default_port = url.port == "443";
  // Parsing removed the brackets from an IPv6 host, so they are put back here. Host "::1" with
  // port 8443 gives "[::1]:8443", and with port 443 just "[::1]".
  const std::string host_header =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
      (default_port ? "" : ":" + url.port);
  request.set(bhttp::field::host, host_header);
  request.set(bhttp::field::user_agent, "ostrel-server");
  request.set(bhttp::field::accept, "application/json");
  request.set(bhttp::field::connection, "close");
  co_await bhttp::async_write(stream, request, tok);
  if (ec) {
    out.body = ostrel::fail(step_error("sending the request", ec));
    co_return;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(kMaxJwksResponseBytes);
  co_await bhttp::async_read(stream, buffer, parser, tok);
  // Tested before the general error check so that an oversized body gets its own message. The size
  // in that text is a literal and must be kept in step with kMaxJwksResponseBytes.
  if (ec == bhttp::error::body_limit) {
    out.body = ostrel::fail("the answer is larger than 1 MiB");
    co_return;
  }
  if (ec) {
    out.body = ostrel::fail(step_error("reading the answer", ec));
    co_return;
  }
  const auto& response = parser.get();
  // Redirects are not followed, so a 3xx answer is a failure like any other status except 200.
  if (response.result() != bhttp::status::ok) {
    out.body = ostrel::fail("the server answered HTTP " + std::to_string(response.result_int()));
    co_return;
  }
  out.body = response.body();
  // The answer is complete; the connection is not reused, so it is simply closed.
  beast::get_lowest_layer(stream).close();
}

}  // namespace

ostrel::Result<std::optional<JwksSource>> jwks_source_from_env(const EnvLookup& env) {
  const std::optional<std::string> value = env(ostrel::login::kIssuerJwksVar);
  const std::optional<std::string> ca = env(kIssuerJwksCaFileVar);
  if (!value || !value->starts_with("https://")) {
    if (ca) {
      return ostrel::fail(std::string(kIssuerJwksCaFileVar) + " is set but " +
                          std::string(ostrel::login::kIssuerJwksVar) + " is not an https:// URL");
    }
    return std::nullopt;
  }
  // Parsed only to report a malformed URL at configuration time; the original text is stored and
  // https_get parses it again.
  if (auto url = parse_https_url(*value); !url) {
    return ostrel::fail(std::string(ostrel::login::kIssuerJwksVar) +
                        " is not a valid URL: " + url.error().message());
  }
  JwksSource source;
  source.url = *value;
  if (ca) source.ca_file = std::filesystem::path(*ca);
  OSTREL_ASSIGN_OR_RETURN(const std::uint64_t secs, parse_u64(env, kIssuerJwksRefreshVar, 3600));
  // This value becomes the period of the refresh loop's timer, so zero is refused.
  if (secs == 0) return ostrel::fail(std::string(kIssuerJwksRefreshVar) + " must be at least 1");
  source.refresh_interval = Seconds(secs);
  return source;
}

// Blocks the calling thread while a private io_context drives the fetch, so it must not be called
// from a thread that serves other coroutines.
ostrel::Result<std::string> https_get(std::string_view url_text,
                                      const std::optional<std::filesystem::path>& ca_file,
                                      std::chrono::seconds timeout) {
  OSTREL_ASSIGN_OR_RETURN(HttpsUrl url, parse_https_url(url_text));
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) ctx.set_default_verify_paths(ec);
  if (ec) return ostrel::fail(step_error("setting up TLS", ec));
  if (ca_file) {
    // Adds to the default trust roots loaded above; it does not replace them.
    ctx.load_verify_file(ca_file->string(), ec);
    if (ec) return ostrel::fail(step_error("reading CA file " + ca_file->string(), ec));
  }
  // Without peer verification the client handshake would succeed even when the chain or the host
  // name does not match.
  ctx.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return ostrel::fail(step_error("setting up TLS", ec));

  // Declared before the context: an unfinished fetch is destroyed with it.
  Fetch out;
  asio::io_context io;
  // This only queues the coroutine; nothing runs until run_for below.
  asio::co_spawn(io, fetch(std::move(url), ctx, timeout, out), asio::detached);
  // The stream's deadline bounds every step but name resolution; the run
  // limit bounds that too.
  io.run_for(timeout + std::chrono::seconds(1));
  // The context counts as stopped once it runs out of work, so a false result means time ran out
  // first. With a 10 s timeout the run lasts up to 11 s, which lets the stream's own deadline fire
  // first and report the step that stalled.
  if (!io.stopped()) {
    io.stop();
    return ostrel::fail("timed out after " + std::to_string(timeout.count()) + " s");
  }
  return std::move(out.body);
}

ostrel::Result<ostrel::login::IssuerKeys> fetch_issuer_keys(const JwksSource& source) {
  OSTREL_ASSIGN_OR_RETURN(std::string text,
                          https_get(source.url, source.ca_file, kJwksFetchTimeout),
                          "failed to fetch issuer key set: " + source.url);
  OSTREL_ASSIGN_OR_RETURN(ostrel::login::IssuerKeys keys,
                          ostrel::login::IssuerKeys::from_jwks(text),
                          "invalid issuer key set: " + source.url);
  return keys;
}

// Testing and recording happen under one lock, so of several simultaneous callers only one gets
// true. A refused call does not move the timestamp, and a granted one counts even if the fetch
// then fails. A call exactly one spacing later is granted.
bool JwksRefresher::claim_unknown_kid_refresh(std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (last_unknown_kid_ && now - *last_unknown_kid_ < kUnknownKidRefreshSpacing) return false;
  last_unknown_kid_ = now;
  return true;
}

// Returns true only after new keys have been stored. Scheduled calls come here directly and
// neither consult nor use up the unknown-key claim.
asio::awaitable<bool> refresh_issuer_keys(std::shared_ptr<ServerState> state, Executors executors,
                                          std::string reason) {
  const std::shared_ptr<JwksRefresher> refresher = state->jwks_refresher();
  if (!refresher) co_return false;
  // The fetch blocks for up to its timeout; it runs on the blocking pool.
  auto task = [](std::shared_ptr<JwksRefresher> r)
      -> asio::awaitable<ostrel::Result<ostrel::login::IssuerKeys>> {
    co_return fetch_issuer_keys(r->source());
  };
  auto fetched = co_await asio::co_spawn(executors.blocking, task(refresher), asio::use_awaitable);
  if (!fetched) {
    std::string error;
    // Joins the messages along the cause chain with ": ", so the log shows the underlying reason
    // as well as the outer context.
    for (const ostrel::Error* e = &fetched.error(); e != nullptr; e = e->cause()) {
      if (!error.empty()) error += ": ";
      error += e->message();
    }
    ostrel::core::log::warn({}, kTarget, "issuer key refresh failed; keeping the current keys",
                            {{"reason", reason}, {"error", error}});
    co_return false;
  }
  // The ids must be collected before the key set is moved into the state.
  std::string ids;
  for (const auto& key : fetched->keys()) ids += (ids.empty() ? "" : ",") + key.kid;
  state->set_issuer_keys(std::move(*fetched));
  ostrel::core::log::info({}, kTarget, "issuer keys refreshed",
                          {{"reason", reason}, {"kids", ids}});
  co_return true;
}

void spawn_jwks_refresh(std::shared_ptr<ServerState> state, Executors executors) {
  const std::shared_ptr<JwksRefresher> refresher = state->jwks_refresher();
  if (!refresher) return;
  auto interval = std::make_shared<Interval>(executors.task, refresher->source().refresh_interval);
  // The coroutine outlives this function, so the lambda takes everything as parameters, which are
  // kept in the coroutine frame. Captures would live in the local closure and dangle after the
  // return.
  auto loop = [](std::shared_ptr<ServerState> s, Executors e,
                 std::shared_ptr<Interval> timer) -> asio::awaitable<void> {
    // The first tick is due at once; the keys were fetched at start-up.
    co_await timer->tick();
    while (true) {
      // Each refresh is awaited before the next tick, so scheduled refreshes do not overlap. The
      // result is ignored: after a failure the loop simply waits for the next tick.
      co_await timer->tick();
      co_await refresh_issuer_keys(s, e, "schedule");
    }
  };
  asio::co_spawn(executors.task, loop(std::move(state), executors, std::move(interval)),
                 asio::detached);
}

// Gives the caller no result, so the key has to be looked up again afterwards. The jwt view is
// read only before the first suspension, and the id taken from it is an owned string.
asio::awaitable<void> refresh_for_token(std::shared_ptr<ServerState> state, Executors executors,
                                        std::string_view jwt) {
  const std::shared_ptr<JwksRefresher> refresher = state->jwks_refresher();
  if (!refresher) co_return;
  const std::optional<std::string> kid = ostrel::login::token_kid(jwt);
  if (!kid || state->issuer_keys()->find(*kid) != nullptr) co_return;
  // Claimed last, so tokens without an id or with a known one do not use up the allowance.
  if (!refresher->claim_unknown_kid_refresh(std::chrono::steady_clock::now())) co_return;
  std::string reason = "unknown key id " + *kid;
  co_await refresh_issuer_keys(std::move(state), executors, std::move(reason));
}

}  // namespace ostrel::server
