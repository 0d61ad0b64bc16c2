#pragma once
// Job records, the in-memory job store and the proof-slot limiter.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/server/config.hpp"
#include "ostrel/server/sync.hpp"
#include "ostrel/server/telemetry.hpp"

namespace ostrel_server::state {

using ostrel::UtcTime;
using ostrel::Uuid;

enum class JobPhase { pending, witness, proving, verifying, completed, failed };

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
  JobPhase phase = JobPhase::pending;
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<std::string> error;
  UtcTime expires_at;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> finished_at;
  std::optional<JobResult> result;

  // A pending record created at `now` that expires `retention` later (a
  // retention past the representable range counts as zero).
  [[nodiscard]] static JobRecord new_pending(Uuid id, UtcTime now, config::Seconds retention);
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

// The service state shared by the entry, every handler, every proof job and
// the housekeeping task. All job-table operations take one lock, copy or
// change what they need and release it before returning; none fails. The
// current time is read once per operation through `clock`.
class ServerState {
 public:
  using Clock = UtcTime (*)();

  explicit ServerState(std::shared_ptr<const ServerConfig> config, Clock clock = &UtcTime::now);

  [[nodiscard]] const ServerConfig& config() const noexcept { return *config_; }
  [[nodiscard]] const std::shared_ptr<const ServerConfig>& config_ptr() const noexcept {
    return config_;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point start_instant() const noexcept {
    return start_instant_;
  }
  // The proof-slot limiter (max_concurrency permits).
  [[nodiscard]] sync::Semaphore& concurrency() noexcept { return concurrency_; }
  // The store's current time.
  [[nodiscard]] UtcTime now() const { return clock_(); }
  // The Prometheus figures of this process (thread-safe, lock-free counters).
  [[nodiscard]] telemetry::Telemetry& telemetry() noexcept { return telemetry_; }

  boost::asio::awaitable<void> insert_job(JobRecord record);
  boost::asio::awaitable<std::optional<JobRecord>> get_job(Uuid id);
  boost::asio::awaitable<std::vector<JobRecord>> jobs_snapshot();
  boost::asio::awaitable<void> update_job_phase(Uuid id, JobPhase phase);
  boost::asio::awaitable<void> mark_job_started(Uuid id);
  boost::asio::awaitable<void> mark_job_failed(Uuid id, std::string error);
  boost::asio::awaitable<void> mark_job_completed(Uuid id, JobResult result);
  // Removes every record whose expires_at is earlier than `now`; returns
  // their identifiers in the order met.
  boost::asio::awaitable<std::vector<Uuid>> prune_expired_jobs(UtcTime now);
  boost::asio::awaitable<void> record_cleanup(std::uint64_t removed_jobs);
  boost::asio::awaitable<JobMetrics> job_metrics();
  boost::asio::awaitable<std::optional<CleanupStats>> cleanup_metrics();
  // Reads the limiter's free permits without a lock.
  [[nodiscard]] ConcurrencyMetrics concurrency_metrics() const;

 private:
  // Applies `change` to the record `id` (if present) under the write lock,
  // with the current time read once. Lambdas are built in their own
  // statement first: g++ 12 mishandles temporaries that share a full
  // expression with co_await.
  using JobChange = std::function<void(JobRecord&, UtcTime)>;
  boost::asio::awaitable<void> modify_job(Uuid id, JobChange change);

  std::shared_ptr<const ServerConfig> config_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_instant_;
  sync::RwLock jobs_lock_;
  std::unordered_map<Uuid, JobRecord> jobs_;
  sync::Semaphore concurrency_;
  sync::RwLock cleanup_lock_;
  std::optional<CleanupStats> last_cleanup_;
  telemetry::Telemetry telemetry_;
};

}  // namespace ostrel_server::state

namespace ostrel_server {
using state::ServerState;
}
