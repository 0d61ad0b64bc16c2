/*
 * Builds the server's configuration from environment variables, reached through the lookup passed
 * in, and checks ranges as it goes. The variables are read one after another by small parsers that
 * share a pattern: an absent variable gives the default, a malformed one an error that names it.
 * The first error ends the read, so a configuration is returned complete or not at all. The Redis
 * URL and the socket address have parsers of their own, which split text into fields that can be
 * printed again. Some limits and defaults depend on values read earlier, so the order of the steps
 * counts.
 */
#include "ostrel/server/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "ostrel/core/text.hpp"
#include "ostrel/core/time.hpp"

namespace ostrel::server {

using ostrel::invalid_argument;
using ostrel::Result;

namespace {

enum class IntError { kEmpty, kInvalidDigit, kTooLarge };

std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::kEmpty:
      return "cannot parse integer from empty string";
    case IntError::kInvalidDigit:
      return "invalid digit found in string";
    case IntError::kTooLarge:
      return "number too large to fit in target type";
  }
  return "";
}

// Unsigned decimal with an optional single leading '+', checked left to right.
std::expected<std::uint64_t, IntError> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::kEmpty);
  // A lone '+' is an invalid digit, not an empty string, and "-1" or " 5" fails at its first
  // character. Since checking goes left to right, a number that overflows before a bad character
  // is reported as too large.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(IntError::kInvalidDigit);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::unexpected(IntError::kInvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks before the multiplication whether value * 10 + digit still fits. For
    // 18446744073709551615 the last step has value 1844674407370955161 and digit 5, and
    // (UINT64_MAX - 5) / 10 is that same value, so it passes; a last digit of 6 lowers the bound
    // by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(IntError::kTooLarge);
    value = value * 10 + digit;
  }
  return value;
}

// The fallback is returned unchecked, while a variable that is set but empty is an error.
// type_word only changes the error text. Range limits are left to from_env.
Result<std::uint64_t> parse_unsigned_var(const EnvLookup& env, std::string_view name,
                                         std::uint64_t fallback, std::string_view type_word) {
  const auto raw = env(name);
  if (!raw) return fallback;
  const auto parsed = parse_unsigned(*raw);
  if (!parsed)
    return invalid_argument(fmt::format("{} cannot be parsed as {}: {}", name, type_word,
                                        int_error_text(parsed.error())));
  return *parsed;
}

// Case is ignored but blanks are not trimmed, so TRUE is accepted and "true " is refused. The
// message shows the lower-cased value.
Result<bool> parse_bool(const EnvLookup& env, std::string_view name, bool fallback) {
  const auto raw = env(name);
  if (!raw) return fallback;
  const std::string value = ostrel::core::to_lower_unicode(*raw);
  if (value == "1" || value == "true" || value == "yes") return true;
  if (value == "0" || value == "false" || value == "no") return false;
  return invalid_argument(fmt::format("{} cannot be parsed as bool: {}", name, value));
}

std::filesystem::path parse_path(const EnvLookup& env, std::string_view name,
                                 std::string_view fallback) {
  // A variable set to an empty string yields an empty path, not the fallback.
  const auto raw = env(name);
  return std::filesystem::path(raw ? *raw : std::string(fallback));
}

// Takes a char32_t so that one function serves both single bytes and whole code points. The result
// is -1 for anything that is not a hex digit, and callers test for a value below zero.
int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

// Decimal digits only, leading zeros allowed, at most 65535.
Result<std::uint64_t> parse_port(std::string_view s) {
  if (s.empty()) return invalid_argument("invalid socket address syntax");
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return invalid_argument("invalid socket address syntax");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value cannot pass 655359 and does not overflow however long the
    // text is. Zeros in front add nothing: 0080 is 80.
    if (value > 65535) return invalid_argument("invalid socket address syntax");
  }
  return value;
}

