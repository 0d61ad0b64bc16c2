/*
 * Collects the server's counters, gauges and latency histograms and renders them as one page in
 * the Prometheus text format. Job, token and request events arrive through small methods that
 * update atomics; only the HTTP series, which appear as routes are used, sit in maps behind a
 * shared mutex. Process figures are read from /proc by a separate function, and render joins them
 * with the stored counts and the figures its caller passes in. Values are read one after another
 * while updates go on, so a page is not a snapshot of a single instant.
 */
#include "ostrel/server/telemetry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "ostrel/core/fs.hpp"
#include "ostrel/login/token.hpp"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION must be defined by the build"
#endif

namespace ostrel::server {

namespace {

// Indexed by the numeric value of JobOutcome: job_finished counts at that index and render picks
// the label by it, so the order here must follow the enum.
constexpr std::array<std::string_view, 2> kOutcomes = {"completed", "failed"};
// Same order as the indexes mode_index returns; changing one without the other would swap the
// labels.
constexpr std::array<std::string_view, 2> kModes = {"component_based", "nonce_based"};

std::size_t mode_index(ostrel::login::JwtMode mode) noexcept {
  return mode == ostrel::login::JwtMode::kComponentBased ? 0 : 1;
}

// A negative duration counts as zero. Cast straight to unsigned, -1 would become about 1.8e19 and
// ruin a histogram's sum.
std::uint64_t nanoseconds(Duration d) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Label values may hold any text; the exposition format escapes three characters.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // The backslash needs escaping as well as the quote, or a value ending in a backslash would
    // swallow the closing quote of its label.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A number as written on the page: integers in decimal, floats in the
// shortest form that reads back exactly ("0.025", "600", "1.5e-06").
template <class Number>
void append_number(std::string& out, Number value) {
  // Room enough for the longest results: 20 characters for a 64-bit integer and 24 for the
  // shortest form of a double.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

std::string number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

// The exposition text under construction. Lines are put together from their
// pieces with plain appends: formatting each of a page's few hundred lines
// with fmt costs about ten times as much.
class Page {
 public:
  // A starting size that spares repeated regrowth, not a limit; a longer page still grows.
  Page() { text_.reserve(32 * 1024); }

  // The HELP and TYPE lines of a family.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    put("# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n");
  }

  // `name{labels} value`; `labels` is empty or `a="x",b="y"` without braces.
  template <class Number>
  void sample(std::string_view name, std::string_view labels, Number value) {
    put(name);
    if (!labels.empty()) put("{", labels, "}");
    put(" ");
    append_number(text_, value);
    put("\n");
  }

  // The _bucket, _sum and _count lines of one histogram series.
  void histogram(std::string_view name, std::string_view labels, const Histogram::Snapshot& snap) {
    // The le label needs a comma only when others precede it: `{le="1"}` alone, but
    // `{step="prove",le="1"}`.
    const std::string_view sep = labels.empty() ? "" : ",";
    // Taken from the last bucket and not counted separately, so that _count and the +Inf bucket
    // agree even while observations keep arriving. The vector must not be empty; snapshot() puts
    // in one entry more than there are bounds.
    const std::uint64_t count = snap.cumulative.back();
    for (std::size_t i = 0; i <= snap.bounds.size(); ++i) {
      const std::string_view le =
          i < snap.bounds.size() ? std::string_view(snap.bound_texts[i]) : "+Inf";
      put(name, "_bucket{", labels, sep, "le=\"", le, "\"} ");
      append_number(text_, snap.cumulative[i]);
      put("\n");
    }
    put(name, "_sum");
    if (!labels.empty()) put("{", labels, "}");
    put(" ");
    append_number(text_, snap.sum_seconds);
    put("\n", name, "_count");
    if (!labels.empty()) put("{", labels, "}");
    put(" ");
    append_number(text_, count);
    put("\n");
  }

  // Moves the text out, so this must be the last call on a page.
  [[nodiscard]] std::string take() { return std::move(text_); }

 private:
  // Takes only pieces that convert to a string_view; numbers go through append_number.
  template <class... Pieces>
  void put(const Pieces&... pieces) {
    (text_.append(std::string_view(pieces)), ...);
  }
  std::string text_;
};

// `name="value"` with the value escaped.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label(value) + "\"";
}

}  // namespace

