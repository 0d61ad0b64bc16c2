#pragma once
// Proof workers: the background pipeline that carries one job from
// submission to completion or failure, and the circuit-artifact checks and
// dry-run placeholders it uses.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>

#include "ostrel/core/error.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/server/housekeeping.hpp"
#include "ostrel/server/job_payload.hpp"
#include "ostrel/server/state.hpp"
#include "ostrel/shared/circuit_input.hpp"
#include "ostrel/shared/workspace.hpp"

namespace ostrel_server::workers {

// Where jobs run: the state, the executor of job tasks and the blocking pool.
struct JobContext {
  std::shared_ptr<ServerState> state;
  housekeeping::Executors executors;
};

// Records a pending job, queues it with the job store and returns its
// identifier. With the in-memory store the job's task starts at once
// (detached). Errors: the store's (kUnavailable while a shared store cannot
// be reached); nothing is recorded then.
boost::asio::awaitable<ostrel::Result<ostrel::Uuid>> spawn_proof_job(
    JobContext context, ostrel_shared::ProofArtifacts payload);

// Lets the job store start queued jobs in this process whenever a proof slot
// is free (a shared store takes jobs that any replica accepted). Call once,
// after the state exists.
void start_dispatch(const JobContext& context);

// The task: waits for a proof slot (first come, first served) unless it was
// given one, marks the job started, runs the pipeline under the request
// timeout and records the outcome.
boost::asio::awaitable<void> run_job(JobContext context, ostrel::Uuid id,
                                     ostrel_shared::ProofArtifacts payload,
                                     std::optional<sync::Semaphore::Permit> permit);

// The pipeline under the deadline. On expiry the running toolchain program and
// everything it started are killed and the error is "job execution timed out
// after {n} seconds".
boost::asio::awaitable<ostrel::Result<state::JobResult>> execute_job_with_timeout(
    JobContext context, ostrel::Uuid id, ostrel_shared::ProofArtifacts payload);

// The pipeline: workspace, compiled circuit, input files, then witness (by
// the configured witness generator), proving and verifying (placeholders in
// dry-run mode). Returns the six paths
// (duration_ms left at 0).
boost::asio::awaitable<ostrel::Result<state::JobResult>> execute_job(
    JobContext context, ostrel::Uuid id, ostrel_shared::ProofArtifacts payload);

// Compiles the main circuit unless circuits/main/main_js/main.wasm exists.
// Jobs that find it missing at the same time wait for one compilation.
boost::asio::awaitable<ostrel::Status> ensure_main_artifacts(
    const ostrel_shared::CircuitWorkspace& workspace, const ostrel_shared::ArtifactsLayout& layout,
    bool execute);

// verifying/verification_key.json, or "missing verification_key.json; run
// setup or place the file at {path}".
[[nodiscard]] ostrel::Result<std::filesystem::path> ensure_verification_key(
    const ostrel_shared::ArtifactsLayout& layout);

// Writes `content` to `path` (creating the parent), replacing what is there.
[[nodiscard]] ostrel::Status create_stub_file(const std::filesystem::path& path,
                                              std::string_view content);

// <job root>/verification_key.json holding "{}" unless it exists already.
[[nodiscard]] ostrel::Result<std::filesystem::path> create_stub_verification_key(
    const ostrel_shared::CircuitWorkspace& job_workspace);

}  // namespace ostrel_server::workers