// Percent-decoding for the user information of a URL; nullopt on a bad escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters. In "a%4" i is 1 and i + 2 equals the size 3, so it is
    // refused, while "%41" passes this test and becomes 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// "[user]:password" into the URL's credentials.
ostrel::Status parse_userinfo(std::string_view userinfo, RedisUrl& url) {
  // The first colon separates the two, so a password may hold further colons as they are.
  // Splitting comes before decoding, so a colon in the user name has to be written %3A.
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos)
    return invalid_argument("the user information must be written as [user]:password");
  auto user = percent_decoded(userinfo.substr(0, colon));
  auto password = percent_decoded(userinfo.substr(colon + 1));
  if (!user || !password)
    return invalid_argument("invalid percent-encoding in the user information");
  // An empty user stays unset, but the password is set even when it is empty: ":" alone gives a
  // password of length zero. redacted goes by the password when it decides whether to show
  // credentials.
  if (!user->empty()) url.username = std::move(*user);
  url.password = std::move(*password);
  return {};
}

// A database number: decimal digits up to 2^31 - 1 (Redis's own limit).
std::optional<std::uint64_t> parse_db(std::string_view text) {
  // At most ten characters keep the sum below 10^10, far within 64 bits, so one comparison at the
  // end is enough. Zeros in front count toward the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 2147483647) return std::nullopt;
  return value;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Consumes rest from the left: host, then port, then database, the last two optional. For
// [::1]:6380/2 the host is ::1 without its brackets, the port 6380 and the database 2. Parts that
// are absent leave the defaults in url untouched.
ostrel::Status parse_tcp_location(std::string_view rest, RedisUrl& url) {
  // host[:port][/db]; an IPv6 host is written in brackets.
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid_argument("invalid IPv6 address");
    host = rest.substr(1, close - 1);
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1)
      return invalid_argument("invalid IPv6 address");
    rest.remove_prefix(close + 1);
  } else {
    const auto end = rest.find_first_of(":/");
    host = rest.substr(0, end);
    rest.remove_prefix(host.size());
    if (host.empty()) return invalid_argument("missing host");
    for (const char c : host) {
      if (!is_host_char(c)) return invalid_argument("invalid host");
    }
  }
  url.host = std::string(host);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    const std::string_view digits = rest.substr(0, rest.find('/'));
    rest.remove_prefix(digits.size());
    const auto port = parse_port(digits);
    // Port 0 is refused here, although parse_port and the bind address allow it.
    if (!port || *port == 0) return invalid_argument("invalid port");
    url.port = static_cast<std::uint16_t>(*port);
  }
  if (!rest.empty()) {
    // Reached by text right after a closing bracket, as in [::1]x; after a plain host or a port
    // the rest can only be empty or begin with '/'. A lone '/' leaves the database at its default.
    if (rest.front() != '/') return invalid_argument("invalid host");
    rest.remove_prefix(1);
    if (!rest.empty()) {
      const auto db = parse_db(rest);
      if (!db) return invalid_argument("invalid database number");
      url.db = *db;
    }
  }
  return {};
}

ostrel::Status parse_unix_location(std::string_view rest, RedisUrl& url) {
  // /path[?db=N]
  const auto query = rest.find('?');
  const std::string_view path = rest.substr(0, query);
  if (path.empty() || path.front() != '/' || path.size() < 2)
    return invalid_argument("missing socket path");
  url.socket_path = std::string(path);
  if (query != std::string_view::npos) {
    const std::string_view q = rest.substr(query + 1);
    // One parameter is understood, and all the text after db= must be digits, so
    // /run/r.sock?db=1&x=2 is refused as a database number.
    if (!q.starts_with("db=")) return invalid_argument("unsupported query; only ?db=N is accepted");
    const auto db = parse_db(q.substr(3));
    if (!db) return invalid_argument("invalid database number");
    url.db = *db;
  }
  return {};
}

}  // namespace

