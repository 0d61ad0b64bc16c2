#pragma once
// Job records, the job store (one interface: in this process's memory, or in
// Redis shared by several replicas) and the proof-slot limiter.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/server/config.hpp"
#include "ostrel/server/job_payload.hpp"
#include "ostrel/server/sync.hpp"
#include "ostrel/server/telemetry.hpp"

namespace ostrel::server {

class JwksRefresher;

enum class JobPhase { kPending, kWitness, kProving, kVerifying, kCompleted, kFailed };

// "pending", "witness", ... as written in JSON.
[[nodiscard]] std::string_view phase_name(JobPhase phase) noexcept;

struct JobResult {
  std::filesystem::path input_path;
  std::filesystem::path metadata_path;
  std::filesystem::path witness_path;
  std::filesystem::path proof_path;
  std::filesystem::path public_path;
  std::filesystem::path verification_key_path;
  std::uint64_t duration_ms = 0;
};

struct JobRecord {
  Uuid id;
  JobPhase phase = JobPhase::kPending;
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<std::string> error;
  UtcTime expires_at;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> finished_at;
  std::optional<JobResult> result;

  // A pending record created at `now` that expires `retention` later (a
  // retention past the representable range counts as zero).
  [[nodiscard]] static JobRecord new_pending(Uuid id, UtcTime now, Seconds retention);
  // Completed with `result` at `now`; clears the error.
  void mark_completed(JobResult result, UtcTime now);
};

struct JobMetrics {
  std::uint64_t total = 0, pending = 0, witness = 0, proving = 0, verifying = 0, completed = 0,
                failed = 0, active = 0;
  std::optional<UtcTime> oldest_created_at;
  std::optional<UtcTime> latest_updated_at;
};

struct CleanupStats {
  UtcTime ran_at;
  std::uint64_t removed_jobs = 0;
};

struct ConcurrencyMetrics {
  std::uint64_t max = 0, available = 0, active = 0;
};

// JSON forms (members in declaration order, absent values as null). Paths that
// are not valid UTF-8 fail with "path contains invalid UTF-8 characters".
[[nodiscard]] ostrel::Result<boost::json::value> to_json(const JobResult& result);
[[nodiscard]] ostrel::Result<boost::json::value> to_json(const JobRecord& record);
[[nodiscard]] boost::json::value to_json(const JobMetrics& metrics);
[[nodiscard]] boost::json::value to_json(const CleanupStats& stats);
[[nodiscard]] boost::json::value to_json(const ConcurrencyMetrics& metrics);
[[nodiscard]] boost::json::value to_json(const std::optional<UtcTime>& time);
// A path as a JSON string, or the UTF-8 error.
[[nodiscard]] ostrel::Result<boost::json::value> path_to_json(const std::filesystem::path& path);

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
};

// The in-memory store: a hash map behind a fair read-write lock.
[[nodiscard]] std::shared_ptr<JobStore> make_memory_store(
    std::shared_ptr<const ServerConfig> config, Clock clock);

// "sha256:" and the lower-case hex SHA-256 of the artifact tree's
// verifying/verification_key.json, or "none" when it cannot be read.
[[nodiscard]] std::string verification_key_digest(const ServerConfig& config);

// This process's identity in a fleet: host name, process id and a random tag.
[[nodiscard]] const std::string& replica_id();

// The error a shared store answers with while it cannot be reached.
[[nodiscard]] ostrel::Error store_unavailable(std::string detail);

// The service state shared by the entry, every handler, every proof job and
// the housekeeping task: configuration, token-signing key, job store,
// proof-slot limiter, last housekeeping result and start instant. The job operations go to the
// store; with the in-memory store each takes one lock, copies or changes what it needs and releases
// it before returning, and none fails. The current time is read once per operation through `clock`.
class ServerState {
 public:
  // A state whose jobs live in this process's memory.
  explicit ServerState(std::shared_ptr<const ServerConfig> config, Clock clock = &UtcTime::now);
  // A state on the given store.
  ServerState(std::shared_ptr<const ServerConfig> config, std::shared_ptr<JobStore> store,
              Clock clock = &UtcTime::now);
  // A state on the given store that signs tokens with `signing_key` (none:
  // issuance and proof requests fail with "token-signing key is not configured").
  ServerState(std::shared_ptr<const ServerConfig> config, std::shared_ptr<JobStore> store,
              std::optional<ostrel::login::SigningKey> signing_key, Clock clock = &UtcTime::now);

