/*
 * Checks the server's job table, its JSON forms, the digest of the verification key and the
 * housekeeping that drops expired jobs. Time comes from one settable global clock, which the
 * states built here read through a function pointer, so a test moves the clock first and then
 * calls the operation whose timestamps it checks. Coroutines are driven to their end by a helper;
 * a housekeeping pass gets its own event loop and a one-thread blocking pool. The key and
 * housekeeping tests work on real files in temporary directories, and log output is captured to
 * prove what is and is not warned about.
 */
#include "ostrel/server/state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "ostrel/core/json.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/server/housekeeping.hpp"
#include "ostrel/testing/log_capture.hpp"
#include "ostrel/testing/process.hpp"
#include "run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace ostrel::server;
using ostrel::UtcTime;
using ostrel::Uuid;

// Seconds and nanoseconds since the epoch; this start value prints as 2025-03-01T08:15:30.123Z.
// The variable is shared by the tests and keeps whatever the last one left, so a test that expects
// fixed instants has to set it first.
UtcTime g_now{1740816930, 123'000'000};
UtcTime test_clock() {
  return g_now;
}

using ostrel::testkit::run;

// The state holds a pointer to the clock function, not an instant, so a later assignment to g_now
// shows up in its next reading. The retention given here goes only into the configuration; records
// made by insert() carry their own.
std::shared_ptr<ServerState> make_state(std::uint64_t permits = 2, std::uint64_t retention = 86400,
                                        std::filesystem::path workspace = "target/circuit/server") {
  auto cfg = std::make_shared<ostrel::server::ServerConfig>();
  cfg->max_concurrency = permits;
  cfg->job_retention = ostrel::server::Seconds(retention);
  cfg->workspace_root = std::move(workspace);
  return std::make_shared<ServerState>(cfg, &test_clock);
}

// Puts a record straight into the wanted phase without the mark operations, so started_at,
// finished_at and result stay unset even for a completed job. The returned record is the local one
// as it was inserted and does not follow later changes in the table.
JobRecord insert(ServerState& s, JobPhase phase, std::uint64_t retention = 86400) {
  JobRecord r =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(retention));
  r.phase = phase;
  run(s.insert_job(r));
  return r;
}

TEST(JobRecord, FreshRecordJson) {
  // Set again here because another test may have moved the shared clock.
  g_now = {1740816930, 123'000'000};
  const JobRecord r =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(86400));
  // Only the seconds move, 1740816930 + 86400 = 1740903330; the fraction is carried over
  // unchanged.
  EXPECT_EQ(r.expires_at, (UtcTime{1740816930 + 86400, 123'000'000}));
  const auto json = to_json(r);
  ASSERT_TRUE(json);
  // Comparing the whole text fixes the key order as well as the values, and shows that unset
  // fields are written as null instead of being left out.
  EXPECT_EQ(ostrel::core::to_compact(*json),
            "{\"id\":\"" + r.id.to_string() +
                "\",\"phase\":\"pending\",\"created_at\":\"2025-03-01T08:15:30.123Z\","
                "\"updated_at\":\"2025-03-01T08:15:30.123Z\",\"error\":null,"
                "\"expires_at\":\"2025-03-02T08:15:30.123Z\",\"started_at\":null,"
                "\"finished_at\":null,\"result\":null}");
}

TEST(JobRecord, RetentionBeyondTheRangeCountsAsZero) {
  // Adding UINT64_MAX seconds to the current time has no representable result. The expiry then
  // falls back to the creation instant, which makes the job due for pruning one nanosecond later
  // instead of wrapping to some arbitrary date.
  const JobRecord r =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(UINT64_MAX));
  EXPECT_EQ(r.expires_at, g_now);
}

