/*
 * Checks how a server configuration is built from environment variables: defaults, accepted
 * spellings, exact error messages and the order of reading. Tests fill a FakeEnv, pass its
 * lookup() to ServerConfig::from_env, and inspect either the resulting configuration or the error
 * with its causes. The Redis tests also call the URL parser directly and turn a configuration into
 * store options. Because the lookup reads a map, the process environment plays no part, but the
 * default connection cap depends on the process's descriptor limit, which one test changes and
 * restores. Many expectations compare whole strings, so rewording a message or reordering the
 * rendered line breaks them.
 */
#include "ostrel/server/config.hpp"
#include "ostrel/server/redis_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <vector>

namespace {

using ostrel::server::ServerConfig;
using namespace ostrel::server;
using ostrel::runner::WitnessGenerator;

// An environment made of a map, recording which variables were read.
struct FakeEnv {
  // The transparent comparator std::less<> lets find() take the string_view handed to the lookup
  // without first building a std::string.
  std::map<std::string, std::string, std::less<>> vars;
  // Grows by one entry per lookup, in call order, so a test can check which variables were
  // consulted and in what sequence.
  std::vector<std::string> reads;
  // The returned closure holds a pointer to this object, so the FakeEnv must outlive it and stay
  // at the same address. A temporary FakeEnv works only while the closure is used within the same
  // full expression.
  EnvLookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      // Recorded before the search, so a variable that is not set still appears in reads.
      reads.emplace_back(name);
      const auto it = vars.find(name);
      // An unset variable gives nullopt, while one set to an empty string gives an empty string.
      // The tests rely on the difference: unset means the default, empty is usually a parse error.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Runs from_env on the given variables and returns the error message, or the marker "<ok>" when
// the configuration is accepted. The marker lets table tests compare a single string: a value that
// is accepted by mistake shows up as "<ok>" against the expected message.
std::string error_of(std::map<std::string, std::string, std::less<>> vars) {
  FakeEnv env{std::move(vars), {}};
  const auto cfg = ServerConfig::from_env(env.lookup());
  return cfg ? std::string("<ok>") : cfg.error().message();
}

TEST(Config, DefaultsAndRendering) {
  // An empty map makes every lookup return nullopt, so each field below comes from its default.
  FakeEnv env;
  const auto cfg = ServerConfig::from_env(env.lookup());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->bind_addr.to_string(), "0.0.0.0:8080");
  EXPECT_EQ(cfg->workspace_root, "target/circuit/server");
  EXPECT_EQ(cfg->templates_root, "circom/templates");
  EXPECT_EQ(cfg->artifacts_root, "artifacts");
  EXPECT_EQ(cfg->max_concurrency, 2u);
  EXPECT_EQ(cfg->max_queued_jobs, 1000u);
  EXPECT_EQ(cfg->job_cleanup_interval.count(), 3600u);
  EXPECT_EQ(cfg->job_retention.count(), 86400u);
  EXPECT_EQ(cfg->request_timeout.count(), 600u);
  EXPECT_FALSE(cfg->dry_run);
  // The default account is 32 bytes of 0xFF, which is why the rendered list below is 255 repeated
  // 32 times.
  for (const auto byte : cfg->default_authority_account) EXPECT_EQ(byte, 0xFF);
  EXPECT_EQ(cfg->witness_generator, WitnessGenerator::kAutomatic);