Result<RedisUrl> RedisUrl::parse(std::string_view text) {
  constexpr std::string_view kRedis = "redis://";
  constexpr std::string_view kRediss = "rediss://";
  constexpr std::string_view kUnix = "unix://";
  RedisUrl url;
  // The scheme is compared without regard to case. Only the prefix is lower-cased, since the
  // password and the path must keep theirs.
  const auto starts = [&](std::string_view prefix) {
    return text.size() >= prefix.size() &&
           ostrel::core::to_lower_unicode(std::string(text.substr(0, prefix.size()))) == prefix;
  };
  const bool tls = starts(kRediss);
  if (tls || starts(kRedis)) {
    std::string_view rest = text.substr(tls ? kRediss.size() : kRedis.size());
    // A RedisTls that is present but empty marks the URL as TLS; from_env puts the file names in
    // later.
    if (tls) url.tls = RedisTls{};
    // The user information ends at the last '@': a password may hold '/', '?' or '#'.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
      OSTREL_RETURN_IF_ERROR(parse_userinfo(rest.substr(0, at), url));
      rest.remove_prefix(at + 1);
    }
    OSTREL_RETURN_IF_ERROR(parse_tcp_location(rest, url));
    return url;
  }
  if (starts(kUnix)) {
    url.transport = Transport::kUnixSocket;
    std::string_view rest = text.substr(kUnix.size());
    // unix:///path, or unix://[user]:password@/path.
    if (!rest.empty() && rest.front() != '/') {
      // Looks for the first "@/" and keeps its '/', because that begins the socket path:
      // user:p@ss@/run/r.sock gives the password p@ss.
      const auto at = rest.find("@/");
      if (at == std::string_view::npos) return invalid_argument("missing socket path");
      OSTREL_RETURN_IF_ERROR(parse_userinfo(rest.substr(0, at), url));
      rest.remove_prefix(at + 1);
    }
    OSTREL_RETURN_IF_ERROR(parse_unix_location(rest, url));
    return url;
  }
  return invalid_argument(
      "expected redis://[[user]:password@]host[:port][/db], rediss://... (TLS) or "
      "unix:///path/to/socket");
}

// The brackets dropped while parsing are put back when the host holds a colon, which after parsing
// only an IPv6 host can.
std::string RedisUrl::address() const {
  if (transport == Transport::kUnixSocket) return socket_path;
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// The password is replaced by a fixed ***, so neither its text nor its length shows; the user name
// stays readable. A TCP URL shows its port and database even when they are defaults, a socket URL
// shows the database only when it is not 0.
std::string RedisUrl::redacted() const {
  std::string creds;
  if (password) creds = username.value_or("") + ":***@";
  if (transport == Transport::kUnixSocket) {
    return "unix://" + creds + socket_path + (db != 0 ? fmt::format("?db={}", db) : "");
  }
  return fmt::format("{}://{}{}/{}", tls ? "rediss" : "redis", creds, address(), db);
}

// Accepts numeric addresses only, with a port that may be 0. For [::1]:8080 the bracket closes at
// index 4, the colon must follow at 5 and the port starts at 6. Without brackets the text is read
// as IPv4, so ::1:8080 fails.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.is_v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // inet_pton reads a C string and would stop at a NUL, accepting the part before it.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  // For IPv4 only the first four bytes are written, so is_v6 is needed to read them back.
  const int ok = ::inet_pton(out.is_v6 ? AF_INET6 : AF_INET, host.c_str(), out.bytes.data());
  if (ok != 1) return std::nullopt;
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

std::string SocketAddress::address_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  return is_v6 ? fmt::format("[{}]:{}", address_string(), port)
               : fmt::format("{}:{}", address_string(), port);
}

Result<std::uint64_t> parse_u64(const EnvLookup& env, std::string_view name,
                                std::uint64_t fallback) {
  return parse_unsigned_var(env, name, fallback, "u64");
}