TEST(JobResult, JsonOrderAndNonUtf8Paths) {
  // The initialiser is positional, so it depends on the declaration order of the fields: input,
  // metadata, witness, proof, public, verification key, duration. Two swapped paths would still
  // compile and show up only in the text comparison below.
  JobResult res{"/j/inputs/input.json",
                "/j/inputs/metadata.json",
                "/j/outputs/witness.wtns",
                "/j/outputs/proofs/proof.json",
                "/j/outputs/proofs/public.json",
                "/a/verifying/verification_key.json",
                1234};
  const auto json = to_json(res);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      ostrel::core::to_compact(*json),
      R"({"input_path":"/j/inputs/input.json","metadata_path":"/j/inputs/metadata.json",)"
      R"("witness_path":"/j/outputs/witness.wtns","proof_path":"/j/outputs/proofs/proof.json",)"
      R"("public_path":"/j/outputs/proofs/public.json",)"
      R"("verification_key_path":"/a/verifying/verification_key.json","duration_ms":1234})");
  // The byte 0xFF occurs in no valid UTF-8 sequence, while a Linux file name may contain it. The
  // conversion has to fail as a whole instead of emitting broken JSON. The hex escape ends at the
  // slash because that is not a hex digit.
  res.proof_path = "/j/\xFF/proof.json";
  const auto bad = to_json(res);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ServerState, MetricsOnEmptyAndMixedTables) {
  auto s = make_state();
  const JobMetrics empty = run(s->job_metrics());
  EXPECT_EQ(ostrel::core::to_compact(to_json(empty)),
            R"({"total":0,"pending":0,"witness":0,"proving":0,"verifying":0,"completed":0,)"
            R"("failed":0,"active":0,"oldest_created_at":null,"latest_updated_at":null})");
  // Before the first pass there is no cleanup record at all, as opposed to one full of zeros.
  // run_pass() dereferences this value, which works only because a pass has stored one by then.
  EXPECT_FALSE(run(s->cleanup_metrics()));

  // Four records at three instants: the first insert fixes the oldest creation time and the last
  // one the latest update, with a 5 ns fraction to show that nothing is rounded.
  g_now = {1000, 0};
  insert(*s, JobPhase::kPending);
  g_now = {2000, 0};
  insert(*s, JobPhase::kProving);
  insert(*s, JobPhase::kCompleted);
  g_now = {3000, 5};
  insert(*s, JobPhase::kFailed);
  const JobMetrics m = run(s->job_metrics());
  EXPECT_EQ(m.total, 4u);
  EXPECT_EQ(m.pending, 1u);
  EXPECT_EQ(m.proving, 1u);
  EXPECT_EQ(m.completed, 1u);
  EXPECT_EQ(m.failed, 1u);
  // Active counts the unfinished jobs: one pending plus one proving gives 2, while the completed
  // and the failed one are left out.
  EXPECT_EQ(m.active, 2u);
  EXPECT_EQ(m.oldest_created_at, (UtcTime{1000, 0}));
  EXPECT_EQ(m.latest_updated_at, (UtcTime{3000, 5}));
}