// Prepares each bound in two forms: whole nanoseconds, so that observe() compares integers, and
// label text, so that rendering need not format it again. The bounds must ascend, because
// observe() stops at the first one that is not below the value. The one extra counter takes values
// above the last bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {
  bound_ns_.reserve(bounds.size());
  bound_texts_.reserve(bounds.size());
  for (const double b : bounds) {
    // Rounded, not truncated, since the product can land just under the whole number; 0.025 gives
    // 25000000.
    bound_ns_.push_back(std::llround(b * 1e9));
    bound_texts_.push_back(number(b));
  }
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0);
}

// Adds to one bucket only; snapshot() makes the counts cumulative. Upper bounds are inclusive, as
// "le" requires: with bounds 0.1 and 0.5, a value of 100 ms goes to bucket 0, 300 ms to bucket 1
// and 2 s to the overflow bucket 2.
void Histogram::observe(Duration elapsed) noexcept {
  const std::uint64_t ns = nanoseconds(elapsed);
  std::size_t i = 0;
  while (i < bound_ns_.size() && static_cast<std::int64_t>(ns) > bound_ns_[i]) ++i;
  // The count and the sum are two separate atomic steps, so a snapshot taken between them can hold
  // an observation in its buckets but not yet in its sum.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals, as the exposition format wants them:
// counts of 2, 0 and 3 become 2, 2 and 5, the last being the number of all observations read.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  snap.bounds = bounds_;
  snap.bound_texts = bound_texts_;
  snap.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snap.cumulative.push_back(running);
  }
  snap.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return snap;
}

std::string_view step_name(Step step) noexcept {
  switch (step) {
    case Step::kSlotWait:
      return "slot_wait";
    case Step::kCompile:
      return "compile";
    case Step::kWitness:
      return "witness";
    case Step::kProve:
      return "prove";
    case Step::kVerify:
      return "verify";
  }
  // Reached only by a value that matches no case. With no default in the switch, compilers can
  // warn when a new Step lacks a name.
  return "slot_wait";
}

namespace {

// A whole small file of /proc (read in one go: /proc files are generated on
// each read), or empty when it cannot be read.
std::string read_proc_file(const char* path) {
  std::string out;
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts at the
  // same time.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  (void)ostrel::core::read_to_end(fd, out);
  ::close(fd);
  return out;
}

// The boot time (seconds since the epoch) from /proc/stat's btime line. It
// never changes, and /proc/stat is costly to generate, so it is read once.
std::optional<std::uint64_t> boot_time() {
  // The language runs this initialiser once even if several threads arrive together. A failed read
  // is cached too and not tried again.
  static const std::optional<std::uint64_t> cached = []() -> std::optional<std::uint64_t> {
    std::ifstream proc_stat("/proc/stat");
    std::string key;
    while (proc_stat >> key) {
      if (key == "btime") {
        std::uint64_t boot = 0;
        if (proc_stat >> boot) return boot;
        return std::nullopt;
      }
      // Drops the rest of the line, so that the next word read is again the first of a line and no
      // value is mistaken for a key.
      proc_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }();
  return cached;
}

}  // namespace

// Reports no error to the caller: a figure whose source cannot be read keeps the value
// ProcessFigures starts with.
ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);

  // /proc/self/stat: the command name (field 2) is in parentheses and may hold
  // blanks, so fields are counted from the last ')'.
  const std::string stat = read_proc_file("/proc/self/stat");
  // The last ')' matters because the name may contain one itself: in `7 (a) b) S 1` the state
  // follows the second. The check on ticks guards the divisions below.
  if (const auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    // Field 3 (the state) follows ") "; utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    std::array<std::uint64_t, 25> field{};
    const char* p = stat.c_str() + close + 1;
    // n is the field's number as /proc counts them, so field[14] is utime without any offset;
    // entries 0 to 2 stay unused.
    for (int n = 3; n <= 24; ++n) {
      while (*p == ' ') ++p;
      if (*p == '\0') return figures;
      char* end = nullptr;
      // A word without digits reads as 0, and a negative field wraps to a huge number; neither
      // happens to the fields used below.
      field[n] = std::strtoull(p, &end, 10);
      // The state is a letter, not a number: skip the word either way.
      p = end != p ? end : p + std::strcspn(p, " ");
    }
    // CPU time is counted in clock ticks: with 100 ticks a second, a utime of 250 and a stime of
    // 50 make 3 seconds.
    figures.cpu_seconds = static_cast<double>(field[14] + field[15]) / static_cast<double>(ticks);
    figures.virtual_memory_bytes = field[23];
    // vsize is already in bytes but rss is in pages: 1000 pages of 4096 bytes make 4096000.
    figures.resident_memory_bytes = field[24] * static_cast<std::uint64_t>(page > 0 ? page : 0);
    // The start is counted in ticks since boot.
    if (const auto boot = boot_time()) {
      // With a boot time of 1000, a starttime of 250 and 100 ticks a second, the process started
      // at 1002.5.
      figures.start_time_seconds =
          static_cast<double>(*boot) + static_cast<double>(field[22]) / static_cast<double>(ticks);
    }
  }

  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Leaves out "." and ".."; the other entries are one per open descriptor.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    figures.open_fds = count > 0 ? count - 1 : 0;  // without the descriptor of the listing itself
  }
  // With no limit set, or when the call fails, max_fds stays empty and render() leaves the metric
  // out.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.max_fds = limit.rlim_cur;
  }
  return figures;
}

