#include "ostrel/server/workers.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/core/dir_fd.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/core/wipe.hpp"
#include "ostrel/server/job_checks.hpp"
#include "ostrel/server/workspace.hpp"

namespace ostrel::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runner = ostrel::runner;
using namespace asio::experimental::awaitable_operators;
using ostrel::Result;

namespace {

constexpr std::string_view kTarget = "ostrel_server::workers";

// Placeholder contents written in dry-run mode.
constexpr std::string_view kStubWitness = "dry-run witness";
constexpr std::string_view kStubProof = R"({"proof":"dry"})";
constexpr std::string_view kStubPublic = R"(["dry"])";
constexpr std::string_view kStubVerificationKey = "{}";

// Serialises compilations of the shared main circuit directory.
RwLock& compile_lock() {
  static RwLock lock;
  return lock;
}

// The deadline `timeout` from now, or nullopt when the clock cannot represent it.
std::optional<std::chrono::steady_clock::time_point> deadline_after(Seconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (timeout.count() >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(timeout.count()));
}

// One file of a job: its directory (held open), its name there and its path
// (for messages and the job's result).
struct JobFile {
  const ostrel::core::DirFd* dir;
  std::string_view name;
  fs::path path;
};

// A job file that is not what the service or its programs made there.
std::unexpected<ostrel::Error> unsafe_job_file(const ostrel::Uuid& id, const JobFile& file,
                                               int err) {
  const std::string reason = ostrel::core::describe_entry_error(err);
  ostrel::core::log::warn({}, kTarget, "unsafe job file",
                          {{"job_id", id.to_string()},
                           {"file", std::string(file.name)},
                           {"path", file.path.string()},
                           {"reason", reason}});
  return ostrel::internal("unsafe job file: " + file.path.string() + " " + reason);
}

bool is_tampering(int err) {
  return ostrel::core::is_unsafe_entry(err) || err == EEXIST;
}

// Before a step writes `file`: a regular file left by an earlier attempt is
// removed; a link or anything else there ends the job.
ostrel::Status clear_job_file(const ostrel::Uuid& id, const JobFile& file) {
  const auto kind = file.dir->kind(file.name);
  if (!kind) {
    return ostrel::internal("failed to prepare job file: " + file.path.string(),
                            ostrel::os_error(kind.error()));
  }
  switch (*kind) {
    case ostrel::core::EntryKind::kMissing:
      return {};
    case ostrel::core::EntryKind::kRegular:
      break;
    case ostrel::core::EntryKind::kLink:
      return unsafe_job_file(id, file, ELOOP);
    case ostrel::core::EntryKind::kDirectory:
    case ostrel::core::EntryKind::kOther:
      return unsafe_job_file(id, file, EINVAL);
  }
  if (auto removed = file.dir->remove(file.name); !removed) {
    return ostrel::internal("failed to prepare job file: " + file.path.string(),
                            ostrel::os_error(removed.error()));
  }
  return {};
}

// After a step: what it wrote, if anything, is a regular file of the
// service's user with one name, not a link.
ostrel::Status check_job_file(const ostrel::Uuid& id, const JobFile& file) {
  const auto checked = file.dir->check_own_file(file.name);
  if (checked) return {};
  // A file the step did not write is reported by the step that needs it.
  if (checked.error() == ENOENT) return {};
  if (is_tampering(checked.error())) return unsafe_job_file(id, file, checked.error());
  return ostrel::internal("failed to read job file: " + file.path.string(),
                          ostrel::os_error(checked.error()));
}

// Creates a job file the service writes itself (mode 0600: it may hold a
// login token). Nothing may be there yet.
ostrel::Status write_job_file(const ostrel::Uuid& id, const JobFile& file, std::string_view text) {
  OSTREL_RETURN_IF_ERROR(clear_job_file(id, file));
  if (auto written = file.dir->create_file(file.name, text, 0600); !written) {
    if (written.error() == EEXIST) return unsafe_job_file(id, file, ELOOP);
    return ostrel::internal("failed to write file: " + file.path.string(),
                            ostrel::os_error(written.error()));
  }
  return {};
}

// The witness is needed only to prove: once the proof is verified it may go
// (OSTREL_DELETE_VERIFIED_WITNESS); the job's result keeps its path. One that
// cannot be removed stays, with a WARN: the proof is good either way.
void remove_verified_witness(const ostrel::Uuid& id, const JobFile& witness) {
  const auto removed = witness.dir->remove(witness.name);
  if (removed || removed.error() == ENOENT) return;
  const std::error_code error(removed.error(), std::system_category());
  ostrel::core::log::warn(
      {}, kTarget, "failed to remove a verified job's witness",
      {{"job_id", id.to_string()}, {"path", witness.path.string()}, {"error", error.message()}});
}

}  // namespace