TEST(ServerState, MarkOperationsSetIdenticalInstants) {
  auto s = make_state();
  g_now = {1000, 0};
  const JobRecord r = insert(*s, JobPhase::kPending);
  g_now = {1001, 7};
  // Starting a job stamps started_at and updated_at from one clock value but leaves the phase at
  // pending; the phase moves separately, through update_job_phase().
  run(s->mark_job_started(r.id));
  auto got = run(s->get_job(r.id));
  EXPECT_EQ(got->phase, JobPhase::kPending);
  EXPECT_EQ(got->started_at, (UtcTime{1001, 7}));
  EXPECT_EQ(got->updated_at, (UtcTime{1001, 7}));

  g_now = {1002, 0};
  run(s->update_job_phase(r.id, JobPhase::kWitness));
  got = run(s->get_job(r.id));
  EXPECT_EQ(got->phase, JobPhase::kWitness);
  EXPECT_EQ(got->updated_at, (UtcTime{1002, 0}));

  g_now = {1003, 0};
  // Completion sets the phase, the result and finished_at in one call, and updated_at gets the
  // same instant as finished_at.
  run(s->mark_job_completed(r.id, JobResult{"i", "m", "w", "p", "u", "v", 5}));
  got = run(s->get_job(r.id));
  EXPECT_EQ(got->phase, JobPhase::kCompleted);
  EXPECT_EQ(got->finished_at, (UtcTime{1003, 0}));
  EXPECT_EQ(got->updated_at, (UtcTime{1003, 0}));

  // Failing a completed record keeps its result and start time.
  g_now = {1004, 0};
  run(s->mark_job_failed(r.id, "boom"));
  got = run(s->get_job(r.id));
  EXPECT_EQ(got->phase, JobPhase::kFailed);
  EXPECT_EQ(got->error, "boom");
  ASSERT_TRUE(got->result);
  EXPECT_EQ(got->result->duration_ms, 5u);
  EXPECT_EQ(got->started_at, (UtcTime{1001, 7}));
  // The later failure overwrites the finish time of 1003 s set by the completion.
  EXPECT_EQ(got->finished_at, (UtcTime{1004, 0}));

  // Completing a failed record clears the error.
  run(s->mark_job_completed(r.id, JobResult{}));
  EXPECT_FALSE(run(s->get_job(r.id))->error);
}

TEST(ServerState, UnknownIdentifiersChangeNothing) {
  auto s = make_state();
  const JobRecord r = insert(*s, JobPhase::kPending);
  const Uuid other = Uuid::random_v4();
  // Each of the four operations is given an identifier that is not in the table. They must return
  // normally and must not create a record, which the snapshot of size 1 proves.
  run(s->update_job_phase(other, JobPhase::kProving));
  run(s->mark_job_started(other));
  run(s->mark_job_failed(other, "x"));
  run(s->mark_job_completed(other, JobResult{}));
  const auto all = run(s->jobs_snapshot());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, r.id);
  EXPECT_EQ(all[0].phase, JobPhase::kPending);
  EXPECT_FALSE(run(s->get_job(other)));
}

TEST(ServerState, ExpiryBoundary) {
  auto s = make_state();
  g_now = {1000, 0};
  // Created at 1000 s with 60 s of retention, so expires_at is {1060, 0}. The config's 86400 s
  // play no part.
  const JobRecord r = insert(*s, JobPhase::kCompleted, 60);
  // The comparison is strict: at {1060, 0} the job is kept, at {1060, 1} it goes. The instant is
  // passed as an argument, so the clock can stay at 1000 s.
  EXPECT_TRUE(run(s->prune_expired_jobs(r.expires_at)).empty());
  EXPECT_TRUE(run(s->get_job(r.id)));
  const auto removed = run(s->prune_expired_jobs(r.expires_at.next_nanosecond()));
  EXPECT_EQ(removed, std::vector<Uuid>{r.id});
  EXPECT_FALSE(run(s->get_job(r.id)));
}

TEST(ServerState, ConcurrencyMetricsFollowPermits) {
  auto s = make_state(2);
  EXPECT_EQ(ostrel::core::to_compact(to_json(s->concurrency_metrics())),
            R"({"max":2,"available":2,"active":0})");
  asio::io_context io;
  // Permits give their slot back when destroyed. Moving them into this vector keeps them beyond
  // the end of the coroutines that acquired them, so the second reading still sees both in use.
  std::vector<ostrel::server::Semaphore::Permit> held;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { held.push_back(co_await s->concurrency().acquire()); },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ostrel::core::to_compact(to_json(s->concurrency_metrics())),
            R"({"max":2,"available":0,"active":2})");
}

// Housekeeping -------------------------------------------------------------

