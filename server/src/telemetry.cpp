#include "ostrel/server/telemetry.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "ostrel/shared/token.hpp"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION must be defined by the build"
#endif

namespace ostrel_server::telemetry {

namespace {

constexpr std::array<std::string_view, 2> kOutcomes = {"completed", "failed"};
constexpr std::array<std::string_view, 2> kModes = {"component_based", "nonce_based"};

std::size_t mode_index(ostrel_shared::JwtMode mode) noexcept {
  return mode == ostrel_shared::JwtMode::component_based ? 0 : 1;
}

std::uint64_t nanoseconds(Duration d) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Label values may hold any text; the exposition format escapes three characters.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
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

// Appends the HELP and TYPE lines of a family.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A float in the shortest form that reads back exactly ("0.025", "600").
std::string number(double value) {
  return fmt::format("{}", value);
}

// `labels` is empty or `name="value",...` without braces.
void histogram_series(std::string& out, std::string_view name, std::string_view labels,
                      const Histogram::Snapshot& snap) {
  const std::string sep = labels.empty() ? "" : ",";
  for (std::size_t i = 0; i < snap.bounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                   number(snap.bounds[i]), snap.cumulative[i]);
  }
  const std::uint64_t count = snap.cumulative.back();
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, sep,
                 count);
  const std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces,
                 number(snap.sum_seconds), name, braces, count);
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {
  bound_ns_.reserve(bounds.size());
  for (const double b : bounds) bound_ns_.push_back(std::llround(b * 1e9));
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0);
}

void Histogram::observe(Duration elapsed) noexcept {
  const std::uint64_t ns = nanoseconds(elapsed);
  std::size_t i = 0;
  while (i < bound_ns_.size() && static_cast<std::int64_t>(ns) > bound_ns_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  snap.bounds = bounds_;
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
    case Step::slot_wait:
      return "slot_wait";
    case Step::compile:
      return "compile";
    case Step::witness:
      return "witness";
    case Step::prove:
      return "prove";
    case Step::verify:
      return "verify";
  }
  return "slot_wait";
}

ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);

  // /proc/self/stat: the command name (field 2) is in parentheses and may hold
  // blanks, so fields are counted from the last ')'.
  std::ifstream stat_file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                         std::istreambuf_iterator<char>());
  if (const auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
    // Fields 3.. : state is field 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
    for (int n = 3; n <= 24 && (rest >> field); ++n) {
      try {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
        if (n == 22) start_ticks = std::stoull(field);
        if (n == 23) vsize = std::stoull(field);
        if (n == 24) rss_pages = std::stoull(field);
      } catch (const std::exception&) {
        return figures;
      }
    }
    figures.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    figures.virtual_memory_bytes = vsize;
    figures.resident_memory_bytes = rss_pages * static_cast<std::uint64_t>(page > 0 ? page : 0);

    // The start is counted in ticks since boot; /proc/stat's btime is the boot time.
    std::ifstream proc_stat("/proc/stat");
    std::string key;
    while (proc_stat >> key) {
      if (key == "btime") {
        std::uint64_t boot = 0;
        if (proc_stat >> boot) {
          figures.start_time_seconds =
              static_cast<double>(boot) +
              static_cast<double>(start_ticks) / static_cast<double>(ticks);
        }
        break;
      }
      proc_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }

  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    figures.open_fds = count > 0 ? count - 1 : 0;  // without the descriptor of the listing itself
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.max_fds = limit.rlim_cur;
  }
  return figures;
}

Telemetry::Telemetry() {
  for (auto& h : job_duration_) h = std::make_unique<Histogram>(kJobBuckets);
  for (auto& h : step_duration_) h = std::make_unique<Histogram>(kJobBuckets);
}

void Telemetry::job_submitted() noexcept {
  jobs_submitted_.fetch_add(1, std::memory_order_relaxed);
}

void Telemetry::job_queued() noexcept {
  jobs_waiting_.fetch_add(1, std::memory_order_relaxed);
}

void Telemetry::job_started(Duration waited) noexcept {
  jobs_waiting_.fetch_sub(1, std::memory_order_relaxed);
  jobs_running_.fetch_add(1, std::memory_order_relaxed);
  step_done(Step::slot_wait, waited);
}

void Telemetry::job_finished(JobOutcome outcome, Duration total) noexcept {
  const auto i = static_cast<std::size_t>(outcome);
  jobs_running_.fetch_sub(1, std::memory_order_relaxed);
  job_duration_[i]->observe(total);
  jobs_finished_[i].fetch_add(1, std::memory_order_relaxed);
}

void Telemetry::step_done(Step step, Duration elapsed) noexcept {
  step_duration_[static_cast<std::size_t>(step)]->observe(elapsed);
}

void Telemetry::token_issued(ostrel_shared::JwtMode mode) noexcept {
  tokens_issued_[mode_index(mode)].fetch_add(1, std::memory_order_relaxed);
}

