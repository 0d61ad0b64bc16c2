/*
 * Serves the operational GET bodies (health, JSON and Prometheus metrics, workspace layout),
 * builds the router that binds routes to their handlers, and turns SIGINT and SIGTERM into an
 * awaitable event. The bodies are put together from small helpers that read ServerState and its
 * job store; a store that cannot be reached gives nulls or an "unavailable" state in the body, not
 * an error response. build_router makes a single HealthPage for the /health route, which reuses
 * its last body while the figures it was built from still match. The counts it compares must be
 * read before the data they describe.
 */
#include "ostrel/server/service.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/login/workspace.hpp"
#include "ostrel/server/api/jwt.hpp"
#include "ostrel/server/api/proof.hpp"
#include "ostrel/server/readiness.hpp"

namespace ostrel::server {

namespace asio = boost::asio;
namespace json = boost::json;
namespace runner = ostrel::runner;

namespace {

// Measured on the steady clock, so a change of wall time does not move it. The cast cuts fractions
// off (59.9 s gives 59), and HealthPage relies on these whole-second steps to limit the age of a
// kept body.
std::uint64_t uptime_secs(const ServerState& state) {
  const auto elapsed = std::chrono::steady_clock::now() - state.start_instant();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

json::value cleanup_json(const std::optional<CleanupStats>& stats) {
  return stats ? to_json(*stats) : json::value(nullptr);
}

// "uptime_secs", "jobs", "concurrency" and "cleanup". "jobs" is null while a
// shared store cannot be reached.
void put_aggregates(json::object& body, std::uint64_t uptime,
                    const ostrel::Result<JobMetrics>& jobs, const ConcurrencyMetrics& concurrency,
                    const std::optional<CleanupStats>& cleanup) {
  body["uptime_secs"] = uptime;
  // A failed read of the job counts becomes null here and the error text is dropped; store_json is
  // where a store error message can appear.
  body["jobs"] = jobs ? to_json(*jobs) : json::value(nullptr);
  body["concurrency"] = to_json(concurrency);
  body["cleanup"] = cleanup_json(cleanup);
}

// The aggregates, each from its own short read of the state (they need not
// describe one instant).
asio::awaitable<void> add_aggregates(ServerState& state, json::object& body) {
  const ostrel::Result<JobMetrics> jobs = co_await state.job_metrics();
  const ConcurrencyMetrics concurrency = state.concurrency_metrics();
  const auto cleanup = co_await state.cleanup_metrics();
  put_aggregates(body, uptime_secs(state), jobs, concurrency, cleanup);
}

// The "store" member that both operational bodies end with: which store is in
// use and whether it can be reached, this replica's identity and key digest,
// and the fleet's figures (null while the store cannot be reached).
asio::awaitable<json::object> store_json(ServerState& state) {
  // The fleet query is the only suspension in this function. The status is read after it, so
  // nothing can suspend between reading the status and writing it out.
  const ostrel::Result<FleetStatus> fleet = co_await state.store().fleet_status();
  const StoreStatus status = state.store().status();
  // Both sources must agree: a store whose status says it is available still shows as
  // "unavailable" when the fleet query has just failed.
  const bool available = status.available && fleet.has_value();
  std::optional<std::string> message = status.message;
  // The store's own message takes precedence, and the query's error only fills the gap. With a
  // working store and no message, the member stays null.
  if (!fleet && !message) message = fleet.error().message();
  json::object out;
  out["backend"] = status.backend;
  out["state"] = available ? "available" : "unavailable";
  out["replica"] = status.replica;
  out["verification_key_digest"] = status.verification_key_digest;
  out["takes_jobs"] = status.takes_jobs;
  out["message"] = message ? json::value(*message) : json::value(nullptr);
  // Keeps three answers apart: true, false, and null for a value that the store did not report.
  const auto optional_bool = [](const std::optional<bool>& v) {
    return v ? json::value(*v) : json::value(nullptr);
  };
  out["writable"] = optional_bool(status.writable);
  out["persistence"] = status.persistence ? json::value(*status.persistence) : json::value(nullptr);
  out["clock_offset_ms"] =
      status.clock_offset_ms ? json::value(*status.clock_offset_ms) : json::value(nullptr);
  json::array warnings;
  for (const std::string& w : status.warnings) warnings.emplace_back(w);
  out["warnings"] = std::move(warnings);
  if (fleet) {
    out["fleet"] = json::object{{"replicas", fleet->replicas},
                                {"queued", fleet->queued},
                                {"running", fleet->running},
                                {"verification_key_digest", fleet->verification_key_digest}};
  } else {
    out["fleet"] = nullptr;
  }
  co_return out;
}

// The member names promise seconds while count() gives a bare number in whatever unit the field
// has, so these ServerConfig durations must be kept in seconds.
json::object timing_config(const ServerConfig& cfg) {
  return json::object{{"max_concurrency", cfg.max_concurrency},
                      {"job_retention_secs", cfg.job_retention.count()},
                      {"job_cleanup_interval_secs", cfg.job_cleanup_interval.count()}};
}

json::string path_text(const std::filesystem::path& path) {
  // Paths reach here only through configuration (valid UTF-8) and the current
  // directory; a non-UTF-8 directory name is shown with replacement characters.
  return json::string(ostrel::core::from_utf8_lossy(path.native()));
}

// Which witness generator jobs use: the setting, the generator the next job
// would run ("wasm" or "native"), the native program's place (under the
// artifact root as configured) and its state ("missing", "stale", "ready").
json::object witness_generator_json(const ServerConfig& cfg, runner::NativeWitnessState state) {
  // The state is passed in and not looked up here, so "in_use" and "native_state" in one body
  // always come from the same look at the files.
  const auto in_use = runner::resolve_witness_generator(cfg.witness_generator, state);
  const std::filesystem::path program =
      ostrel::login::ArtifactsLayout::at(cfg.artifacts_root).native_program();
  return json::object{{"setting", runner::witness_generator_name(cfg.witness_generator)},
                      {"in_use", runner::witness_generator_name(in_use)},
                      {"native_program", path_text(program)},
                      {"native_state", runner::native_witness_state_name(state)}};
}

// The same, with the native program's state looked at now.
json::object witness_generator_json(const ServerConfig& cfg) {
  return witness_generator_json(
      cfg,
      runner::native_witness_state(ostrel::login::ArtifactsLayout::create(cfg.artifacts_root)));
}

// What a /health body reports beside the job counts and the housekeeping
// result, as read for one request.
struct HealthFigures {
  // Taken once by the caller, so the body shows the very value that HealthPage later compares when
  // it decides whether to reuse that body.
  std::uint64_t uptime_secs = 0;
  ConcurrencyMetrics concurrency;
  runner::NativeWitnessState witness = runner::NativeWitnessState::kMissing;
};

// The /health body: the job counts and the housekeeping result read now, the
// other figures as given, the store's part read now.
asio::awaitable<std::string> health_body(ServerState& state, const HealthFigures& figures) {
  const ServerConfig& cfg = state.config();
  // Read after the caller has taken its change counts. The result may therefore be newer than
  // those counts, but not older, which is the order HealthPage depends on.
  const ostrel::Result<JobMetrics> jobs = co_await state.job_metrics();
  const auto cleanup = co_await state.cleanup_metrics();
  json::object body;
  // Starts as "ok" and can only be lowered further down. A JSON object keeps its insertion order,
  // so the later assignment changes the value and leaves "status" as the first member.
  body["status"] = "ok";
  body["component"] = "ostrel-server";
  put_aggregates(body, figures.uptime_secs, jobs, figures.concurrency, cleanup);
  body["dry_run"] = cfg.dry_run;
  json::object config = timing_config(cfg);
  config["request_timeout_secs"] = cfg.request_timeout.count();
  body["config"] = std::move(config);
  body["witness_generator"] = witness_generator_json(cfg, figures.witness);
  json::object store = co_await store_json(state);
  // Any warning is enough: an available store with one warning gives "degraded", just as an
  // unavailable store does. The test has to come before the move below, which empties the object.
  if (store.at("state") != "available" || !store.at("warnings").as_array().empty())
    body["status"] = "degraded";
  body["store"] = std::move(store);
  co_return ostrel::core::to_compact(body);
}

}  // namespace

// What a kept body was built from. The two counts only grow and were read
// before the figures they stand for, so the body stays right while they are
// unchanged; the other members went into the body as read here.
struct HealthPage::Kept {
  // Part of the comparison so that a body is never reused once the second has changed, even when
  // nothing else has.
  std::uint64_t uptime_secs;
  std::uint64_t store_changes;
  std::uint64_t cleanups;
  // Only the free slots are kept, because the other concurrency figures follow from them: the
  // maximum comes from the configuration and the active count is derived from the two.
  std::uint64_t slots_available;
  runner::NativeWitnessState witness;
  std::string body;
};

// The artifact layout is made once, here, and later requests only ask witness_files_ for its
// current state. health_check, by contrast, makes the layout anew on each call.
HealthPage::HealthPage(const ServerConfig& config)
    : witness_files_(ostrel::login::ArtifactsLayout::create(config.artifacts_root)) {}

HealthPage::~HealthPage() = default;

// Takes the key figures first, then either returns the kept body or builds and keeps a new one.
// The coroutine holds plain references to this page and to the state, so both must outlive it; the
// handler in build_router owns them through its captures.
asio::awaitable<Response> HealthPage::answer(ServerState& state) {
  // The counts come before any data. Say 7 is read here and change 8 lands while the body is
  // built: the body is kept under 7, the next request reads 8 and rebuilds. Reading the count
  // afterwards could file old data under 8 and go on serving it.
  const std::optional<std::uint64_t> store_changes = state.store().change_count();
  const std::uint64_t cleanups = state.cleanup_count();
  const HealthFigures figures{uptime_secs(state), state.concurrency_metrics(),
                              witness_files_.state()};
  // Without a change count there is no way to tell whether a kept body is still right, so each
  // request builds its own and nothing is kept.
  if (!store_changes) {
    std::string body = co_await health_body(state, figures);
    co_return Response::json(std::move(body));
  }
  // The acquire load pairs with the release store below, so the body is seen complete. The local
  // shared_ptr keeps it alive even if another request replaces it meanwhile.
  const std::shared_ptr<const Kept> kept = kept_.load(std::memory_order_acquire);
  // Every key figure has to match. A body built at uptime 41 is dropped at 42, and within one
  // second a taken or freed slot is enough to force a rebuild.
  if (kept && kept->uptime_secs == figures.uptime_secs && kept->store_changes == *store_changes &&
      kept->cleanups == cleanups && kept->slots_available == figures.concurrency.available &&
      kept->witness == figures.witness) {
    co_return Response::json(kept->body);
  }
  std::string body = co_await health_body(state, figures);
  auto next = std::make_shared<const Kept>(Kept{figures.uptime_secs, *store_changes, cleanups,
                                                figures.concurrency.available, figures.witness,
                                                std::move(body)});
  // Requests that miss at the same time each build a body, and the last store wins. Each Kept
  // carries its own key figures, so whichever one stays is still compared correctly.
  kept_.store(next, std::memory_order_release);
  co_return Response::json(next->body);
}

struct ShutdownSignal::Impl {
  explicit Impl(asio::any_io_executor ex) : signals(std::move(ex)) {}
  asio::signal_set signals;
};

ShutdownSignal::ShutdownSignal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which is known only in
// this source file.
ShutdownSignal::~ShutdownSignal() = default;

// Registers both signals or returns an error; on an early return the signal set is destroyed,
// which also drops a signal already added. Once added, a signal that arrives before wait() is
// called is queued by the set and not lost.
ostrel::Result<std::shared_ptr<ShutdownSignal>> ShutdownSignal::install(
    asio::any_io_executor executor) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  boost::system::error_code ec;
  impl->signals.add(SIGINT, ec);
  if (ec) return ostrel::internal("failed to install Ctrl+C handler");
  impl->signals.add(SIGTERM, ec);
  if (ec) return ostrel::internal("failed to install signal handler");
  return std::shared_ptr<ShutdownSignal>(new ShutdownSignal(std::move(impl)));
}

asio::awaitable<void> ShutdownSignal::wait() {
  // as_tuple hands the error code over as a value, so the wait itself does not report its end by
  // throwing. The signal number is not looked at: SIGINT and SIGTERM lead to the same shutdown.
  co_await impl_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  ostrel::core::log::info({}, "ostrel_server", "shutdown signal received");
}

// Builds the health body afresh on every call, without a kept copy. The shared_ptr is taken by
// value so that the coroutine frame owns the state across its suspensions.
asio::awaitable<Response> health_check(std::shared_ptr<ServerState> state) {
  const HealthFigures figures{uptime_secs(*state), state->concurrency_metrics(),
                              runner::native_witness_state(ostrel::login::ArtifactsLayout::create(
                                  state->config().artifacts_root))};
  std::string body = co_await health_body(*state, figures);
  co_return Response::json(std::move(body));
}

asio::awaitable<Response> metrics(std::shared_ptr<ServerState> state) {
  json::object body;
  // The helper gets references to the state and to a local body. Both live in this coroutine's
  // frame, which stays in place while the helper is awaited.
  co_await add_aggregates(*state, body);
  body["config"] = timing_config(state->config());
  body["store"] = co_await store_json(*state);
  co_return Response::json(ostrel::core::to_compact(body));
}

asio::awaitable<Response> prometheus_metrics(std::shared_ptr<ServerState> state) {
  const ConcurrencyMetrics slots = state->concurrency_metrics();
  LiveFigures live;
  live.slots = slots.max;
  live.slots_free = slots.available;
  const StoreStatus store = state->store().status();
  // These two figures are set only for the "redis" backend; for another one they keep the defaults
  // of LiveFigures. An unknown writable flag is reported as false.
  if (store.backend == "redis") {
    live.redis_writable = store.writable.value_or(false);
    live.redis_persistent = store.persistent;
  }
  const ostrel::Result<FleetStatus> fleet = co_await state->store().fleet_status();
  StoreFigures store_figures;
  // The same rule as in store_json: the store counts as up only if its status says so and the
  // fleet query succeeded. After a failed query the fleet figures keep their defaults.
  store_figures.up = store.available && fleet.has_value();
  if (fleet) {
    store_figures.fleet_replicas = fleet->replicas;
    store_figures.fleet_queued = fleet->queued;
  }
  std::string body = state->telemetry().render(live, read_process_figures(), store_figures);
  co_return Response{200, std::string(kContentType), std::move(body), {}};
}

// Reports the directories and key ids that the configuration leads to. The job paths are put
// together as text, because they contain a placeholder and belong to no real job.
asio::awaitable<Response> get_workspace_layout(std::shared_ptr<ServerState> state) {
  const ServerConfig& cfg = state->config();
  const auto ws =
      ostrel::login::CircuitWorkspace::with_templates(cfg.workspace_root, cfg.templates_root);
  const std::filesystem::path jobs_root = ostrel::login::jobs_dir(ws.root);
  const std::string jobs_text = jobs_root.native();
  json::object body;
  body["workspace_root"] = path_text(ws.root);
  body["jobs_root"] = path_text(jobs_root);
  body["templates_root"] = path_text(ws.templates);
  // A job's directories shown with a "<job_id>" placeholder, named as
  // ServerWorkspace::prepare_job_paths makes them.
  const std::string job_text = jobs_text + "/<job_id>";
  const std::string inputs_text = job_text + "/" + std::string(ostrel::login::kInputsDirName);
  const std::string outputs_text = job_text + "/" + std::string(ostrel::login::kOutputsDirName);
  // Proofs are nested inside the outputs directory, unlike inputs and outputs, which sit side by
  // side under the job's root.
  const std::string proofs_text = outputs_text + "/" + std::string(ostrel::login::kProofsDirName);
  body["job_layout"] = json::object{{"root", path_text(job_text)},
                                    {"inputs", path_text(inputs_text)},
                                    {"outputs", path_text(outputs_text)},
                                    {"proofs", path_text(proofs_text)}};
  body["artifacts_root"] = path_text(cfg.artifacts_root);
  const auto artifacts = ostrel::login::ArtifactsLayout::at(cfg.artifacts_root);
  body["artifacts"] = json::object{{"setup_dir", path_text(artifacts.setup_dir)},
                                   {"proving_dir", path_text(artifacts.proving_dir)},
                                   {"verifying_dir", path_text(artifacts.verifying_dir)},
                                   {"circuits_dir", path_text(artifacts.circuits_dir)}};
  body["witness_generator"] = witness_generator_json(cfg);
  json::array issuer_key_ids;
  for (const auto& key : state->issuer_keys()->keys()) issuer_key_ids.emplace_back(key.kid);
  body["issuer_key_ids"] = std::move(issuer_key_ids);
  co_return Response::json(ostrel::core::to_compact(body));
}

// Routes are fixed at this point from the configuration and from whether tokens were given; a
// later change of either would need a new router.
std::shared_ptr<const Router> build_router(JobContext context, std::optional<ApiTokens> tokens) {
  auto router = std::make_shared<Router>();
  const auto state = context.state;
  // Created once, outside the handler, so that successive requests find the body kept by an
  // earlier one. A page made per request would never have anything to reuse.
  const auto health = std::make_shared<HealthPage>(state->config());
  router->add(Method::kGet, "/health", BodyKind::kNone,
              [state, health](Request) { return health->answer(*state); });
  router->add(Method::kGet, "/ready", BodyKind::kNone,
              [state](Request) { return readiness_check(state); });
  router->add(Method::kGet, "/metrics", BodyKind::kNone,
              [state](Request) { return metrics(state); });
  router->add(Method::kGet, "/metrics/prometheus", BodyKind::kNone,
              [state](Request) { return prometheus_metrics(state); });
  router->add(Method::kGet, "/config/workspace", BodyKind::kNone,
              [state](Request) { return get_workspace_layout(state); });
  // With issuance off the route is not registered at all, so that it answers
  // exactly as any unknown path does.
  if (state->config().token_issuance) {
    router->add(Method::kPost, "/api/jwt/generate", BodyKind::kJson,
                [state](Request request) { return generate_jwt(state, std::move(request)); });
  }
  // The only handler that captures the whole JobContext; the others need no more than the state.
  router->add(Method::kPost, "/api/proof/generate", BodyKind::kJson,
              [context](Request request) { return generate_proof(context, std::move(request)); });
  router->add(Method::kGet, "/api/proof/status/:job_id", BodyKind::kNone,
              [state](Request request) { return get_proof_status(state, std::move(request)); });
  router->add(Method::kGet, "/api/proof/jobs", BodyKind::kNone,
              [state](Request request) { return list_jobs(state, std::move(request)); });
  // The guard exists only when tokens were given; otherwise the bearer check is not part of the
  // router. The tokens move into a shared const object, so copies of the guard refer to one set.
  if (tokens) {
    // Both the path and the pattern it matched are looked at, so that no
    // spelling of a path reaches an API handler without a token.
    router->set_guard(
        [tokens = std::make_shared<const ApiTokens>(std::move(*tokens))](
            std::string_view path, std::string_view pattern,
            std::optional<std::string_view> authorization) -> std::optional<Response> {
          // Both tests must fail before a request skips the token check. If either the path or the
          // pattern counts as an API path, check_bearer decides.
          if (!is_api_path(path) && !is_api_path(pattern)) return std::nullopt;
          return check_bearer(*tokens, authorization);
        });
  }
  router->set_observer([state](const Router::Outcome& outcome) {
    state->telemetry().request_served(outcome.route, method_name(outcome.method), outcome.status,
                                      outcome.elapsed);
  });
  // Returned as pointer to const: the routes, guard and observer are all in place by now, and
  // holders of the pointer cannot add more.
  return router;
}

}  // namespace ostrel::server
