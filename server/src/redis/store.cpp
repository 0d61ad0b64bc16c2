// The job store on Redis. Records, inputs, finished jobs' file texts, the
// queue and the leases of running jobs live in Redis (keys in docs/redis.md);
// every step that reads and then changes them is one Lua script. This process
// keeps only what concerns itself: its connections, the jobs it runs (whose
// leases it renews) and the jobs whose directories it holds.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/core/wipe.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/workspace.hpp"
#include "ostrel/server/redis_store.hpp"
#include "ostrel/server/workspace.hpp"
#include "redis/connection.hpp"
#include "redis/record.hpp"
#include "redis/scripts.hpp"

namespace ostrel::server {

namespace asio = boost::asio;
using ostrel::ErrorCode;
using ostrel::Result;
using redis::parse_time_key;
using redis::Reply;
using redis::time_key;

namespace {

constexpr std::string_view kTarget = "ostrel_server::store";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often an idle replica looks for lapsed leases when nothing wakes it.
constexpr std::chrono::milliseconds kIdlePoll{1000};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
constexpr std::chrono::milliseconds kMaxFinishBackoff{5000};
constexpr std::size_t kPruneBatch = 500;
// Records per listing script: each runs briefly, so other commands never
// wait long behind a listing.
constexpr std::size_t kListPage = 500;
// An offset to Redis's clock below this is measurement noise and left alone;
// above it, the fleet's time is this process's clock corrected by it.
constexpr std::chrono::milliseconds kClockTolerance{250};
// From this offset on, /health shows it.
constexpr std::chrono::milliseconds kClockShown{2000};
// How long a command waits for a connection that was closed on purpose to be
// made again, and how often the maintenance loop looks for one.
constexpr std::chrono::milliseconds kReconnectGrace{300};
constexpr std::chrono::milliseconds kConnectionCheck{100};
// How often Redis's persistence settings are read again.
constexpr std::chrono::seconds kPersistenceCheck{30};

// Milliseconds since the epoch (rounded down): sorted-set scores and expiry.
std::int64_t millis(UtcTime t) {
  return t.secs * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// `t` moved by `ms` milliseconds (kept within the representable range).
UtcTime shifted(UtcTime t, std::int64_t ms) {
  std::int64_t secs = t.secs + ms / 1000;
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos) + (ms % 1000) * 1'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  } else if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  if (secs < UtcTime::kMinSecs || secs > UtcTime::kMaxSecs) return t;
  return UtcTime{secs, static_cast<std::uint32_t>(nanos)};
}

std::string ms_text(UtcTime t) {
  return std::to_string(millis(t));
}

ostrel::Error unreadable_record() {
  return ostrel::Error(ErrorCode::kInternal, "a job record in Redis is unreadable");
}

// A record from the values of record_fields (nil: absent).
Result<JobRecord> decode_record(const Reply& values) {
  if (values.kind != Reply::Kind::kArray) return std::unexpected(unreadable_record());
  std::vector<redis::FieldValue> texts;
  texts.reserve(values.elements.size());
  for (const Reply& v : values.elements) {
    texts.push_back(v.is_string() ? redis::FieldValue(v.text) : std::nullopt);
  }
  return redis::decode_record(texts);
}

// The result's fields as the record keeps them.
void append_result_fields(const JobResult& result, std::vector<std::string>& out) {
  JobRecord completed;
  completed.result = result;
  for (const redis::RecordField& field : redis::result_fields()) {
    out.emplace_back(field.name);
    out.push_back(field.encode(completed).value_or(""));
  }
}

// The scripts' common head: the prelude and the record's field list.
const std::string& prelude() {
  static const std::string text =
      std::string(redis::scripts::kPrelude) + redis::lua_record_fields();
  return text;
}

// The submission: kSubmit wrapped in the admission rules, one script.
std::string_view submission_script() {
  static const std::string text = std::string(redis::scripts::kAdmitHead) +
                                  std::string(redis::scripts::kSubmit) +
                                  std::string(redis::scripts::kAdmitTail);
  return text;
}

// When Redis may drop a record by itself: a housekeeping interval (plus a
// minute) after its expiry, or after now if that is later, so that the
// housekeeping of a live fleet removes it first, with its index entries, and
// a fleet that is gone leaves nothing behind.
std::string keep_until_ms(UtcTime expires, UtcTime now, const ServerConfig& config) {
  constexpr std::int64_t kLatest = std::int64_t{1} << 52;
  const std::uint64_t grace_secs =
      std::min<std::uint64_t>(config.job_cleanup_interval.count(), std::uint64_t{1} << 40) + 60;
  const std::int64_t at =
      std::max(millis(expires), millis(now)) + static_cast<std::int64_t>(grace_secs) * 1000;
  return std::to_string(std::clamp<std::int64_t>(at, 1, kLatest));
}

// Error replies that mean "not now" rather than "never".
bool is_transient(std::string_view error) {
  for (const std::string_view prefix : {"LOADING", "BUSY", "MASTERDOWN", "READONLY", "TRYAGAIN",
                                        "OOM", "CLUSTERDOWN", "NOAUTH", "NOREPLICAS"}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> string_of(const Reply& r) {
  if (r.is_string() || r.kind == Reply::Kind::kStatus) return r.text;
  return std::nullopt;
}

std::uint64_t count_of(const Reply& r) {
  return r.kind == Reply::Kind::kInteger && r.integer > 0 ? static_cast<std::uint64_t>(r.integer)
                                                          : 0;
}

std::vector<ostrel::Uuid> ids_of(const Reply& r) {
  std::vector<ostrel::Uuid> out;
  for (const Reply& e : r.elements) {
    if (!e.is_string()) continue;
    if (auto id = ostrel::Uuid::parse(e.text)) out.push_back(*id);
  }
  return out;
}

struct Claimed {
  ostrel::Uuid id;
  std::string input, metadata;
  UtcTime expires_at;
  long long attempt = 1;
  bool takeover = false;
  std::string previous_owner;
  std::uint64_t epoch = 0;
  long long lost_leases = 0;
};

// One run of a job in this process: its lease (with the fencing token) and
// the job's expiry.
struct Run {
  std::shared_ptr<JobLease> lease;
  UtcTime expires_at;
  // Its final state is being written: a renewal that meets that state (sent
  // before it landed) is no loss.
  bool finishing = false;
};

// What a refusal by the fence means, for the log.
std::string_view refusal_text(std::string_view reason) {
  if (reason == "stale") return "another replica has taken the job over";
  if (reason == "gone") return "the job's record is gone";
  if (reason == "final") return "the job already has its final state";
  return reason;
}

class RedisJobStore final : public JobStore, public std::enable_shared_from_this<RedisJobStore> {
 public:
  RedisJobStore(std::shared_ptr<const ServerConfig> config, asio::any_io_executor executor,
                Clock clock, RedisStoreOptions options)
      : config_(std::move(config)),
        url_(*config_->redis_url),
        executor_(std::move(executor)),
        strand_(asio::make_strand(executor_)),
        wake_timer_(strand_),
        clock_(clock),
        options_(std::move(options)),
        replica_(options_.replica.empty() ? replica_id() : options_.replica),
        started_key_(time_key(clock_())) {}

  // The fleet's time: this process's clock corrected by its measured offset
  // to Redis's, once that offset exceeds kClockTolerance.
  [[nodiscard]] UtcTime now() const override {
    const UtcTime local = clock_();
    const std::int64_t offset = applied_offset_ms_.load();
    if (offset == 0) return local;
    return shifted(local, offset);
  }

  // The first connection, made before the service starts serving.
  asio::awaitable<ostrel::Status> open() {
    auto conn = redis::Connection::create(executor_, url_, options_.command_timeout);
    const ostrel::Status opened = co_await conn->open();
    if (!opened) co_return opened;
    {
      std::lock_guard lock(mutex_);
      conn_ = std::move(conn);
      available_ = true;
    }
    ostrel::core::log::info({}, kTarget, "connected to Redis", {{"redis", url_.redacted()}});
    co_await tick();
    std::int64_t offset;
    {
      std::lock_guard lock(mutex_);
      offset = redis_offset_ms_;
    }
    const std::string offset_text = std::to_string(offset);
    if (std::abs(offset) > kClockShown.count()) {
      ostrel::core::log::warn(
          {}, kTarget, "this replica's clock differs from Redis's; fleet times follow Redis's",
          {{"offset_ms", offset_text}});
    } else {
      ostrel::core::log::info({}, kTarget, "clock offset to Redis measured",
                              {{"offset_ms", offset_text}});
    }
    const std::string digest = verification_key_digest(*config_);
    ostrel::core::log::info({}, kTarget, "verification key digest",
                            {{"digest", digest},
                             {"path", ostrel::login::ArtifactsLayout::at(config_->artifacts_root)
                                          .verification_key()
                                          .string()}});
    co_return ostrel::Status{};
  }

  // Keeps the connections up, publishes the heartbeat and renews leases.
  void maintain() {
    auto task = maintenance(shared_from_this());
    asio::co_spawn(executor_, std::move(task), asio::detached);
  }

  asio::awaitable<Result<SubmitOutcome>> submit_job(JobRecord record,
                                                    ostrel::login::ProofArtifacts payload,
                                                    JobLauncher, SubmitRules rules) override {
    // The token leaves this process in the stored texts; the copies held
    // here are wiped once the command is sent.
    ostrel::login::StoredArtifacts inputs = ostrel::login::encode_artifacts(payload);
    const auto wipe_inputs = ostrel::core::on_scope_exit([&payload, &inputs] {
      ostrel::login::wipe(payload);
      ostrel::login::wipe(inputs);
    });
    const std::string id = record.id.to_string();
    std::vector<std::string> args = {id,
                                     time_key(record.created_at),
                                     ms_text(record.created_at),
                                     time_key(record.expires_at),
                                     ms_text(record.expires_at),
                                     keep_until_ms(record.expires_at, now(), *config_),
                                     inputs.input,
                                     inputs.metadata,
                                     redis_deadline()};
    // The admission's own arguments come last (scripts::kAdmitHead).
    args.push_back(rules.idempotency_key.value_or(""));
    args.push_back(id);
    args.push_back(rules.body_digest.empty() ? "-" : rules.body_digest);
    args.push_back(ms_text(record.expires_at));
    args.push_back(std::to_string(rules.max_queued));
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply, co_await eval(submission_script(), std::move(args)));
    const auto& v = reply.elements;
    if (reply.kind != Reply::Kind::kArray || v.size() != 2 || !v[0].is_string())
      co_return std::unexpected(unreadable_record());
    const std::string& verdict = v[0].text;
    if (verdict == "late")
      co_return std::unexpected(store_unavailable("Redis did not answer in time"));
    if (verdict == "queue_full") co_return SubmitOutcome{SubmitOutcome::Kind::kQueueFull, {}};
    const auto job = ostrel::Uuid::parse(v[1].text);
    if (!job) co_return std::unexpected(unreadable_record());
    if (verdict == "created") co_return SubmitOutcome{SubmitOutcome::Kind::kCreated, *job};
    if (verdict == "replayed") co_return SubmitOutcome{SubmitOutcome::Kind::kReplayed, *job};
    if (verdict == "key_reused") co_return SubmitOutcome{SubmitOutcome::Kind::kKeyReused, *job};
    co_return std::unexpected(unreadable_record());
  }

  void set_final_listener(FinalListener listener) override {
    std::lock_guard lock(mutex_);
    on_final_ = std::move(listener);
  }

  void start(JobLauncher launch, std::shared_ptr<Semaphore> slots) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, launch = std::move(launch), slots = std::move(slots)]() mutable {
      self->launch_ = std::move(launch);
      self->slots_ = std::move(slots);
      auto task = self->dispatch(self);
      asio::co_spawn(self->strand_, std::move(task), asio::detached);
    });
  }