Telemetry::Telemetry() {
  // Every slot is filled here because job_finished(), step_done() and render() dereference them
  // without a check.
  for (auto& h : job_duration_) h = std::make_unique<Histogram>(kJobBuckets);
  for (auto& h : step_duration_) h = std::make_unique<Histogram>(kJobBuckets);
}

void Telemetry::job_submitted() noexcept {
  jobs_submitted_.fetch_add(1, std::memory_order_relaxed);
}

// Must be paired with a later job_started(), which takes the job out of the waiting gauge again.
void Telemetry::job_queued() noexcept {
  jobs_waiting_.fetch_add(1, std::memory_order_relaxed);
}

// Moves a job from waiting to running. The gauges change one after the other, so a page rendered
// in between can show the job in neither. run_job calls this even for a job that came with its
// slot, which then records a wait close to zero.
void Telemetry::job_started(Duration waited) noexcept {
  jobs_waiting_.fetch_sub(1, std::memory_order_relaxed);
  jobs_running_.fetch_add(1, std::memory_order_relaxed);
  step_done(Step::kSlotWait, waited);
}

// Closes what job_started() opened. Each started job needs exactly one call of this or of
// job_abandoned(), or the running gauge drifts. The total that run_job passes includes the wait
// for a slot.
void Telemetry::job_finished(JobOutcome outcome, Duration total) noexcept {
  const auto i = static_cast<std::size_t>(outcome);
  jobs_running_.fetch_sub(1, std::memory_order_relaxed);
  job_duration_[i]->observe(total);
  jobs_finished_[i].fetch_add(1, std::memory_order_relaxed);
}

// Takes a run with a lost lease out of the running gauge without recording an outcome or a
// duration, since the job did not end here.
void Telemetry::job_abandoned() noexcept {
  jobs_running_.fetch_sub(1, std::memory_order_relaxed);
}

// The enum's value is the index, and render() casts the index back to a Step to find its name.
void Telemetry::step_done(Step step, Duration elapsed) noexcept {
  step_duration_[static_cast<std::size_t>(step)]->observe(elapsed);
}

void Telemetry::token_issued(ostrel::login::JwtMode mode) noexcept {
  tokens_issued_[mode_index(mode)].fetch_add(1, std::memory_order_relaxed);
}

void Telemetry::submission_refused_queue_full() noexcept {
  submissions_refused_queue_full_.fetch_add(1, std::memory_order_relaxed);
}