std::uint64_t run_pass(const std::shared_ptr<ServerState>& s) {
  // Runs one housekeeping pass to its end and returns how many jobs it removed, as read back from
  // the state's cleanup metrics.
  asio::io_context io;
  asio::thread_pool blocking(1);
  const ostrel::server::Executors ex{io.get_executor(), blocking.get_executor()};
  // The coroutine advances only while io.run() is running on this thread. Asking the future for
  // its value before that call would block for ever.
  auto fut = asio::co_spawn(io, ostrel::server::run_once(s, ex), asio::use_future);
  io.run();
  // get() also rethrows an exception that escaped from the pass, so such a failure surfaces here
  // and not as a wrong count.
  EXPECT_TRUE(fut.get());
  return run(s->cleanup_metrics())->removed_jobs;
}

// The key digest is computed once per version of the file yet follows every
// change: a rewrite of the same size, one that puts the modification time
// back, a replacement by rename, a removal. OpenSSL's command line is the
// oracle for the digest.
TEST(VerificationKeyDigest, FollowsEveryChangeOfTheFile) {
  ostrel::testkit::TempDir tmp;
  ServerConfig cfg;
  cfg.artifacts_root = tmp.path();
  const std::filesystem::path key = tmp.path() / "verifying" / "verification_key.json";
  // With -r the tool prints the hash first and the file name after it. A SHA-256 value is 32
  // bytes, hence the 64 hex characters that are cut out and prefixed.
  const auto oracle = [&] {
    const auto out = ostrel::testkit::run_process({"openssl", "dgst", "-sha256", "-r", key});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return "sha256:" + out.out.substr(0, 64);
  };
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file, so the next digest call reads the complete text.
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  // A missing key file is an ordinary state with its own value, not an error.
  EXPECT_EQ(verification_key_digest(cfg), "none");
  std::filesystem::create_directories(key.parent_path());
  write(key, R"({"protocol":"groth16"})");
  const std::string first = verification_key_digest(cfg);
  EXPECT_EQ(first, oracle());
  EXPECT_EQ(verification_key_digest(cfg), first);

  // Same size, other bytes, and the modification time put back afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(key.c_str(), &before), 0);
  // Both texts are 22 bytes long and the file is rewritten in place, so size and inode stay the
  // same and only the content differs.
  write(key, R"({"protocol":"GROTH16"})");
  // utimensat() expects the access time first and the modification time second. It cannot put back
  // the inode's change time, which still moves and so remains as a sign that the file was touched.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, key.c_str(), times, 0), 0);
  const std::string second = verification_key_digest(cfg);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, oracle());

  // Replaced by another file (a new inode).
  write(tmp.path() / "next.json", "{}");
  std::filesystem::rename(tmp.path() / "next.json", key);
  EXPECT_EQ(verification_key_digest(cfg), oracle());

  std::filesystem::remove(key);
  EXPECT_EQ(verification_key_digest(cfg), "none");
}

// Many threads asking at once, while the file is rewritten, all get a digest
// of one of its versions.
TEST(VerificationKeyDigest, ConcurrentCallersSeeWholeVersions) {
  ostrel::testkit::TempDir tmp;
  ServerConfig cfg;
  cfg.artifacts_root = tmp.path();
  const std::filesystem::path key = tmp.path() / "verifying" / "verification_key.json";
  std::filesystem::create_directories(key.parent_path());
  // Equal lengths, so the two versions cannot be told apart by their size.
  const std::string texts[] = {std::string(100000, 'a'), std::string(100000, 'b')};
  std::vector<std::string> of_text;
  for (const std::string& text : texts) {
    // Each version is written under another name and then renamed over the key. A rename within
    // one file system is atomic, so a reader opens either the old or the new file and never a
    // half-written one.
    const std::filesystem::path staged = tmp.path() / "staged";
    std::ofstream(staged, std::ios::binary) << text;
    std::filesystem::rename(staged, key);
    of_text.push_back(verification_key_digest(cfg));
  }
  const std::set<std::string> digests(of_text.begin(), of_text.end());
  // If both versions had the same digest, the readers' check could not tell anything.
  ASSERT_EQ(digests.size(), 2u);
  std::atomic<bool> stop = false;
  // The threads only count mismatches; the check itself waits until they have been joined.
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (digests.count(verification_key_digest(cfg)) == 0) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const std::filesystem::path staged = tmp.path() / "staged";
    // The versions alternate, and the last turn has i = 199, so texts[1] is what remains for the
    // final comparison.
    std::ofstream(staged, std::ios::binary) << texts[i % 2];
    std::filesystem::rename(staged, key);
  }
  // The flag has to be set before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(verification_key_digest(cfg), of_text[1]);  // the version written last
}

