#include "ostrel/server/state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/login/workspace.hpp"

namespace ostrel::server {

namespace json = boost::json;

std::string verification_key_digest(const ServerConfig& config) {
  const auto key = ostrel::core::read_file(
      ostrel::login::ArtifactsLayout::at(config.artifacts_root).verification_key());
  if (!key) return "none";
  return "sha256:" + ostrel::core::sha256_hex(*key);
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

boost::asio::awaitable<ostrel::Status> ServerState::insert_job(JobRecord record) {
  return store_->insert_job(std::move(record));
}

boost::asio::awaitable<ostrel::Result<std::optional<JobRecord>>> ServerState::get_job(Uuid id) {
  return store_->get_job(id);
}

boost::asio::awaitable<ostrel::Result<std::vector<JobRecord>>> ServerState::jobs_snapshot() {
  return store_->jobs_snapshot();
}

boost::asio::awaitable<void> ServerState::update_job_phase(Uuid id, JobPhase phase) {
  return store_->update_job_phase(id, phase);
}

boost::asio::awaitable<void> ServerState::mark_job_started(Uuid id) {
  return store_->mark_job_started(id);
}

boost::asio::awaitable<void> ServerState::mark_job_failed(Uuid id, std::string error) {
  return store_->mark_job_failed(id, std::move(error));
}

boost::asio::awaitable<void> ServerState::mark_job_completed(Uuid id, JobResult result) {
  return store_->mark_job_completed(id, std::move(result));
}

boost::asio::awaitable<ostrel::Result<std::vector<Uuid>>> ServerState::prune_expired_jobs(
    UtcTime now) {
  return store_->prune_expired_jobs(now);
}

boost::asio::awaitable<void> ServerState::record_cleanup(std::uint64_t removed_jobs) {
  const auto guard = co_await cleanup_lock_.write();
  last_cleanup_ = CleanupStats{clock_(), removed_jobs};
}

boost::asio::awaitable<ostrel::Result<JobMetrics>> ServerState::job_metrics() {
  return store_->job_metrics();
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
