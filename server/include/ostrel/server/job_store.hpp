#pragma once
// The job store: one interface, in this process's memory or in Redis shared
// by several replicas.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // Redis only (nullopt otherwise or while not known): whether it takes
  // writes, and whether it keeps its data across a restart ("aof", "rdb",
  // "aof+rdb", "none" or "unknown").
  std::optional<bool> writable;
  std::optional<bool> persistent;
  std::optional<std::string> persistence;
  // Redis's clock less this replica's, set only when it exceeds a few seconds.
  std::optional<std::int64_t> clock_offset_ms;
  // Conditions that leave the store working but at risk, as plain texts.
  std::vector<std::string> warnings;
};

// What a submission asks of the store besides recording the job.
struct SubmitRules {
  // The client's Idempotency-Key (already checked) and the SHA-256 (hex) of
  // the request body; absent: every submission makes a new job.
  std::optional<std::string> idempotency_key;
  std::string body_digest;
  // Jobs that may wait for a proof slot (in this process, or in the whole
  // fleet on a shared store); 0: no bound.
  std::uint64_t max_queued = 0;
};

// How the store took a submission.
struct SubmitOutcome {
  enum class Kind {
    kCreated,    // a new pending job: `job_id`
    kReplayed,   // the key names job `job_id`, made from the same body: nothing new
    kKeyReused,  // the key names job `job_id`, made from another body: nothing new
    kQueueFull,  // max_queued jobs wait already: nothing written
  };
  Kind kind = Kind::kCreated;
  ostrel::Uuid job_id;
};

// Called with a job that has reached its final state (nullopt: the store may
// have missed such changes; every job may have changed).
using FinalListener = std::function<void(std::optional<ostrel::Uuid>)>;

// Starts a job's task in this process: the identifier, its inputs and the
// proof slot already taken for it (empty: the task waits for one itself).
using JobLauncher = std::function<void(ostrel::Uuid, ostrel::login::ProofArtifacts,
                                       std::optional<Semaphore::Permit>)>;

// A shared store's claim on one run of a job: its fencing token (the epoch
// of the claim, which also names the run's directory) and whether the claim
// has been lost (another replica took the job over, or the record is gone or
// final). A run whose lease is lost stops its toolchain and writes nothing.
// Safe to use from any thread.
class JobLease {
 public:
  explicit JobLease(std::uint64_t epoch) : epoch_(epoch) {}
  [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }
  [[nodiscard]] bool lost() const;
  // Why the lease was lost (empty while it is held).
  [[nodiscard]] std::string reason() const;
  // Marks the lease lost; the first reason is kept.
  void lose(std::string reason);
  // Completes once the lease is lost (looked at every 100 ms); never while it
  // is held. Cancellable.
  boost::asio::awaitable<void> wait_lost() const;

 private:
  const std::uint64_t epoch_;
  mutable std::mutex mutex_;
  bool lost_ = false;
  std::string reason_;
};

// Every operation is safe to call concurrently. Reads and submissions of a
// shared store fail with ErrorCode::kUnavailable while it cannot be reached;
// the in-memory store never fails. The marks that a running job makes never
// fail either: a shared store retries the final one until it is written.
class JobStore {
 public:
  virtual ~JobStore() = default;

  // Records a new pending job and queues it, under `rules`, in one atomic
  // step: a known idempotency key answers its job (kReplayed or kKeyReused)
  // and a full queue answers kQueueFull, and nothing is written then. A store
  // that keeps its queue in this process hands a new job to `launch` at once
  // (the task then waits for a proof slot); a shared store keeps the inputs
  // with the record, and the replica that takes the job starts it through the
  // launcher given to `start`. An idempotency key is kept until the job expires.
  virtual boost::asio::awaitable<ostrel::Result<SubmitOutcome>> submit_job(
      JobRecord record, ostrel::login::ProofArtifacts payload, JobLauncher launch,
      SubmitRules rules) = 0;
  // Installs the listener of final states (before the service serves). The
  // in-memory store calls it on each final mark; a shared store also for
  // the jobs other replicas finish.
  virtual void set_final_listener(FinalListener listener) = 0;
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
  // The time records are stamped and expired by: this process's clock, or,
  // for a shared store, the store's (Redis's) clock as this replica measures it.
  [[nodiscard]] virtual ostrel::UtcTime now() const = 0;

  // The lease under which this process runs job `id` (a shared store), or
  // nullptr when its runs need none (the in-memory store).
  [[nodiscard]] virtual std::shared_ptr<JobLease> lease(ostrel::Uuid /*id*/) { return nullptr; }
  // Ends this process's run of `id` without a final mark (its lease was
  // lost): the store forgets the run.
  virtual void release_job(ostrel::Uuid /*id*/) {}
  // A directory of job `id` (expiring at `expires`) found in this process's
  // workspace at start: a shared store reports it among the directories to
  // delete once the job has expired, whichever replica prunes its record.
  virtual void note_job_directory(ostrel::Uuid /*id*/, ostrel::UtcTime /*expires*/) {}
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
