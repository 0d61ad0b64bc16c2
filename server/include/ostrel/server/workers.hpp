#pragma once
// Proof workers: the background pipeline that carries one job from
// submission to completion or failure, and the circuit-artifact checks and
// dry-run placeholders it uses.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "ostrel/core/error.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/workspace.hpp"
#include "ostrel/server/housekeeping.hpp"
#include "ostrel/server/state.hpp"
#include "ostrel/server/workspace.hpp"

namespace ostrel::server {

// The files of one job that the toolchain stages read and write.
struct JobRun {
  ostrel::login::CircuitWorkspace workspace;  // rooted at the job directory
  ostrel::login::ArtifactsLayout layout;      // the shared artifact tree
  JobPaths paths;                             // created by prepare_job_paths
};

// The toolchain stages of a proof job. The service runs the real programs
// (make_program_toolchain) or, in dry-run mode, writes placeholders
// (make_placeholder_toolchain); the pipeline is the same for both. Every stage
// reports its first failure; implementations hold no per-job state and may be
// shared by concurrent jobs.
class ProofToolchain {
 public:
  virtual ~ProofToolchain() = default;
  // Compiles the main circuit of `layout` from the templates of `workspace`;
  // called while circuits/main/main_js/main.wasm is missing, by one job at a time.
  virtual boost::asio::awaitable<ostrel::Status> compile(
      const ostrel::login::CircuitWorkspace& workspace,
      const ostrel::login::ArtifactsLayout& layout) = 0;
  // Checks made before the witness stage. Returns the verification key the
  // verify stage is to use, or nullopt when that stage provides its own.
  virtual ostrel::Result<std::optional<std::filesystem::path>> prepare(const JobRun& job) = 0;
  // Writes paths.witness_path from paths.input_path.
  virtual boost::asio::awaitable<ostrel::Status> witness(const JobRun& job) = 0;
  // Writes paths.proof_path and paths.public_path from the witness.
  virtual boost::asio::awaitable<ostrel::Status> prove(const JobRun& job) = 0;
  // Checks the proof; returns the verification key it was checked with.
  virtual boost::asio::awaitable<ostrel::Result<std::filesystem::path>> verify(
      const JobRun& job, std::optional<std::filesystem::path> key) = 0;
};

// The toolchain's programs: circom, the configured witness generator,
// rapidsnark and rapidsnark-verify.
[[nodiscard]] std::shared_ptr<ProofToolchain> make_program_toolchain(
    ostrel::runner::WitnessGenerator generator);
// Dry-run mode: compile only logs the command it would run; the other stages
// write placeholder files (create_stub_file, create_stub_verification_key).
[[nodiscard]] std::shared_ptr<ProofToolchain> make_placeholder_toolchain();
// The toolchain that `config` selects (placeholders when dry_run is set).
[[nodiscard]] std::shared_ptr<ProofToolchain> make_toolchain(const ServerConfig& config);

// Records a pending job under `rules` (idempotency key, queue bound) and
// queues it with the job store; returns how the store took it (kCreated with
// the new job's identifier, or the job a known key names, or a full queue,
// in which cases nothing is recorded). With the in-memory store a new job's
// task starts at once (detached). Errors: the store's (kUnavailable while a
// shared store cannot be reached); nothing is recorded then.
boost::asio::awaitable<ostrel::Result<SubmitOutcome>> spawn_proof_job(
    JobContext context, ostrel::login::ProofArtifacts payload, SubmitRules rules);

// Lets the job store start queued jobs in this process whenever a proof slot
// is free (a shared store takes jobs that any replica accepted). Call once,
// after the state exists.
void start_dispatch(const JobContext& context);

// The task: waits for a proof slot (first come, first served) unless it was
// given one, marks the job started, runs the pipeline under the request
// timeout and records the outcome.
boost::asio::awaitable<void> run_job(JobContext context, ostrel::Uuid id,
                                     ostrel::login::ProofArtifacts payload,
                                     std::optional<Semaphore::Permit> permit);

// The pipeline under the deadline. On expiry the running toolchain program and
// everything it started are killed and the error is "job execution timed out
// after {n} seconds".
boost::asio::awaitable<ostrel::Result<JobResult>> execute_job_with_timeout(
    JobContext context, ostrel::Uuid id, ostrel::login::ProofArtifacts payload);

// The pipeline: workspace, compiled circuit, input files, then witness,
// proving and verifying by the toolchain that the configuration selects
// (make_toolchain). Returns the six paths (duration_ms left at 0).
boost::asio::awaitable<ostrel::Result<JobResult>> execute_job(
    JobContext context, ostrel::Uuid id, ostrel::login::ProofArtifacts payload);

// Compiles the main circuit with `toolchain` unless
// circuits/main/main_js/main.wasm exists. Jobs that find it missing at the
// same time wait for one compilation.
boost::asio::awaitable<ostrel::Status> ensure_main_artifacts(
    ProofToolchain& toolchain, const ostrel::login::CircuitWorkspace& workspace,
    const ostrel::login::ArtifactsLayout& layout);

// verifying/verification_key.json, or "missing verification_key.json; run
// setup or place the file at {path}".
[[nodiscard]] ostrel::Result<std::filesystem::path> ensure_verification_key(
    const ostrel::login::ArtifactsLayout& layout);

// Writes `content` to `path` (creating the parent), replacing what is there.
[[nodiscard]] ostrel::Status create_stub_file(const std::filesystem::path& path,
                                              std::string_view content);

// <job root>/verification_key.json holding "{}" unless it exists already.
[[nodiscard]] ostrel::Result<std::filesystem::path> create_stub_verification_key(
    const ostrel::login::CircuitWorkspace& job_workspace);

}  // namespace ostrel::server
