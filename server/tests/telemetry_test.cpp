/*
 * Checks the metrics registry through the text page it renders. Tests report events such as a
 * submitted job, a finished step or a served request, render the page and look for exact sample
 * lines, while histograms are also read directly through snapshots. Figures the registry does not
 * collect from events, namely proof slots, process data and store state, are handed to the render
 * call. The last test compares the process figures with what the operating system itself reports.
 */
#include "ostrel/server/telemetry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ostrel/login/token.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::server::Histogram;
using ostrel::server::JobOutcome;
using ostrel::server::Step;
using ostrel::server::Telemetry;

// Line ends are dropped, and a last line without one still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines: looking for a sample with the value 1 must not be satisfied by one with
// the value 10, as a substring search would be.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

TEST(Histogram, BoundsAreInclusiveAndCountsCumulative) {
  static constexpr std::array<double, 3> kBounds = {0.01, 0.5, 2};
  Histogram h(kBounds);
  // Values on a bound and one step past it. 10 ms falls under the bound 0.01, while 10 ms + 1 ns
  // goes to 0.5; 2 s still fits the last bound, and 2 s + 1 ns is left to +Inf.
  const struct {
    std::chrono::nanoseconds elapsed;
    std::size_t bucket;  // index of the first bound that holds it; 3 = +Inf only
  } cases[] = {{0ns, 0}, {10ms, 0},     {10ms + 1ns, 1}, {500ms, 1}, {500001us, 2},
               {2s, 2},  {2s + 1ns, 3}, {1h, 3},         {-5ms, 0}};  // a clock that went backwards
                                                                      // counts as zero
  std::array<std::uint64_t, 4> expected{};
  std::int64_t sum_ns = 0;
  for (const auto& c : cases) {
    h.observe(c.elapsed);
    // Counts are cumulative, so a value raises its own bucket and each one after it: for bucket 1
    // that means the entries 1, 2 and 3, the last being +Inf.
    for (std::size_t i = c.bucket; i < expected.size(); ++i) ++expected[i];
    // A negative duration adds nothing to the sum but is still counted as an observation, in all
    // four entries.
    sum_ns += std::max<std::int64_t>(0, c.elapsed.count());
    const Histogram::Snapshot snap = h.snapshot();
    ASSERT_EQ(snap.cumulative.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(snap.cumulative[i], expected[i]) << i;
    EXPECT_DOUBLE_EQ(snap.sum_seconds, static_cast<double>(sum_ns) / 1e9);
  }
}

TEST(Histogram, ConcurrentObservationsAreAllCounted) {
  Histogram h(ostrel::server::kRequestBuckets);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      // Thread t records values from t ms to t ms + 6 µs, so the threads do not all work on the
      // same bucket.
      for (int i = 0; i < 10000; ++i) h.observe(std::chrono::microseconds(t * 1000 + i % 7));
    });
  }
  for (auto& th : threads) th.join();
  // The last entry is the +Inf bucket, which holds each observation: 4 × 10000.
  EXPECT_EQ(h.snapshot().cumulative.back(), 40000u);
}

TEST(Telemetry, FreshRegistryShowsEveryFixedSeriesAtZero) {
  Telemetry telemetry;
  // The two slot figures are supplied by the caller at render time, so they show 3 on a registry
  // that has seen no events.
  const std::string page = telemetry.render({3, 3}, {});
  for (const std::string& line : std::vector<std::string>{
           "ostrel_jobs_submitted_total 0",
           "ostrel_jobs_finished_total{status=\"completed\"} 0",
           "ostrel_jobs_finished_total{status=\"failed\"} 0",
           "ostrel_jobs_running 0",
           "ostrel_jobs_waiting 0",
           "ostrel_proof_slots 3",
           "ostrel_proof_slots_free 3",
           "ostrel_job_duration_seconds_count{status=\"failed\"} 0",
           "ostrel_job_step_duration_seconds_bucket{step=\"slot_wait\",le=\"0.01\"} 0",
           "ostrel_job_step_duration_seconds_bucket{step=\"verify\",le=\"600\"} 0",
           "ostrel_job_step_duration_seconds_bucket{step=\"compile\",le=\"+Inf\"} 0",
           "ostrel_tokens_issued_total{mode=\"nonce_based\"} 0",
           "ostrel_tokens_issued_total{mode=\"component_based\"} 0",
           "ostrel_housekeeping_passes_total 0",
           "ostrel_housekeeping_jobs_pruned_total 0",
           "ostrel_build_info{version=\"" + std::string(ostrel::server::version()) + "\"} 1",
       }) {
    EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
  }
  // No HTTP series before the first request, but the families are announced.
  EXPECT_TRUE(has_line(page, "# TYPE ostrel_http_requests_total counter"));
  // Samples of this family carry labels, so the name followed by a brace finds a sample but not
  // the HELP or TYPE lines.
  EXPECT_EQ(page.find("ostrel_http_requests_total{"), std::string::npos);
}