Result<std::size_t> parse_usize(const EnvLookup& env, std::string_view name, std::size_t fallback) {
  // Keeps the 64-bit parser right for size_t: where size_t is narrower, the build stops instead of
  // values being cut off.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return parse_unsigned_var(env, name, fallback, "usize");
}

// The order of the checks decides the message: abc has an odd number of digits, zz an invalid
// character at position 0, and ab is only too short. Blanks around the value are ignored, blanks
// inside it are not.
Result<std::array<std::uint8_t, 32>> parse_authority_account(const EnvLookup& env) {
  constexpr std::string_view kName = "OSTREL_DEFAULT_AUTHORITY_ACCOUNT";
  std::array<std::uint8_t, 32> account;
  const auto raw = env(kName);
  if (!raw) {
    account.fill(0xFF);
    return account;
  }
  const std::string_view hex = ostrel::core::trim_unicode_whitespace(*raw);
  const auto decode_error = [&](std::string_view reason) {
    return invalid_argument(fmt::format("failed to decode {}: {}", kName, reason));
  };
  // Counted and examined in characters: a two-byte character is one position.
  const std::u32string chars = ostrel::core::code_points(hex);
  if (chars.size() % 2 != 0) return decode_error("Odd number of digits");
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (hex_value(chars[i]) < 0) {
      return decode_error(fmt::format("Invalid character {} at position {}",
                                      ostrel::core::debug_char(chars[i]), i));
    }
  }
  if (chars.size() != 64)
    return invalid_argument(fmt::format("{} must be 64 hex characters (32 bytes)", kName));
  // Two digits make a byte, the first one high: a5 is 10 * 16 + 5 = 165. The checks above leave
  // exactly 64 valid digits, so hex_value does not return -1 here.
  for (std::size_t i = 0; i < 32; ++i) {
    account[i] =
        static_cast<std::uint8_t>(hex_value(chars[2 * i]) << 4 | hex_value(chars[2 * i + 1]));
  }
  return account;
}

Result<ostrel::core::log::Format> parse_log_format(const EnvLookup& env) {
  constexpr std::string_view kName = "OSTREL_LOG_FORMAT";
  const auto raw = env(kName);
  if (!raw) return ostrel::core::log::Format::kText;
  // Read like the boolean words: case does not matter, blanks do.
  const std::string value = ostrel::core::to_lower_unicode(*raw);
  if (value == "text") return ostrel::core::log::Format::kText;
  if (value == "json") return ostrel::core::log::Format::kJson;
  return invalid_argument(fmt::format("{} must be text or json: {}", kName, *raw));
}

Result<ostrel::runner::WitnessGenerator> parse_witness_generator(const EnvLookup& env) {
  constexpr std::string_view kName = "OSTREL_WITNESS_GENERATOR";
  const auto raw = env(kName);
  if (!raw) return ostrel::runner::WitnessGenerator::kAutomatic;
  // Read like the booleans: lower-cased, not trimmed.
  const std::string value = ostrel::core::to_lower_unicode(*raw);
  if (const auto generator = ostrel::runner::parse_witness_generator(value)) {
    return *generator;
  }
  return invalid_argument(fmt::format(
      "{} cannot be parsed as witness generator (auto, wasm or native): {}", kName, value));
}

// Only on and off are understood, in either case; the words parse_bool takes, such as true or 1,
// are refused. Absent means on.
Result<bool> parse_token_issuance(const EnvLookup& env) {
  constexpr std::string_view kName = "OSTREL_TOKEN_ISSUANCE";
  const auto raw = env(kName);
  if (!raw) return true;
  const std::string value = ostrel::core::to_lower_unicode(*raw);
  if (value == "on") return true;
  if (value == "off") return false;
  return invalid_argument(fmt::format("{} must be on or off: {}", kName, *raw));
}

