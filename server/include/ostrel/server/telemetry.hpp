#pragma once
// The figures the service keeps for Prometheus: counters, gauges and
// histograms of jobs, steps, HTTP requests, token issuance and housekeeping,
// and their text exposition (format 0.0.4) together with the standard
// process figures. Everything starts at zero with the process and nothing is
// labelled per job, so the number of series stays fixed (HTTP series grow
// only with the route table's routes, methods and statuses).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ostrel::login {
enum class JwtMode;  // ostrel/login/token.hpp
}

namespace ostrel::server {

using Duration = std::chrono::steady_clock::duration;

// Bucket bounds in seconds. Jobs and their steps: tens of milliseconds (a
// dry run) to ten minutes (the default request timeout).
inline constexpr std::array<double, 15> kJobBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                       5,    10,    30,   60,  120,  300, 600};
// HTTP requests: half a millisecond to ten seconds.
inline constexpr std::array<double, 14> kRequestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A histogram with fixed bounds; observations are lock-free.
class Histogram {
 public:
  // `bounds` (seconds, increasing) must outlive the histogram.
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `elapsed` in the first bucket whose bound is not below it (bounds are inclusive).
  void observe(Duration elapsed) noexcept;

  struct Snapshot {
    std::span<const double> bounds;
    std::span<const std::string> bound_texts;  // the bounds as written in `le` labels
    std::vector<std::uint64_t> cumulative;     // one per bound, then +Inf (= count)
    double sum_seconds = 0;
  };
  // The counts so far; the +Inf count is the sum of the buckets, so the
  // snapshot is consistent even while other threads observe.
  [[nodiscard]] Snapshot snapshot() const;

 private:
  std::span<const double> bounds_;
  std::vector<std::int64_t> bound_ns_;
  std::vector<std::string> bound_texts_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<std::uint64_t> sum_ns_{0};
};

enum class JobOutcome { kCompleted, kFailed };
// The steps of a job: waiting for a proof slot, compiling the circuit (only
// when a job found it missing), and the three toolchain steps.
enum class Step { kSlotWait, kCompile, kWitness, kProve, kVerify };

// "slot_wait", "compile", "witness", "prove", "verify".
[[nodiscard]] std::string_view step_name(Step step) noexcept;

// Figures read from the operating system at scrape time (Linux /proc).
struct ProcessFigures {
  double cpu_seconds = 0;  // user + system
  std::uint64_t resident_memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t open_fds = 0;
  std::optional<std::uint64_t> max_fds;  // none when unlimited
  double start_time_seconds = 0;         // since the Unix epoch
};

// This process's figures; fields that cannot be read stay zero.
[[nodiscard]] ProcessFigures read_process_figures();

// Figures the registry does not own, read from the service state at scrape time.
struct LiveFigures {
  std::uint64_t slots = 0;       // OSTREL_MAX_CONCURRENCY
  std::uint64_t slots_free = 0;  // free permits of the proof-slot limiter
  // With Redis as the job store: whether it takes writes now (false also
  // while it cannot be reached), and whether it keeps its data across a
  // restart (nullopt: not known).
  std::optional<bool> redis_writable = std::nullopt;
  std::optional<bool> redis_persistent = std::nullopt;
};

// The job store's figures, read when the page is served.
struct StoreFigures {
  // Whether the job store answers (always, for the in-process store).
  bool up = true;
  // Replicas alive in the fleet as the store reports them (1 without Redis);
  // nullopt when the store cannot be asked.
  std::optional<std::uint64_t> fleet_replicas;
  // Jobs waiting for a proof slot in the whole store (with Redis, the fleet's
  // queue, the same on every replica); nullopt when the store cannot be asked.
  std::optional<std::uint64_t> fleet_queued;
};

// The registry. Every method is safe to call from any thread at any time.
class Telemetry {
 public:
  Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // A proof request was accepted and its job recorded.
  void job_submitted() noexcept;
  // A proof submission was refused because OSTREL_MAX_QUEUED_JOBS jobs wait.
  void submission_refused_queue_full() noexcept;
  // A job's task starts waiting for a proof slot.
  void job_queued() noexcept;
  // A job obtained its slot after waiting `waited`.
  void job_started(Duration waited) noexcept;
  // A job that held a slot ended after `total` (waiting included).
  void job_finished(JobOutcome outcome, Duration total) noexcept;
  // A job run that stopped without an outcome of its own (its lease was
  // lost): no longer running, and not counted as finished here.
  void job_abandoned() noexcept;
  // One step of a job ran for `elapsed` (whether it succeeded or not).
  void step_done(Step step, Duration elapsed) noexcept;
  // POST /api/jwt/generate issued a token.
  void token_issued(ostrel::login::JwtMode mode) noexcept;
  // A housekeeping pass ended, having removed `pruned` jobs.
  void housekeeping_pass(std::uint64_t pruned) noexcept;
  // An HTTP request got its answer: `route` is the route table's pattern that
  // the path matched ("/api/proof/status/:job_id"), or empty when none did.
  void request_served(std::string_view route, std::string_view method, unsigned status,
                      Duration elapsed);

  // The exposition text: every family with HELP and TYPE lines, the live
  // figures, the process figures and the build information.
  [[nodiscard]] std::string render(const LiveFigures& live, const ProcessFigures& process,
                                   const StoreFigures& store = {}) const;

 private:
  std::atomic<std::uint64_t> jobs_submitted_{0};
  std::atomic<std::uint64_t> submissions_refused_queue_full_{0};
  std::array<std::atomic<std::uint64_t>, 2> jobs_finished_{};
  std::atomic<std::int64_t> jobs_running_{0};
  std::atomic<std::int64_t> jobs_waiting_{0};
  std::array<std::unique_ptr<Histogram>, 2> job_duration_;
  std::array<std::unique_ptr<Histogram>, 5> step_duration_;
  std::array<std::atomic<std::uint64_t>, 2> tokens_issued_{};
  std::atomic<std::uint64_t> housekeeping_passes_{0};
  std::atomic<std::uint64_t> jobs_pruned_{0};

  // The HTTP series. Once a series exists a request only looks it up under a
  // shared lock and counts with atomics; the exclusive lock is taken only to
  // add a series (the first request of a route, method and status).
  mutable std::shared_mutex http_mutex_;
  std::map<std::tuple<std::string, std::string, unsigned>, std::atomic<std::uint64_t>, std::less<>>
      http_requests_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> http_duration_;
};

// Times one step and reports it to `telemetry` when it goes out of scope, so
// that a step that fails or is cancelled (its coroutine destroyed) is counted too.
class StepTimer {
 public:
  StepTimer(Telemetry& telemetry, Step step)
      : telemetry_(telemetry), step_(step), began_(std::chrono::steady_clock::now()) {}
  ~StepTimer() { telemetry_.step_done(step_, std::chrono::steady_clock::now() - began_); }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  Telemetry& telemetry_;
  Step step_;
  std::chrono::steady_clock::time_point began_;
};

// The content type of the exposition text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The service's version, as in the build-information gauge.
[[nodiscard]] std::string_view version() noexcept;

}  // namespace ostrel::server