  [[nodiscard]] const ServerConfig& config() const noexcept { return *config_; }
  [[nodiscard]] const std::shared_ptr<const ServerConfig>& config_ptr() const noexcept {
    return config_;
  }
  // The token-signing key, or nullptr when none is configured. Owned by the
  // state, immutable, usable from any thread.
  [[nodiscard]] const ostrel::login::SigningKey* signing_key() const noexcept {
    return signing_key_ ? &*signing_key_ : nullptr;
  }
  // The issuer keys (OSTREL_ISSUER_JWKS) in use now: a snapshot, never null,
  // empty when none are configured. A refresh replaces the set as a whole;
  // a snapshot stays valid for as long as it is held.
  [[nodiscard]] std::shared_ptr<const ostrel::login::IssuerKeys> issuer_keys() const;
  // Replaces the issuer keys; safe while other threads take snapshots.
  void set_issuer_keys(ostrel::login::IssuerKeys keys);
  // The remote source the issuer keys are refreshed from, or nullptr when
  // they come from a file or are not configured. Set before the state is shared.
  [[nodiscard]] const std::shared_ptr<JwksRefresher>& jwks_refresher() const noexcept {
    return jwks_refresher_;
  }
  void set_jwks_refresher(std::shared_ptr<JwksRefresher> refresher) {
    jwks_refresher_ = std::move(refresher);
  }
  [[nodiscard]] std::chrono::steady_clock::time_point start_instant() const noexcept {
    return start_instant_;
  }
  // The proof-slot limiter (max_concurrency permits).
  [[nodiscard]] Semaphore& concurrency() noexcept { return *concurrency_; }
  [[nodiscard]] const std::shared_ptr<Semaphore>& concurrency_ptr() const noexcept {
    return concurrency_;
  }
  [[nodiscard]] JobStore& store() noexcept { return *store_; }
  // The store's current time.
  [[nodiscard]] UtcTime now() const { return clock_(); }
  // The Prometheus figures of this process (thread-safe, lock-free counters).
  [[nodiscard]] Telemetry& telemetry() noexcept { return telemetry_; }

  boost::asio::awaitable<ostrel::Status> insert_job(JobRecord record);
  boost::asio::awaitable<ostrel::Result<std::optional<JobRecord>>> get_job(Uuid id);
  boost::asio::awaitable<ostrel::Result<std::vector<JobRecord>>> jobs_snapshot();
  boost::asio::awaitable<void> update_job_phase(Uuid id, JobPhase phase);
  boost::asio::awaitable<void> mark_job_started(Uuid id);
  boost::asio::awaitable<void> mark_job_failed(Uuid id, std::string error);
  boost::asio::awaitable<void> mark_job_completed(Uuid id, JobResult result);
  // Removes every record whose expires_at is earlier than `now`; returns
  // their identifiers in the order met.
  boost::asio::awaitable<ostrel::Result<std::vector<Uuid>>> prune_expired_jobs(UtcTime now);
  boost::asio::awaitable<void> record_cleanup(std::uint64_t removed_jobs);
  boost::asio::awaitable<ostrel::Result<JobMetrics>> job_metrics();
  boost::asio::awaitable<std::optional<CleanupStats>> cleanup_metrics();
  // Reads the limiter's free permits without a lock.
  [[nodiscard]] ConcurrencyMetrics concurrency_metrics() const;

 private:
  std::shared_ptr<const ServerConfig> config_;
  std::optional<ostrel::login::SigningKey> signing_key_;
  mutable std::mutex issuer_keys_mutex_;
  std::shared_ptr<const ostrel::login::IssuerKeys> issuer_keys_ =
      std::make_shared<const ostrel::login::IssuerKeys>();
  std::shared_ptr<JwksRefresher> jwks_refresher_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_instant_;
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<Semaphore> concurrency_;
  RwLock cleanup_lock_;
  std::optional<CleanupStats> last_cleanup_;
  Telemetry telemetry_;
};

}  // namespace ostrel::server

namespace ostrel::server {}
