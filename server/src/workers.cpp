#include "ostrel/server/workers.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/server/workspace.hpp"

namespace ostrel_server::workers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace steps = ostrel_circuit_runner::commands;
using namespace asio::experimental::awaitable_operators;
using ostrel::Result;
using state::JobPhase;
using state::JobResult;

namespace {

constexpr std::string_view kTarget = "ostrel_server::workers";

// Placeholder contents written in dry-run mode.
constexpr std::string_view kStubWitness = "dry-run witness";
constexpr std::string_view kStubProof = R"({"proof":"dry"})";
constexpr std::string_view kStubPublic = R"(["dry"])";
constexpr std::string_view kStubVerificationKey = "{}";

// Serialises compilations of the shared main circuit directory.
sync::RwLock& compile_lock() {
  static sync::RwLock lock;
  return lock;
}

// The deadline `timeout` from now, or nullopt when the clock cannot represent it.
std::optional<std::chrono::steady_clock::time_point> deadline_after(config::Seconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (timeout.count() >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(timeout.count()));
}

}  // namespace

namespace {

// Starts run_job as a detached task. The launcher holds the state weakly: the
// state holds the store, which holds the launcher.
state::JobLauncher job_launcher(const JobContext& context) {
  return [weak = std::weak_ptr<ServerState>(context.state), executors = context.executors](
             ostrel::Uuid id, ostrel_shared::ProofArtifacts payload,
             std::optional<sync::Semaphore::Permit> permit) {
    const std::shared_ptr<ServerState> state = weak.lock();
    if (!state) return;
    auto task = run_job(JobContext{state, executors}, id, std::move(payload), std::move(permit));
    asio::co_spawn(executors.task, std::move(task), asio::detached);
  };
}

}  // namespace

asio::awaitable<Result<ostrel::Uuid>> spawn_proof_job(JobContext context,
                                                      ostrel_shared::ProofArtifacts payload) {
  ServerState& state = *context.state;
  const ostrel::UtcTime now = state.now();
  const ostrel::Uuid id = ostrel::Uuid::random_v4();
  state::JobRecord record = state::JobRecord::new_pending(id, now, state.config().job_retention);
  state::JobLauncher launch = job_launcher(context);
  const ostrel::Status submitted =
      co_await state.store().submit_job(std::move(record), std::move(payload), std::move(launch));
  if (!submitted) co_return ostrel::fail(submitted.error());
  context.state->telemetry().job_submitted();
  co_return id;
}

void start_dispatch(const JobContext& context) {
  context.state->store().start(job_launcher(context), context.state->concurrency_ptr());
}

asio::awaitable<void> run_job(JobContext context, ostrel::Uuid id,
                              ostrel_shared::ProofArtifacts payload,
                              std::optional<sync::Semaphore::Permit> given) {
  const std::shared_ptr<ServerState> state = context.state;
  telemetry::Telemetry& telemetry = state->telemetry();
  const auto queued = std::chrono::steady_clock::now();
  telemetry.job_queued();
  // A job that a shared store handed over comes with its slot already taken.
  std::optional<sync::Semaphore::Permit> permit = std::move(given);
  if (!permit) permit.emplace(co_await state->concurrency().acquire());
  const auto started = std::chrono::steady_clock::now();
  telemetry.job_started(started - queued);
  co_await state->mark_job_started(id);

  Result<JobResult> outcome = ostrel::fail("proof job did not run");
  try {
    outcome = co_await execute_job_with_timeout(context, id, std::move(payload));
  } catch (const std::exception& e) {
    // Library exceptions stop at the job boundary as an ordinary failure.
    outcome = ostrel::fail(std::string("proof job aborted: ") + e.what());
  }
  // Counted before the final mark, so that a client that sees the final
  // status finds the job counted too.
  telemetry.job_finished(outcome ? telemetry::JobOutcome::completed : telemetry::JobOutcome::failed,
                         std::chrono::steady_clock::now() - queued);
  if (!outcome) {
    ostrel::log::error({}, kTarget, "proof job failed",
                       {{"job_id", id.to_string()}, {"error", outcome.error().message()}});
    co_await state->mark_job_failed(id, outcome.error().message());
  } else {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    outcome->duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    co_await state->mark_job_completed(id, std::move(*outcome));
  }
  // The permit is released here, after the final mark.
}

