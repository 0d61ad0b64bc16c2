#include "ostrel/server/state.hpp"

#include <boost/json.hpp>

#include "ostrel/core/text.hpp"

namespace ostrel_server::state {

namespace json = boost::json;

std::string_view phase_name(JobPhase phase) noexcept {
  switch (phase) {
    case JobPhase::pending:
      return "pending";
    case JobPhase::witness:
      return "witness";
    case JobPhase::proving:
      return "proving";
    case JobPhase::verifying:
      return "verifying";
    case JobPhase::completed:
      return "completed";
    case JobPhase::failed:
      return "failed";
  }
  return "pending";
}

JobRecord JobRecord::new_pending(Uuid id, UtcTime now, config::Seconds retention) {
  JobRecord record;
  record.id = id;
  record.created_at = now;
  record.updated_at = now;
  record.expires_at = now.plus_seconds(retention.count()).value_or(now);
  return record;
}

void JobRecord::mark_completed(JobResult r, UtcTime now) {
  phase = JobPhase::completed;
  result = std::move(r);
  updated_at = now;
  finished_at = now;
  error.reset();
}

ostrel::Result<json::value> path_to_json(const std::filesystem::path& path) {
  if (!ostrel::text::is_utf8(path.native())) {
    return ostrel::fail("path contains invalid UTF-8 characters");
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
  for (const auto& [name, path] : paths) {
    auto value = path_to_json(*path);
    if (!value) return ostrel::fail(value.error());
    obj[name] = std::move(*value);
  }
  obj["duration_ms"] = r.duration_ms;
  return obj;
}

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
    if (!result) return ostrel::fail(result.error());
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

ServerState::ServerState(std::shared_ptr<const ServerConfig> config, Clock clock)
    : config_(std::move(config)),
      clock_(clock),
      start_instant_(std::chrono::steady_clock::now()),
      concurrency_(config_->max_concurrency) {}

boost::asio::awaitable<void> ServerState::insert_job(JobRecord record) {
  const auto guard = co_await jobs_lock_.write();
  const Uuid id = record.id;
  jobs_.insert_or_assign(id, std::move(record));
}

boost::asio::awaitable<std::optional<JobRecord>> ServerState::get_job(Uuid id) {
  const auto guard = co_await jobs_lock_.read();
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<std::vector<JobRecord>> ServerState::jobs_snapshot() {
  const auto guard = co_await jobs_lock_.read();
  std::vector<JobRecord> out;
  out.reserve(jobs_.size());
  for (const auto& [id, record] : jobs_) out.push_back(record);
  co_return out;
}

boost::asio::awaitable<void> ServerState::modify_job(Uuid id, JobChange change) {
  const auto guard = co_await jobs_lock_.write();
  const UtcTime now = clock_();
  if (const auto it = jobs_.find(id); it != jobs_.end()) change(it->second, now);
}

boost::asio::awaitable<void> ServerState::update_job_phase(Uuid id, JobPhase phase) {
  JobChange change = [phase](JobRecord& r, UtcTime now) {
    r.phase = phase;
    r.updated_at = now;
  };
  co_await modify_job(id, std::move(change));
}

boost::asio::awaitable<void> ServerState::mark_job_started(Uuid id) {
  JobChange change = [](JobRecord& r, UtcTime now) {
    r.started_at = now;
    r.updated_at = now;
  };
  co_await modify_job(id, std::move(change));
}

boost::asio::awaitable<void> ServerState::mark_job_failed(Uuid id, std::string error) {
  JobChange change = [&error](JobRecord& r, UtcTime now) {
    r.phase = JobPhase::failed;
    r.error = std::move(error);
    r.updated_at = now;
    r.finished_at = now;
  };
  co_await modify_job(id, std::move(change));
}

boost::asio::awaitable<void> ServerState::mark_job_completed(Uuid id, JobResult result) {
  JobChange change = [&result](JobRecord& r, UtcTime now) {
    r.mark_completed(std::move(result), now);
  };
  co_await modify_job(id, std::move(change));
}

boost::asio::awaitable<std::vector<Uuid>> ServerState::prune_expired_jobs(UtcTime now) {
  const auto guard = co_await jobs_lock_.write();
  std::vector<Uuid> removed;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second.expires_at < now) {
      removed.push_back(it->first);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  co_return removed;
}

boost::asio::awaitable<void> ServerState::record_cleanup(std::uint64_t removed_jobs) {
  const auto guard = co_await cleanup_lock_.write();
  last_cleanup_ = CleanupStats{clock_(), removed_jobs};
}

boost::asio::awaitable<JobMetrics> ServerState::job_metrics() {
  const auto guard = co_await jobs_lock_.read();
  JobMetrics m;
  for (const auto& [id, r] : jobs_) {
    ++m.total;
    switch (r.phase) {
      case JobPhase::pending:
        ++m.pending;
        break;
      case JobPhase::witness:
        ++m.witness;
        break;
      case JobPhase::proving:
        ++m.proving;
        break;
      case JobPhase::verifying:
        ++m.verifying;
        break;
      case JobPhase::completed:
        ++m.completed;
        break;
      case JobPhase::failed:
        ++m.failed;
        break;
    }
    if (!m.oldest_created_at || r.created_at < *m.oldest_created_at)
      m.oldest_created_at = r.created_at;
    if (!m.latest_updated_at || r.updated_at > *m.latest_updated_at)
      m.latest_updated_at = r.updated_at;
  }
  m.active = m.pending + m.witness + m.proving + m.verifying;
  co_return m;
}

boost::asio::awaitable<std::optional<CleanupStats>> ServerState::cleanup_metrics() {
  const auto guard = co_await cleanup_lock_.read();
  co_return last_cleanup_;
}

ConcurrencyMetrics ServerState::concurrency_metrics() const {
  ConcurrencyMetrics m;
  m.max = config_->max_concurrency;
  m.available = concurrency_.available();
  m.active = m.available > m.max ? 0 : m.max - m.available;
  return m;
}

}  // namespace ostrel_server::state