  std::string account;
  // The first element has no separator, giving "255, 255, ..., 255" in the form render() prints
  // between the brackets.
  for (int i = 0; i < 32; ++i) account += i == 0 ? "255" : ", 255";
  // Compares the complete line, so field order, punctuation and the "s" suffix on durations are
  // all fixed. The connection cap is computed here rather than written out because it varies with
  // the descriptor limit of the process running the test. Settings such as max_queued_jobs and
  // log_format do not appear in the line, and redis_url is absent while unset.
  EXPECT_EQ(cfg->render(),
            "ServerConfig { bind_addr: 0.0.0.0:8080, workspace_root: \"target/circuit/server\", "
            "templates_root: \"circom/templates\", artifacts_root: \"artifacts\", "
            "max_concurrency: 2, job_cleanup_interval: 3600s, job_retention: 86400s, "
            "request_timeout: 600s, dry_run: false, default_authority_account: [" +
                account +
                "], max_connections: " + std::to_string(ostrel::server::default_max_connections()) +
                ", witness_generator: auto }");
  // Fixes both the set of variables and their order, with one lookup for each. The Redis TLS and
  // lease settings are looked up even though no Redis URL is set. A new setting needs an entry
  // here at the position where from_env reads it; the order matters to users too, since the first
  // bad variable is the one reported.
  EXPECT_EQ(env.reads, (std::vector<std::string>{"OSTREL_SERVER_BIND_ADDR",
                                                 "OSTREL_WORKSPACE_ROOT",
                                                 "OSTREL_TEMPLATES_ROOT",
                                                 "OSTREL_ARTIFACTS_ROOT",
                                                 "OSTREL_MAX_CONCURRENCY",
                                                 "OSTREL_JOB_CLEANUP_INTERVAL_SECS",
                                                 "OSTREL_JOB_RETENTION_SECS",
                                                 "OSTREL_REQUEST_TIMEOUT_SECS",
                                                 "OSTREL_DRY_RUN",
                                                 "OSTREL_DEFAULT_AUTHORITY_ACCOUNT",
                                                 "OSTREL_MAX_CONNECTIONS",
                                                 "OSTREL_LOG_FORMAT",
                                                 "OSTREL_WITNESS_GENERATOR",
                                                 "OSTREL_REDIS_URL",
                                                 "OSTREL_REDIS_TLS_CA_FILE",
                                                 "OSTREL_REDIS_TLS_CERT_FILE",
                                                 "OSTREL_REDIS_TLS_KEY_FILE",
                                                 "OSTREL_REDIS_LEASE_SECS",
                                                 "OSTREL_REDIS_RENEW_MS",
                                                 "OSTREL_REDIS_MAX_LOST_LEASES",
                                                 "OSTREL_TOKEN_ISSUANCE",
                                                 "OSTREL_MAX_QUEUED_JOBS",
                                                 "OSTREL_ALLOW_CORE_DUMPS",
                                                 "OSTREL_MAX_BODY_BUFFER_BYTES",
                                                 "OSTREL_MIN_FREE_DISK_BYTES",
                                                 "OSTREL_DELETE_VERIFIED_WITNESS"}));
  EXPECT_EQ(cfg->log_format, ostrel::core::log::Format::kText);
  EXPECT_TRUE(cfg->token_issuance);
  EXPECT_FALSE(cfg->allow_core_dumps);
  EXPECT_FALSE(cfg->redis_url);
  EXPECT_EQ(cfg->redis_lease.count(), 15u);
  EXPECT_EQ(cfg->max_body_buffer_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(cfg->min_free_disk_bytes, 256u * 1024 * 1024);
  EXPECT_FALSE(cfg->delete_verified_witness);
  // Left empty rather than filled with a default: the renewal period is worked out from the lease
  // when the store options are made.
  EXPECT_FALSE(cfg->redis_renew);
  EXPECT_EQ(cfg->redis_max_lost_leases, 10u);
}

// The connection cap fits the body budget, one 64 KiB share of it per
// connection (1024 by default), and the descriptor limit: what is left after
// a reserve of 256; never fewer than 16.
TEST(Config, DefaultConnectionCapFollowsTheBodyBudgetAndTheDescriptorLimit) {
  // Holds the limits found at the start, which are put back after each case so that later cases
  // and tests see the original descriptor limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Worked cases: 1024 - 256 = 768, below the 1024 shares of the default budget. With 4096
  // descriptors 3840 are left, so the budget's 1024 decides. A limit of 200 is under the reserve,
  // so the floor of 16 applies. A budget of 2097152 / 65536 gives 32. A budget of 268435456 gives
  // 4096 shares, cut to 3840 by a limit of 4096 but reached in full with 20000.
  const struct {
    rlim_t soft;
    std::optional<std::string> budget;
    std::size_t expected;
  } cases[] = {
      {1024, std::nullopt, 768}, {4096, std::nullopt, 1024}, {200, std::nullopt, 16},
      {4096, "2097152", 32},     {4096, "268435456", 3840},  {20000, "268435456", 4096},
  };
  for (const auto& c : cases) {
    // Starts from the saved limits so that the hard limit stays unchanged. A process without
    // privileges may not raise a lowered hard limit again, and the soft limit could then not be
    // restored.
    rlimit limit = saved;
    limit.rlim_cur = std::min<rlim_t>(c.soft, saved.rlim_max);
    // The soft limit cannot exceed the hard one. Where the hard limit is too low for a case, that
    // case is skipped, because its expected number would not apply.
    if (limit.rlim_cur != c.soft) continue;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    FakeEnv env;
    if (c.budget) env.vars["OSTREL_MAX_BODY_BUFFER_BYTES"] = *c.budget;
    // The cap is derived while the changed limit is in force, and the limit is restored before
    // anything is asserted. A failing ASSERT returns from the test at once, so restoring later
    // could leave the whole process with the changed limit.
    const auto cfg = ServerConfig::from_env(env.lookup());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->max_connections, c.expected)
        << "soft limit " << c.soft << ", budget " << c.budget.value_or("default");
  }
  // An explicit 3 is kept although a derived cap would be at least 16, and an explicit 5000 is
  // kept although a budget of 2097152 bytes has only 32 shares. The temporary FakeEnv lives until
  // the end of the full expression, which covers the from_env call using its lookup.
  EXPECT_EQ(ServerConfig::from_env(FakeEnv{{{"OSTREL_MAX_CONNECTIONS", "3"}}, {}}.lookup())
                ->max_connections,
            3u);
  // Set, the cap is taken as it is, whatever the budget.
  EXPECT_EQ(ServerConfig::from_env(FakeEnv{{{"OSTREL_MAX_CONNECTIONS", "5000"},
                                            {"OSTREL_MAX_BODY_BUFFER_BYTES", "2097152"}},
                                           {}}
                                       .lookup())
                ->max_connections,
            5000u);
}

TEST(Config, ResourceBoundsAreTakenAsSet) {
  // A leading plus sign is accepted for integers. 2097152 is the smallest body budget allowed; one
  // byte less is refused in the table of messages further down. Zero is a valid minimum of free
  // disk space.
  FakeEnv env{{{"OSTREL_MAX_BODY_BUFFER_BYTES", "+2097152"},
               {"OSTREL_MIN_FREE_DISK_BYTES", "0"},
               {"OSTREL_DELETE_VERIFIED_WITNESS", "Yes"}},
              {}};
  const auto cfg = ServerConfig::from_env(env.lookup());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->max_body_buffer_bytes, 2097152u);
  EXPECT_EQ(cfg->min_free_disk_bytes, 0u);
  EXPECT_TRUE(cfg->delete_verified_witness);
}

