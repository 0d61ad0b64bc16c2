#pragma once
// The job store: one interface, in this process's memory or in Redis shared
// by several replicas.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/server/config.hpp"
#include "ostrel/server/job_record.hpp"
#include "ostrel/server/sync.hpp"

namespace ostrel::server {

using Clock = UtcTime (*)();

// Which texts of a completed job a status request asks for.
struct JobFileSelection {
  bool proof_and_public = false;
  bool input_and_metadata = false;
  bool verification_key = false;
};

// The raw contents of a completed job's files; a file that could not be read
// (or was not asked for) is absent.
struct JobFiles {
  std::optional<std::string> proof;
  std::optional<std::string> public_inputs;
  std::optional<std::string> input;
  std::optional<std::string> metadata;
  std::optional<std::string> verification_key;
};

// The replicas that share the store, as the operational endpoints report them.
struct FleetStatus {
  std::uint64_t replicas = 1;           // replicas seen alive
  std::uint64_t queued = 0;             // jobs waiting for a proof slot on any replica
  std::uint64_t running = 0;            // jobs a replica has taken and not finished
  std::string verification_key_digest;  // the digest the fleet agrees on
};

// This replica's view of its store.
struct StoreStatus {
  std::string backend;  // "memory" or "redis"
  bool available = true;
  std::string replica;                  // this process's identity
  std::string verification_key_digest;  // "sha256:<hex>" of its key, or "none"
  bool takes_jobs = true;
  std::optional<std::string> message;  // why the store is unavailable or no jobs are taken
};

// Starts a job's task in this process: the identifier, its inputs and the
// proof slot already taken for it (empty: the task waits for one itself).
using JobLauncher = std::function<void(ostrel::Uuid, ostrel::login::ProofArtifacts,
                                       std::optional<Semaphore::Permit>)>;

// Every operation is safe to call concurrently. Reads and submissions of a
// shared store fail with ErrorCode::kUnavailable while it cannot be reached;
// the in-memory store never fails. The marks that a running job makes never
// fail either: a shared store retries the final one until it is written.
class JobStore {
 public:
  virtual ~JobStore() = default;

  // Records a new pending job and queues it. A store that keeps its queue in
  // this process hands the job to `launch` at once (the task then waits for a
  // proof slot); a shared store keeps the inputs with the record, and the
  // replica that takes the job starts it through the launcher given to `start`.
  virtual boost::asio::awaitable<ostrel::Status> submit_job(JobRecord record,
                                                            ostrel::login::ProofArtifacts payload,
                                                            JobLauncher launch) = 0;
  // Begins taking queued jobs for this process whenever one of `slots` is
  // free (nothing to do for a store whose jobs are all started by submit_job).
  virtual void start(JobLauncher launch, std::shared_ptr<Semaphore> slots) = 0;

  // Stores the record under its id, replacing one stored there.
  virtual boost::asio::awaitable<ostrel::Status> insert_job(JobRecord record) = 0;
  virtual boost::asio::awaitable<ostrel::Result<std::optional<JobRecord>>> get_job(
      ostrel::Uuid id) = 0;
  virtual boost::asio::awaitable<ostrel::Result<std::vector<JobRecord>>> jobs_snapshot() = 0;
  virtual boost::asio::awaitable<void> update_job_phase(ostrel::Uuid id, JobPhase phase) = 0;
  virtual boost::asio::awaitable<void> mark_job_started(ostrel::Uuid id) = 0;
  virtual boost::asio::awaitable<void> mark_job_failed(ostrel::Uuid id, std::string error) = 0;
  virtual boost::asio::awaitable<void> mark_job_completed(ostrel::Uuid id, JobResult result) = 0;
  // The identifiers of the records this pass removed because their expiry
  // lies before `now`, and of jobs this process ran that have expired since:
  // the job directories to delete here.
  virtual boost::asio::awaitable<ostrel::Result<std::vector<ostrel::Uuid>>> prune_expired_jobs(
      ostrel::UtcTime now) = 0;
  virtual boost::asio::awaitable<ostrel::Result<JobMetrics>> job_metrics() = 0;
  // The contents of a completed job's files as they are to be shown.
  virtual boost::asio::awaitable<ostrel::Result<JobFiles>> job_files(const JobRecord& record,
                                                                     JobFileSelection which) = 0;
  virtual boost::asio::awaitable<ostrel::Result<FleetStatus>> fleet_status() = 0;
  [[nodiscard]] virtual StoreStatus status() const = 0;
  // A count that grows with every change of the jobs that job_metrics and
  // the job counts of fleet_status are taken from, for callers that keep
  // figures derived from them: read before the figures, an unchanged count
  // means unchanged figures. None for a store that cannot tell (one shared
  // with other replicas).
  [[nodiscard]] virtual std::optional<std::uint64_t> change_count() const { return std::nullopt; }
};

// The in-memory store: a hash map behind a fair read-write lock.
[[nodiscard]] std::shared_ptr<JobStore> make_memory_store(
    std::shared_ptr<const ServerConfig> config, Clock clock);

// This process's identity in a fleet: host name, process id and a random tag.
[[nodiscard]] const std::string& replica_id();

// The error a shared store answers with while it cannot be reached.
[[nodiscard]] ostrel::Error store_unavailable(std::string detail);

}  // namespace ostrel::server