asio::awaitable<Result<JobResult>> execute_job_with_timeout(JobContext context, ostrel::Uuid id,
                                                            ostrel_shared::ProofArtifacts payload) {
  const config::Seconds timeout = context.state->config().request_timeout;
  const auto deadline = deadline_after(timeout);
  if (!deadline) co_return co_await execute_job(context, id, std::move(payload));

  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto pipeline = execute_job(context, id, std::move(payload));
  boost::system::error_code timer_error;
  auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error));
  // When the timer wins, the pipeline is cancelled: the running toolchain
  // program and everything it started are killed before this returns.
  auto first = co_await (std::move(pipeline) || std::move(expiry));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  ostrel::log::warn(
      {}, kTarget, "job execution timed out",
      {{"job_id", id.to_string()}, {"timeout_secs", std::to_string(timeout.count())}});
  co_return ostrel::fail("job execution timed out after " + std::to_string(timeout.count()) +
                         " seconds");
}

asio::awaitable<Result<JobResult>> execute_job(JobContext context, ostrel::Uuid id,
                                               ostrel_shared::ProofArtifacts payload) {
  ServerState& state = *context.state;
  const ServerConfig& config = state.config();

  const ServerWorkspace workspace = ServerWorkspace::from_config(config);
  if (auto root = workspace.ensure_root(); !root) co_return ostrel::fail(root.error());
  const auto circuit_ws = ostrel_shared::CircuitWorkspace::with_templates(workspace.workspace_root,
                                                                          workspace.templates_root);
  const auto layout = ostrel_shared::ArtifactsLayout::create(config.artifacts_root);
  if (auto made = layout.ensure(); !made) co_return ostrel::fail(made.error());
  {
    // Counted as a compile step only when this job found the circuit missing
    // (waiting for another job's compilation included).
    std::optional<telemetry::StepTimer> timer;
    if (!ostrel::fs::exists(layout.circuit_main_dir() / "main_js" / "main.wasm"))
      timer.emplace(state.telemetry(), telemetry::Step::compile);
    if (auto compiled = co_await ensure_main_artifacts(circuit_ws, layout, !config.dry_run);
        !compiled) {
      co_return ostrel::fail(compiled.error());
    }
  }

  auto paths = workspace.prepare_job_paths(id);
  if (!paths) co_return ostrel::fail(paths.error());
  const auto job_ws = workspace.job_workspace(id);
  if (auto w = ostrel_shared::write_json_file(paths->input_path, payload.circuit_input); !w)
    co_return ostrel::fail(w.error());
  if (auto w = ostrel_shared::write_json_file(paths->metadata_path, payload.metadata); !w)
    co_return ostrel::fail(w.error());

  JobResult result;
  result.input_path = paths->input_path;
  result.metadata_path = paths->metadata_path;
  result.witness_path = paths->witness_path;
  result.proof_path = paths->proofs_dir / "proof.json";
  result.public_path = paths->proofs_dir / "public.json";

  telemetry::Telemetry& telemetry = state.telemetry();
  using telemetry::Step;
  using telemetry::StepTimer;
  if (config.dry_run) {
    co_await state.update_job_phase(id, JobPhase::witness);
    {
      const StepTimer timer(telemetry, Step::witness);
      if (auto s = create_stub_file(paths->witness_path, kStubWitness); !s)
        co_return ostrel::fail(s.error());
    }
    co_await state.update_job_phase(id, JobPhase::proving);
    {
      const StepTimer timer(telemetry, Step::prove);
      if (auto s = create_stub_file(result.proof_path, kStubProof); !s)
        co_return ostrel::fail(s.error());
      if (auto s = create_stub_file(result.public_path, kStubPublic); !s)
        co_return ostrel::fail(s.error());
    }
    co_await state.update_job_phase(id, JobPhase::verifying);
    const StepTimer timer(telemetry, Step::verify);
    auto key = create_stub_verification_key(job_ws);
    if (!key) co_return ostrel::fail(key.error());
    result.verification_key_path = std::move(*key);
    co_return result;
  }

  auto key = ensure_verification_key(layout);
  if (!key) co_return ostrel::fail(key.error());
  co_await state.update_job_phase(id, JobPhase::witness);
  std::optional<StepTimer> timer(std::in_place, telemetry, Step::witness);
  auto witness = co_await steps::compute_witness(config.witness_generator, job_ws, layout,
                                                 paths->input_path, paths->witness_path, true);
  if (!witness) co_return ostrel::fail(witness.error());
  timer.reset();
  co_await state.update_job_phase(id, JobPhase::proving);
  timer.emplace(telemetry, Step::prove);
  auto proof = co_await steps::prove(job_ws, layout, std::nullopt, paths->witness_path,
                                     paths->proofs_dir, true);
  if (!proof) co_return ostrel::fail(proof.error());
  timer.reset();
  co_await state.update_job_phase(id, JobPhase::verifying);
  timer.emplace(telemetry, Step::verify);
  auto verified = co_await steps::verify(layout, *key, proof->public_inputs, proof->proof,
                                         steps::VerifyBackend::external, true);
  if (!verified) co_return ostrel::fail(verified.error());
  timer.reset();
  result.proof_path = proof->proof;
  result.public_path = proof->public_inputs;
  result.verification_key_path = std::move(*key);
  co_return result;
}

