#pragma once
// The service's settings, read once from OSTREL_* environment variables.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/circuit_runner/witness_generator.hpp"
#include "ostrel/core/env.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/core/log.hpp"

namespace ostrel::server {

// A numeric socket address: IPv4 or IPv6 plus a port.
struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port" as accepted in OSTREL_SERVER_BIND_ADDR;
  // host names are not resolved.
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);
  // Address, colon, port ("0.0.0.0:8080", "[::1]:9000").
  [[nodiscard]] std::string to_string() const;
  // The address alone, without brackets or port.
  [[nodiscard]] std::string address_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

using ostrel::core::EnvLookup;
using ostrel::core::process_env;

// Durations of whole seconds over the full unsigned 64-bit range.
using Seconds = std::chrono::duration<std::uint64_t>;

// How a rediss:// connection is secured: the server's certificate is checked
// against `ca_file` (PEM; absent: the system's CA store) and its names
// against the URL's host; a client certificate is shown when the server asks
// for one and `cert_file` (PEM chain) and `key_file` (PEM key, private to the
// service's user like the token-signing key) are set.
struct RedisTls {
  std::optional<std::filesystem::path> ca_file;    // OSTREL_REDIS_TLS_CA_FILE
  std::optional<std::filesystem::path> cert_file;  // OSTREL_REDIS_TLS_CERT_FILE
  std::optional<std::filesystem::path> key_file;   // OSTREL_REDIS_TLS_KEY_FILE
};

// Where a shared job store lives (OSTREL_REDIS_URL):
// redis://[[user]:password@]host[:port][/db], the same with rediss:// for TLS,
// or unix://[[user]:password@]/path[?db=N].
struct RedisUrl {
  enum class Transport { kTcp, kUnixSocket };
  Transport transport = Transport::kTcp;
  // Set for rediss://: TLS with these settings (ServerConfig::from_env fills them in).
  std::optional<RedisTls> tls;
  std::string host;  // a host name or an address (IPv6 without brackets); tcp only
  std::uint16_t port = 6379;
  std::string socket_path;  // unix_socket only
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint64_t db = 0;

  // Parses the URL. Error messages describe what is wrong without repeating
  // any part of the text, so a password never reaches a log or a report.
  [[nodiscard]] static ostrel::Result<RedisUrl> parse(std::string_view text);
  // The URL with the password replaced by "***" ("redis://:***@10.0.0.5:6379/0");
  // the only form in which it is ever shown.
  [[nodiscard]] std::string redacted() const;
  // Where to connect, without credentials ("10.0.0.5:6379", "/run/redis.sock").
  [[nodiscard]] std::string address() const;
};

inline constexpr std::uint64_t kMaxConcurrencyLimit = (std::uint64_t{1} << 61) - 1;
// The longest lease OSTREL_REDIS_LEASE_SECS accepts (a day).
inline constexpr std::uint64_t kMaxRedisLeaseSecs = 86400;

// The default of OSTREL_MAX_QUEUED_JOBS.
inline constexpr std::uint64_t kDefaultMaxQueuedJobs = 1000;

// The default of OSTREL_MAX_BODY_BUFFER_BYTES, the memory that request bodies
// being read may take in all, and its least value (one largest body, 2 MiB).
inline constexpr std::size_t kDefaultBodyBufferBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMinBodyBufferBytes = 2 * 1024 * 1024;
// The share of the body budget that the default connection cap allows each
// connection, for its own buffers (a header of up to 16 KiB, the parser, the
// coroutine): 64 MiB gives 1024 connections.
inline constexpr std::size_t kConnectionShareBytes = 64 * 1024;
// The default of OSTREL_MIN_FREE_DISK_BYTES: submissions are refused while the
// workspace's file system has less free space than this.
inline constexpr std::uint64_t kDefaultMinFreeDiskBytes = 256 * 1024 * 1024;

// The default of OSTREL_MAX_CONNECTIONS: the body budget's number of
// connection shares (at least 16), and no more than the process's descriptor
// limit less a reserve for job files, toolchain pipes and the listener (at
// least 16).
[[nodiscard]] std::size_t default_max_connections(
    std::size_t body_buffer_bytes = kDefaultBodyBufferBytes);