TEST(Config, ValuesAreTakenAsSet) {
  // The account shows that surrounding whitespace is dropped and that hex digits may mix cases.
  // The timeout is the largest 64-bit value and is accepted, while the same number is refused as a
  // job retention, since retention is added to a time to get an expiry.
  FakeEnv env{{{"OSTREL_SERVER_BIND_ADDR", "[::1]:9000"},
               {"OSTREL_WORKSPACE_ROOT", "/srv/w\"s"},
               {"OSTREL_MAX_CONCURRENCY", "+4"},
               {"OSTREL_MAX_QUEUED_JOBS", "7"},
               {"OSTREL_JOB_RETENTION_SECS", "0"},
               {"OSTREL_REQUEST_TIMEOUT_SECS", "18446744073709551615"},
               {"OSTREL_DRY_RUN", "Yes"},
               {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT",
                "  000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F\n"}},
              {}};
  const auto cfg = ServerConfig::from_env(env.lookup());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->bind_addr.to_string(), "[::1]:9000");
  EXPECT_EQ(cfg->max_concurrency, 4u);
  EXPECT_EQ(cfg->max_queued_jobs, 7u);
  EXPECT_EQ(cfg->job_retention.count(), 0u);
  EXPECT_EQ(cfg->request_timeout.count(), UINT64_MAX);
  EXPECT_TRUE(cfg->dry_run);
  // The hex text counts from 00 to 1F, so byte i must equal i; swapped or shifted bytes would show
  // up at their index.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(cfg->default_authority_account[i], i);
  const std::string rendered = cfg->render();
  // The quote inside the path must come out escaped, otherwise it would seem to end the quoted
  // value in the rendered line.
  EXPECT_NE(rendered.find("bind_addr: [::1]:9000, workspace_root: \"/srv/w\\\"s\""),
            std::string::npos);
  EXPECT_NE(rendered.find("dry_run: true, default_authority_account: [0, 1, 2, 3,"),
            std::string::npos);
}