TEST(Housekeeping, PassRemovesExpiredJobsAndTheirDirectories) {
  ostrel::testkit::TempDir tmp;
  // With zero retention a job expires at its creation instant, so moving the clock by a single
  // nanosecond is enough to make it due.
  auto s = make_state(2, 0, tmp.path());
  const ostrel::testkit::LogCapture log;
  g_now = {1000, 0};
  // This job is still in the proving phase and is removed all the same: expiry goes by the
  // instant, not by the phase.
  const JobRecord with_dir = insert(*s, JobPhase::kProving, 0);
  const JobRecord without_dir = insert(*s, JobPhase::kFailed, 0);
  const auto dir = tmp.path() / "jobs" / with_dir.id.to_string();
  std::filesystem::create_directories(dir / "outputs" / "proofs");
  { std::ofstream(dir / "outputs" / "proofs" / "proof.json") << "{}"; }

  // Still at the creation instant: nothing has expired yet.
  EXPECT_EQ(run_pass(s), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir));
  g_now = {1000, 1};
  // The count is of records, not of directories: two jobs go although only one of them had a
  // directory.
  EXPECT_EQ(run_pass(s), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(run(s->cleanup_metrics())->ran_at, g_now);
  EXPECT_TRUE(run(s->jobs_snapshot()).empty());
  // The job without a directory must not produce a warning. front() is evaluated only when the
  // expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(Housekeeping, UndeletableDirectoryIsWarnedOnceAndStillCounted) {
  ostrel::testkit::TempDir tmp;
  auto s = make_state(2, 0, tmp.path());
  g_now = {1000, 0};
  const JobRecord r = insert(*s, JobPhase::kCompleted, 0);
  const auto dir = tmp.path() / "jobs" / r.id.to_string();
  std::filesystem::create_directories(dir);
  const auto locked = dir / "locked";
  { std::ofstream(locked) << "x"; }
  // Root ignores permissions; the immutable attribute stops it too.
  const bool immutable =
      ostrel::testkit::run_process({"chattr", "+i", locked.string()}).exit_code == 0;
  // Fallback for when the attribute could not be set: without write permission on the directory,
  // an ordinary user cannot unlink the entries in it.
  if (!immutable)
    std::filesystem::permissions(
        dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

  g_now = {1000, 1};
  std::vector<std::string> lines;
  std::uint64_t removed;
  {
    // The capture covers the pass alone, and the lines are copied out before it ends.
    const ostrel::testkit::LogCapture log;
    removed = run_pass(s);
    lines = log.lines();
  }
  // The attribute has to come off before the skip and the fatal assertion below, since either can
  // leave the test early and the temporary directory could then not be deleted.
  if (immutable) ostrel::testkit::run_process({"chattr", "-i", locked.string()});
  // Root is not bound by the permission bits, so without the attribute the deletion succeeds and
  // there is nothing to check.
  if (!immutable && ::geteuid() == 0) GTEST_SKIP() << "no way to make a directory undeletable";

  // The record leaves the table and is counted even though its directory stayed behind.
  EXPECT_EQ(removed, 1u);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(" WARN run_once: ostrel_server::housekeeping: failed to remove job directory "
                      "error="),
            std::string::npos)
      << line;
  // Only the start of the error text is compared, because the number depends on the method used:
  // EPERM for the immutable attribute, EACCES for the missing write permission.
  EXPECT_NE(line.find("(os error "), std::string::npos) << line;
  EXPECT_NE(line.find(" path=" + dir.string() + "\n"), std::string::npos) << line;
}

