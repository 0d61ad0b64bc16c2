#pragma once
// The service's composition pieces: route table, shutdown signal and the
// operational handlers (health, metrics, Prometheus metrics, workspace layout).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/server/access.hpp"
#include "ostrel/server/housekeeping.hpp"
#include "ostrel/server/http_server.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

// The route table of the service, every handler holding `context`. With
// `tokens`, every request under /api/ needs one of them as a bearer token.
[[nodiscard]] std::shared_ptr<const Router> build_router(
    JobContext context, std::optional<ApiTokens> tokens = std::nullopt);

// SIGINT/SIGTERM notification, installed when serving begins.
class ShutdownSignal {
 public:
  // Installs the handlers. Errors: "failed to install Ctrl+C handler" (SIGINT)
  // or "failed to install signal handler" (SIGTERM).
  [[nodiscard]] static ostrel::Result<std::shared_ptr<ShutdownSignal>> install(
      boost::asio::any_io_executor executor);
  ~ShutdownSignal();
  // Completes at the first of the two signals and logs "shutdown signal received".
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  explicit ShutdownSignal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// GET /health: status, component, uptime, job counts, slots, last cleanup, dry run, config,
// witness generator, store.
boost::asio::awaitable<Response> health_check(std::shared_ptr<ServerState> state);

// The /health answer of one route table, its body kept serialised between
// requests. Each request reads the uptime, the store's and the housekeeping's
// change counts, the free proof slots and the native witness generator's
// state (on disk); while these are what the kept body was built from, the
// body is answered again, else it is built anew (as health_check builds it)
// and kept. The uptime makes that happen at least once a second, so what the
// body reports beyond these figures (the verification key's digest, the
// store's status) is at most a second old. With a store that cannot count its
// changes every body is built anew. Safe to use from any thread.
class HealthPage {
 public:
  explicit HealthPage(const ServerConfig& config);
  ~HealthPage();
  HealthPage(const HealthPage&) = delete;
  HealthPage& operator=(const HealthPage&) = delete;

  // The answer for `state` (the state this page's configuration belongs to).
  boost::asio::awaitable<Response> answer(ServerState& state);

 private:
  struct Kept;
  const ostrel::runner::NativeWitnessFiles witness_files_;
  std::atomic<std::shared_ptr<const Kept>> kept_;
};
// GET /metrics: uptime, job counts, slots, last cleanup and the timing configuration.
boost::asio::awaitable<Response> metrics(std::shared_ptr<ServerState> state);
// GET /metrics/prometheus: the Prometheus text exposition (format 0.0.4) of the
// service's counters, gauges and histograms and the process figures.
boost::asio::awaitable<Response> prometheus_metrics(std::shared_ptr<ServerState> state);
// GET /config/workspace: the directories the service works in, a job's layout and the
// witness generator.
boost::asio::awaitable<Response> get_workspace_layout(std::shared_ptr<ServerState> state);

}  // namespace ostrel::server