TEST(Config, MessagesOfEachVariable) {
  // Valid hex of the full length, from which one row replaces the character at index 10 with a
  // newline. Whitespace is dropped at the ends only, so this newline is reported as an invalid
  // character and shown escaped.
  const std::string acct64(64, 'a');
  // The account rows fix the order of checks after trimming: an odd count first, then invalid
  // characters, then the length. So "zz" plus 63 digits is reported as odd despite its bad
  // letters, "0x" plus 64 digits reports the 'x' rather than the length, and 62 good digits fail
  // on length alone.
  const struct {
    const char* name;
    std::string value;
    // The whole message, including the echoed value. Boolean and witness generator errors echo the
    // text in lower case ("ON" becomes "on"), while the log format error repeats it as given. The
    // concurrency and queue limit is 2^61 - 1, and the 7500 ms bound on renewal is half the
    // default lease of 15 s.
    std::string message;
  } cases[] = {
      {"OSTREL_SERVER_BIND_ADDR", "localhost:8080", "failed to parse OSTREL_SERVER_BIND_ADDR"},
      {"OSTREL_SERVER_BIND_ADDR", "0.0.0.0", "failed to parse OSTREL_SERVER_BIND_ADDR"},
      {"OSTREL_SERVER_BIND_ADDR", "::1:80", "failed to parse OSTREL_SERVER_BIND_ADDR"},
      {"OSTREL_SERVER_BIND_ADDR", "1.2.3.4:65536", "failed to parse OSTREL_SERVER_BIND_ADDR"},
      {"OSTREL_SERVER_BIND_ADDR", "01.2.3.4:80", "failed to parse OSTREL_SERVER_BIND_ADDR"},
      {"OSTREL_MAX_CONCURRENCY", " 4",
       "OSTREL_MAX_CONCURRENCY cannot be parsed as usize: invalid digit found in string"},
      {"OSTREL_MAX_CONCURRENCY", "4 ",
       "OSTREL_MAX_CONCURRENCY cannot be parsed as usize: invalid digit found in string"},
      {"OSTREL_MAX_CONCURRENCY", "-4",
       "OSTREL_MAX_CONCURRENCY cannot be parsed as usize: invalid digit found in string"},
      {"OSTREL_MAX_CONCURRENCY", "+",
       "OSTREL_MAX_CONCURRENCY cannot be parsed as usize: invalid digit found in string"},
      {"OSTREL_MAX_CONCURRENCY", "",
       "OSTREL_MAX_CONCURRENCY cannot be parsed as usize: cannot parse integer from empty string"},
      {"OSTREL_MAX_CONCURRENCY", "18446744073709551616",
       "OSTREL_MAX_CONCURRENCY cannot be parsed as usize: number too large to fit in target type"},
      {"OSTREL_MAX_CONCURRENCY", "0",
       "OSTREL_MAX_CONCURRENCY must be between 1 and 2305843009213693951: 0"},
      {"OSTREL_MAX_CONCURRENCY", "2305843009213693952",
       "OSTREL_MAX_CONCURRENCY must be between 1 and 2305843009213693951: 2305843009213693952"},
      {"OSTREL_MAX_QUEUED_JOBS", "0",
       "OSTREL_MAX_QUEUED_JOBS must be between 1 and 2305843009213693951: 0"},
      {"OSTREL_MAX_QUEUED_JOBS", "2305843009213693952",
       "OSTREL_MAX_QUEUED_JOBS must be between 1 and 2305843009213693951: 2305843009213693952"},
      {"OSTREL_MAX_QUEUED_JOBS", "1k",
       "OSTREL_MAX_QUEUED_JOBS cannot be parsed as u64: invalid digit found in string"},
      {"OSTREL_JOB_CLEANUP_INTERVAL_SECS", "0",
       "OSTREL_JOB_CLEANUP_INTERVAL_SECS must be at least 1: 0"},
      {"OSTREL_JOB_RETENTION_SECS", "12h",
       "OSTREL_JOB_RETENTION_SECS cannot be parsed as u64: invalid digit found in string"},
      {"OSTREL_JOB_RETENTION_SECS", "18446744073709551615",
       "OSTREL_JOB_RETENTION_SECS is too large: job expiry times would pass the latest "
       "representable date-time: 18446744073709551615"},
      {"OSTREL_REQUEST_TIMEOUT_SECS", "1e3",
       "OSTREL_REQUEST_TIMEOUT_SECS cannot be parsed as u64: invalid digit found in string"},
      {"OSTREL_DRY_RUN", "ON", "OSTREL_DRY_RUN cannot be parsed as bool: on"},
      {"OSTREL_DRY_RUN", " true", "OSTREL_DRY_RUN cannot be parsed as bool:  true"},
      {"OSTREL_DRY_RUN", "", "OSTREL_DRY_RUN cannot be parsed as bool: "},
      {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", std::string(62, 'a'),
       "OSTREL_DEFAULT_AUTHORITY_ACCOUNT must be 64 hex characters (32 bytes)"},
      {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", "",
       "OSTREL_DEFAULT_AUTHORITY_ACCOUNT must be 64 hex characters (32 bytes)"},
      {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", std::string(63, 'a'),
       "failed to decode OSTREL_DEFAULT_AUTHORITY_ACCOUNT: Odd number of digits"},
      {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", "0x" + std::string(64, 'a'),
       "failed to decode OSTREL_DEFAULT_AUTHORITY_ACCOUNT: Invalid character 'x' at position 1"},
      {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", "zz" + std::string(63, 'a') + "\t",
       "failed to decode OSTREL_DEFAULT_AUTHORITY_ACCOUNT: Odd number of digits"},
      {"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", acct64.substr(0, 10) + "\n" + acct64.substr(11),
       "failed to decode OSTREL_DEFAULT_AUTHORITY_ACCOUNT: Invalid character '\\n' at position 10"},
      {"OSTREL_MAX_CONNECTIONS", "0", "OSTREL_MAX_CONNECTIONS must be at least 1: 0"},
      {"OSTREL_MAX_CONNECTIONS", "many",
       "OSTREL_MAX_CONNECTIONS cannot be parsed as usize: invalid digit found in string"},
      {"OSTREL_LOG_FORMAT", "yaml", "OSTREL_LOG_FORMAT must be text or json: yaml"},
      {"OSTREL_LOG_FORMAT", "", "OSTREL_LOG_FORMAT must be text or json: "},
      {"OSTREL_LOG_FORMAT", " json", "OSTREL_LOG_FORMAT must be text or json:  json"},
      {"OSTREL_LOG_FORMAT", "JSON\n", "OSTREL_LOG_FORMAT must be text or json: JSON\n"},
      {"OSTREL_WITNESS_GENERATOR", "c++",
       "OSTREL_WITNESS_GENERATOR cannot be parsed as witness generator (auto, wasm or native): "
       "c++"},
      {"OSTREL_WITNESS_GENERATOR", "WebAssembly",
       "OSTREL_WITNESS_GENERATOR cannot be parsed as witness generator (auto, wasm or native): "
       "webassembly"},
      {"OSTREL_WITNESS_GENERATOR", "native ",
       "OSTREL_WITNESS_GENERATOR cannot be parsed as witness generator (auto, wasm or native): "
       "native "},
      {"OSTREL_WITNESS_GENERATOR", "",
       "OSTREL_WITNESS_GENERATOR cannot be parsed as witness generator (auto, wasm or native): "},
      {"OSTREL_REDIS_LEASE_SECS", "0", "OSTREL_REDIS_LEASE_SECS must be between 1 and 86400: 0"},
      {"OSTREL_REDIS_LEASE_SECS", "86401",
       "OSTREL_REDIS_LEASE_SECS must be between 1 and 86400: 86401"},
      {"OSTREL_REDIS_LEASE_SECS", "2s",
       "OSTREL_REDIS_LEASE_SECS cannot be parsed as u64: invalid digit found in string"},
      {"OSTREL_REDIS_RENEW_MS", "9",
       "OSTREL_REDIS_RENEW_MS must be between 10 and 7500 (half the lease): 9"},
      {"OSTREL_REDIS_RENEW_MS", "7501",
       "OSTREL_REDIS_RENEW_MS must be between 10 and 7500 (half the lease): 7501"},
      {"OSTREL_REDIS_MAX_LOST_LEASES", "0",
       "OSTREL_REDIS_MAX_LOST_LEASES must be between 1 and 1000: 0"},
      {"OSTREL_REDIS_MAX_LOST_LEASES", "1001",
       "OSTREL_REDIS_MAX_LOST_LEASES must be between 1 and 1000: 1001"},
      {"OSTREL_TOKEN_ISSUANCE", "true", "OSTREL_TOKEN_ISSUANCE must be on or off: true"},
      {"OSTREL_MAX_BODY_BUFFER_BYTES", "2097151",
       "OSTREL_MAX_BODY_BUFFER_BYTES must be at least 2097152 (one request body of the largest "
       "size): 2097151"},
      {"OSTREL_MAX_BODY_BUFFER_BYTES", "64M",
       "OSTREL_MAX_BODY_BUFFER_BYTES cannot be parsed as usize: invalid digit found in string"},
      {"OSTREL_MIN_FREE_DISK_BYTES", "-1",
       "OSTREL_MIN_FREE_DISK_BYTES cannot be parsed as u64: invalid digit found in string"},
      {"OSTREL_DELETE_VERIFIED_WITNESS", "on",
       "OSTREL_DELETE_VERIFIED_WITNESS cannot be parsed as bool: on"},
      {"OSTREL_TOKEN_ISSUANCE", "0", "OSTREL_TOKEN_ISSUANCE must be on or off: 0"},
      {"OSTREL_TOKEN_ISSUANCE", "", "OSTREL_TOKEN_ISSUANCE must be on or off: "},
      {"OSTREL_TOKEN_ISSUANCE", "off ", "OSTREL_TOKEN_ISSUANCE must be on or off: off "},
      {"OSTREL_ALLOW_CORE_DUMPS", "sometimes",
       "OSTREL_ALLOW_CORE_DUMPS cannot be parsed as bool: sometimes"},
  };
  // One variable is set per row, so the others take their defaults and cannot be the source of the
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of({{c.name, c.value}}), c.message) << c.name << "=" << c.value;
  }
}