namespace {

// Starts run_job as a detached task on a strand of its own: its deadline
// cancels the job's pipeline with `||`, and an Asio cancellation is not safe
// against the cancelled coroutine running on another thread. The launcher
// holds the state weakly: the state holds the store, which holds the launcher.
JobLauncher job_launcher(const JobContext& context) {
  return [weak = std::weak_ptr<ServerState>(context.state), executors = context.executors](
             ostrel::Uuid id, ostrel::login::ProofArtifacts payload,
             std::optional<Semaphore::Permit> permit) {
    const std::shared_ptr<ServerState> state = weak.lock();
    if (!state) return;
    auto task = run_job(JobContext{state, executors}, id, std::move(payload), std::move(permit));
    asio::co_spawn(asio::make_strand(executors.task), std::move(task), asio::detached);
  };
}

// The end of a run whose lease was lost: logged, its attempt's directory
// removed, and the store told.
asio::awaitable<void> end_lost_run(const JobContext& context, ostrel::Uuid id,
                                   const JobLease& lease) {
  ostrel::core::log::warn({}, kTarget, "stopped a job run whose lease was lost; nothing written",
                          {{"job_id", id.to_string()},
                           {"attempt", std::to_string(lease.epoch())},
                           {"reason", lease.reason()}});
  const ServerWorkspace workspace = ServerWorkspace::from_config(context.state->config());
  co_await remove_job_directory(workspace.run_root(id, lease.epoch()), context.executors,
                                ostrel::core::log::Span{});
  context.state->store().release_job(id);
}

}  // namespace

asio::awaitable<Result<SubmitOutcome>> spawn_proof_job(JobContext context,
                                                       ostrel::login::ProofArtifacts payload,
                                                       SubmitRules rules) {
  ServerState& state = *context.state;
  const ostrel::UtcTime now = state.now();
  const ostrel::Uuid id = ostrel::Uuid::random_v4();
  JobRecord record = JobRecord::new_pending(id, now, state.config().job_retention);
  JobLauncher launch = job_launcher(context);
  OSTREL_CO_ASSIGN_OR_RETURN(SubmitOutcome outcome, co_await state.store().submit_job(
                                                        std::move(record), std::move(payload),
                                                        std::move(launch), std::move(rules)));
  if (outcome.kind == SubmitOutcome::Kind::kCreated) context.state->telemetry().job_submitted();
  co_return outcome;
}

void start_dispatch(const JobContext& context) {
  context.state->store().start(job_launcher(context), context.state->concurrency_ptr());
}

