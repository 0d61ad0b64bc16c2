#pragma once
// The service state shared by the entry, the handlers, the proof jobs and the
// housekeeping task, and the executors their work runs on.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/server/config.hpp"
#include "ostrel/server/job_record.hpp"
#include "ostrel/server/job_store.hpp"
#include "ostrel/server/job_watch.hpp"
#include "ostrel/server/sync.hpp"
#include "ostrel/server/telemetry.hpp"

namespace ostrel::server {

class JwksRefresher;

// "sha256:" and the lower-case hex SHA-256 of the artifact tree's
// verifying/verification_key.json, or "none" when it cannot be read. The
// file is hashed once per version (inode, size, modification and change
// time), not on every call; safe to call from any thread.
[[nodiscard]] std::string verification_key_digest(const ServerConfig& config);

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
  // The current time of the job store (with Redis, Redis's clock as this
  // replica measures it), by which records are stamped and expired.
  [[nodiscard]] UtcTime now() const { return store_->now(); }
  // Status requests waiting for their job's final state; the store wakes them.
  [[nodiscard]] JobWatch& job_watch() noexcept { return *job_watch_; }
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
  // The number of housekeeping results recorded so far; read before
  // cleanup_metrics, an unchanged number means an unchanged result.
  [[nodiscard]] std::uint64_t cleanup_count() const noexcept {
    return cleanup_count_.load(std::memory_order_acquire);
  }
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
  std::shared_ptr<JobWatch> job_watch_;
  RwLock cleanup_lock_;
  std::optional<CleanupStats> last_cleanup_;
  std::atomic<std::uint64_t> cleanup_count_{0};
  Telemetry telemetry_;
};

// How many status requests may wait for their job at once: half the
// connection limit (so that waiting requests never take every connection),
// at most 4096.
[[nodiscard]] std::size_t max_status_waiters(const ServerConfig& config);

// Where tasks run: the executor of job and housekeeping tasks, and the pool
// for blocking file-system work.
struct Executors {
  boost::asio::any_io_executor task;
  boost::asio::any_io_executor blocking;
};

// What handlers, proof jobs and housekeeping need: the state and where their
// work runs.
struct JobContext {
  std::shared_ptr<ServerState> state;
  Executors executors;
  // In a proof job's pipeline: the attempt (the fencing token of a shared
  // store's claim) whose own directory the run works in; nullopt: the job
  // runs once, in the job directory itself.
  std::optional<std::uint64_t> attempt{};
};

}  // namespace ostrel::server