namespace {

constexpr std::string_view kStagingPrefix = "main.compiling-";

// A compilation's private output directory beside the main directory. It is
// removed on every way out (failure, deadline, exception) unless published.
class Staging {
 public:
  explicit Staging(const fs::path& main_dir)
      : path_(main_dir.parent_path() /
              (std::string(kStagingPrefix) + ostrel::Uuid::random_v4().to_string())) {}
  ~Staging() {
    std::error_code ignored;
    if (!published_) fs::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

  // Moves the finished compilation into `main_dir`. The compiled circuit's
  // folder goes last, in one rename, so "main_js/main.wasm" appears only with
  // everything beside it; anything of an earlier, incomplete compilation that
  // is in the way is replaced.
  ostrel::Status publish(const fs::path& main_dir) {
    std::error_code ec;
    if (!fs::exists(main_dir, ec)) {
      fs::rename(path_, main_dir, ec);
      if (ec) return install_error(main_dir, ec);
      published_ = true;
      return {};
    }
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(path_, ec)) entries.push_back(entry.path());
    if (ec) return install_error(main_dir, ec);
    std::ranges::stable_partition(entries,
                                  [](const fs::path& p) { return p.filename() != "main_js"; });
    for (const fs::path& from : entries) {
      const fs::path to = main_dir / from.filename();
      fs::remove_all(to, ec);
      if (!ec) fs::rename(from, to, ec);
      if (ec) return install_error(to, ec);
    }
    return {};
  }

  // Removes what earlier compilations left behind (a process that died mid-way).
  static void sweep_leftovers(const fs::path& main_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(main_dir.parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(kStagingPrefix)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
  }

 private:
  static ostrel::Status install_error(const fs::path& path, std::error_code ec) {
    return ostrel::fail("failed to install compiled circuit: " + path.string(),
                        ostrel::os_error(ec));
  }

  fs::path path_;
  bool published_ = false;
};

}  // namespace

asio::awaitable<ostrel::Status> ensure_main_artifacts(
    const ostrel_shared::CircuitWorkspace& workspace, const ostrel_shared::ArtifactsLayout& layout,
    bool execute) {
  const fs::path main_dir = layout.circuit_main_dir();
  const fs::path wasm = main_dir / "main_js" / "main.wasm";
  if (ostrel::fs::exists(wasm)) co_return ostrel::Status{};
  // Jobs that find the circuit missing together wait here for one
  // compilation, then look again before compiling themselves.
  const auto guard = co_await compile_lock().write();
  if (ostrel::fs::exists(wasm)) co_return ostrel::Status{};
  if (!execute) {
    // A dry run only logs the command; it names the main directory itself.
    auto logged = co_await steps::compile_main(workspace, main_dir, false);
    if (!logged) co_return ostrel::fail(logged.error());
    co_return ostrel::Status{};
  }
  // The compiler writes into a private directory that is moved into place
  // only when it has finished: a compilation killed by the job's deadline or
  // failing half-way leaves nothing that counts as compiled.
  Staging::sweep_leftovers(main_dir);
  Staging staging(main_dir);
  auto compiled = co_await steps::compile_main(workspace, staging.path(), true);
  if (!compiled) co_return ostrel::fail(compiled.error());
  co_return staging.publish(main_dir);
}

Result<fs::path> ensure_verification_key(const ostrel_shared::ArtifactsLayout& layout) {
  fs::path candidate = layout.verifying_dir / "verification_key.json";
  if (ostrel::fs::exists(candidate)) return candidate;
  return ostrel::fail("missing verification_key.json; run setup or place the file at " +
                      candidate.string());
}

ostrel::Status create_stub_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    if (auto made = ostrel::fs::create_dir_all(path.parent_path()); !made) return made;
  }
  return ostrel::fs::write_file(path, content, 0600);
}

Result<fs::path> create_stub_verification_key(
    const ostrel_shared::CircuitWorkspace& job_workspace) {
  fs::path path = job_workspace.root / "verification_key.json";
  if (ostrel::fs::exists(path)) return path;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec && !fs::is_directory(path.parent_path())) return ostrel::fail(ostrel::os_error(ec));
  if (auto written = ostrel::fs::write_file(path, kStubVerificationKey, 0600); !written)
    return ostrel::fail(written.error());
  return path;
}

}  // namespace ostrel_server::workers