asio::awaitable<void> run_job(JobContext context, ostrel::Uuid id,
                              ostrel::login::ProofArtifacts payload,
                              std::optional<Semaphore::Permit> given) {
  const std::shared_ptr<ServerState> state = context.state;
  Telemetry& telemetry = state->telemetry();
  const auto queued = std::chrono::steady_clock::now();
  telemetry.job_queued();
  // A job that a shared store handed over comes with its slot already taken.
  std::optional<Semaphore::Permit> permit = std::move(given);
  if (!permit) permit.emplace(co_await state->concurrency().acquire());
  const auto started = std::chrono::steady_clock::now();
  telemetry.job_started(started - queued);
  // A shared store's run holds a lease; it works in its attempt's own
  // directory and stops as soon as the lease is lost.
  const std::shared_ptr<JobLease> lease = state->store().lease(id);
  if (lease) context.attempt = lease->epoch();
  co_await state->mark_job_started(id);

  Result<JobResult> outcome = ostrel::internal("proof job did not run");
  bool lost = false;
  try {
    if (lease) {
      // When the lease is lost first, the pipeline is cancelled: its
      // toolchain program and everything that program started are killed.
      auto first = co_await (execute_job_with_timeout(context, id, std::move(payload)) ||
                             lease->wait_lost());
      if (first.index() == 0) {
        outcome = std::move(std::get<0>(first));
      } else {
        lost = true;
      }
    } else {
      outcome = co_await execute_job_with_timeout(context, id, std::move(payload));
    }
  } catch (const std::exception& e) {
    // Library exceptions stop at the job boundary as an ordinary failure.
    outcome = ostrel::internal(std::string("proof job aborted: ") + e.what());
  }
  // A run whose lease was lost (another replica runs the job now, or its
  // record is gone) writes nothing and leaves nothing behind.
  if (lease && (lost || lease->lost())) {
    telemetry.job_abandoned();
    co_await end_lost_run(context, id, *lease);
    co_return;
  }
  // Counted before the final mark, so that a client that sees the final
  // status finds the job counted too.
  telemetry.job_finished(outcome ? JobOutcome::kCompleted : JobOutcome::kFailed,
                         std::chrono::steady_clock::now() - queued);
  if (!outcome) {
    ostrel::core::log::error({}, kTarget, "proof job failed",
                             {{"job_id", id.to_string()}, {"error", outcome.error().message()}});
    co_await state->mark_job_failed(id, outcome.error().message());
  } else {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    outcome->duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    co_await state->mark_job_completed(id, std::move(*outcome));
  }
  // The final mark finds out when another claim has taken the job meanwhile:
  // nothing was written, and this run's directory goes.
  if (lease && lease->lost()) co_await end_lost_run(context, id, *lease);
  // The permit is released here, after the final mark.
}

asio::awaitable<Result<JobResult>> execute_job_with_timeout(JobContext context, ostrel::Uuid id,
                                                            ostrel::login::ProofArtifacts payload) {
  const Seconds timeout = context.state->config().request_timeout;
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
  ostrel::core::log::warn(
      {}, kTarget, "job execution timed out",
      {{"job_id", id.to_string()}, {"timeout_secs", std::to_string(timeout.count())}});
  co_return ostrel::unavailable("job execution timed out after " + std::to_string(timeout.count()) +
                                " seconds");
}

