// The in-memory job store: every record in one hash map behind a fair
// asynchronous read-write lock. Each operation takes exactly one lock, copies
// or changes what it needs and releases it before returning; none fails.

#include <atomic>
#include <unordered_map>

#include "ostrel/core/fs.hpp"
#include "ostrel/server/state.hpp"
#include "ostrel/server/workspace.hpp"

namespace ostrel::server {

namespace {

class MemoryJobStore final : public JobStore {
 public:
  MemoryJobStore(std::shared_ptr<const ServerConfig> config, Clock clock)
      : config_(std::move(config)), clock_(clock) {}

  boost::asio::awaitable<ostrel::Result<SubmitOutcome>> submit_job(
      JobRecord record, ostrel::login::ProofArtifacts payload, JobLauncher launch,
      SubmitRules rules) override {
    const Uuid id = record.id;
    {
      const auto guard = co_await lock_.write();
      const UtcTime now = clock_();
      if (rules.idempotency_key) {
        const auto held = keys_.find(*rules.idempotency_key);
        // A key lasts as long as its job: once the job has expired or been
        // removed, the key is free again.
        if (held != keys_.end() &&
            (held->second.expires_at < now || !jobs_.contains(held->second.job_id))) {
          keys_.erase(held);
        } else if (held != keys_.end()) {
          co_return SubmitOutcome{held->second.body_digest == rules.body_digest
                                      ? SubmitOutcome::Kind::kReplayed
                                      : SubmitOutcome::Kind::kKeyReused,
                                  held->second.job_id};
        }
      }
      if (rules.max_queued != 0 && waiting_ >= rules.max_queued)
        co_return SubmitOutcome{SubmitOutcome::Kind::kQueueFull, Uuid{}};
      if (rules.idempotency_key) {
        keys_.insert_or_assign(*rules.idempotency_key,
                               HeldKey{id, std::move(rules.body_digest), record.expires_at});
      }
      put(std::move(record));
    }
    // The job's task waits for its proof slot itself, first come first served.
    launch(id, std::move(payload), std::nullopt);
    co_return SubmitOutcome{SubmitOutcome::Kind::kCreated, id};
  }

  void set_final_listener(FinalListener listener) override { on_final_ = std::move(listener); }

  void start(JobLauncher, std::shared_ptr<Semaphore>) override {}

  boost::asio::awaitable<ostrel::Status> insert_job(JobRecord record) override {
    const auto guard = co_await lock_.write();
    put(std::move(record));
    changed();
    co_return ostrel::Status{};
  }

  boost::asio::awaitable<ostrel::Result<std::optional<JobRecord>>> get_job(Uuid id) override {
    const auto guard = co_await lock_.read();
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) co_return std::optional<JobRecord>{};
    co_return std::optional<JobRecord>{it->second};
  }

  boost::asio::awaitable<ostrel::Result<std::vector<JobRecord>>> jobs_snapshot() override {
    const auto guard = co_await lock_.read();
    std::vector<JobRecord> out;
    out.reserve(jobs_.size());
    for (const auto& [id, record] : jobs_) out.push_back(record);
    co_return out;
  }

  boost::asio::awaitable<void> update_job_phase(Uuid id, JobPhase phase) override {
    JobChange change = [phase](JobRecord& r, UtcTime now) {
      r.phase = phase;
      r.updated_at = now;
    };
    co_await modify_job(id, std::move(change));
  }

  boost::asio::awaitable<void> mark_job_started(Uuid id) override {
    JobChange change = [](JobRecord& r, UtcTime now) {
      r.started_at = now;
      r.updated_at = now;
    };
    co_await modify_job(id, std::move(change));
  }

  boost::asio::awaitable<void> mark_job_failed(Uuid id, std::string error) override {
    JobChange change = [&error](JobRecord& r, UtcTime now) {
      r.phase = JobPhase::kFailed;
      r.error = std::move(error);
      r.updated_at = now;
      r.finished_at = now;
    };
    co_await modify_job(id, std::move(change));
  }

  boost::asio::awaitable<void> mark_job_completed(Uuid id, JobResult result) override {
    JobChange change = [&result](JobRecord& r, UtcTime now) {
      r.mark_completed(std::move(result), now);
    };
    co_await modify_job(id, std::move(change));
  }

  boost::asio::awaitable<ostrel::Result<std::vector<Uuid>>> prune_expired_jobs(
      UtcTime now) override {
    const auto guard = co_await lock_.write();
    std::vector<Uuid> removed;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.expires_at < now) {
        removed.push_back(it->first);
        if (is_waiting(it->second)) --waiting_;
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = keys_.begin(); it != keys_.end();) {
      it = it->second.expires_at < now ? keys_.erase(it) : std::next(it);
    }
    if (!removed.empty()) changed();
    co_return removed;
  }