void Telemetry::housekeeping_pass(std::uint64_t pruned) noexcept {
  jobs_pruned_.fetch_add(pruned, std::memory_order_relaxed);
  housekeeping_passes_.fetch_add(1, std::memory_order_relaxed);
}

void Telemetry::request_served(std::string_view route, std::string_view method, unsigned status,
                               Duration elapsed) {
  const std::string route_label = route.empty() ? "unmatched" : std::string(route);
  std::lock_guard lock(http_mutex_);
  ++http_requests_[{route_label, std::string(method), status}];
  auto& histogram = http_duration_[route_label];
  if (!histogram) histogram = std::make_unique<Histogram>(kRequestBuckets);
  histogram->observe(elapsed);
}

std::string Telemetry::render(const LiveFigures& live, const ProcessFigures& process) const {
  std::string out;
  out.reserve(16 * 1024);
  const auto counter = [&out](std::string_view name, std::string_view help, std::uint64_t value) {
    family(out, name, "counter", help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  };
  const auto gauge = [&out](std::string_view name, std::string_view help, auto value) {
    family(out, name, "gauge", help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  };

  counter("ostrel_jobs_submitted_total", "Proof jobs accepted by POST /api/proof/generate.",
          jobs_submitted_.load());
  family(out, "ostrel_jobs_finished_total", "counter", "Proof jobs ended, by final status.");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "ostrel_jobs_finished_total{{status=\"{}\"}} {}\n",
                   kOutcomes[i], jobs_finished_[i].load());
  }
  gauge("ostrel_jobs_running", "Proof jobs holding a proof slot.", jobs_running_.load());
  gauge("ostrel_jobs_waiting", "Proof jobs waiting for a proof slot.", jobs_waiting_.load());
  gauge("ostrel_proof_slots", "Proof slots in total (OSTREL_MAX_CONCURRENCY).", live.slots);
  gauge("ostrel_proof_slots_free", "Proof slots free.", live.slots_free);

  family(out, "ostrel_job_duration_seconds", "histogram",
         "Time from a job's submission to its final status, waiting for a slot included.");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    histogram_series(out, "ostrel_job_duration_seconds", fmt::format("status=\"{}\"", kOutcomes[i]),
                     job_duration_[i]->snapshot());
  }
  family(out, "ostrel_job_step_duration_seconds", "histogram",
         "Time one step of a job took: slot_wait, compile (only when the circuit was missing), "
         "witness, prove, verify.");
  for (std::size_t i = 0; i < step_duration_.size(); ++i) {
    histogram_series(out, "ostrel_job_step_duration_seconds",
                     fmt::format("step=\"{}\"", step_name(static_cast<Step>(i))),
                     step_duration_[i]->snapshot());
  }

  {
    std::lock_guard lock(http_mutex_);
    family(out, "ostrel_http_requests_total", "counter",
           "HTTP requests answered, by route pattern, method and status.");
    for (const auto& [key, count] : http_requests_) {
      const auto& [route, method, status] = key;
      fmt::format_to(std::back_inserter(out),
                     "ostrel_http_requests_total{{route=\"{}\",method=\"{}\",status=\"{}\"}} {}\n",
                     escape_label(route), escape_label(method), status, count);
    }
    family(out, "ostrel_http_request_duration_seconds", "histogram",
           "Time from the end of a request's header to its answer being ready, by route pattern.");
    for (const auto& [route, histogram] : http_duration_) {
      histogram_series(out, "ostrel_http_request_duration_seconds",
                       fmt::format("route=\"{}\"", escape_label(route)), histogram->snapshot());
    }
  }

  family(out, "ostrel_tokens_issued_total", "counter",
         "Test tokens issued by POST /api/jwt/generate, by mode.");
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "ostrel_tokens_issued_total{{mode=\"{}\"}} {}\n",
                   kModes[i], tokens_issued_[i].load());
  }
  counter("ostrel_housekeeping_passes_total", "Housekeeping passes completed.",
          housekeeping_passes_.load());
  counter("ostrel_housekeeping_jobs_pruned_total", "Expired jobs removed by housekeeping.",
          jobs_pruned_.load());

  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {}\n",
                 number(process.cpu_seconds));
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
        process.resident_memory_bytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
        process.virtual_memory_bytes);
  gauge("process_open_fds", "Number of open file descriptors.", process.open_fds);
  if (process.max_fds) {
    gauge("process_max_fds", "Maximum number of open file descriptors.", *process.max_fds);
  }
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {}\n",
                 number(process.start_time_seconds));

  family(out, "ostrel_build_info", "gauge", "Always 1; the labels name the build.");
  fmt::format_to(std::back_inserter(out), "ostrel_build_info{{version=\"{}\"}} 1\n",
                 escape_label(version()));
  return out;
}

std::string_view version() noexcept {
  return OSTREL_VERSION;
}

}  // namespace ostrel_server::telemetry