Result<ServerConfig> ServerConfig::from_env(const EnvLookup& env) {
  ServerConfig cfg;

  const auto bind = env("OSTREL_SERVER_BIND_ADDR");
  const auto addr = SocketAddress::parse(bind ? *bind : "0.0.0.0:8080");
  if (!addr)
    return invalid_argument("failed to parse OSTREL_SERVER_BIND_ADDR",
                            ostrel::Error("invalid socket address syntax"));
  cfg.bind_addr = *addr;

  cfg.workspace_root = parse_path(env, "OSTREL_WORKSPACE_ROOT", "target/circuit/server");
  cfg.templates_root = parse_path(env, "OSTREL_TEMPLATES_ROOT", "circom/templates");
  cfg.artifacts_root = parse_path(env, "OSTREL_ARTIFACTS_ROOT", "artifacts");

  OSTREL_ASSIGN_OR_RETURN(const auto concurrency, parse_usize(env, "OSTREL_MAX_CONCURRENCY", 2));
  if (concurrency == 0 || concurrency > kMaxConcurrencyLimit)
    return invalid_argument(fmt::format("OSTREL_MAX_CONCURRENCY must be between 1 and {}: {}",
                                        kMaxConcurrencyLimit, concurrency));
  cfg.max_concurrency = concurrency;

  OSTREL_ASSIGN_OR_RETURN(const auto interval,
                          parse_u64(env, "OSTREL_JOB_CLEANUP_INTERVAL_SECS", 3600));
  if (interval == 0)
    return invalid_argument("OSTREL_JOB_CLEANUP_INTERVAL_SECS must be at least 1: 0");
  cfg.job_cleanup_interval = Seconds(interval);

  OSTREL_ASSIGN_OR_RETURN(const auto retention, parse_u64(env, "OSTREL_JOB_RETENTION_SECS", 86400));
  // Adds the retention to the current time as a trial and drops the sum, so that a value too large
  // for an expiry time is refused here and not when a job needs one.
  if (!ostrel::UtcTime::now().plus_seconds(retention))
    return invalid_argument(fmt::format(
        "OSTREL_JOB_RETENTION_SECS is too large: job expiry times would pass the latest "
        "representable date-time: {}",
        retention));
  cfg.job_retention = Seconds(retention);

  OSTREL_ASSIGN_OR_RETURN(const auto timeout, parse_u64(env, "OSTREL_REQUEST_TIMEOUT_SECS", 600));
  cfg.request_timeout = Seconds(timeout);

  const auto dry_run = parse_bool(env, "OSTREL_DRY_RUN", false);
  OSTREL_RETURN_IF_ERROR(dry_run);
  cfg.dry_run = *dry_run;

  OSTREL_ASSIGN_OR_RETURN(const auto account, parse_authority_account(env));
  cfg.default_authority_account = account;

  // Absent, the cap follows the body budget, which is read later.
  std::optional<std::size_t> connections;
  if (const auto raw = env("OSTREL_MAX_CONNECTIONS")) {
    // A lookup that returns the value already read, whatever name is asked for. It lets
    // parse_usize be reused while absence stays visible in connections, and the fallback of 0 is
    // not used.
    const EnvLookup value = [&raw](std::string_view) {
      return raw;
    };
    OSTREL_ASSIGN_OR_RETURN(connections, parse_usize(value, "OSTREL_MAX_CONNECTIONS", 0));
    if (*connections == 0) return invalid_argument("OSTREL_MAX_CONNECTIONS must be at least 1: 0");
  }

  const auto log_format = parse_log_format(env);
  OSTREL_RETURN_IF_ERROR(log_format);
  cfg.log_format = *log_format;

  OSTREL_ASSIGN_OR_RETURN(const auto generator, parse_witness_generator(env));
  cfg.witness_generator = generator;

  if (const auto redis = env("OSTREL_REDIS_URL")) {
    OSTREL_ASSIGN_OR_RETURN(auto url, RedisUrl::parse(*redis), "failed to parse OSTREL_REDIS_URL");
    cfg.redis_url = std::move(url);
  }
  // The TLS files: only with a rediss:// URL, and a client certificate only with its key.
  {
    RedisTls files;
    std::string named;
    for (const auto& [name, slot] : {std::pair{"OSTREL_REDIS_TLS_CA_FILE", &files.ca_file},
                                     std::pair{"OSTREL_REDIS_TLS_CERT_FILE", &files.cert_file},
                                     std::pair{"OSTREL_REDIS_TLS_KEY_FILE", &files.key_file}}) {
      const auto value = env(name);
      if (!value) continue;
      if (value->empty()) return invalid_argument(fmt::format("{} must not be empty", name));
      *slot = std::filesystem::path(*value);
      if (named.empty()) named = name;
    }
    if (!named.empty() && !(cfg.redis_url && cfg.redis_url->tls))
      return invalid_argument(
          fmt::format("{} is set but OSTREL_REDIS_URL is not a rediss:// (TLS) URL", named));
    if (files.cert_file.has_value() != files.key_file.has_value())
      return invalid_argument(
          "OSTREL_REDIS_TLS_CERT_FILE and OSTREL_REDIS_TLS_KEY_FILE must be set together");
    // Replaces the empty RedisTls from the URL parser. With no variable set, files is empty too,
    // but tls stays present and the URL still counts as TLS.
    if (cfg.redis_url && cfg.redis_url->tls) cfg.redis_url->tls = std::move(files);
  }

  OSTREL_ASSIGN_OR_RETURN(const auto lease, parse_u64(env, "OSTREL_REDIS_LEASE_SECS", 15));
  if (lease == 0 || lease > kMaxRedisLeaseSecs)
    return fail(fmt::format("OSTREL_REDIS_LEASE_SECS must be between 1 and {}: {}",
                            kMaxRedisLeaseSecs, lease));
  cfg.redis_lease = Seconds(lease);
  // The largest 64-bit value stands for an absent variable, in which case redis_renew keeps its
  // default.
  constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  OSTREL_ASSIGN_OR_RETURN(const auto renew, parse_u64(env, "OSTREL_REDIS_RENEW_MS", kUnset));
  if (renew != kUnset) {
    // A lease of 15 seconds allows at most 7500 ms. As the lease is at least 1, the bound is at
    // least 500 and the range from 10 upward is never empty.
    const std::uint64_t most = lease * 1000 / 2;
    if (renew < 10 || renew > most)
      return fail(fmt::format(
          "OSTREL_REDIS_RENEW_MS must be between 10 and {} (half the lease): {}", most, renew));
    cfg.redis_renew = std::chrono::milliseconds(renew);
  }
  OSTREL_ASSIGN_OR_RETURN(const auto max_lost, parse_u64(env, "OSTREL_REDIS_MAX_LOST_LEASES", 10));
  if (max_lost == 0 || max_lost > 1000)
    return fail(
        fmt::format("OSTREL_REDIS_MAX_LOST_LEASES must be between 1 and 1000: {}", max_lost));
  cfg.redis_max_lost_leases = max_lost;

  OSTREL_ASSIGN_OR_RETURN(const auto issuance, parse_token_issuance(env));
  cfg.token_issuance = issuance;

  OSTREL_ASSIGN_OR_RETURN(const auto queued,
                          parse_u64(env, "OSTREL_MAX_QUEUED_JOBS", kDefaultMaxQueuedJobs));
  if (queued == 0 || queued > kMaxConcurrencyLimit)
    return invalid_argument(fmt::format("OSTREL_MAX_QUEUED_JOBS must be between 1 and {}: {}",
                                        kMaxConcurrencyLimit, queued));
  cfg.max_queued_jobs = queued;

  const auto core_dumps = parse_bool(env, "OSTREL_ALLOW_CORE_DUMPS", false);
  OSTREL_RETURN_IF_ERROR(core_dumps);
  cfg.allow_core_dumps = *core_dumps;

  OSTREL_ASSIGN_OR_RETURN(
      cfg.max_body_buffer_bytes,
      parse_usize(env, "OSTREL_MAX_BODY_BUFFER_BYTES", kDefaultBodyBufferBytes));
  if (cfg.max_body_buffer_bytes < kMinBodyBufferBytes)
    return invalid_argument(fmt::format(
        "OSTREL_MAX_BODY_BUFFER_BYTES must be at least {} (one request body of the largest "
        "size): {}",
        kMinBodyBufferBytes, cfg.max_body_buffer_bytes));
  // Needs the checked body budget, so it cannot move up to where OSTREL_MAX_CONNECTIONS is read.
  // An explicit number is taken as it is, without a comparison against memory or descriptors.
  cfg.max_connections =
      connections ? *connections : default_max_connections(cfg.max_body_buffer_bytes);

  OSTREL_ASSIGN_OR_RETURN(cfg.min_free_disk_bytes,
                          parse_u64(env, "OSTREL_MIN_FREE_DISK_BYTES", kDefaultMinFreeDiskBytes));

  const auto delete_witness = parse_bool(env, "OSTREL_DELETE_VERIFIED_WITNESS", false);
  OSTREL_RETURN_IF_ERROR(delete_witness);
  cfg.delete_verified_witness = *delete_witness;
  return cfg;
}

