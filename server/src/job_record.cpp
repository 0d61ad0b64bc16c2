/*
 * Builds job records, moves them to the completed state and renders them, with their results and
 * the service's metrics, as JSON. Rendering a record nests its result, whose file paths must be
 * valid UTF-8, so those two conversions can fail while the metrics ones cannot. Times are written
 * as RFC 3339 text, and optional ones become null when unset.
 */
#include "ostrel/server/job_record.hpp"

#include <boost/json.hpp>

#include "ostrel/core/text.hpp"

namespace ostrel::server {

namespace json = boost::json;

std::string_view phase_name(JobPhase phase) noexcept {
  switch (phase) {
    case JobPhase::kPending:
      return "pending";
    case JobPhase::kWitness:
      return "witness";
    case JobPhase::kProving:
      return "proving";
    case JobPhase::kVerifying:
      return "verifying";
    case JobPhase::kCompleted:
      return "completed";
    case JobPhase::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new phase lacks a name.
  return "pending";
}

JobRecord JobRecord::new_pending(Uuid id, UtcTime now, Seconds retention) {
  JobRecord record;
  record.id = id;
  record.created_at = now;
  record.updated_at = now;
  // If the sum cannot be represented, the record expires at `now` instead, so an oversized
  // retention makes the job expire at once rather than live forever. Phase, result and error keep
  // their defaults.
  record.expires_at = now.plus_seconds(retention.count()).value_or(now);
  return record;
}

// Sets the phase, result and both times together and drops any earlier error, so a completed
// record does not carry a failure text. The start time is left as it was.
void JobRecord::mark_completed(JobResult r, UtcTime now) {
  phase = JobPhase::kCompleted;
  result = std::move(r);
  updated_at = now;
  finished_at = now;
  error.reset();
}

// A path on Linux may hold arbitrary bytes, but JSON text must be valid Unicode, hence the test
// before conversion.
ostrel::Result<json::value> path_to_json(const std::filesystem::path& path) {
  if (!ostrel::core::is_utf8(path.native())) {
    // The service names its own files: a path it cannot show is its fault.
    return ostrel::internal("path contains invalid UTF-8 characters");
  }
  return json::value(json::string(path.native()));
}

json::value to_json(const std::optional<UtcTime>& time) {
  return time ? json::value(json::string(time->to_rfc3339())) : json::value(nullptr);
}

ostrel::Result<json::value> to_json(const JobResult& r) {
  json::object obj;
  const std::pair<const char*, const std::filesystem::path*> paths[] = {
      {"input_path", &r.input_path},     {"metadata_path", &r.metadata_path},
      {"witness_path", &r.witness_path}, {"proof_path", &r.proof_path},
      {"public_path", &r.public_path},   {"verification_key_path", &r.verification_key_path}};
  // The first path that cannot be shown fails the whole result, so no partial object is returned.
  for (const auto& [name, path] : paths) {
    OSTREL_ASSIGN_OR_RETURN(auto value, path_to_json(*path));
    obj[name] = std::move(value);
  }
  obj["duration_ms"] = r.duration_ms;
  return obj;
}

// Absent values are written as null, not left out, so a reader finds the same keys in every phase.
ostrel::Result<json::value> to_json(const JobRecord& r) {
  json::object obj;
  obj["id"] = r.id.to_string();
  obj["phase"] = phase_name(r.phase);
  obj["created_at"] = r.created_at.to_rfc3339();
  obj["updated_at"] = r.updated_at.to_rfc3339();
  obj["error"] = r.error ? json::value(*r.error) : json::value(nullptr);
  obj["expires_at"] = r.expires_at.to_rfc3339();
  obj["started_at"] = to_json(r.started_at);
  obj["finished_at"] = to_json(r.finished_at);
  if (r.result) {
    auto result = to_json(*r.result);
    OSTREL_RETURN_IF_ERROR(result);
    obj["result"] = std::move(*result);
  } else {
    obj["result"] = nullptr;
  }
  return obj;
}

json::value to_json(const JobMetrics& m) {
  return json::object{{"total", m.total},
                      {"pending", m.pending},
                      {"witness", m.witness},
                      {"proving", m.proving},
                      {"verifying", m.verifying},
                      {"completed", m.completed},
                      {"failed", m.failed},
                      {"active", m.active},
                      {"oldest_created_at", to_json(m.oldest_created_at)},
                      {"latest_updated_at", to_json(m.latest_updated_at)}};
}

json::value to_json(const CleanupStats& s) {
  return json::object{{"ran_at", s.ran_at.to_rfc3339()}, {"removed_jobs", s.removed_jobs}};
}

json::value to_json(const ConcurrencyMetrics& m) {
  return json::object{{"max", m.max}, {"available", m.available}, {"active", m.active}};
}

}  // namespace ostrel::server