// Each family is announced once, before its samples, and every sample line
// belongs to the family announced last.
TEST(Telemetry, FamiliesAreAnnouncedOnceBeforeTheirSamples) {
  Telemetry telemetry;
  // Gives the labelled request family and a step histogram some samples, so that the loop below
  // meets more than zero values.
  telemetry.request_served("/health", "GET", 200, 1ms);
  telemetry.step_done(Step::kProve, 3s);
  ostrel::server::ProcessFigures process;
  process.max_fds = 1024;
  const std::string page = telemetry.render({2, 1}, process);
  std::set<std::string> announced;
  std::string current;
  for (const auto& line : lines_of(page)) {
    ASSERT_FALSE(line.empty());
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // Skips the 7 characters of "# TYPE "; the family name and its type remain.
      std::istringstream words(line.substr(7));
      std::string type;
      words >> current >> type;
      // The insertion reports false when the name is already there, which is how a second
      // announcement is caught.
      EXPECT_TRUE(announced.insert(current).second) << current;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      continue;
    }
    // A sample's name ends at the opening brace of its labels or, without labels, at the space
    // before the value.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    // A histogram is announced under its bare name, but its samples end in _bucket, _sum or
    // _count.
    const bool own = name == current || name == current + "_bucket" || name == current + "_sum" ||
                     name == current + "_count";
    EXPECT_TRUE(own) << line << " after family " << current;
  }
  EXPECT_TRUE(announced.count("process_max_fds"));
}

TEST(Telemetry, EventsMoveTheirSeries) {
  Telemetry telemetry;
  telemetry.job_submitted();
  telemetry.job_submitted();
  telemetry.job_queued();
  telemetry.job_queued();
  // Moves one job from waiting to running and records its wait of 20 ms as the slot_wait step.
  // That is above 0.01 s and below 0.025 s, hence 0 in the one bucket and 1 in the next.
  telemetry.job_started(20ms);  // one running, one still waiting
  std::string page = telemetry.render({1, 0}, {});
  EXPECT_TRUE(has_line(page, "ostrel_jobs_submitted_total 2"));
  EXPECT_TRUE(has_line(page, "ostrel_jobs_running 1"));
  EXPECT_TRUE(has_line(page, "ostrel_jobs_waiting 1"));
  EXPECT_TRUE(
      has_line(page, "ostrel_job_step_duration_seconds_bucket{step=\"slot_wait\",le=\"0.01\"} 0"));
  EXPECT_TRUE(
      has_line(page, "ostrel_job_step_duration_seconds_bucket{step=\"slot_wait\",le=\"0.025\"} 1"));

  // Takes the job out of the running gauge and records 90 s under its outcome: not within 60, but
  // within 120.
  telemetry.job_finished(JobOutcome::kFailed, 90s);
  telemetry.token_issued(ostrel::login::JwtMode::kNonceBased);
  telemetry.housekeeping_pass(3);
  // A pass that removed nothing still counts as a pass: 2 passes in total, 3 + 0 = 3 jobs pruned.
  telemetry.housekeeping_pass(0);
  telemetry.request_served("/api/proof/status/:job_id", "GET", 400, 2ms);
  telemetry.request_served("/api/proof/status/:job_id", "GET", 400, 3ms);
  // The request counter is split by route, method and status, the duration histogram by route
  // alone. The GETs of 2 ms and 3 ms and this HEAD of 3 ms therefore share one histogram: 1 within
  // 2.5 ms, 3 within 5 ms.
  telemetry.request_served("/api/proof/status/:job_id", "HEAD", 200, 3ms);
  // An empty route stands for a request that matched none, and is rendered as "unmatched".
  telemetry.request_served("", "OTHER", 404, 1us);
  page = telemetry.render({1, 1}, {});
  for (const std::string& line : std::vector<std::string>{
           "ostrel_jobs_running 0",
           "ostrel_jobs_finished_total{status=\"failed\"} 1",
           "ostrel_jobs_finished_total{status=\"completed\"} 0",
           "ostrel_job_duration_seconds_bucket{status=\"failed\",le=\"60\"} 0",
           "ostrel_job_duration_seconds_bucket{status=\"failed\",le=\"120\"} 1",
           "ostrel_job_duration_seconds_sum{status=\"failed\"} 90",
           "ostrel_job_duration_seconds_count{status=\"failed\"} 1",
           "ostrel_tokens_issued_total{mode=\"nonce_based\"} 1",
           "ostrel_housekeeping_passes_total 2",
           "ostrel_housekeeping_jobs_pruned_total 3",
           "ostrel_http_requests_total{route=\"/api/proof/status/:job_id\",method=\"GET\","
           "status=\"400\"} 2",
           "ostrel_http_requests_total{route=\"/api/proof/status/:job_id\",method=\"HEAD\","
           "status=\"200\"} 1",
           "ostrel_http_requests_total{route=\"unmatched\",method=\"OTHER\",status=\"404\"} 1",
           "ostrel_http_request_duration_seconds_count{route=\"/api/proof/status/:job_id\"} 3",
           "ostrel_http_request_duration_seconds_bucket{route=\"/api/proof/status/:job_id\","
           "le=\"0.0025\"} 1",
           "ostrel_http_request_duration_seconds_bucket{route=\"/api/proof/status/:job_id\","
           "le=\"0.005\"} 3",
       }) {
    EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
  }
}

