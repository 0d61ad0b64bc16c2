#include "ostrel/server/state.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/login/workspace.hpp"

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
  return "pending";
}

JobRecord JobRecord::new_pending(Uuid id, UtcTime now, Seconds retention) {
  JobRecord record;
  record.id = id;
  record.created_at = now;
  record.updated_at = now;
  record.expires_at = now.plus_seconds(retention.count()).value_or(now);
  return record;
}

void JobRecord::mark_completed(JobResult r, UtcTime now) {
  phase = JobPhase::kCompleted;
  result = std::move(r);
  updated_at = now;
  finished_at = now;
  error.reset();
}

ostrel::Result<json::value> path_to_json(const std::filesystem::path& path) {
  if (!ostrel::core::is_utf8(path.native())) {
    // The service names its own files: a path it cannot show is its fault.
    return ostrel::fail(ostrel::ErrorCode::kInternal, "path contains invalid UTF-8 characters");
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
    OSTREL_ASSIGN_OR_RETURN(auto value, path_to_json(*path));
    obj[name] = std::move(value);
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

std::string verification_key_digest(const ServerConfig& config) {
  const auto key = ostrel::core::read_file(
      ostrel::login::ArtifactsLayout::at(config.artifacts_root).verification_key());
  if (!key) return "none";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key->data(), key->size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return "none";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

const std::string& replica_id() {
  static const std::string id = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "host");
    return fmt::format("{}-{}-{}", host, ::getpid(), Uuid::random_v4().to_string().substr(0, 6));
  }();
  return id;
}

ostrel::Error store_unavailable(std::string detail) {
  return ostrel::Error(ostrel::ErrorCode::kUnavailable,
                       "job store unavailable: " + std::move(detail) + "; try again later");
}

ServerState::ServerState(std::shared_ptr<const ServerConfig> config, Clock clock)
    : ServerState(config, make_memory_store(config, clock), clock) {}

ServerState::ServerState(std::shared_ptr<const ServerConfig> config,
                         std::shared_ptr<JobStore> store, Clock clock)
    : ServerState(std::move(config), std::move(store), std::nullopt, clock) {}

ServerState::ServerState(std::shared_ptr<const ServerConfig> config,
                         std::shared_ptr<JobStore> store,
                         std::optional<ostrel::login::SigningKey> signing_key, Clock clock)
    : config_(std::move(config)),
      signing_key_(std::move(signing_key)),
      clock_(clock),
      start_instant_(std::chrono::steady_clock::now()),
      store_(std::move(store)),
      concurrency_(std::make_shared<Semaphore>(config_->max_concurrency)) {}

std::shared_ptr<const ostrel::login::IssuerKeys> ServerState::issuer_keys() const {
  const std::lock_guard lock(issuer_keys_mutex_);
  return issuer_keys_;
}

void ServerState::set_issuer_keys(ostrel::login::IssuerKeys keys) {
  auto next = std::make_shared<const ostrel::login::IssuerKeys>(std::move(keys));
  const std::lock_guard lock(issuer_keys_mutex_);
  issuer_keys_.swap(next);
}

boost::asio::awaitable<ostrel::Status> ServerState::insert_job(JobRecord record) {
  co_return co_await store_->insert_job(std::move(record));
}

boost::asio::awaitable<ostrel::Result<std::optional<JobRecord>>> ServerState::get_job(Uuid id) {
  co_return co_await store_->get_job(id);
}

boost::asio::awaitable<ostrel::Result<std::vector<JobRecord>>> ServerState::jobs_snapshot() {
  co_return co_await store_->jobs_snapshot();
}

boost::asio::awaitable<void> ServerState::update_job_phase(Uuid id, JobPhase phase) {
  co_await store_->update_job_phase(id, phase);
}

boost::asio::awaitable<void> ServerState::mark_job_started(Uuid id) {
  co_await store_->mark_job_started(id);
}

boost::asio::awaitable<void> ServerState::mark_job_failed(Uuid id, std::string error) {
  co_await store_->mark_job_failed(id, std::move(error));
}

boost::asio::awaitable<void> ServerState::mark_job_completed(Uuid id, JobResult result) {
  co_await store_->mark_job_completed(id, std::move(result));
}

boost::asio::awaitable<ostrel::Result<std::vector<Uuid>>> ServerState::prune_expired_jobs(
    UtcTime now) {
  co_return co_await store_->prune_expired_jobs(now);
}

boost::asio::awaitable<void> ServerState::record_cleanup(std::uint64_t removed_jobs) {
  const auto guard = co_await cleanup_lock_.write();
  last_cleanup_ = CleanupStats{clock_(), removed_jobs};
}

boost::asio::awaitable<ostrel::Result<JobMetrics>> ServerState::job_metrics() {
  co_return co_await store_->job_metrics();
}

boost::asio::awaitable<std::optional<CleanupStats>> ServerState::cleanup_metrics() {
  const auto guard = co_await cleanup_lock_.read();
  co_return last_cleanup_;
}

ConcurrencyMetrics ServerState::concurrency_metrics() const {
  ConcurrencyMetrics m;
  m.max = config_->max_concurrency;
  m.available = concurrency_->available();
  m.active = m.available > m.max ? 0 : m.max - m.available;
  return m;
}

}  // namespace ostrel::server