asio::awaitable<Result<JobResult>> execute_job(JobContext context, ostrel::Uuid id,
                                               ostrel::login::ProofArtifacts payload) {
  // The payload holds the user's token: wiped however the job ends (its
  // deadline destroys this frame while it waits).
  const auto wipe_payload =
      ostrel::core::on_scope_exit([&payload] { ostrel::login::wipe(payload); });
  ServerState& state = *context.state;
  const ServerConfig& config = state.config();
  // A job that cannot succeed ends here, before any toolchain program runs.
  OSTREL_CO_RETURN_IF_ERROR(check_job_inputs(state, payload));
  const std::shared_ptr<ProofToolchain> toolchain = make_toolchain(config);

  const ServerWorkspace workspace = ServerWorkspace::from_config(config);
  OSTREL_CO_RETURN_IF_ERROR(workspace.ensure_root());
  const auto circuit_ws = ostrel::login::CircuitWorkspace::with_templates(workspace.workspace_root,
                                                                          workspace.templates_root);
  const auto layout = ostrel::login::ArtifactsLayout::create(config.artifacts_root);
  OSTREL_CO_RETURN_IF_ERROR(layout.ensure());
  {
    // Counted as a compile step only when this job found the circuit missing
    // (waiting for another job's compilation included).
    std::optional<StepTimer> timer;
    if (!ostrel::core::exists(layout.wasm_file())) timer.emplace(state.telemetry(), Step::kCompile);
    OSTREL_CO_RETURN_IF_ERROR(co_await ensure_main_artifacts(*toolchain, circuit_ws, layout));
  }

  OSTREL_CO_ASSIGN_OR_RETURN(auto prepared, workspace.prepare_job(id, context.attempt));
  const JobPaths& paths = prepared.first;
  const JobDirs& dirs = prepared.second;
  const JobRun job{workspace.job_workspace(id, context.attempt), layout, paths};
  // Every job file is created, checked and read through the job's open
  // directories; a link or a stranger's file where one should be ends the job.
  const JobFile input{&dirs.inputs, ostrel::login::kInputFile, paths.input_path};
  const JobFile metadata{&dirs.inputs, ostrel::login::kMetadataFile, paths.metadata_path};
  const JobFile witness{&dirs.outputs, ostrel::login::kWitnessFile, paths.witness_path};
  const JobFile proof{&dirs.proofs, ostrel::login::kProofFile, paths.proof_path};
  const JobFile public_inputs{&dirs.proofs, ostrel::login::kPublicFile, paths.public_path};
  OSTREL_CO_RETURN_IF_ERROR(write_job_file(
      id, input,
      ostrel::core::pretty_text(ostrel::core::to_compact(payload.circuit_input.to_json()))));
  OSTREL_CO_RETURN_IF_ERROR(
      write_job_file(id, metadata, ostrel::core::pretty_text(payload.metadata.to_json_text())));

  JobResult result;
  result.input_path = paths.input_path;
  result.metadata_path = paths.metadata_path;
  result.witness_path = paths.witness_path;
  result.proof_path = paths.proof_path;
  result.public_path = paths.public_path;

  Telemetry& telemetry = state.telemetry();
  OSTREL_CO_ASSIGN_OR_RETURN(std::optional<fs::path> key, toolchain->prepare(job));
  co_await state.update_job_phase(id, JobPhase::kWitness);
  {
    const StepTimer timer(telemetry, Step::kWitness);
    // The programs write by path: what they will write must not exist yet,
    // and what they wrote is checked before the next step reads it.
    OSTREL_CO_RETURN_IF_ERROR(clear_job_file(id, witness));
    OSTREL_CO_RETURN_IF_ERROR(co_await toolchain->witness(job));
    OSTREL_CO_RETURN_IF_ERROR(check_job_file(id, witness));
  }
  co_await state.update_job_phase(id, JobPhase::kProving);
  {
    const StepTimer timer(telemetry, Step::kProve);
    OSTREL_CO_RETURN_IF_ERROR(clear_job_file(id, proof));
    OSTREL_CO_RETURN_IF_ERROR(clear_job_file(id, public_inputs));
    OSTREL_CO_RETURN_IF_ERROR(co_await toolchain->prove(job));
    OSTREL_CO_RETURN_IF_ERROR(check_job_file(id, proof));
    OSTREL_CO_RETURN_IF_ERROR(check_job_file(id, public_inputs));
  }
  co_await state.update_job_phase(id, JobPhase::kVerifying);
  const StepTimer timer(telemetry, Step::kVerify);
  OSTREL_CO_ASSIGN_OR_RETURN(result.verification_key_path,
                             co_await toolchain->verify(job, std::move(key)));
  if (config.delete_verified_witness) remove_verified_witness(id, witness);
  co_return result;
}

