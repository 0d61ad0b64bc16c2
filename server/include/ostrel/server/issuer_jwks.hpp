#pragma once
// Issuer keys fetched over HTTPS: OSTREL_ISSUER_JWKS set to an https:// URL
// is fetched at start-up, again on a schedule, and again (rate-limited) when
// a token names a key id the current set lacks. A failed refresh keeps the
// keys in use.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"
#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/server/config.hpp"
#include "ostrel/server/housekeeping.hpp"

namespace ostrel::server {

class ServerState;

// Extra trusted CA certificates (PEM) for the fetch, besides the system store.
inline constexpr std::string_view kIssuerJwksCaFileVar = "OSTREL_ISSUER_JWKS_CA_FILE";
// Seconds between scheduled refreshes (default 3600).
inline constexpr std::string_view kIssuerJwksRefreshVar = "OSTREL_ISSUER_JWKS_REFRESH_SECS";

// Limits of one fetch.
inline constexpr std::size_t kMaxJwksResponseBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kJwksFetchTimeout{10};
// An unknown key id triggers at most one refresh per this period.
inline constexpr std::chrono::seconds kUnknownKidRefreshSpacing{60};

// Where and how often a remote key set is fetched.
struct JwksSource {
  std::string url;  // https://host[:port]/path
  std::optional<std::filesystem::path> ca_file;
  Seconds refresh_interval{3600};
};

// The remote source OSTREL_ISSUER_JWKS names, nullopt when it is unset or a
// file path. "http://" and other schemes are left to the file loader, which
// refuses them. Errors: a malformed https URL, a bad refresh period, a CA file
// set without a URL.
[[nodiscard]] ostrel::Result<std::optional<JwksSource>> jwks_source_from_env(const EnvLookup& env);

// GET `url` over TLS 1.2 or later, the server's certificate verified against
// the system CA store (plus `ca_file`) and the URL's host name, within
// `timeout` in total; only a 200 answer of at most kMaxJwksResponseBytes is
// returned. The error names the step and, for a refused certificate,
// OpenSSL's verdict (e.g. "hostname mismatch").
[[nodiscard]] ostrel::Result<std::string> https_get(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    std::chrono::seconds timeout);

// Fetches and checks the key set. Errors: "failed to fetch issuer key set:
// {url}" or "invalid issuer key set: {url}", with the cause.
[[nodiscard]] ostrel::Result<ostrel::login::IssuerKeys> fetch_issuer_keys(const JwksSource& source);

// The remote source of the state's issuer keys and the bookkeeping of its
// refreshes. Thread-safe.
class JwksRefresher {
 public:
  explicit JwksRefresher(JwksSource source) : source_(std::move(source)) {}
  [[nodiscard]] const JwksSource& source() const noexcept { return source_; }
  // Claims the right to an unknown-kid refresh: true at most once per
  // kUnknownKidRefreshSpacing.
  [[nodiscard]] bool claim_unknown_kid_refresh(std::chrono::steady_clock::time_point now);

 private:
  JwksSource source_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_unknown_kid_;
};

// Fetches the key set on the blocking pool and installs it in the state; on
// failure logs a WARN (naming `reason`) and keeps the keys in use. Returns
// whether new keys were installed.
boost::asio::awaitable<bool> refresh_issuer_keys(std::shared_ptr<ServerState> state,
                                                 Executors executors, std::string reason);

// Starts the scheduled refresh as a detached task when the state has a remote
// source; returns at once.
void spawn_jwks_refresh(std::shared_ptr<ServerState> state, Executors executors);

// Before a token is assembled: when its header's "kid" is not among the
// issuer keys and the state has a remote source, refreshes once (subject to
// the rate limit) so that a key the issuer has just added is found.
boost::asio::awaitable<void> refresh_for_token(std::shared_ptr<ServerState> state,
                                               Executors executors, std::string_view jwt);

}  // namespace ostrel::server