// The account's rules count and show characters, not bytes: "é" is one
// character of two bytes.
TEST(Config, AuthorityAccountCountsCharacters) {
  // Two bytes but one character. With 63 zeros it makes 64 characters, an even count, so the
  // invalid character is reported; counting bytes would give 65 and the odd-number message
  // instead. With 62 zeros it is the other way round.
  const std::string e_acute = "\xC3\xA9";
  const std::string zero_width_space = "\xE2\x80\x8B";
  const struct {
    std::string value;
    // Positions count characters from zero, and the first bad character is the one named: é in
    // front of another é and an x is reported at position 0.
    std::string reason;
  } cases[] = {
      {e_acute + std::string(63, '0'), "Invalid character '\xC3\xA9' at position 0"},
      {e_acute + std::string(62, '0'), "Odd number of digits"},
      {std::string(60, '0') + e_acute + "000", "Invalid character '\xC3\xA9' at position 60"},
      {e_acute + e_acute + "x" + std::string(61, '0'),
       "Invalid character '\xC3\xA9' at position 0"},
      {std::string(2, '0') + zero_width_space + std::string(61, '0'),
       "Invalid character '\\u{200b}' at position 2"},
      {std::string(5, '0') + "\xF0\x9F\x98\x80" + std::string(58, '0'),
       "Invalid character '\xF0\x9F\x98\x80' at position 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of({{"OSTREL_DEFAULT_AUTHORITY_ACCOUNT", c.value}}),
              "failed to decode OSTREL_DEFAULT_AUTHORITY_ACCOUNT: " + c.reason)
        << c.value;
  }
}

// A port is a decimal number that fits in 16 bits, leading zeros allowed.
TEST(Config, BindPortWithLeadingZeros) {
  // Leading zeros do not count against the size, so 32 digits ending in 65535 pass, yet they do
  // not hide an overflow: 0065536 is refused. Port 0 is accepted here. A plus sign is refused,
  // unlike in the integer settings.
  const struct {
    const char* value;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:0000080", "127.0.0.1:80"},
      {"127.0.0.1:00000000000000000000000000065535", "127.0.0.1:65535"},
      {"[::1]:000009000", "[::1]:9000"},
      {"127.0.0.1:00000", "127.0.0.1:0"},
      {"127.0.0.1:0065536", nullptr},
      {"127.0.0.1:99999999999999999999999", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:+80", nullptr},
  };
  for (const auto& c : cases) {
    FakeEnv env{{{"OSTREL_SERVER_BIND_ADDR", c.value}}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    // Refused ports share the message of any other malformed address, so the text does not say
    // that the port was at fault.
    if (c.address == nullptr) {
      ASSERT_FALSE(cfg) << c.value;
      EXPECT_EQ(cfg.error().message(), "failed to parse OSTREL_SERVER_BIND_ADDR") << c.value;
    } else {
      ASSERT_TRUE(cfg) << c.value;
      EXPECT_EQ(cfg->bind_addr.to_string(), c.address) << c.value;
    }
  }
}

// The message names the variable only; the reason from the address parser is kept separately in
// causes().
TEST(Config, BindAddressErrorCarriesItsCause) {
  FakeEnv env{{{"OSTREL_SERVER_BIND_ADDR", "localhost:8080"}}, {}};
  const auto cfg = ServerConfig::from_env(env.lookup());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().causes(), std::vector<std::string>{"invalid socket address syntax"});
}

TEST(Config, StopsAtTheFirstErrorWithoutReadingFurther) {
  // Both values are bad, but the address is read first. The single entry in reads proves that
  // from_env returned at once instead of collecting errors.
  FakeEnv env{{{"OSTREL_SERVER_BIND_ADDR", "nope"}, {"OSTREL_DRY_RUN", "maybe"}}, {}};
  const auto cfg = ServerConfig::from_env(env.lookup());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "failed to parse OSTREL_SERVER_BIND_ADDR");
  EXPECT_EQ(env.reads, std::vector<std::string>{"OSTREL_SERVER_BIND_ADDR"});

  // The settings before the concurrency limit are unset and pass with their defaults, so the last
  // recorded read must be the variable that failed.
  FakeEnv env2{{{"OSTREL_MAX_CONCURRENCY", "x"}, {"OSTREL_DRY_RUN", "maybe"}}, {}};
  ASSERT_FALSE(ServerConfig::from_env(env2.lookup()));
  EXPECT_EQ(env2.reads.back(), "OSTREL_MAX_CONCURRENCY");
}