namespace {

// A compilation's private output directory beside the main directory. It is
// removed on every way out (failure, deadline, exception) unless published.
class Staging {
 public:
  explicit Staging(const fs::path& main_dir)
      : path_(main_dir.parent_path() / (std::string(ostrel::login::kMainStagingPrefix) +
                                        ostrel::Uuid::random_v4().to_string())) {}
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
    std::ranges::stable_partition(
        entries, [](const fs::path& p) { return p.filename() != ostrel::login::kWasmDirName; });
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
      if (entry.path().filename().string().starts_with(ostrel::login::kMainStagingPrefix)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
  }

 private:
  static ostrel::Status install_error(const fs::path& path, std::error_code ec) {
    return ostrel::internal("failed to install compiled circuit: " + path.string(),
                            ostrel::os_error(ec));
  }

  fs::path path_;
  bool published_ = false;
};

// The real programs. Witness, prove and verify run in the job directory; the
// verification key is found before anything runs.
class ProgramToolchain final : public ProofToolchain {
 public:
  explicit ProgramToolchain(runner::WitnessGenerator generator) : generator_(generator) {}

  asio::awaitable<ostrel::Status> compile(const ostrel::login::CircuitWorkspace& workspace,
                                          const ostrel::login::ArtifactsLayout& layout) override {
    const fs::path main_dir = layout.circuit_main_dir();
    // The compiler writes into a private directory that is moved into place
    // only when it has finished: a compilation killed by the job's deadline or
    // failing half-way leaves nothing that counts as compiled.
    Staging::sweep_leftovers(main_dir);
    Staging staging(main_dir);
    OSTREL_CO_RETURN_IF_ERROR(co_await runner::compile_main(workspace, staging.path(), kRun));
    // The compiler's directories and files follow the umask; the artifact
    // tree is never writable by group or others (`auto` runs a program from it).
    OSTREL_CO_RETURN_IF_ERROR(restrict_tree(staging.path()));
    co_return staging.publish(main_dir);
  }

  Result<std::optional<fs::path>> prepare(const JobRun& job) override {
    OSTREL_ASSIGN_OR_RETURN(fs::path key, ensure_verification_key(job.layout));
    return std::optional<fs::path>(std::move(key));
  }

  asio::awaitable<ostrel::Status> witness(const JobRun& job) override {
    OSTREL_CO_RETURN_IF_ERROR(co_await runner::compute_witness(
        generator_, job.workspace, job.layout, job.paths.input_path, job.paths.witness_path, kRun));
    co_return ostrel::Status{};
  }

  asio::awaitable<ostrel::Status> prove(const JobRun& job) override {
    OSTREL_CO_RETURN_IF_ERROR(co_await runner::prove(job.workspace, job.layout, std::nullopt,
                                                     job.paths.witness_path, job.paths.proofs_dir,
                                                     kRun));
    co_return ostrel::Status{};
  }

  asio::awaitable<Result<fs::path>> verify(const JobRun& job,
                                           std::optional<fs::path> key) override {
    OSTREL_CO_RETURN_IF_ERROR(co_await runner::verify(job.layout, key, job.paths.public_path,
                                                      job.paths.proof_path,
                                                      runner::VerifyBackend::kExternal, kRun));
    co_return std::move(*key);
  }

 private:
  static inline const runner::StepOptions kRun{true, {}};
  runner::WitnessGenerator generator_;
};

// Dry-run mode: nothing of the toolchain runs; each stage leaves a
// placeholder where its output would be.
class PlaceholderToolchain final : public ProofToolchain {
 public:
  asio::awaitable<ostrel::Status> compile(const ostrel::login::CircuitWorkspace& workspace,
                                          const ostrel::login::ArtifactsLayout& layout) override {
    // Only logs the command; it names the main directory itself.
    OSTREL_CO_RETURN_IF_ERROR(
        co_await runner::compile_main(workspace, layout.circuit_main_dir(), kDryRun));
    co_return ostrel::Status{};
  }

  Result<std::optional<fs::path>> prepare(const JobRun& /*job*/) override {
    return std::optional<fs::path>();
  }