// A pass that pruned nothing still counts as a pass.
void Telemetry::housekeeping_pass(std::uint64_t pruned) noexcept {
  jobs_pruned_.fetch_add(pruned, std::memory_order_relaxed);
  housekeeping_passes_.fetch_add(1, std::memory_order_relaxed);
}

// Looks the series up under a shared lock first, which suffices once a route, method and status
// have been seen. Only a request that needs a new series goes on to the exclusive lock.
void Telemetry::request_served(std::string_view route, std::string_view method, unsigned status,
                               Duration elapsed) {
  // Requests that matched no route share one label, so they do not each open a series of their
  // own.
  const std::string_view route_label = route.empty() ? std::string_view("unmatched") : route;
  // Made of views, so that the usual lookup builds no strings.
  const std::tuple<std::string_view, std::string_view, unsigned> key{route_label, method, status};
  {
    const std::shared_lock lock(http_mutex_);
    const auto count = http_requests_.find(key);
    const auto histogram = http_duration_.find(route_label);
    // Both entries must exist before either is touched: updating one and then falling through
    // would count the request twice. The shared lock guards only the shape of the maps; the values
    // are atomic, so several threads may update them together.
    if (count != http_requests_.end() && histogram != http_duration_.end()) {
      count->second.fetch_add(1, std::memory_order_relaxed);
      histogram->second->observe(elapsed);
      return;
    }
  }
  // Another thread may have added the same series between the two locks, so both lookups are
  // repeated before anything is inserted.
  const std::lock_guard lock(http_mutex_);
  auto count = http_requests_.find(key);
  if (count == http_requests_.end()) {
    // Constructed in place because an atomic can be neither copied nor moved. The key gets its own
    // strings, as the caller's views may not outlive the call; the count starts at 0 and is raised
    // just below.
    count =
        http_requests_
            .emplace(std::piecewise_construct,
                     std::forward_as_tuple(std::string(route_label), std::string(method), status),
                     std::forward_as_tuple(0))
            .first;
  }
  count->second.fetch_add(1, std::memory_order_relaxed);
  // Durations are kept per route alone: GET answers of 200 and 404 on one route make two counters
  // but share one histogram.
  auto histogram = http_duration_.find(route_label);
  if (histogram == http_duration_.end()) {
    histogram = http_duration_
                    .emplace(std::string(route_label), std::make_unique<Histogram>(kRequestBuckets))
                    .first;
  }
  histogram->second->observe(elapsed);
}

