// ostrel-server: the process entry. Builds the runtime, reads the
// configuration, starts housekeeping and serves HTTP until SIGINT or SIGTERM.

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/server/access.hpp"
#include "ostrel/server/config.hpp"
#include "ostrel/server/housekeeping.hpp"
#include "ostrel/server/issuer_jwks.hpp"
#include "ostrel/server/redis_store.hpp"
#include "ostrel/server/service.hpp"
#include "ostrel/server/workers.hpp"
#include "ostrel/server/workspace.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "ostrel_server";

// A core dump would hold the token-signing key and the tokens in flight:
// unless the operator asks for dumps, the process is made non-dumpable and
// its core size limit (inherited by the toolchain's programs) set to zero.
ostrel::Status restrict_core_dumps(bool allowed) {
  if (allowed) {
    ostrel::core::log::warn({}, kTarget,
                            "core dumps allowed (OSTREL_ALLOW_CORE_DUMPS); a dump holds the "
                            "token-signing key and tokens");
    return {};
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return ostrel::fail("failed to turn off core dumps",
                        ostrel::Error(std::error_code(errno, std::system_category()).message()));
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    return ostrel::fail("failed to set the core size limit to zero",
                        ostrel::Error(std::error_code(errno, std::system_category()).message()));
  return {};
}

// Completes on SIGINT or SIGTERM; status requests waiting for their job then
// answer at once, so that they do not hold up the drain.
asio::awaitable<void> stop_on_signal(std::shared_ptr<ostrel::server::ShutdownSignal> shutdown,
                                     std::shared_ptr<ostrel::server::ServerState> state) {
  co_await shutdown->wait();
  state->job_watch().close();
}

// One runtime thread per processor the process may run on: its CPU affinity
// (taskset, a container's cpuset) where it can be read, else every online
// processor. More threads than processors only switch between each other.
unsigned runtime_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::awaitable<ostrel::Status> serve_service(asio::any_io_executor blocking) {
  OSTREL_CO_ASSIGN_OR_RETURN(ostrel::server::ServerConfig loaded,
                             ostrel::server::ServerConfig::from_env());
  const auto config = std::make_shared<const ostrel::server::ServerConfig>(std::move(loaded));
  ostrel::core::log::set_format(config->log_format);
  ostrel::core::log::info({}, kTarget, "loaded configuration", {{"config", config->render()}});
  OSTREL_CO_RETURN_IF_ERROR(restrict_core_dumps(config->allow_core_dumps));
  // A workspace or artifact tree another user could change would let that
  // user read job files or replace what the service runs: refused at start.
  OSTREL_CO_RETURN_IF_ERROR(ostrel::server::check_workspace_safety(*config));
  // The token-signing key is read and checked once; it is never logged. The
  // state owns it from here on.
  OSTREL_CO_ASSIGN_OR_RETURN(std::optional<ostrel::login::SigningKey> signing_key,
                             ostrel::login::signing_key_from_env(ostrel::server::process_env()));
  // API tokens: read and checked once, kept as digests, never logged.
  OSTREL_CO_ASSIGN_OR_RETURN(std::optional<ostrel::server::ApiTokens> api_tokens,
                             ostrel::server::api_tokens_from_env(ostrel::server::process_env()));
  if (!api_tokens) {
    ostrel::core::log::warn({}, kTarget,
                            "API tokens are not configured (OSTREL_API_TOKENS_FILE): any client "
                            "that reaches the service may use the API; keep it on a private "
                            "network");
  }
  // Issuer keys: a file, or an https:// URL fetched now and refreshed later.
  OSTREL_CO_ASSIGN_OR_RETURN(std::optional<ostrel::server::JwksSource> jwks_source,
                             ostrel::server::jwks_source_from_env(ostrel::server::process_env()));
  ostrel::login::IssuerKeys issuer_keys;
  if (jwks_source) {
    OSTREL_CO_ASSIGN_OR_RETURN(issuer_keys, ostrel::server::fetch_issuer_keys(*jwks_source));
  } else {
    OSTREL_CO_ASSIGN_OR_RETURN(issuer_keys,
                               ostrel::login::issuer_keys_from_env(ostrel::server::process_env()));
  }
  if (!signing_key) {
    ostrel::core::log::warn({}, kTarget,
                            issuer_keys.empty()
                                ? "token-signing key is not configured; set "
                                  "OSTREL_JWT_SIGNING_KEY_FILE to issue tokens and accept proof "
                                  "requests"
                                : "token-signing key is not configured; set "
                                  "OSTREL_JWT_SIGNING_KEY_FILE to issue tokens and accept proof "
                                  "requests for tokens of no issuer key");
  }

  const auto executor = co_await asio::this_coro::executor;
  // Several replicas share their jobs through Redis; otherwise jobs live here.
  std::shared_ptr<ostrel::server::JobStore> store;
  if (config->redis_url) {
    const ostrel::server::RedisStoreOptions options = ostrel::server::redis_store_options(*config);
    OSTREL_CO_ASSIGN_OR_RETURN(store, co_await ostrel::server::connect_redis_store(
                                          config, executor, &ostrel::UtcTime::now, options));
  } else {
    store = ostrel::server::make_memory_store(config, &ostrel::UtcTime::now);
  }
  const auto state = std::make_shared<ostrel::server::ServerState>(config, std::move(store),
                                                                   std::move(signing_key));
  state->set_issuer_keys(std::move(issuer_keys));
  if (jwks_source) {
    state->set_jwks_refresher(
        std::make_shared<ostrel::server::JwksRefresher>(std::move(*jwks_source)));
  }
  const ostrel::server::Executors executors{executor, blocking};
  ostrel::server::spawn(state, executors);
  ostrel::server::spawn_jwks_refresh(state, executors);
  ostrel::server::start_dispatch({state, executors});
  const auto router = ostrel::server::build_router({state, executors}, std::move(api_tokens));

  ostrel::core::log::info({}, kTarget, "starting ostrel-server",
                          {{"addr", config->bind_addr.to_string()}});
  OSTREL_CO_ASSIGN_OR_RETURN(const std::shared_ptr<ostrel::server::ShutdownSignal> shutdown,
                             ostrel::server::ShutdownSignal::install(executor));
  // The lambda gets its own statement: g++ 12 destroys a capturing lambda
  // twice when it shares a full expression with co_await.
  std::function<asio::awaitable<void>()> stop = [shutdown, state] {
    return stop_on_signal(shutdown, state);
  };
  co_return co_await ostrel::server::serve(router, config->bind_addr, config->max_connections,
                                           config->max_body_buffer_bytes, std::move(stop));
}

}  // namespace

int main() {
  // A log reader that goes away (`ostrel-server | head`) must not end the
  // service: writes then fail with EPIPE instead. Likewise a write past a
  // file-size limit (RLIMIT_FSIZE) fails with EFBIG, failing that job, rather
  // than ending the service. Toolchain programs get the default dispositions
  // back when they are started.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const unsigned threads = runtime_threads();
  std::optional<asio::io_context> runtime;
  std::optional<asio::thread_pool> blocking;
  try {
    runtime.emplace(static_cast<int>(threads));
    blocking.emplace(std::max(2u, threads));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return EXIT_FAILURE;
  }
  ostrel::core::log::init_tracing();

  ostrel::Status outcome;
  asio::co_spawn(*runtime, serve_service(blocking->get_executor()),
                 [&](std::exception_ptr error, ostrel::Status status) {
                   outcome = error ? ostrel::internal("the service stopped unexpectedly")
                                   : std::move(status);
                   runtime->stop();
                 });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { runtime->run(); });
  runtime->run();
  for (auto& t : pool) t.join();
  // Housekeeping and proof jobs still running are not awaited.
  blocking->stop();
  blocking->join();

  if (!outcome) {
    const std::string report = ostrel::fatal_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