// The deletion must not need the task's own executor: with that executor not
// running at all, the directory still goes away (on the blocking pool).
TEST(Housekeeping, DeletionRunsOnTheBlockingPool) {
  ostrel::testkit::TempDir tmp;
  const auto dir = tmp.path() / "jobs" / "some-job";
  std::filesystem::create_directories(dir / "outputs");
  asio::io_context task;
  asio::thread_pool blocking(1);
  const ostrel::server::Executors executors{task.get_executor(), blocking.get_executor()};
  // Creating the awaitable runs nothing yet; its body starts once it has been spawned and the
  // context is run.
  auto removal = ostrel::server::remove_job_directory(dir, executors);
  auto done = asio::co_spawn(task, std::move(removal), asio::use_future);
  task.run_one();  // up to the hand-over to the blocking pool, and no further
  // Polls for up to 500 × 10 ms = 5 s. Nobody runs the task's context in that time, so only the
  // pool thread can make the directory disappear.
  for (int i = 0; i < 500 && std::filesystem::exists(dir); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the deletion waited for the task's executor";
  // Lets the coroutine resume on its own context and finish; the future is fulfilled only then, so
  // this has to come before get().
  task.run();
  done.get();
}

// "Not there" is silent whatever the removal reports: a missing directory, or
// a workspace whose jobs folder is a regular file (ENOTDIR).
TEST(Housekeeping, DirectoryThatWasNeverThereIsNotWarned) {
  ostrel::testkit::TempDir tmp;
  { std::ofstream(tmp.path() / "jobs") << "not a directory"; }
  // The first root does not exist at all. In the second, jobs is a regular file, so looking up a
  // path below it fails with ENOTDIR instead of ENOENT.
  for (const auto& root : {tmp.path() / "absent", tmp.path()}) {
    auto s = make_state(2, 0, root);
    // Put back in each turn, because the previous turn left the clock one nanosecond further on.
    g_now = {1000, 0};
    insert(*s, JobPhase::kFailed, 0);
    g_now = {1000, 1};
    const ostrel::testkit::LogCapture log;
    EXPECT_EQ(run_pass(s), 1u);
    EXPECT_TRUE(log.lines().empty()) << root << ": " << log.lines().front();
  }
}

}  // namespace

namespace {

TEST(Housekeeping, IntervalTicksAtOnceThenCatchesUpOnMissedTicks) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  std::vector<Clock::duration> ticks;
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ostrel::server::Interval interval(co_await asio::this_coro::executor,
                                          ostrel::server::Seconds(1));
        co_await interval.tick();  // due at creation
        ticks.push_back(Clock::now() - start);
        // This blocks the only thread that runs the context, so no timer can fire meanwhile and
        // the ticks really are missed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));  // a pass that overruns
        // Ticks are due at 1 s, 2 s and 3 s. The first two arrive together at about 2.3 s, and the
        // third waits roughly another 0.7 s.
        for (int i = 0; i < 3; ++i) {
          co_await interval.tick();
          ticks.push_back(Clock::now() - start);
        }
      },
      asio::detached);
  io.run();
  // One tick before the loop and three inside it; the indexing below needs all four.
  ASSERT_EQ(ticks.size(), 4u);
  using std::chrono::milliseconds;
  EXPECT_LT(ticks[0], milliseconds(500));
  // The ticks due at 1 s and 2 s were missed: both are delivered at once.
  EXPECT_LT(ticks[2] - ticks[1], milliseconds(500));
  EXPECT_GE(ticks[1], milliseconds(2300));
  // The next tick keeps the schedule counted from creation: 3 s.
  EXPECT_GE(ticks[3], milliseconds(3000));
  EXPECT_LT(ticks[3], milliseconds(4500));
}

}  // namespace