TEST(Config, LogFormatWordsAndReadingOrder) {
  const struct {
    // The words match without regard to case, but whitespace around them is not trimmed: " json"
    // and "JSON" followed by a newline are refused in the table of messages.
    const char* value;
    ostrel::core::log::Format expected;
  } cases[] = {{"text", ostrel::core::log::Format::kText},
               {"Text", ostrel::core::log::Format::kText},
               {"json", ostrel::core::log::Format::kJson},
               {"JSON", ostrel::core::log::Format::kJson}};
  for (const auto& c : cases) {
    FakeEnv env{{{"OSTREL_LOG_FORMAT", c.value}}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(cfg->log_format, c.expected) << c.value;
  }
  // Read last: an earlier bad setting is the one reported.
  EXPECT_EQ(error_of({{"OSTREL_DRY_RUN", "maybe"}, {"OSTREL_LOG_FORMAT", "xml"}}),
            "OSTREL_DRY_RUN cannot be parsed as bool: maybe");
  // The configuration line is the same whatever the format.
  FakeEnv text_env, json_env{{{"OSTREL_LOG_FORMAT", "json"}}, {}};
  EXPECT_EQ(ServerConfig::from_env(text_env.lookup())->render(),
            ServerConfig::from_env(json_env.lookup())->render());
}

// This switch takes the words on and off in any case, and not the boolean words: "true" and "0"
// are refused for it, just as "on" is refused for OSTREL_DRY_RUN.
TEST(Config, TokenIssuanceWords) {
  const std::pair<const char*, bool> cases[] = {
      {"on", true}, {"ON", true}, {"off", false}, {"Off", false}};
  for (const auto& [value, expected] : cases) {
    FakeEnv env{{{"OSTREL_TOKEN_ISSUANCE", value}}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    ASSERT_TRUE(cfg) << value;
    EXPECT_EQ(cfg->token_issuance, expected) << value;
  }
}

TEST(Config, IntegerBoundaries) {
  // The cleanup interval may be as large as 2^64 - 1, unlike the retention, for which that value
  // is an error.
  EXPECT_EQ(error_of({{"OSTREL_JOB_CLEANUP_INTERVAL_SECS", "18446744073709551615"}}), "<ok>");
  // 2^61 - 1 is the last accepted value; the next integer is refused in the table of messages.
  EXPECT_EQ(error_of({{"OSTREL_MAX_CONCURRENCY", "2305843009213693951"}}), "<ok>");
  // Leading zeros are ignored, so this reads as 1, the lower bound.
  EXPECT_EQ(error_of({{"OSTREL_MAX_CONCURRENCY", "00001"}}), "<ok>");
  // Overflow is found before a later bad digit, left to right.
  EXPECT_EQ(error_of({{"OSTREL_REQUEST_TIMEOUT_SECS", "99999999999999999999x"}}),
            "OSTREL_REQUEST_TIMEOUT_SECS cannot be parsed as u64: number too large to fit in "
            "target type");
  // The largest retention that keeps expiry times representable for centuries is accepted.
  EXPECT_EQ(error_of({{"OSTREL_JOB_RETENTION_SECS", "8000000000000"}}), "<ok>");
}

TEST(Config, WitnessGeneratorNames) {
  const struct {
    const char* value;
    WitnessGenerator expected;
    // The rendered name is in lower case whatever the spelling of the input: "WASM" is shown as
    // "wasm".
    const char* rendered;
  } cases[] = {{"auto", WitnessGenerator::kAutomatic, "auto"},
               {"wasm", WitnessGenerator::kWasm, "wasm"},
               {"native", WitnessGenerator::kNative, "native"},
               {"Native", WitnessGenerator::kNative, "native"},
               {"WASM", WitnessGenerator::kWasm, "wasm"}};
  for (const auto& c : cases) {
    FakeEnv env{{{"OSTREL_WITNESS_GENERATOR", c.value}}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->witness_generator, c.expected) << c.value;
    // Without a Redis URL this field closes the line, which is why the end of the text can be
    // checked. A field added after it would break this check as well as the one for the defaults.
    EXPECT_TRUE(cfg->render().ends_with(std::string(", witness_generator: ") + c.rendered + " }"))
        << cfg->render();
  }
  // Read last: an earlier bad setting is reported instead, and a bad generator
  // is reported after every other setting was accepted.
  EXPECT_EQ(error_of({{"OSTREL_DRY_RUN", "maybe"}, {"OSTREL_WITNESS_GENERATOR", "gpu"}}),
            "OSTREL_DRY_RUN cannot be parsed as bool: maybe");
}

// Booleans take 1, true and yes, or 0, false and no, in any mix of cases. Other text is an error
// and does not count as false.
TEST(Config, DryRunWords) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"1", true},  {"true", true},   {"TRUE", true}, {"Yes", true},
               {"0", false}, {"false", false}, {"No", false},  {"nO", false}};
  for (const auto& c : cases) {
    FakeEnv env{{{"OSTREL_DRY_RUN", c.value}}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(cfg->dry_run, c.expected) << c.value;
  }
}