// Takes the smaller of a memory bound and a descriptor bound. Neither is below 16, so the result
// is at least 16.
std::size_t default_max_connections(std::size_t body_buffer_bytes) {
  // Each open connection holds one descriptor; proof jobs need a few more
  // each (pipes, pidfd, files), and so does the rest of the process.
  constexpr std::size_t kReserve = 256;
  constexpr std::size_t kFloor = 16;
  // Memory: each connection gets a share of the body budget for its own buffers.
  const std::size_t by_memory = std::max(kFloor, body_buffer_bytes / kConnectionShareBytes);
  rlimit limit{};
  // Without a usable descriptor limit only memory counts, capped at 4096.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::min<std::size_t>(by_memory, 4096);
  }
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // A limit of 1024 leaves 768 and one of 273 leaves 17. At 272 or below the floor applies, which
  // also keeps the unsigned subtraction from wrapping around.
  const std::size_t by_descriptors =
      descriptors > kReserve + kFloor ? descriptors - kReserve : kFloor;
  return std::min(by_memory, by_descriptors);
}

// A one-line summary, not the full configuration: settings such as the queue bound, the lease and
// the free-disk floor are not in it. A new field has to be added to both the format string and the
// arguments, in the same position.
std::string ServerConfig::render() const {
  std::string account = "[";
  for (std::size_t i = 0; i < default_authority_account.size(); ++i) {
    if (i != 0) account += ", ";
    account += std::to_string(default_authority_account[i]);
  }
  account += ']';
  using ostrel::core::debug_quoted;
  // Shown only when set, so that the line of a single-process service stays as it was.
  const std::string redis =
      redis_url ? fmt::format(", redis_url: {}", debug_quoted(redis_url->redacted())) : "";
  return fmt::format(
      "ServerConfig {{ bind_addr: {}, workspace_root: {}, templates_root: {}, artifacts_root: {}, "
      "max_concurrency: {}, job_cleanup_interval: {}s, job_retention: {}s, request_timeout: {}s, "
      "dry_run: {}, default_authority_account: {}, max_connections: {}, witness_generator: {}{} }}",
      bind_addr.to_string(), debug_quoted(workspace_root.native()),
      debug_quoted(templates_root.native()), debug_quoted(artifacts_root.native()), max_concurrency,
      job_cleanup_interval.count(), job_retention.count(), request_timeout.count(), dry_run,
      account, max_connections, ostrel::runner::witness_generator_name(witness_generator), redis);
}

}  // namespace ostrel::server