// The store's figures: reachable or not, and the fleet's size and queue only
// when known.
TEST(Telemetry, StoreFiguresShowReachabilityAndFleetSize) {
  Telemetry telemetry;
  // Default figures count as a reachable store of unknown fleet size, the second case has 3
  // replicas and 7 queued jobs, and the third is unreachable.
  const struct {
    ostrel::server::StoreFigures store;
    std::string up_line;
    std::optional<std::string> fleet_line;
  } cases[] = {
      {{}, "ostrel_store_up 1", std::nullopt},
      {{true, 3, 7}, "ostrel_store_up 1", "ostrel_fleet_replicas 3"},
      {{false, std::nullopt, std::nullopt}, "ostrel_store_up 0", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string page = telemetry.render({1, 1}, {}, c.store);
    EXPECT_TRUE(has_line(page, "# TYPE ostrel_store_up gauge")) << page;
    EXPECT_TRUE(has_line(page, c.up_line)) << page;
    if (c.fleet_line) {
      EXPECT_TRUE(has_line(page, "# TYPE ostrel_fleet_replicas gauge")) << page;
      EXPECT_TRUE(has_line(page, *c.fleet_line)) << page;
      EXPECT_TRUE(has_line(page, "ostrel_fleet_jobs_queued 7")) << page;
    } else {
      // An unknown size must leave the family out completely; a zero would claim an empty fleet.
      EXPECT_EQ(page.find("ostrel_fleet_replicas"), std::string::npos) << page;
      EXPECT_EQ(page.find("ostrel_fleet_jobs_queued"), std::string::npos) << page;
    }
  }
}

TEST(Telemetry, LabelValuesAreEscaped) {
  Telemetry telemetry;
  // The route holds a quote, a backslash and a real line break. In the page each becomes a
  // two-character escape; an unescaped line break would split the sample over two lines, and the
  // whole-line comparison would fail.
  telemetry.request_served("/a\"b\\c\nd", "GET", 200, 1ms);
  const std::string page = telemetry.render({1, 1}, {});
  EXPECT_TRUE(has_line(
      page, R"(ostrel_http_requests_total{route="/a\"b\\c\nd",method="GET",status="200"} 1)"))
      << page;
}

TEST(Telemetry, ProcessFiguresMatchTheOperatingSystem) {
  const auto before = ostrel::server::read_process_figures();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto after = ostrel::server::read_process_figures();
  ::close(fd);
  // Whatever descriptors the reading itself needs are the same in both calls, so the difference is
  // just the one opened in between. This requires that nothing else in the process opens or closes
  // files meanwhile.
  EXPECT_EQ(after.open_fds, before.open_fds + 1);
  EXPECT_GT(before.resident_memory_bytes, 0u);
  EXPECT_GE(before.virtual_memory_bytes, before.resident_memory_bytes);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited number of descriptors is reported as no value, not as a huge number.
  if (limit.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(before.max_fds);
  } else {
    EXPECT_EQ(before.max_fds, limit.rlim_cur);
  }

  // CPU time: between what getrusage saw just before and just after the read.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return t.tv_sec + t.tv_usec / 1e6;
  };
  // User and system time together, because the figure under test covers both.
  const double cpu_before = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const auto figures = ostrel::server::read_process_figures();
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu_after = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // The length of one clock tick, for example 0.01 s at 100 ticks per second. Two ticks of slack
  // on either side absorb the coarser resolution of tick-based accounting.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_GE(figures.cpu_seconds, cpu_before - 2 * tick);
  EXPECT_LE(figures.cpu_seconds, cpu_after + 2 * tick);

  // Started before now and, for a test program, not long ago.
  const double now = static_cast<double>(std::time(nullptr));
  // std::time() cuts off the fraction of the current second, so a process that has just started
  // may seem to lie up to a second ahead.
  EXPECT_LE(figures.start_time_seconds, now + 1);
  EXPECT_GT(figures.start_time_seconds, now - 3600);
}

}  // namespace