  asio::awaitable<ostrel::Status> insert_job(JobRecord r) override {
    std::vector<std::string> args = {r.id.to_string(), keep_until_ms(r.expires_at, now(), *config_),
                                     ms_text(r.created_at), ms_text(r.updated_at),
                                     ms_text(r.expires_at)};
    const auto add = [&](std::string name, std::string value) {
      args.push_back(std::move(name));
      args.push_back(std::move(value));
    };
    for (auto& [name, value] : redis::encode_record(r)) add(std::string(name), std::move(value));
    add("attempts", "0");
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply, co_await eval(redis::scripts::kPut, std::move(args)));
    co_return ostrel::Status{};
  }

  asio::awaitable<Result<std::optional<JobRecord>>> get_job(ostrel::Uuid id) override {
    std::vector<std::string> args = {id.to_string()};
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply, co_await eval(redis::scripts::kGet, std::move(args)));
    if (reply.elements.empty() || reply.elements.front().is_nil())
      co_return std::optional<JobRecord>{};
    OSTREL_CO_ASSIGN_OR_RETURN(auto record, decode_record(reply));
    co_return std::optional<JobRecord>{std::move(record)};
  }

  // Every record, oldest first, read a page at a time (each page one short
  // script), so that a long listing never holds Redis up for long.
  asio::awaitable<Result<std::vector<JobRecord>>> jobs_snapshot() override {
    std::vector<JobRecord> out;
    std::string cursor, cursor_score;
    while (true) {
      std::vector<std::string> args = {cursor, cursor_score, std::to_string(kListPage)};
      OSTREL_CO_ASSIGN_OR_RETURN(auto reply,
                                 co_await eval(redis::scripts::kListPage, std::move(args)));
      if (reply.elements.size() != 4) co_return std::unexpected(unreadable_record());
      const std::uint64_t read = count_of(reply.elements[0]);
      for (Reply& values : reply.elements[3].elements) {
        // Each entry is the record's values followed by the job's id as the
        // job list names it. One record that cannot be decoded is left out of
        // the listing (and named in the log) rather than failing the listing.
        std::string id;
        if (values.kind == Reply::Kind::kArray && !values.elements.empty()) {
          if (values.elements.back().is_string()) id = values.elements.back().text;
          values.elements.pop_back();
        }
        auto record = decode_record(values);
        if (!record) {
          ostrel::core::log::warn({}, kTarget, "skipped a job record that cannot be decoded",
                                  {{"job_id", id}, {"error", record.error().message()}});
          continue;
        }
        out.push_back(std::move(*record));
      }
      if (read < kListPage) break;
      cursor = reply.elements[1].text;
      cursor_score = reply.elements[2].text;
    }
    co_return out;
  }

  asio::awaitable<void> update_job_phase(ostrel::Uuid id, JobPhase phase) override {
    co_await progress(id, phase_name(phase), false);
  }

  asio::awaitable<void> mark_job_started(ostrel::Uuid id) override {
    co_await progress(id, "", true);
  }

  asio::awaitable<void> mark_job_failed(ostrel::Uuid id, std::string error) override {
    std::vector<std::string> no_fields;
    co_await finish(id, "failed", std::move(error), std::move(no_fields));
  }

  asio::awaitable<void> mark_job_completed(ostrel::Uuid id, JobResult result) override {
    // The texts a status request can ask for are kept with the record, so
    // that every replica answers with the same bytes.
    std::vector<std::string> fields;
    append_result_fields(result, fields);
    const std::pair<const char*, const std::filesystem::path*> files[] = {
        {"f.proof", &result.proof_path},
        {"f.public", &result.public_path},
        {"f.input", &result.input_path},
        {"f.metadata", &result.metadata_path},
        {"f.vkey", &result.verification_key_path}};
    const std::filesystem::path root = ServerWorkspace::from_config(*config_).workspace_root;
    for (const auto& [name, path] : files) {
      auto bytes = read_job_result_file(root, id, *path);
      if (!bytes) continue;
      fields.emplace_back(name);
      fields.push_back(std::move(*bytes));
    }
    co_await finish(id, "completed", "", std::move(fields));
  }

  asio::awaitable<Result<std::vector<ostrel::Uuid>>> prune_expired_jobs(UtcTime now) override {
    std::vector<ostrel::Uuid> removed;
    while (true) {
      std::vector<std::string> args = {time_key(now), ms_text(now), std::to_string(kPruneBatch)};
      OSTREL_CO_ASSIGN_OR_RETURN(auto reply,
                                 co_await eval(redis::scripts::kPrune, std::move(args)));
      if (reply.elements.size() != 2) co_return std::unexpected(unreadable_record());
      const std::vector<ostrel::Uuid> batch = ids_of(reply.elements[0]);
      removed.insert(removed.end(), batch.begin(), batch.end());
      if (count_of(reply.elements[1]) < kPruneBatch || batch.empty()) break;
    }
    // Jobs that ran here and have expired: their directories are here, even
    // when another replica's pass removed the record.
    std::lock_guard lock(mutex_);
    for (auto it = local_jobs_.begin(); it != local_jobs_.end();) {
      if (it->second < now) {
        if (std::find(removed.begin(), removed.end(), it->first) == removed.end())
          removed.push_back(it->first);
        it = local_jobs_.erase(it);
      } else {
        ++it;
      }
    }
    co_return removed;
  }

  asio::awaitable<Result<JobMetrics>> job_metrics() override {
    std::vector<std::string> none;
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply,
                               co_await eval(redis::scripts::kMetrics, std::move(none)));
    const auto& v = reply.elements;
    if (v.size() != 10) co_return std::unexpected(unreadable_record());
    JobMetrics m;
    m.pending = count_of(v[0]);
    m.witness = count_of(v[1]);
    m.proving = count_of(v[2]);
    m.verifying = count_of(v[3]);
    m.completed = count_of(v[4]);
    m.failed = count_of(v[5]);
    m.total = m.pending + m.witness + m.proving + m.verifying + m.completed + m.failed;
    m.active = m.pending + m.witness + m.proving + m.verifying;
    if (const auto t = string_of(v[6])) m.oldest_created_at = parse_time_key(*t);
    if (const auto t = string_of(v[7])) m.latest_updated_at = parse_time_key(*t);
    co_return m;
  }

  std::shared_ptr<JobLease> lease(ostrel::Uuid id) override {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : it->second.lease;
  }

  void release_job(ostrel::Uuid id) override {
    std::lock_guard lock(mutex_);
    runs_.erase(id);
  }

  void note_job_directory(ostrel::Uuid id, UtcTime expires) override {
    std::lock_guard lock(mutex_);
    local_jobs_.try_emplace(id, expires);
  }

  asio::awaitable<Result<JobFiles>> job_files(const JobRecord& record,
                                              JobFileSelection which) override {
    std::vector<std::string> args = {"HMGET",   key("job:" + record.id.to_string()),
                                     "f.proof", "f.public",
                                     "f.input", "f.metadata",
                                     "f.vkey"};
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply, co_await call(std::move(args)));
    const auto& v = reply.elements;
    if (v.size() != 5) co_return std::unexpected(unreadable_record());
    JobFiles files;
    if (which.proof_and_public) {
      files.proof = string_of(v[0]);
      files.public_inputs = string_of(v[1]);
    }
    if (which.input_and_metadata) {
      files.input = string_of(v[2]);
      files.metadata = string_of(v[3]);
    }
    if (which.verification_key) files.verification_key = string_of(v[4]);
    co_return files;
  }

  asio::awaitable<Result<FleetStatus>> fleet_status() override {
    std::vector<std::string> none;
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply,
                               co_await eval(redis::scripts::kQueueStats, std::move(none)));
    if (reply.elements.size() != 2) co_return std::unexpected(unreadable_record());
    FleetStatus fleet;
    fleet.queued = count_of(reply.elements[0]);
    fleet.running = count_of(reply.elements[1]);
    std::lock_guard lock(mutex_);
    fleet.replicas = replicas_;
    fleet.verification_key_digest = fleet_digest_;
    co_return fleet;
  }

  [[nodiscard]] StoreStatus status() const override {
    std::lock_guard lock(mutex_);
    StoreStatus s;
    s.backend = "redis";
    s.available = available_;
    s.replica = replica_;
    s.verification_key_digest = digest_;
    s.takes_jobs = takes_jobs_;
    s.writable = available_ ? std::optional<bool>(write_refusal_.empty()) : std::nullopt;
    s.persistent = persistent_;
    s.persistence = persistence_;
    if (std::abs(redis_offset_ms_) > kClockShown.count()) s.clock_offset_ms = redis_offset_ms_;
    if (available_ && !write_refusal_.empty()) {
      s.warnings.push_back("Redis refuses writes (" + write_refusal_ + ")");
    }
    if (persistent_ == false) {
      s.warnings.push_back(
          "Redis keeps no persistence (no append-only file, no snapshots): a restart of Redis "
          "loses every job");
    }
    if (!available_) {
      s.message = last_error_.empty() ? "cannot reach Redis" : last_error_;
    } else if (!takes_jobs_) {
      s.message =
          fmt::format("verification key differs from the fleet's ({}); this replica takes no jobs",
                      fleet_digest_);
    }
    return s;
  }

 private:
  std::string key(std::string_view name) const { return options_.key_prefix + std::string(name); }

  ostrel::Error unreachable() const {
    return store_unavailable("cannot reach Redis at " + url_.address());
  }

  void note_broken(const ostrel::Error& error) {
    std::string reason = error.message();
    for (const std::string& cause : error.causes()) reason += ": " + cause;
    bool was_available;
    {
      std::lock_guard lock(mutex_);
      was_available = available_;
      available_ = false;
      last_error_ = reason;
    }
    if (was_available) {
      ostrel::core::log::warn({}, kTarget, "lost the connection to Redis; reconnecting",
                              {{"error", reason}});
    }
  }

  // Redis answered a write with a refusal (READONLY, MISCONF, OOM,
  // NOREPLICAS): the store counts as not writable until a heartbeat, which
  // writes, succeeds again. Logged once per change, with Redis's reason.
  void note_refusal(const std::string& word, const std::string& reason) {
    bool changed;
    {
      std::lock_guard lock(mutex_);
      changed = write_refusal_ != word;
      write_refusal_ = word;
    }
    if (changed) {
      ostrel::core::log::warn({}, kTarget, "Redis refuses writes", {{"error", reason}});
    }
  }

  void note_writable() {
    std::string was;
    {
      std::lock_guard lock(mutex_);
      was.swap(write_refusal_);
    }
    if (!was.empty()) ostrel::core::log::info({}, kTarget, "Redis accepts writes again");
  }

  // One command on the current connection. Errors: kUnavailable while Redis
  // cannot be reached (or answers "not now"), kInternal for other error replies.
  asio::awaitable<Result<Reply>> call(std::vector<std::string> args, bool log_refusal = true) {
    std::shared_ptr<redis::Connection> conn;
    bool available;
    {
      std::lock_guard lock(mutex_);
      conn = conn_;
      available = available_;
    }
    if (available && (!conn || !conn->is_open())) {
      // Closed on purpose (a READONLY reply), not lost: the maintenance loop
      // connects again within a moment, which this command waits for once.
      asio::steady_timer pause(co_await asio::this_coro::executor, kReconnectGrace);
      co_await pause.async_wait(kTuple);
      std::lock_guard lock(mutex_);
      conn = conn_;
    }
    if (!conn || !conn->is_open()) co_return std::unexpected(unreachable());
    Result<Reply> reply = co_await conn->command(std::move(args));
    if (!reply) {
      note_broken(reply.error());
      co_return std::unexpected(unreachable());
    }
    if (reply->is_error()) {
      // Clients get a plain message; Redis's own text goes to the log.
      if (redis::refuses_writes(*reply)) {
        note_refusal(std::string(redis::error_word(*reply)), reply->text);
        co_return std::unexpected(store_unavailable("Redis refuses writes"));
      }
      if (is_transient(reply->text)) {
        co_return std::unexpected(store_unavailable("Redis is not ready (" +
                                                    std::string(redis::error_word(*reply)) + ")"));
      }
      if (log_refusal) {
        ostrel::core::log::warn({}, kTarget, "Redis refused a command", {{"error", reply->text}});
      }
      co_return std::unexpected(store_unavailable("Redis refused a command"));
    }
    co_return reply;
  }

  asio::awaitable<Result<Reply>> eval(std::string_view body, std::vector<std::string> argv) {
    std::vector<std::string> args;
    args.reserve(argv.size() + 4);
    args.emplace_back("EVAL");
    args.emplace_back(prelude() + std::string(body));
    args.emplace_back("0");
    args.push_back(options_.key_prefix);
    for (auto& a : argv) args.push_back(std::move(a));
    co_return co_await call(std::move(args));
  }

  // A phase change or the start mark, by the replica that holds the job. A
  // job's progress is shown on a best-effort basis: while Redis cannot be
  // reached the job runs on and the record catches up at the next change.
  asio::awaitable<void> progress(ostrel::Uuid id, std::string_view phase, bool started) {
    const std::shared_ptr<JobLease> held = lease(id);
    if (!held || held->lost()) co_return;
    const UtcTime now = this->now();
    std::vector<std::string> args = {
        id.to_string(),     replica_,      std::to_string(held->epoch()),
        std::string(phase), time_key(now), ms_text(now),
        started ? "1" : "0"};
    auto reply = co_await eval(redis::scripts::kProgress, std::move(args));
    if (!reply) {
      ostrel::core::log::warn({}, kTarget, "could not record a job's progress",
                              {{"job_id", id.to_string()}, {"error", reply.error().message()}});
    } else if (reply->text != "ok") {
      lose(id, *held, reply->text);
    }
  }

  // Whether this process's run of `id` is writing its final state or has
  // ended: a renewal sent meanwhile may meet the final state it wrote.
  bool finishing(ostrel::Uuid id) {
    std::lock_guard lock(mutex_);
    const auto run = runs_.find(id);
    return run == runs_.end() || run->second.finishing;
  }

  // Marks the lease of this process's run of `id` lost, once, with a WARN.
  void lose(ostrel::Uuid id, JobLease& held, std::string_view reason) {
    if (held.lost()) return;
    held.lose(std::string(refusal_text(reason)));
    ostrel::core::log::warn({}, kTarget,
                            "lost the lease of a running job; its run stops and writes nothing",
                            {{"job_id", id.to_string()},
                             {"attempt", std::to_string(held.epoch())},
                             {"reason", std::string(refusal_text(reason))}});
  }

  // Writes a job's final state with the run's fencing token, retrying with
  // backoff (up to kMaxFinishBackoff apart) for as long as Redis does not
  // take it: until it is written, or the record is gone, or another claim
  // has taken the job (then nothing is written).
  asio::awaitable<void> finish(ostrel::Uuid id, std::string outcome, std::string error,
                               std::vector<std::string> fields) {
    const std::shared_ptr<JobLease> held = lease(id);
    if (!held) {
      ostrel::core::log::warn({}, kTarget,
                              "not writing the final state of a job this replica does not hold",
                              {{"job_id", id.to_string()}});
      co_return;
    }
    {
      std::lock_guard lock(mutex_);
      if (const auto run = runs_.find(id); run != runs_.end()) run->second.finishing = true;
    }
    const UtcTime now = this->now();
    std::vector<std::string> args = {id.to_string(),  replica_,     std::to_string(held->epoch()),
                                     time_key(now),   ms_text(now), outcome,
                                     std::move(error)};
    for (auto& f : fields) args.push_back(std::move(f));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff{200};
    bool retried = false;
    while (!held->lost()) {
      auto reply = co_await eval(redis::scripts::kFinish, args);
      if (reply) {
        const std::string& answer = reply->text;
        if (answer == "ok") {
          co_await announce_final(id);
          if (retried) {
            ostrel::core::log::info({}, kTarget, "final job state written",
                                    {{"job_id", id.to_string()}});
          }
        } else if (answer == "done") {
          ostrel::core::log::info({}, kTarget, "job already had a final state",
                                  {{"job_id", id.to_string()}});
        } else if (answer == "gone") {
          ostrel::core::log::warn({}, kTarget,
                                  "final job state not written: the job's record is gone",
                                  {{"job_id", id.to_string()}});
        } else {
          lose(id, *held, answer);
        }
        break;
      }
      // Redis could not be reached or refused the write (read-only, out of
      // memory, ...): the result stays here until Redis takes it.
      ostrel::core::log::warn({}, kTarget,
                              retried ? "final job state still not written; retrying"
                                      : "final job state not written yet; retrying",
                              {{"job_id", id.to_string()}, {"error", reply.error().message()}});
      retried = true;
      timer.expires_after(backoff);
      co_await timer.async_wait(kTuple);
      backoff = std::min(backoff * 2, kMaxFinishBackoff);
    }
    release_job(id);
  }

  // --- the queue ---------------------------------------------------------

  // Runs on strand_: takes jobs while this process has free proof slots.
  asio::awaitable<void> dispatch(std::shared_ptr<RedisJobStore> self) {
    std::string claim_error;  // the failure last logged; empty while claims work
    while (true) {
      std::optional<Semaphore::Permit> permit;
      permit.emplace(co_await slots_->acquire());
      bool ready;
      {
        std::lock_guard lock(mutex_);
        // While Redis refuses writes a claim would only meet the refusal;
        // the heartbeat finds out when it takes them again.
        ready = available_ && takes_jobs_ && write_refusal_.empty();
      }
      if (!ready) {
        permit.reset();
        co_await wait_for_work(options_.tick);
        continue;
      }
      Result<std::optional<Claimed>> claimed = co_await claim();
      // A failure is logged when it begins or changes, not on every retry,
      // and the end of it when a job is claimed again.
      if (!claimed && claimed.error().message() != claim_error) {
        claim_error = claimed.error().message();
        ostrel::core::log::warn({}, kTarget, "claiming a queued job failed; retrying",
                                {{"error", claim_error}});
      } else if (claimed && *claimed && !claim_error.empty()) {
        claim_error.clear();
        ostrel::core::log::info({}, kTarget, "claiming queued jobs works again");
      }
      if (!claimed || !*claimed) {
        permit.reset();
        co_await wait_for_work(kIdlePoll);
        continue;
      }
      Claimed job = std::move(**claimed);
      const std::string id_text = job.id.to_string();
      if (job.takeover) {
        ostrel::core::log::warn({}, kTarget,
                                "taking over a job whose replica stopped renewing its lease",
                                {{"job_id", id_text},
                                 {"attempt", std::to_string(job.epoch)},
                                 {"lost_leases", std::to_string(job.lost_leases)},
                                 {"previous_replica", job.previous_owner}});
      }
      {
        std::lock_guard lock(mutex_);
        runs_.insert_or_assign(job.id,
                               Run{std::make_shared<JobLease>(job.epoch), job.expires_at, false});
        local_jobs_.insert_or_assign(job.id, job.expires_at);
      }
      auto payload = ostrel::login::decode_artifacts(job.input, job.metadata);
      if (!payload) {
        permit.reset();
        std::vector<std::string> no_fields;
        co_await finish(job.id, "failed", payload.error().message(), std::move(no_fields));
        continue;
      }
      launch_(job.id, std::move(*payload), std::move(permit));
    }
    (void)self;
  }

  asio::awaitable<Result<std::optional<Claimed>>> claim() {
    const UtcTime now = this->now();
    std::vector<std::string> args = {
        replica_,
        std::to_string(options_.lease.count()),
        std::to_string(options_.max_lost_leases),
        time_key(now),
        ms_text(now),
        fmt::format("proof job failed after its lease was lost {} times: each replica running it "
                    "stopped or lost touch with Redis before it finished",
                    options_.max_lost_leases),
        redis_deadline()};
    {
      // The jobs this process still runs are not to be handed to it again.
      std::lock_guard lock(mutex_);
      for (const auto& [id, run] : runs_) args.push_back(id.to_string());
    }
    OSTREL_CO_ASSIGN_OR_RETURN(auto reply, co_await eval(redis::scripts::kClaim, std::move(args)));
    const auto& v = reply.elements;
    if (v.empty()) co_return std::unexpected(unreadable_record());
    for (const ostrel::Uuid& id : ids_of(v.size() == 10 ? v[7] : v.back())) {
      ostrel::core::log::warn({}, kTarget, "job failed: its lease was lost too often",
                              {{"job_id", id.to_string()}});
      co_await announce_final(id);
    }
    if (v.size() != 10 || !v[0].is_string() || v[0].text.empty())
      co_return std::optional<Claimed>{};
    auto id = ostrel::Uuid::parse(v[0].text);
    const auto expires = parse_time_key(v[3].text);
    if (!id || !expires || v[8].kind != Reply::Kind::kInteger || v[8].integer <= 0)
      co_return std::unexpected(unreadable_record());
    Claimed c{*id,          v[1].text,
              v[2].text,    *expires,
              v[4].integer, v[5].text == "takeover",
              v[6].text,    static_cast<std::uint64_t>(v[8].integer),
              v[9].integer};
    co_return std::optional<Claimed>{std::move(c)};
  }

  // Tells every replica (this one too, through its subscription) that a job
  // has reached its final state, so that status requests waiting for it
  // answer. A message lost here only makes them answer at their bound.
  asio::awaitable<void> announce_final(ostrel::Uuid id) {
    std::vector<std::string> args = {"PUBLISH", key("final"), id.to_string()};
    (void)co_await call(std::move(args));
  }

  // A message on the subscription: a job's final state, or (any other) a
  // queued job.
  void on_message(const Reply& message) {
    const auto& e = message.elements;
    if (e.size() == 3 && e[0].text == "message" && e[1].text == key("final")) {
      FinalListener listener;
      {
        std::lock_guard lock(mutex_);
        listener = on_final_;
      }
      if (const auto id = ostrel::Uuid::parse(e[2].text); id && listener) listener(*id);
      return;
    }
    wake();
  }

  // After (re)subscribing: changes may have been missed meanwhile.
  void missed_finals() {
    FinalListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = on_final_;
    }
    if (listener) listener(std::nullopt);
  }

  // Waits (on strand_) until woken or `limit` has passed.
  asio::awaitable<void> wait_for_work(std::chrono::milliseconds limit) {
    if (!wake_pending_) {
      wake_timer_.expires_after(limit);
      co_await wake_timer_.async_wait(kTuple);
    }
    wake_pending_ = false;
  }

  void wake() {
    asio::post(strand_, [self = shared_from_this()] {
      self->wake_pending_ = true;
      self->wake_timer_.cancel();
    });
  }

  // --- connection, heartbeat and leases -----------------------------------

  asio::awaitable<void> maintenance(std::shared_ptr<RedisJobStore> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff{100};
    auto next_tick = std::chrono::steady_clock::now() + options_.tick;
    while (true) {
      if (!connected()) {
        auto conn = redis::Connection::create(executor_, url_, options_.command_timeout);
        const ostrel::Status opened = co_await conn->open();
        if (!opened) {
          note_broken(opened.error());
          timer.expires_after(backoff);
          co_await timer.async_wait(kTuple);
          backoff = std::min(backoff * 2, kMaxBackoff);
          continue;
        }
        bool was_lost;
        {
          std::lock_guard lock(mutex_);
          was_lost = !available_;
          conn_ = std::move(conn);
          available_ = true;
          last_error_.clear();
        }
        backoff = std::chrono::milliseconds{100};
        ostrel::core::log::info({}, kTarget, "reconnected to Redis", {{"redis", url_.redacted()}});
        // Leases first: they may have run short while Redis was away. Then
        // look for work at once. (After a READONLY reply the next heartbeat
        // keeps its time: it would only meet the same refusal at once.)
        if (was_lost) next_tick = std::chrono::steady_clock::now();
        wake();
      }
      if (!subscribed()) co_await subscribe();
      if (std::chrono::steady_clock::now() >= next_tick) {
        co_await tick();
        next_tick = std::chrono::steady_clock::now() + options_.tick;
      }
      timer.expires_after(std::min(options_.tick, kConnectionCheck));
      co_await timer.async_wait(kTuple);
    }
    (void)self;
  }

  bool connected() const {
    std::lock_guard lock(mutex_);
    return conn_ && conn_->is_open();
  }

  bool subscribed() const {
    std::lock_guard lock(mutex_);
    return sub_ && sub_->is_open();
  }

  // A second connection that only listens: "a job was queued" (wake) and "a
  // job reached its final state" (final).
  asio::awaitable<void> subscribe() {
    auto sub = redis::Connection::create(executor_, url_, options_.command_timeout);
    if (!co_await sub->open()) co_return;
    std::weak_ptr<RedisJobStore> weak = weak_from_this();
    sub->set_push_handler([weak](Reply message) {
      if (auto self = weak.lock()) self->on_message(message);
    });
    // The first channel's confirmation answers the command; the second's
    // arrives as a message of its own (and only wakes the queue).
    std::vector<std::string> args = {"SUBSCRIBE", key("wake"), key("final")};
    const auto reply = co_await sub->command(std::move(args));
    if (!reply || reply->is_error()) {
      sub->close();
      co_return;
    }
    {
      std::lock_guard lock(mutex_);
      sub_ = std::move(sub);
    }
    // A job may have been queued, or finished, while nobody listened.
    wake();
    missed_finals();
  }

  // Redis's clock (ms), estimated from this process's: the moment after
  // which a command sent now is no longer waited for. Scripts that must not
  // act after their caller gave up compare it with Redis's own clock.
  std::string redis_deadline() const {
    const auto margin = std::chrono::milliseconds{250};
    std::lock_guard lock(mutex_);
    return std::to_string(wall_ms() + redis_offset_ms_ +
                          (options_.command_timeout - margin).count());
  }

  static std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Heartbeat (with this replica's key digest) and lease renewal.
  asio::awaitable<void> tick() {
    const std::string digest = verification_key_digest(*config_);
    std::vector<std::string> beat = {replica_, digest, started_key_,
                                     std::to_string(options_.lease.count())};
    const std::int64_t sent = wall_ms();
    auto fleet = co_await eval(redis::scripts::kHeartbeat, std::move(beat));
    const std::int64_t received = wall_ms();
    if (fleet && fleet->elements.size() == 2) {
      // The heartbeat writes, so it is also the probe of whether Redis takes writes.
      note_writable();
      note_clock(fleet->elements[0].integer - (sent + received) / 2);
      agree_on_digest(digest, fleet->elements[1]);
    }
    if (std::chrono::steady_clock::now() >= next_persistence_check_) {
      co_await check_persistence();
      next_persistence_check_ = std::chrono::steady_clock::now() + kPersistenceCheck;
    }

    std::vector<std::string> args = {replica_, std::to_string(options_.lease.count())};
    std::unordered_map<std::string, std::shared_ptr<JobLease>> held;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, run] : runs_) {
        if (run.lease->lost()) continue;
        args.push_back(id.to_string());
        args.push_back(std::to_string(run.lease->epoch()));
        held.emplace(id.to_string(), run.lease);
      }
    }
    if (held.empty()) co_return;
    auto lost = co_await eval(redis::scripts::kRenew, std::move(args));
    if (!lost) {
      ostrel::core::log::warn(
          {}, kTarget, "could not renew the leases of running jobs",
          {{"jobs", std::to_string(held.size())}, {"error", lost.error().message()}});
      co_return;
    }
    for (const Reply& entry : lost->elements) {
      if (entry.elements.size() != 2) continue;
      const auto it = held.find(entry.elements[0].text);
      const auto id = ostrel::Uuid::parse(entry.elements[0].text);
      if (it == held.end() || !id) continue;
      const std::string& reason = entry.elements[1].text;
      if (reason == "final" && finishing(*id)) continue;
      lose(*id, *it->second, reason);
    }
  }

  // Redis's clock less this process's, as the last heartbeat measured it. The
  // offset is applied to the fleet's time once it exceeds kClockTolerance.
  void note_clock(std::int64_t offset_ms) {
    std::lock_guard lock(mutex_);
    redis_offset_ms_ = offset_ms;
    applied_offset_ms_ = std::abs(offset_ms) > kClockTolerance.count() ? offset_ms : 0;
  }

  // Whether Redis keeps its data across a restart: an append-only file or
  // RDB snapshots ("save" rules). Where CONFIG is disabled (renamed away),
  // INFO persistence still tells whether AOF is on; otherwise it is unknown.
  asio::awaitable<void> check_persistence() {
    std::optional<bool> persistent;
    std::string how;
    std::vector<std::string> aof_args = {"CONFIG", "GET", "appendonly"};
    std::vector<std::string> save_args = {"CONFIG", "GET", "save"};
    auto aof = co_await call(std::move(aof_args), false);
    auto save = co_await call(std::move(save_args), false);
    if (aof && save && aof->elements.size() == 2 && save->elements.size() == 2) {
      const bool on = aof->elements[1].text == "yes";
      const bool snapshots = !save->elements[1].text.empty();
      persistent = on || snapshots;
      how = on && snapshots ? "aof+rdb" : on ? "aof" : snapshots ? "rdb" : "none";
    } else {
      std::vector<std::string> info_args = {"INFO", "persistence"};
      auto info = co_await call(std::move(info_args), false);
      if (info && info->is_string() && info->text.find("aof_enabled:1") != std::string::npos) {
        persistent = true;
        how = "aof";
      }
    }
    bool warn;
    {
      std::lock_guard lock(mutex_);
      warn = persistent == false && persistent_ != false;
      persistent_ = persistent;
      persistence_ = how.empty() ? "unknown" : how;
    }
    if (warn) {
      ostrel::core::log::warn({}, kTarget,
                              "Redis keeps no persistence (no append-only file, no snapshots); "
                              "a restart of Redis loses every job",
                              {{"redis", url_.redacted()}});
    }
  }

  // The fleet's digest is the one most live replicas hold (ties: the one of
  // the replica that started first); a replica that differs takes no jobs.
  void agree_on_digest(const std::string& digest, const Reply& replicas) {
    std::map<std::string, std::pair<std::size_t, std::string>>
        votes;  // digest -> count, first start
    std::size_t live = 0;
    for (const Reply& r : replicas.elements) {
      if (r.elements.size() != 3) continue;
      ++live;
      const std::string started = r.elements[2].text + r.elements[0].text;
      auto [it, fresh] = votes.try_emplace(r.elements[1].text, 0, started);
      ++it->second.first;
      if (!fresh) it->second.second = std::min(it->second.second, started);
    }
    std::string fleet = digest;
    std::pair<std::size_t, std::string> best{0, ""};
    for (const auto& [d, vote] : votes) {
      if (vote.first > best.first || (vote.first == best.first && vote.second < best.second)) {
        best = vote;
        fleet = d;
      }
    }
    bool was_taking, now_taking = fleet == digest;
    {
      std::lock_guard lock(mutex_);
      was_taking = takes_jobs_;
      takes_jobs_ = now_taking;
      digest_ = digest;
      fleet_digest_ = fleet;
      replicas_ = live;
    }
    if (was_taking && !now_taking) {
      ostrel::core::log::warn(
          {}, kTarget, "verification key differs from the fleet's; this replica takes no jobs",
          {{"digest", digest}, {"fleet_digest", fleet}});
    } else if (!was_taking && now_taking) {
      ostrel::core::log::info({}, kTarget, "verification key agrees with the fleet's; taking jobs",
                              {{"digest", digest}});
      wake();
    }
  }

  std::shared_ptr<const ServerConfig> config_;
  RedisUrl url_;
  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_timer_;  // strand_
  bool wake_pending_ = false;      // strand_
  JobLauncher launch_;             // strand_
  std::shared_ptr<Semaphore> slots_;
  Clock clock_;
  RedisStoreOptions options_;
  std::string replica_;
  std::string started_key_;

  mutable std::mutex mutex_;
  std::shared_ptr<redis::Connection> conn_;
  std::shared_ptr<redis::Connection> sub_;
  FinalListener on_final_;
  bool available_ = false;
  std::string last_error_;
  bool takes_jobs_ = true;
  std::string digest_ = "none";
  std::string fleet_digest_ = "none";
  std::uint64_t replicas_ = 1;
  std::int64_t redis_offset_ms_ = 0;                // Redis's clock less this process's
  std::atomic<std::int64_t> applied_offset_ms_{0};  // what now() adds
  std::string write_refusal_;       // the error word of Redis's last refusal; empty: writable
  std::optional<bool> persistent_;  // nullopt: not known
  std::string persistence_ = "unknown";
  std::chrono::steady_clock::time_point next_persistence_check_{};
  // Jobs this process runs (leases renewed each tick) until each run ends,
  // and jobs whose directories are here, by expiry.
  std::unordered_map<ostrel::Uuid, Run> runs_;
  std::unordered_map<ostrel::Uuid, UtcTime> local_jobs_;
};

}  // namespace

RedisStoreOptions redis_store_options(const ServerConfig& config) {
  RedisStoreOptions options;
  options.lease = std::chrono::duration_cast<std::chrono::milliseconds>(config.redis_lease);
  options.tick =
      config.redis_renew ? *config.redis_renew : std::min(options.tick, options.lease / 4);
  options.max_lost_leases = config.redis_max_lost_leases;
  return options;
}

asio::awaitable<Result<std::shared_ptr<JobStore>>> connect_redis_store(
    std::shared_ptr<const ServerConfig> config, asio::any_io_executor executor, Clock clock,
    RedisStoreOptions options) {
  const std::string where = "failed to connect to Redis at " + config->redis_url->redacted();
  auto store =
      std::make_shared<RedisJobStore>(std::move(config), std::move(executor), clock, options);
  const ostrel::Status opened = co_await store->open();
  if (!opened) {
    // The reason without the connection's own "cannot connect" line, which
    // repeats the address.
    const ostrel::Error& error = opened.error();
    co_return std::unexpected(
        ostrel::Error(where, error.cause() != nullptr ? *error.cause() : error));
  }
  store->maintain();
  co_return std::shared_ptr<JobStore>(std::move(store));
}

}  // namespace ostrel::server