  asio::awaitable<ostrel::Status> witness(const JobRun& job) override {
    co_return create_stub_file(job.paths.witness_path, kStubWitness);
  }

  asio::awaitable<ostrel::Status> prove(const JobRun& job) override {
    OSTREL_CO_RETURN_IF_ERROR(create_stub_file(job.paths.proof_path, kStubProof));
    co_return create_stub_file(job.paths.public_path, kStubPublic);
  }

  asio::awaitable<Result<fs::path>> verify(const JobRun& job,
                                           std::optional<fs::path> /*key*/) override {
    co_return create_stub_verification_key(job.workspace);
  }

 private:
  static inline const runner::StepOptions kDryRun{false, {}};
};

}  // namespace

std::shared_ptr<ProofToolchain> make_program_toolchain(runner::WitnessGenerator generator) {
  return std::make_shared<ProgramToolchain>(generator);
}

std::shared_ptr<ProofToolchain> make_placeholder_toolchain() {
  return std::make_shared<PlaceholderToolchain>();
}

std::shared_ptr<ProofToolchain> make_toolchain(const ServerConfig& config) {
  if (config.dry_run) return make_placeholder_toolchain();
  return make_program_toolchain(config.witness_generator);
}

asio::awaitable<ostrel::Status> ensure_main_artifacts(
    ProofToolchain& toolchain, const ostrel::login::CircuitWorkspace& workspace,
    const ostrel::login::ArtifactsLayout& layout) {
  const fs::path wasm = layout.wasm_file();
  if (ostrel::core::exists(wasm)) co_return ostrel::Status{};
  // Jobs that find the circuit missing together wait here for one
  // compilation, then look again before compiling themselves.
  const auto guard = co_await compile_lock().write();
  if (ostrel::core::exists(wasm)) co_return ostrel::Status{};
  co_return co_await toolchain.compile(workspace, layout);
}

Result<fs::path> ensure_verification_key(const ostrel::login::ArtifactsLayout& layout) {
  if (auto found = layout.find_verification_key()) return *std::move(found);
  return ostrel::failed_precondition("missing " + std::string(ostrel::login::kVerificationKeyFile) +
                                     "; run setup or place the file at " +
                                     layout.verification_key().string());
}

ostrel::Status create_stub_file(const fs::path& path, std::string_view content) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  OSTREL_RETURN_IF_ERROR(ostrel::core::create_dir_all(parent));
  const auto failed = [&](int err) {
    return ostrel::fail("failed to write file: " + path.string(), ostrel::os_error(err));
  };
  auto dir = ostrel::core::DirFd::open(parent);
  if (!dir) return failed(dir.error());
  // Never through a link: the file must not exist yet.
  if (auto removed = dir->kind(path.filename().native());
      removed && *removed == ostrel::core::EntryKind::kRegular) {
    if (auto gone = dir->remove(path.filename().native()); !gone) return failed(gone.error());
  }
  if (auto written = dir->create_file(path.filename().native(), content, 0600); !written)
    return failed(written.error());
  return {};
}

Result<fs::path> create_stub_verification_key(
    const ostrel::login::CircuitWorkspace& job_workspace) {
  fs::path path = job_workspace.root / ostrel::login::kVerificationKeyFile;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec && !fs::is_directory(path.parent_path())) return ostrel::fail(ostrel::os_error(ec));
  auto dir = ostrel::core::DirFd::open(path.parent_path());
  if (!dir) return ostrel::fail(ostrel::os_error(dir.error()));
  const std::string name(ostrel::login::kVerificationKeyFile);
  // A regular file there is an earlier placeholder; a link is never followed.
  const auto kind = dir->kind(name);
  if (kind && *kind == ostrel::core::EntryKind::kRegular) return path;
  if (auto written = dir->create_file(name, kStubVerificationKey, 0600); !written) {
    return ostrel::fail("failed to write file: " + path.string(),
                        ostrel::os_error(written.error()));
  }
  return path;
}

}  // namespace ostrel::server
