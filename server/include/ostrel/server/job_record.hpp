#pragma once
// Job records: a proof job's phase, times, error and result, and their JSON
// forms.

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/server/config.hpp"

namespace ostrel::server {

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

}  // namespace ostrel::server