struct ServerConfig {
  SocketAddress bind_addr;
  std::filesystem::path workspace_root;
  std::filesystem::path templates_root;
  std::filesystem::path artifacts_root;
  std::uint64_t max_concurrency = 2;
  Seconds job_cleanup_interval{3600};
  Seconds job_retention{86400};
  Seconds request_timeout{600};
  bool dry_run = false;
  std::array<std::uint8_t, 32> default_authority_account{};
  // Open HTTP connections beyond which new ones are refused (OSTREL_MAX_CONNECTIONS).
  std::size_t max_connections = 1024;
  // The shared job store (OSTREL_REDIS_URL); absent: jobs live in this process.
  std::optional<RedisUrl> redis_url;
  // How long a replica's claim on a running job lasts without renewal
  // (OSTREL_REDIS_LEASE_SECS); used only with Redis. Not part of render().
  Seconds redis_lease{15};
  // The period of lease renewal and heartbeat (OSTREL_REDIS_RENEW_MS, at most
  // half the lease); nullopt: 2 s, or a quarter of a lease shorter than 8 s.
  // Not part of render().
  std::optional<std::chrono::milliseconds> redis_renew;
  // Lost leases after which a job fails (OSTREL_REDIS_MAX_LOST_LEASES, 1 to
  // 1000). Not part of render().
  std::uint64_t redis_max_lost_leases = 10;

  // How log events are written (OSTREL_LOG_FORMAT). Not part of render(), so
  // that the configuration line stays the same in both formats.
  ostrel::core::log::Format log_format = ostrel::core::log::Format::kText;

  // Which program computes witnesses (OSTREL_WITNESS_GENERATOR).
  ostrel::runner::WitnessGenerator witness_generator = ostrel::runner::WitnessGenerator::kAutomatic;

  // Whether POST /api/jwt/generate is served (OSTREL_TOKEN_ISSUANCE, on/off);
  // off: the route does not exist. Not part of render().
  bool token_issuance = true;

  // Jobs that may wait for a proof slot (OSTREL_MAX_QUEUED_JOBS): in this
  // process, or in the whole fleet with Redis; a submission past it is
  // refused with 503. Not part of render().
  std::uint64_t max_queued_jobs = kDefaultMaxQueuedJobs;

  // Whether the process may leave a core dump (OSTREL_ALLOW_CORE_DUMPS, a
  // boolean, false when absent). Not part of render().
  bool allow_core_dumps = false;

  // The memory request bodies being read may take in all
  // (OSTREL_MAX_BODY_BUFFER_BYTES, at least kMinBodyBufferBytes); a body that
  // does not fit is answered 503. Not part of render().
  std::size_t max_body_buffer_bytes = kDefaultBodyBufferBytes;

  // The free space below which POST /api/proof/generate answers 503
  // (OSTREL_MIN_FREE_DISK_BYTES; 0: no floor). Not part of render().
  std::uint64_t min_free_disk_bytes = kDefaultMinFreeDiskBytes;

  // Whether a job's witness file is deleted once its proof is verified
  // (OSTREL_DELETE_VERIFIED_WITNESS, a boolean, false when absent). Not part of render().
  bool delete_verified_witness = false;

  // Reads the variables in order, applying defaults to absent ones, and
  // stops at the first error. Values that parse but that the service cannot
  // use (no proof slots, more slots than the limiter holds, a zero cleanup
  // interval, a retention that overflows job expiry times) are refused too.
  [[nodiscard]] static ostrel::Result<ServerConfig> from_env(const EnvLookup& env);
  [[nodiscard]] static ostrel::Result<ServerConfig> from_env() { return from_env(process_env()); }

  // "ServerConfig { bind_addr: 0.0.0.0:8080, workspace_root: \"...\", ... }". The Redis URL
  // is shown only when set, with its password redacted.
  [[nodiscard]] std::string render() const;
};

// The variable as an unsigned 64-bit integer, `fallback` when absent.
[[nodiscard]] ostrel::Result<std::uint64_t> parse_u64(const EnvLookup& env, std::string_view name,
                                                      std::uint64_t fallback);
// The same for the machine-size integer (the message names it "usize").
[[nodiscard]] ostrel::Result<std::size_t> parse_usize(const EnvLookup& env, std::string_view name,
                                                      std::size_t fallback);
// OSTREL_DEFAULT_AUTHORITY_ACCOUNT: 64 hexadecimal digits, 32 bytes of 0xFF when absent.
[[nodiscard]] ostrel::Result<std::array<std::uint8_t, 32>> parse_authority_account(
    const EnvLookup& env);
// OSTREL_LOG_FORMAT: "text" (also when absent) or "json", in any letter case and
// without surrounding blanks; otherwise "OSTREL_LOG_FORMAT must be text or json: {value}".
[[nodiscard]] ostrel::Result<ostrel::core::log::Format> parse_log_format(const EnvLookup& env);
// OSTREL_TOKEN_ISSUANCE: "on" (also when absent) or "off", in any letter case and
// without surrounding blanks; otherwise "OSTREL_TOKEN_ISSUANCE must be on or off: {value}".
[[nodiscard]] ostrel::Result<bool> parse_token_issuance(const EnvLookup& env);
// OSTREL_WITNESS_GENERATOR: auto, wasm or native (any case), auto when absent.
[[nodiscard]] ostrel::Result<ostrel::runner::WitnessGenerator> parse_witness_generator(
    const EnvLookup& env);

}  // namespace ostrel::server

namespace ostrel::server {}