  boost::asio::awaitable<ostrel::Result<JobMetrics>> job_metrics() override {
    const auto guard = co_await lock_.read();
    JobMetrics m;
    for (const auto& [id, r] : jobs_) {
      ++m.total;
      switch (r.phase) {
        case JobPhase::kPending:
          ++m.pending;
          break;
        case JobPhase::kWitness:
          ++m.witness;
          break;
        case JobPhase::kProving:
          ++m.proving;
          break;
        case JobPhase::kVerifying:
          ++m.verifying;
          break;
        case JobPhase::kCompleted:
          ++m.completed;
          break;
        case JobPhase::kFailed:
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

  // The files are read from the job's directory at the time of asking.
  boost::asio::awaitable<ostrel::Result<JobFiles>> job_files(const JobRecord& record,
                                                             JobFileSelection which) override {
    JobFiles files;
    if (!record.result) co_return files;
    const JobResult& r = *record.result;
    // Never through a link: see read_job_result_file.
    const std::filesystem::path root = ServerWorkspace::from_config(*config_).workspace_root;
    const auto read = [&](const std::filesystem::path& path) {
      return read_job_result_file(root, record.id, path);
    };
    if (which.proof_and_public) {
      files.proof = read(r.proof_path);
      files.public_inputs = read(r.public_path);
    }
    if (which.input_and_metadata) {
      files.input = read(r.input_path);
      files.metadata = read(r.metadata_path);
    }
    if (which.verification_key) files.verification_key = read(r.verification_key_path);
    co_return files;
  }

  boost::asio::awaitable<ostrel::Result<FleetStatus>> fleet_status() override {
    const auto guard = co_await lock_.read();
    FleetStatus fleet;
    for (const auto& [id, r] : jobs_) {
      if (r.phase == JobPhase::kCompleted || r.phase == JobPhase::kFailed) continue;
      ++(r.started_at ? fleet.running : fleet.queued);
    }
    fleet.verification_key_digest = verification_key_digest(*config_);
    co_return fleet;
  }

  [[nodiscard]] StoreStatus status() const override {
    StoreStatus s;
    s.backend = "memory";
    s.replica = replica_id();
    s.verification_key_digest = verification_key_digest(*config_);
    return s;
  }

  [[nodiscard]] UtcTime now() const override { return clock_(); }
  [[nodiscard]] std::optional<std::uint64_t> change_count() const override {
    return changes_.load(std::memory_order_acquire);
  }

 private:
  // Applies `change` to the record `id` (if present) under the write lock,
  // with the current time read once. Lambdas are built in their own
  // statement first: g++ 12 mishandles temporaries that share a full
  // expression with co_await.
  using JobChange = std::function<void(JobRecord&, UtcTime)>;
  boost::asio::awaitable<void> modify_job(Uuid id, JobChange change) {
    bool became_final = false;
    {
      const auto guard = co_await lock_.write();
      const UtcTime now = clock_();
      if (const auto it = jobs_.find(id); it != jobs_.end()) {
        const bool was_waiting = is_waiting(it->second);
        const bool was_final = is_final(it->second);
        change(it->second, now);
        waiting_ = waiting_ - (was_waiting ? 1 : 0) + (is_waiting(it->second) ? 1 : 0);
        became_final = !was_final && is_final(it->second);
        changed();
      }
    }
    if (became_final && on_final_) on_final_(id);
  }

  // A job waits for a proof slot from its submission until its task marks it started.
  static bool is_waiting(const JobRecord& r) {
    return r.phase == JobPhase::kPending && !r.started_at;
  }
  static bool is_final(const JobRecord& r) {
    return r.phase == JobPhase::kCompleted || r.phase == JobPhase::kFailed;
  }

  // Stores `record` in place of any record of its id; lock_ held for writing.
  void put(JobRecord record) {
    const Uuid id = record.id;
    const auto it = jobs_.find(id);
    if (it != jobs_.end() && is_waiting(it->second)) --waiting_;
    if (is_waiting(record)) ++waiting_;
    jobs_.insert_or_assign(id, std::move(record));
  }

  // What an idempotency key names.
  struct HeldKey {
    Uuid job_id;
    std::string body_digest;
    UtcTime expires_at;
  };

  // Counts a change, after it is made and before the write lock is let go:
  // whoever reads the new count and then takes the lock sees the change.
  void changed() { changes_.fetch_add(1, std::memory_order_release); }

  std::shared_ptr<const ServerConfig> config_;
  Clock clock_;
  RwLock lock_;
  std::unordered_map<Uuid, JobRecord> jobs_;
  std::uint64_t waiting_ = 0;  // records for which is_waiting holds
  std::unordered_map<std::string, HeldKey> keys_;
  FinalListener on_final_;  // set before the store is shared
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace

std::shared_ptr<JobStore> make_memory_store(std::shared_ptr<const ServerConfig> config,
                                            Clock clock) {
  return std::make_shared<MemoryJobStore>(std::move(config), clock);
}

}  // namespace ostrel::server