TEST(Config, RedisUrls) {
  using Transport = RedisUrl::Transport;
  // Each row gives the parsed fields and the redacted form of one URL. The scheme is accepted in
  // any case, and a missing port or database means 6379 and 0. The first colon in the user
  // information splits name from password, so "app:p%40ss:w/rd" gives the user app and the
  // password p@ss:w/rd. In a socket URL the user information ends at the first @, which leaves the
  // later @ in the path.
  const struct {
    std::string text;
    Transport transport;
    // The host for TCP, without the brackets of an IPv6 address, or the socket path for a Unix
    // URL; the loop picks the field to compare from the transport.
    std::string host_or_path;
    std::uint16_t port;
    // An absent user name is nullopt and not an empty string: ":s3cret@" gives a password alone.
    std::optional<std::string> username, password;
    std::uint64_t db;
    // The password becomes *** while the user name stays readable. TCP forms spell out the port
    // and database even when they were defaulted; a socket URL shows ?db= for database 4 but not
    // for 0.
    std::string redacted;
  } cases[] = {
      {"redis://127.0.0.1:6379",
       Transport::kTcp,
       "127.0.0.1",
       6379,
       {},
       {},
       0,
       "redis://127.0.0.1:6379/0"},
      {"redis://cache.internal",
       Transport::kTcp,
       "cache.internal",
       6379,
       {},
       {},
       0,
       "redis://cache.internal:6379/0"},
      {"REDIS://h:7000/3", Transport::kTcp, "h", 7000, {}, {}, 3, "redis://h:7000/3"},
      {"redis://:s3cret@10.0.0.5:6380/2",
       Transport::kTcp,
       "10.0.0.5",
       6380,
       {},
       "s3cret",
       2,
       "redis://:***@10.0.0.5:6380/2"},
      {"redis://app:p%40ss:w/rd@[::1]:6379/", Transport::kTcp, "::1", 6379, "app", "p@ss:w/rd", 0,
       "redis://app:***@[::1]:6379/0"},
      {"rediss://:s3cret@cache.internal:6380/1",
       Transport::kTcp,
       "cache.internal",
       6380,
       {},
       "s3cret",
       1,
       "rediss://:***@cache.internal:6380/1"},
      {"REDISS://127.0.0.1",
       Transport::kTcp,
       "127.0.0.1",
       6379,
       {},
       {},
       0,
       "rediss://127.0.0.1:6379/0"},
      {"unix:///run/redis/redis.sock",
       Transport::kUnixSocket,
       "/run/redis/redis.sock",
       6379,
       {},
       {},
       0,
       "unix:///run/redis/redis.sock"},
      {"unix://:pw@/run/r@1.sock?db=4",
       Transport::kUnixSocket,
       "/run/r@1.sock",
       6379,
       {},
       "pw",
       4,
       "unix://:***@/run/r@1.sock?db=4"},
  };
  for (const auto& c : cases) {
    const auto url = RedisUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->transport, c.transport) << c.text;
    EXPECT_EQ(c.transport == Transport::kTcp ? url->host : url->socket_path, c.host_or_path);
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->username, c.username) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
    EXPECT_EQ(url->db, c.db) << c.text;
    EXPECT_EQ(url->redacted(), c.redacted) << c.text;
    // TLS exactly for rediss://, with no files until the settings add them.
    EXPECT_EQ(url->tls.has_value(), c.redacted.starts_with("rediss://")) << c.text;
  }
}

// The TLS files go with a rediss:// URL only; a client certificate needs its key.
TEST(Config, RedisTlsSettings) {
  const std::string tls_url = "rediss://cache.internal:6380";
  const struct {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"OSTREL_REDIS_URL", tls_url}}, ""},
      {{{"OSTREL_REDIS_URL", tls_url}, {"OSTREL_REDIS_TLS_CA_FILE", "/etc/ca.pem"}}, ""},
      {{{"OSTREL_REDIS_URL", tls_url},
        {"OSTREL_REDIS_TLS_CERT_FILE", "/c.pem"},
        {"OSTREL_REDIS_TLS_KEY_FILE", "/k.pem"}},
       ""},
      {{{"OSTREL_REDIS_URL", tls_url}, {"OSTREL_REDIS_TLS_CERT_FILE", "/c.pem"}},
       "OSTREL_REDIS_TLS_CERT_FILE and OSTREL_REDIS_TLS_KEY_FILE must be set together"},
      {{{"OSTREL_REDIS_URL", tls_url}, {"OSTREL_REDIS_TLS_KEY_FILE", "/k.pem"}},
       "OSTREL_REDIS_TLS_CERT_FILE and OSTREL_REDIS_TLS_KEY_FILE must be set together"},
      {{{"OSTREL_REDIS_URL", tls_url}, {"OSTREL_REDIS_TLS_CA_FILE", ""}},
       "OSTREL_REDIS_TLS_CA_FILE must not be empty"},
      {{{"OSTREL_REDIS_URL", "redis://cache.internal"}, {"OSTREL_REDIS_TLS_CA_FILE", "/ca.pem"}},
       "OSTREL_REDIS_TLS_CA_FILE is set but OSTREL_REDIS_URL is not a rediss:// (TLS) URL"},
      {{{"OSTREL_REDIS_TLS_KEY_FILE", "/k.pem"}, {"OSTREL_REDIS_TLS_CERT_FILE", "/c.pem"}},
       "OSTREL_REDIS_TLS_CERT_FILE is set but OSTREL_REDIS_URL is not a rediss:// (TLS) URL"},
  };
  for (const auto& c : cases) {
    FakeEnv env{{}, {}};
    std::string label;
    for (const auto& [name, value] : c.vars) {
      env.vars[name] = value;
      // Collects the row's settings as text, since these cases have no single value that would
      // identify a failure.
      label += name + "=" + value + " ";
    }
    const auto cfg = ServerConfig::from_env(env.lookup());
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg) << label;
      EXPECT_EQ(cfg.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(cfg) << label << cfg.error().message();
    ASSERT_TRUE(cfg->redis_url && cfg->redis_url->tls) << label;
    const RedisTls& tls = *cfg->redis_url->tls;
    // Gives the path expected for a variable, or nullopt when the row does not set it. This way
    // the comparisons below also prove that unset files stay unset in the parsed settings.
    const auto var = [&](const char* name) -> std::optional<std::filesystem::path> {
      const auto it = env.vars.find(name);
      if (it == env.vars.end()) return std::nullopt;
      return std::filesystem::path(it->second);
    };
    EXPECT_EQ(tls.ca_file, var("OSTREL_REDIS_TLS_CA_FILE")) << label;
    EXPECT_EQ(tls.cert_file, var("OSTREL_REDIS_TLS_CERT_FILE")) << label;
    EXPECT_EQ(tls.key_file, var("OSTREL_REDIS_TLS_KEY_FILE")) << label;
  }
}

