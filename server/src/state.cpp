/*
 * Holds what request handlers and job code share: the configuration, the job store, the job slots,
 * the issuer keys and the last cleanup result. The job methods of ServerState pass straight to the
 * store, while the state itself guards the keys and the cleanup record with their own locks. At
 * construction it connects the store to the JobWatch, so that the store's final notices reach
 * those waiting on a job. Beside it stand a cached digest of the verification key file, a replica
 * name fixed for the life of the process, and JobLease, a flag that goes from held to lost once.
 */
#include "ostrel/server/state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/login/workspace.hpp"

namespace ostrel::server {

namespace json = boost::json;

namespace {

// What identifies one version of a file: a rewrite in place changes its
// size, modification or change time, a replacement its inode.
struct FileVersion {
  dev_t device = 0;
  // An inode number is unique only within its device, so the two identify a file together.
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

// Follows symbolic links, so the version is that of the target. Any stat failure gives nullopt,
// not just a missing file.
std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

// The digest is kept per path with the version of the file it was computed
// from; a call only stats the file unless that version changed. A file that
// changes while it is read is hashed again on the next call.
std::string verification_key_digest(const ServerConfig& config) {
  struct Cached {
    FileVersion version;
    std::string digest;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Cached> cache;

  const std::filesystem::path path =
      ostrel::login::ArtifactsLayout::at(config.artifacts_root).verification_key();
  const std::optional<FileVersion> before = file_version(path);
  if (!before) return "none";
  {
    // The lock covers only the map, never the reading or hashing. Callers that miss together may
    // each hash the file, but none waits for another's disk access.
    const std::lock_guard lock(mutex);
    const auto hit = cache.find(path.native());
    if (hit != cache.end() && hit->second.version == *before) return hit->second.digest;
  }
  const auto key = ostrel::core::read_file(path);
  if (!key) return "none";
  std::string digest = "sha256:" + ostrel::core::sha256_hex(*key);
  // A file that has vanished gives nullopt here, which differs from the engaged value, so its
  // digest is returned but not cached.
  if (file_version(path) == before) {
    const std::lock_guard lock(mutex);
    // Overwrites the entry of an older version, so the map holds one entry per path; a plain
    // insert would leave the old one in place.
    cache.insert_or_assign(path.native(), Cached{*before, digest});
  }
  return digest;
}

bool JobLease::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

std::string JobLease::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// The first reason stays and later calls change nothing. Flag and reason are set under one lock,
// so a caller that has seen lost() return true gets the final text from reason().
void JobLease::lose(std::string reason) {
  std::lock_guard lock(mutex_);
  if (lost_) return;
  lost_ = true;
  reason_ = std::move(reason);
}

// Polls, so a loss is noticed up to about 100 ms late; a lease already lost returns without
// waiting. The mutex is held only inside lost(), never across a suspension.
boost::asio::awaitable<void> JobLease::wait_lost() const {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!lost()) {
    timer.expires_after(std::chrono::milliseconds{100});
    // A cancellation ends the wait (the exception leaves the coroutine).
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

const std::string& replica_id() {
  static const std::string id = [] {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it off.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "host");
    // The process id separates replicas on one host, and the random part separates those that
    // share both name and id, as containers can. A result looks like "host-17-3fa2b1".
    return fmt::format("{}-{}-{}", host, ::getpid(), Uuid::random_v4().to_string().substr(0, 6));
  }();
  return id;
}

ostrel::Error store_unavailable(std::string detail) {
  return ostrel::Error(ostrel::ErrorCode::kUnavailable,
                       "job store unavailable: " + std::move(detail) + "; try again later");
}

// The config is copied and not moved, because it is used twice in one argument list whose
// evaluation order is unspecified.
ServerState::ServerState(std::shared_ptr<const ServerConfig> config, Clock clock)
    : ServerState(config, make_memory_store(config, clock), clock) {}

ServerState::ServerState(std::shared_ptr<const ServerConfig> config,
                         std::shared_ptr<JobStore> store, Clock clock)
    : ServerState(std::move(config), std::move(store), std::nullopt, clock) {}

// The semaphore and the watch read config_, since the parameter has been moved from by then.
// Members are initialised in declaration order, so config_ must stay declared before them.
ServerState::ServerState(std::shared_ptr<const ServerConfig> config,
                         std::shared_ptr<JobStore> store,
                         std::optional<ostrel::login::SigningKey> signing_key, Clock clock)
    : config_(std::move(config)),
      signing_key_(std::move(signing_key)),
      clock_(clock),
      start_instant_(std::chrono::steady_clock::now()),
      store_(std::move(store)),
      concurrency_(std::make_shared<Semaphore>(config_->max_concurrency)),
      job_watch_(std::make_shared<JobWatch>(max_status_waiters(*config_))) {
  // Captures the watch and not this, so a store that outlives the state still has a valid object
  // to notify.
  FinalListener listener = [watch = job_watch_](std::optional<Uuid> id) {
    watch->notify(id);
  };
  store_->set_final_listener(std::move(listener));
}

std::size_t max_status_waiters(const ServerConfig& config) {
  // At most half the connections may wait for a status, which leaves the rest for other requests:
  // 1000 gives 500, 1 gives 0 and is raised to 1, and 10000 is cut to 4096.
  return std::clamp<std::size_t>(config.max_connections / 2, 1, 4096);
}

std::shared_ptr<const ostrel::login::IssuerKeys> ServerState::issuer_keys() const {
  const std::lock_guard lock(issuer_keys_mutex_);
  return issuer_keys_;
}

void ServerState::set_issuer_keys(ostrel::login::IssuerKeys keys) {
  auto next = std::make_shared<const ostrel::login::IssuerKeys>(std::move(keys));
  const std::lock_guard lock(issuer_keys_mutex_);
  // After the swap, next holds the old keys. The guard is declared later and so is released first,
  // which means the old set is freed outside the lock, unless a reader still holds it.
  issuer_keys_.swap(next);
}

// Like the other forwarding methods, returns the store's awaitable directly, without a coroutine
// of its own.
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
  last_cleanup_ = CleanupStats{store_->now(), removed_jobs};
  // Raised while the write lock is still held and after the record is set, so whoever sees the new
  // count and then calls cleanup_metrics() gets this record or a later one.
  cleanup_count_.fetch_add(1, std::memory_order_release);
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
  // With 4 slots and 1 free, 3 are active. Should more be free than the maximum, the result is 0
  // instead of a difference below zero.
  m.active = m.available > m.max ? 0 : m.max - m.available;
  return m;
}

}  // namespace ostrel::server