// Each family's HELP and TYPE lines come right before all its samples, because the format expects
// a family in one block. An optional figure without a value is left out, since a 0 would read as a
// real measurement.
std::string Telemetry::render(const LiveFigures& live, const ProcessFigures& process,
                              const StoreFigures& store) const {
  Page page;
  const auto counter = [&page](std::string_view name, std::string_view help, std::uint64_t value) {
    page.family(name, "counter", help);
    page.sample(name, "", value);
  };
  // The value keeps its own type, so byte counts print as integers and the start time as a float.
  const auto gauge = [&page](std::string_view name, std::string_view help, auto value) {
    page.family(name, "gauge", help);
    page.sample(name, "", value);
  };

  counter("ostrel_jobs_submitted_total", "Proof jobs accepted by POST /api/proof/generate.",
          jobs_submitted_.load());
  page.family("ostrel_submissions_refused_total", "counter",
              "Proof submissions refused without making a job, by reason.");
  page.sample("ostrel_submissions_refused_total", label("reason", "queue_full"),
              submissions_refused_queue_full_.load());
  page.family("ostrel_jobs_finished_total", "counter", "Proof jobs ended, by final status.");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    page.sample("ostrel_jobs_finished_total", label("status", kOutcomes[i]),
                jobs_finished_[i].load());
  }
  gauge("ostrel_jobs_running", "Proof jobs holding a proof slot.", jobs_running_.load());
  gauge("ostrel_jobs_waiting", "Proof jobs waiting for a proof slot.", jobs_waiting_.load());
  gauge("ostrel_proof_slots", "Proof slots in total (OSTREL_MAX_CONCURRENCY).", live.slots);
  gauge("ostrel_proof_slots_free", "Proof slots free.", live.slots_free);
  if (live.redis_writable) {
    gauge("ostrel_redis_writable",
          "1 while Redis takes writes; 0 while it refuses them or cannot be reached.",
          std::uint64_t{*live.redis_writable ? 1u : 0u});
  }
  if (live.redis_persistent) {
    gauge("ostrel_redis_persistence",
          "1 when Redis keeps an append-only file or snapshots; 0 when a restart loses its data.",
          std::uint64_t{*live.redis_persistent ? 1u : 0u});
  }
  gauge("ostrel_store_up",
        "Whether this replica can reach its job store: 1 yes, 0 no (always 1 without Redis).",
        std::uint64_t{store.up ? 1U : 0U});
  if (store.fleet_replicas) {
    gauge("ostrel_fleet_replicas", "Replicas alive in the fleet, as the job store reports them.",
          *store.fleet_replicas);
  }
  if (store.fleet_queued) {
    gauge("ostrel_fleet_jobs_queued",
          "Proof jobs waiting for a proof slot in the whole fleet, as the job store reports them.",
          *store.fleet_queued);
  }

  page.family("ostrel_job_duration_seconds", "histogram",
              "Time from a job's submission to its final status, waiting for a slot included.");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    page.histogram("ostrel_job_duration_seconds", label("status", kOutcomes[i]),
                   job_duration_[i]->snapshot());
  }
  page.family("ostrel_job_step_duration_seconds", "histogram",
              "Time one step of a job took: slot_wait, compile (only when the circuit was "
              "missing), witness, prove, verify.");
  for (std::size_t i = 0; i < step_duration_.size(); ++i) {
    page.histogram("ostrel_job_step_duration_seconds",
                   label("step", step_name(static_cast<Step>(i))), step_duration_[i]->snapshot());
  }

  {
    // One lock spans both maps, so no series can be added while they are walked. Requests on known
    // series still get their shared lock and may raise values meanwhile; a request that needs a
    // new series waits.
    const std::shared_lock lock(http_mutex_);
    page.family("ostrel_http_requests_total", "counter",
                "HTTP requests answered, by route pattern, method and status.");
    for (const auto& [key, count] : http_requests_) {
      const auto& [route, method, status] = key;
      page.sample("ostrel_http_requests_total",
                  label("route", route) + "," + label("method", method) + "," +
                      label("status", std::to_string(status)),
                  count.load(std::memory_order_relaxed));
    }
    page.family("ostrel_http_request_duration_seconds", "histogram",
                "Time from the end of a request's header to its answer being ready, by route "
                "pattern.");
    for (const auto& [route, histogram] : http_duration_) {
      page.histogram("ostrel_http_request_duration_seconds", label("route", route),
                     histogram->snapshot());
    }
  }

  page.family("ostrel_tokens_issued_total", "counter",
              "Test tokens issued by POST /api/jwt/generate, by mode.");
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    page.sample("ostrel_tokens_issued_total", label("mode", kModes[i]), tokens_issued_[i].load());
  }
  counter("ostrel_housekeeping_passes_total", "Housekeeping passes completed.",
          housekeeping_passes_.load());
  counter("ostrel_housekeeping_jobs_pruned_total", "Expired jobs removed by housekeeping.",
          jobs_pruned_.load());

  // Written without the counter helper, whose integer parameter would cut 3.75 seconds down to 3.
  page.family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  page.sample("process_cpu_seconds_total", "", process.cpu_seconds);
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
        process.resident_memory_bytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
        process.virtual_memory_bytes);
  gauge("process_open_fds", "Number of open file descriptors.", process.open_fds);
  if (process.max_fds) {
    gauge("process_max_fds", "Maximum number of open file descriptors.", *process.max_fds);
  }
  gauge("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
        process.start_time_seconds);

  page.family("ostrel_build_info", "gauge", "Always 1; the labels name the build.");
  page.sample("ostrel_build_info", label("version", version()), 1);
  return page.take();
}

std::string_view version() noexcept {
  return OSTREL_VERSION;
}

}  // namespace ostrel::server