// Every rejection names the variable, and its cause says what is wrong
// without repeating the text (which may hold a password).
TEST(Config, RedisUrlRejections) {
  const struct {
    std::string text;
    std::string cause;
  } cases[] = {
      {"",
       "expected redis://[[user]:password@]host[:port][/db], rediss://... (TLS) or "
       "unix:///path/to/socket"},
      {"http://secretpw@h:1",
       "expected redis://[[user]:password@]host[:port][/db], rediss://... (TLS) or "
       "unix:///path/to/socket"},
      {"redis://secretpw@h:6379", "the user information must be written as [user]:password"},
      {"redis://:secret%zzpw@h", "invalid percent-encoding in the user information"},
      {"redis://:secretpw@", "missing host"},
      {"redis://:secretpw@:6379", "missing host"},
      {"redis://ho st:6379", "invalid host"},
      {"redis://[::g]:6379", "invalid IPv6 address"},
      {"redis://h:0", "invalid port"},
      {"redis://h:65536", "invalid port"},
      {"redis://h:63x9", "invalid port"},
      {"redis://h:6379/x", "invalid database number"},
      {"redis://h:6379/2147483648", "invalid database number"},
      {"redis://h:6379?db=1", "invalid port"},
      {"unix://", "missing socket path"},
      {"unix://:secretpw@relative.sock", "missing socket path"},
      {"unix:///s.sock?timeout=1", "unsupported query; only ?db=N is accepted"},
  };
  for (const auto& c : cases) {
    FakeEnv env{{{"OSTREL_REDIS_URL", c.text}}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), "failed to parse OSTREL_REDIS_URL") << c.text;
    // Comparing the whole vector also requires that there is exactly one cause.
    EXPECT_EQ(cfg.error().causes(), std::vector<std::string>{c.cause}) << c.text;
    EXPECT_EQ(cfg.error().causes().front().find("secretpw"), std::string::npos);
  }
}

TEST(Config, RedisUrlIsRenderedRedacted) {
  FakeEnv env{{{"OSTREL_REDIS_URL", "redis://:hunter2@127.0.0.1:6390/1"}}, {}};
  const auto cfg = ServerConfig::from_env(env.lookup());
  ASSERT_TRUE(cfg) << cfg.error().message();
  const std::string rendered = cfg->render();
  EXPECT_EQ(rendered.find("hunter2"), std::string::npos) << rendered;
  // When set, the URL is the last field, placed after witness_generator, so the expected tail
  // includes the closing brace.
  const std::string tail = ", redis_url: \"redis://:***@127.0.0.1:6390/1\" }";
  // Without this check a shorter text would make the unsigned subtraction below wrap around, and
  // substr would throw instead of reporting a normal failure.
  ASSERT_GE(rendered.size(), tail.size());
  EXPECT_EQ(rendered.substr(rendered.size() - tail.size()), tail);
  // The address for connecting holds host and port alone, without credentials or database number.
  EXPECT_EQ(cfg->redis_url->address(), "127.0.0.1:6390");
}

// The lease, the renewal period and the bound on lost leases the store is
// given: renewed every 2 s, or four times per lease when the lease is shorter
// than 8 s, unless the period is set.
TEST(Config, RedisLeaseSetsTheStoreOptions) {
  // The period is the smaller of 2000 ms and a quarter of the lease: 15000 gives 2000, 8000 / 4 =
  // 2000 is where the two meet, 2000 gives 500 and 1000 gives 250. An explicit 1500 with a lease
  // of 3 s is exactly half the lease, the longest period allowed. A null pointer leaves the
  // variable unset, which gives a lease of 15 s and a bound of 10.
  const struct {
    const char* lease;
    const char* renew;
    const char* max_lost;
    std::int64_t lease_ms;
    std::int64_t tick_ms;
    std::uint64_t lost;
  } cases[] = {{nullptr, nullptr, nullptr, 15000, 2000, 10},
               {"8", nullptr, nullptr, 8000, 2000, 10},
               {"2", nullptr, "3", 2000, 500, 3},
               {"1", nullptr, nullptr, 1000, 250, 10},
               {"3", "1500", nullptr, 3000, 1500, 10},
               {nullptr, "100", "1000", 15000, 100, 1000}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.lease != nullptr) vars["OSTREL_REDIS_LEASE_SECS"] = c.lease;
    if (c.renew != nullptr) vars["OSTREL_REDIS_RENEW_MS"] = c.renew;
    if (c.max_lost != nullptr) vars["OSTREL_REDIS_MAX_LOST_LEASES"] = c.max_lost;
    // The local map uses the default comparator and is therefore a different type from
    // FakeEnv::vars, so its entries are copied over by iterator range.
    FakeEnv env{{vars.begin(), vars.end()}, {}};
    const auto cfg = ServerConfig::from_env(env.lookup());
    ASSERT_TRUE(cfg) << cfg.error().message();
    // The conversion takes the finished configuration, so the row passes through parsing, range
    // checks and the derivation of the period together.
    const RedisStoreOptions options = redis_store_options(*cfg);
    const std::string which =
        std::string(c.lease ? c.lease : "-") + "/" + (c.renew ? c.renew : "-");
    EXPECT_EQ(options.lease.count(), c.lease_ms) << which;
    EXPECT_EQ(options.tick.count(), c.tick_ms) << which;
    EXPECT_EQ(options.max_lost_leases, c.lost) << which;
  }
}

}  // namespace
