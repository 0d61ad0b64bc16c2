// The Redis job store in process, against a redis-server of the test's own.
// The in-memory store is the oracle for what records, listings and metrics
// look like; a second replica ("ghost") is played by running the store's own
// scripts with the blocking client, so that it can die at will.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "ostrel/core/json.hpp"
#include "ostrel/server/redis_store.hpp"
#include "ostrel/testing/log_capture.hpp"
#include "ostrel/testing/redis_server.hpp"
#include "redis/scripts.hpp"

namespace {

namespace asio = boost::asio;
using namespace ostrel::server;
using namespace std::chrono_literals;
using ostrel::UtcTime;
using ostrel::Uuid;

// The stores' idea of "now", which moves only when a test assigns it. Redis's own clock and the
// sleeps below run in real time, so most tests first set this to the present.
UtcTime g_now{1740816930, 123'000'000};
UtcTime test_clock() {
  return g_now;
}

// An error becomes text instead of ending the test, so records that cannot be rendered can still
// be compared between two stores.
std::string rendered(const ostrel::Result<boost::json::value>& json) {
  return json ? ostrel::core::to_compact(*json) : "error: " + json.error().message();
}

// Builds the inputs of a job. The numbers are chosen to break a lossy parser: 18446744073709551615
// needs 64 bits where a double has 53, 1e400 is beyond the range of a double, and the long value
// in the payload does not fit 64 bits.
ostrel::login::ProofArtifacts sample_payload(std::string jwt) {
  ostrel::login::ProofArtifacts p;
  p.circuit_input.message = {"104", "101", "0"};
  p.circuit_input.message_length = "2";
  p.circuit_input.modulus = {"1", "2"};
  p.circuit_input.packed_address = {"77"};
  p.metadata.jwt = std::move(jwt);
  p.metadata.email = "a@b.c";
  p.metadata.mode = "submitted_jwt";
  // Numbers that a double would change must come back as written.
  p.metadata.header = *ostrel::core::ExactJson::parse(
      R"({"alg":"RS256","n":1.5e300,"big":18446744073709551615,"huge":1e400})");
  p.metadata.payload = *ostrel::core::ExactJson::parse(
      R"({"aud":"x","nonce":"y","list":[1,-2,"3"],"long":12345678901234567890123})");
  p.metadata.ephemeral_pk = std::vector<std::uint8_t>(32, 7);
  p.metadata.user_rand = {0, 0, 0, 0, 0, 0, 0, 1};
  return p;
}

// Each test gets its own Redis server, directory and io_context. The test body runs on the main
// thread and waits for store operations that run on the two io threads; script() and
// redis_.query() go to the server directly, past the store under test.
class RedisStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running()) << redis_.error();
    // Without the guard, run() would return as soon as nothing is queued, and the threads would be
    // gone before the first operation is spawned.
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    config_ = std::make_shared<ostrel::server::ServerConfig>();
    config_->redis_url = ostrel::server::RedisUrl::parse(redis_.url()).value();
    config_->artifacts_root = tmp_.path() / "artifacts";
    // An hour, far longer than a test. The expected key expiry in the takeover test is worked out
    // from this 3600.
    config_->job_cleanup_interval = ostrel::server::Seconds(3600);
  }
  void TearDown() override {
    // Dropping the guard is not enough, since the store may still have operations waiting and
    // run() would go on serving them; stop() makes it return. The joins must follow, because
    // destroying a joinable std::thread ends the process.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Spawns the operation on the io threads and blocks the caller until it ends; an exception from
  // it is rethrown here. Call it from the test thread only: on an io thread it would hold up one
  // of the two threads that have to do the work.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  // Gives null after a recorded failure, so callers assert on the pointer before they use it.
  std::shared_ptr<JobStore> connect(RedisStoreOptions options) {
    auto store = run(connect_redis_store(config_, io_.get_executor(), &test_clock, options));
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return store ? *store : nullptr;
  }

  // Runs one of the store's scripts as the given replica would.
  std::string script(std::string_view body, std::vector<std::string> args) {
    // The "0" tells EVAL that no keys are declared, so everything after it arrives in ARGV: the
    // key prefix first, then the caller's arguments. The prelude goes in front of the body because
    // the bodies build on names it sets up, such as the p used in the takeover test below.
    std::vector<std::string> command = {
        "EVAL", std::string(ostrel::server::redis::scripts::kPrelude) + std::string(body), "0",
        "ostrel:"};
    command.insert(command.end(), args.begin(), args.end());
    // An answer no expectation matches, so a dead server shows up as a failed comparison.
    return redis_.query(command).value_or("<unreachable>");
  }
  // Claims a job for "ghost" with a lease given in milliseconds. The answer begins with the
  // 36-character job id, and it contains "takeover" when the job was taken from an earlier holder.
  std::string ghost_claim(std::chrono::milliseconds lease) {
    return script(ostrel::server::redis::scripts::kClaim,
                  {"ghost", std::to_string(lease.count()), "3", "00000000000000000000000", "0",
                   "abandoned", "99999999999999"});
  }

  // The read can fail, and it can succeed without finding a record; both are recorded as failures.
  // The default record then lets the test run on without dereferencing nothing.
  JobRecord record(const Uuid& id) {
    auto r = run(store_->get_job(id));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : JobRecord{};
  }

  // Members are destroyed in reverse order: the store goes first, while the io_context its
  // executor refers to and the server it talks to still exist. Keep store_ below io_ and redis_.
  ostrel::testkit::RedisServer redis_;
  ostrel::testkit::TempDir tmp_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ostrel::server::ServerConfig> config_;
  std::shared_ptr<JobStore> store_;
};

// Puts the same five records into both stores and expects the same records, listing, metrics and
// pruned ids from each. The memory store's answers are the expected values, so few are spelled out
// here.
TEST_F(RedisStore, RecordsListingsMetricsAndExpiryMatchTheMemoryStore) {
  // Redis drops a key whose expiry has passed by its own clock; the store
  // keeps records at least a housekeeping interval from its "now".
  g_now = UtcTime::now();
  store_ = connect({});
  ASSERT_TRUE(store_);
  const auto memory = make_memory_store(config_, &test_clock);

  std::vector<JobRecord> records;
  // The pointer returned goes into the vector, and the next add may reallocate it. Each record is
  // therefore finished before the following add is called.
  const auto add = [&](JobPhase phase, UtcTime created, std::uint64_t retention) {
    JobRecord r =
        JobRecord::new_pending(Uuid::random_v4(), created, ostrel::server::Seconds(retention));
    r.phase = phase;
    records.push_back(r);
    return &records.back();
  };
  add(JobPhase::kPending, {1740816930, 123'456'789}, 86400);
  JobRecord* proving = add(JobPhase::kProving, {1740816931, 0}, 60);
  proving->started_at = UtcTime{1740816932, 5};
  proving->updated_at = UtcTime{1740816933, 999'999'999};
  // Created before the epoch with no retention, so it has long expired by the time of the first
  // pruning pass, and its times exercise negative seconds.
  JobRecord* done = add(JobPhase::kCompleted, {-5, 7}, 0);
  done->started_at = UtcTime{-4, 0};
  done->finished_at = UtcTime{-3, 1'000'000};
  done->result = JobResult{"/w/jobs/1/inputs/input.json",
                           "/w/jobs/1/inputs/metadata.json",
                           "/w/jobs/1/outputs/witness.wtns",
                           "/w/jobs/1/outputs/proofs/proof.json",
                           "/w/jobs/1/outputs/proofs/public.json",
                           "/a/verifying/vk.json",
                           1999};
  JobRecord* failed = add(JobPhase::kFailed, {1740816940, 10}, 3600);
  failed->error = "command failed: rapidsnark\nstdout: «ünïcode»\tand \"quotes\"";
  failed->finished_at = failed->updated_at;
  // The byte 0xFF is not valid UTF-8, so this tries a path that is not proper text. It also gives
  // a failed job a result, which a normal run would not need.
  failed->result = JobResult{"/w/\xFF/in.json", "m", "w", "p", "u", "v", 0};
  // Has the same creation time as the first record, so two records tie and only their ids tell
  // them apart.
  add(JobPhase::kWitness, {1740816930, 123'456'789}, 86400);

  for (const JobRecord& r : records) {
    ASSERT_TRUE(run(memory->insert_job(r)));
    ASSERT_TRUE(run(store_->insert_job(r)));
  }
  for (const JobRecord& r : records) {
    const auto want = run(memory->get_job(r.id)).value();
    const auto got = run(store_->get_job(r.id));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want && *got);
    EXPECT_EQ(rendered(to_json(**got)), rendered(to_json(*want)));
  }
  // An unknown id is a successful read that finds nothing, not an error: value() would throw on an
  // error.
  EXPECT_FALSE(run(store_->get_job(Uuid::random_v4())).value());

  // Sorted by id so that the two listings can be compared whatever order each store gives its
  // records in.
  const auto listing = [&](JobStore& s) {
    auto all = run(s.jobs_snapshot()).value();
    std::sort(all.begin(), all.end(), [](const JobRecord& a, const JobRecord& b) {
      return a.id.to_string() < b.id.to_string();
    });
    std::vector<std::string> out;
    for (const auto& r : all) out.push_back(rendered(to_json(r)));
    return out;
  };
  const auto metrics = [&](JobStore& s) {
    return ostrel::core::to_compact(to_json(run(s.job_metrics()).value()));
  };
  EXPECT_EQ(listing(*store_), listing(*memory));
  EXPECT_EQ(metrics(*store_), metrics(*memory));

  // Expiry: a record whose expiry equals the pass's time stays; one
  // nanosecond later it goes, in both stores.
  const UtcTime edge = records[1].expires_at;
  const auto pruned = [&](JobStore& s, UtcTime at) {
    auto ids = run(s.prune_expired_jobs(at)).value();
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.to_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(pruned(*store_, edge), pruned(*memory, edge));
  EXPECT_EQ(pruned(*store_, edge.next_nanosecond()), pruned(*memory, edge.next_nanosecond()));
  EXPECT_EQ(listing(*store_), listing(*memory));
  EXPECT_EQ(metrics(*store_), metrics(*memory));
  EXPECT_EQ(listing(*store_).size(), 3u);
  // The index holds only what is left.
  EXPECT_EQ(redis_.query({"ZCARD", "ostrel:jobs"}), "3");
  EXPECT_EQ(redis_.query({"ZCARD", "ostrel:expiry"}), "3");
}

// Follows one job through two holders: "ghost" claims it and falls silent, then "b" takes it over,
// runs it and completes it. After that, writes with the old token and repeated writes with the new
// one must change nothing.
TEST_F(RedisStore, TakeoverRunsTheJobAgainAndItsFinalStateIsWrittenOnce) {
  ostrel::testkit::LogCapture log;
  g_now = UtcTime::now();
  const UtcTime base = g_now;
  // The store is connected here but started only further down, so that "b" does not claim the job
  // before the ghost can.
  store_ = connect({.replica = "b"});
  ASSERT_TRUE(store_);
  const auto payload = sample_payload("h.p.s");
  const JobRecord fresh =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(86400));
  const Uuid id = fresh.id;
  // submit_job wants a launcher, but here the job is to wait in the queue, as the LRANGE below
  // checks, so this one does nothing.
  JobLauncher unused = [](Uuid, ostrel::login::ProofArtifacts,
                          std::optional<ostrel::server::Semaphore::Permit>) {
  };
  ASSERT_TRUE(run(store_->submit_job(fresh, payload, unused, {})));
  EXPECT_EQ(redis_.query({"LRANGE", "ostrel:queue", "0", "-1"}), id.to_string());

  // The ghost replica takes the job, then moves it on; "b" may not.
  const std::string claimed = ghost_claim(200ms);
  EXPECT_EQ(claimed.substr(0, 36), id.to_string());
  // "b" holds no lease on this job, so the update is dropped without an error and the record still
  // reads as pending.
  run(store_->update_job_phase(id, JobPhase::kProving));
  EXPECT_EQ(record(id).phase, JobPhase::kPending);
  // The epoch is the token of this claim. Appending a "0" to it below makes a different number,
  // which shows that the right owner name alone does not let a write through.
  const std::string ghost_epoch =
      redis_.query({"HGET", "ostrel:job:" + id.to_string(), "epoch"}).value();
  // Only with the claim's token.
  EXPECT_EQ(script(ostrel::server::redis::scripts::kProgress,
                   {id.to_string(), "ghost", ghost_epoch + "0", "witness",
                    "00000000000000000000001", "1", "0"}),
            "stale");
  EXPECT_EQ(script(ostrel::server::redis::scripts::kProgress,
                   {id.to_string(), "ghost", ghost_epoch, "witness", "00000000000000000000001", "1",
                    "0"}),
            "ok");
  EXPECT_EQ(record(id).phase, JobPhase::kWitness);

  // The ghost stops renewing; "b" takes the job over once the lease lapses
  // and gets the inputs as they were submitted.
  std::this_thread::sleep_for(300ms);
  // The ghost's lease was 200 ms and the sleep 300 ms, while g_now stood still: leases lapse by
  // real time, not by the test clock.
  std::promise<std::pair<Uuid, ostrel::login::ProofArtifacts>> handed;
  // Passes the id and inputs to the test thread through the promise. set_value throws when called
  // a second time, so the launcher counts on the job being handed over just once.
  JobLauncher launch = [&handed](Uuid job, ostrel::login::ProofArtifacts p,
                                 std::optional<ostrel::server::Semaphore::Permit> permit) {
    EXPECT_TRUE(permit.has_value());
    handed.set_value({job, std::move(p)});
  };
  store_->start(launch, std::make_shared<ostrel::server::Semaphore>(1));
  auto future = handed.get_future();
  // The wait is bounded, so a takeover that never happens fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [got_id, got_payload] = future.get();
  EXPECT_EQ(got_id, id);
  // Compares the encoded texts, which covers the whole payload; the header and payload with the
  // delicate numbers are then compared as values too.
  const auto want = ostrel::login::encode_artifacts(payload);
  const auto got = ostrel::login::encode_artifacts(got_payload);
  EXPECT_EQ(got.input, want.input);
  EXPECT_EQ(got.metadata, want.metadata);
  EXPECT_EQ(got_payload.metadata.header, payload.metadata.header);
  EXPECT_EQ(got_payload.metadata.payload, payload.metadata.payload);
  // The ghost had moved the job to witness; the takeover puts it back to pending, because the new
  // attempt starts from the beginning.
  EXPECT_EQ(record(id).phase, JobPhase::kPending);
  // A fresh token for the new attempt; the lapse counts as a lost lease.
  EXPECT_EQ(redis_.query({"HMGET", "ostrel:job:" + id.to_string(), "owner", "attempts", "lost"}),
            "b\n2\n1");
  const std::string b_epoch =
      redis_.query({"HGET", "ostrel:job:" + id.to_string(), "epoch"}).value();
  // Tokens have to grow with each claim. They are compared as numbers, since as texts "10" would
  // come before "9".
  EXPECT_GT(std::stoll(b_epoch), std::stoll(ghost_epoch));
  ASSERT_TRUE(store_->lease(id));
  // The lease held in this process carries the same token as the hash in Redis; writes of this run
  // are accepted by that match.
  EXPECT_EQ(store_->lease(id)->epoch(), static_cast<std::uint64_t>(std::stoll(b_epoch)));
  EXPECT_TRUE(log.contains("taking over a job whose replica stopped renewing its lease"));

  // Moves the clock by a second, so that started_at can be told apart from the time of submission.
  g_now = base.plus_seconds(1).value();
  run(store_->mark_job_started(id));
  run(store_->update_job_phase(id, JobPhase::kProving));
  EXPECT_EQ(record(id).started_at, g_now);
  EXPECT_EQ(record(id).phase, JobPhase::kProving);
  const std::filesystem::path proof = tmp_.path() / "proof.json";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // completion below reads it.
  std::ofstream(proof) << "{\"pi_a\":[]}";
  run(store_->mark_job_completed(id,
                                 JobResult{"/nowhere/input.json", "m", "w", proof, "u", "v", 7}));
  const JobRecord done = record(id);
  EXPECT_EQ(done.phase, JobPhase::kCompleted);
  // The texts a status request may ask for are kept with the record
  // (unreadable files are absent), the inputs are gone.
  const JobFiles files = run(store_->job_files(done, {true, true, true})).value();
  EXPECT_EQ(files.proof, "{\"pi_a\":[]}");
  // The result names /nowhere/input.json, which cannot be read, so its text is absent while the
  // completion itself still succeeds.
  EXPECT_FALSE(files.input);
  EXPECT_EQ(redis_.query({"HEXISTS", "ostrel:job:" + id.to_string(), "in.input"}), "0");

  // A late runner cannot overwrite the final state or move the job; the
  // run of "b" has ended, so "b" writes nothing more either.
  EXPECT_EQ(script(ostrel::server::redis::scripts::kFinish,
                   {id.to_string(), "ghost", ghost_epoch, "00000000000000000000009", "9", "failed",
                    "late"}),
            "stale");
  // With the right owner and token the answer is "done" rather than "stale": the script tells a
  // run that has already ended from one that lost its claim, and neither changes the record.
  EXPECT_EQ(
      script(ostrel::server::redis::scripts::kFinish,
             {id.to_string(), "b", b_epoch, "00000000000000000000009", "9", "failed", "late"}),
      "done");
  EXPECT_EQ(script(ostrel::server::redis::scripts::kProgress,
                   {id.to_string(), "ghost", ghost_epoch, "proving", "00000000000000000000009", "9",
                    "0"}),
            "stale");
  // Completion also gave up the local lease, so the failure reported next finds none, is logged
  // and leaves the completed record as it was.
  EXPECT_FALSE(store_->lease(id));
  run(store_->mark_job_failed(id, "again"));
  EXPECT_EQ(rendered(to_json(record(id))), rendered(to_json(done)));
  EXPECT_TRUE(log.contains("not writing the final state of a job this replica does not hold"));

  // Records expire in Redis a housekeeping interval (and a minute) after
  // their own expiry, should no replica prune them.
  const auto ttl =
      std::stoll(redis_.query({"PEXPIRETIME", "ostrel:job:" + id.to_string()}).value());
  const UtcTime expires = done.expires_at;
  // PEXPIRETIME answers in Unix milliseconds, so the nanoseconds are cut down to whole ones. With
  // secs = 1000 and nanos = 5'999'999 this gives (1000 + 3660) * 1000 + 5 = 4660005.
  EXPECT_EQ(ttl, (expires.secs + 3600 + 60) * 1000 + expires.nanos / 1'000'000);
}

// With a limit of two lost leases, the ghost's first claim lapses and its second claim counts that
// as one loss. When the second lapses too, "b" finds the limit reached and fails the job instead
// of launching it.
TEST_F(RedisStore, AJobFailsAfterItsLastLostLease) {
  g_now = UtcTime::now();
  store_ = connect({.max_lost_leases = 2, .replica = "b"});
  ASSERT_TRUE(store_);
  const JobRecord fresh =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(86400));
  JobLauncher never = [](Uuid, ostrel::login::ProofArtifacts,
                         std::optional<ostrel::server::Semaphore::Permit>) {
    // Reaching the launcher at all is the failure, so both submit_job and start get this one.
    ADD_FAILURE() << "a job past its last attempt was started";
  };
  ASSERT_TRUE(run(store_->submit_job(fresh, sample_payload("t"), never, {})));
  // Two runs that each die: the first from the queue, the second a takeover.
  EXPECT_EQ(ghost_claim(100ms).substr(0, 36), fresh.id.to_string());
  // Twice the lease of 100 ms, so that it has surely lapsed before the next claim.
  std::this_thread::sleep_for(200ms);
  const std::string again = ghost_claim(100ms);
  EXPECT_NE(again.find("takeover"), std::string::npos) << again;
  std::this_thread::sleep_for(200ms);

  store_->start(never, std::make_shared<ostrel::server::Semaphore>(1));
  JobRecord r;
  // Looks every 20 ms, up to 200 times, which is at least four seconds; the phase is checked again
  // after the loop in case time ran out.
  for (int i = 0; i < 200; ++i) {
    r = record(fresh.id);
    if (r.phase == JobPhase::kFailed) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(r.phase, JobPhase::kFailed);
  EXPECT_EQ(r.error,
            "proof job failed after its lease was lost 2 times: each replica running it stopped "
            "or lost touch with Redis before it finished");
  // Lost leases are counted apart from failures: lost is 2, while the failures field was never
  // written.
  EXPECT_EQ(redis_.query({"HMGET", "ostrel:job:" + fresh.id.to_string(), "lost", "failures"}),
            "2\n(nil)");
  EXPECT_EQ(redis_.query({"HEXISTS", "ostrel:job:" + fresh.id.to_string(), "in.input"}), "0");
  // A job that has failed must also leave the running set, or it would come up for takeover again.
  EXPECT_EQ(redis_.query({"ZCARD", "ostrel:running"}), "0");
}

// A replica whose job was taken over (its lease lapsed while it could not
// renew) learns it at its next renewal, loses the lease with a WARN and
// writes nothing: neither progress nor a final state.
TEST_F(RedisStore, ARunWhoseJobWasTakenOverWritesNothing) {
  ostrel::testkit::LogCapture log;
  g_now = UtcTime::now();
  // The short tick makes renewals frequent against the lease of 1000 ms, so a loss is noticed soon
  // after it happens.
  RedisStoreOptions options{.lease = 1000ms, .tick = 100ms, .replica = "b"};
  store_ = connect(options);
  ASSERT_TRUE(store_);
  const JobRecord fresh =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(86400));
  const Uuid id = fresh.id;
  std::promise<void> handed;
  // Returns at once and lets its permit go, yet the job counts as running: the lease is kept up by
  // the store, not by the launcher.
  JobLauncher launch = [&handed](Uuid, ostrel::login::ProofArtifacts,
                                 std::optional<ostrel::server::Semaphore::Permit>) {
    handed.set_value();
  };
  // Started before the submission this time, so "b" itself claims the job.
  store_->start(launch, std::make_shared<ostrel::server::Semaphore>(1));
  ASSERT_TRUE(run(store_->submit_job(fresh, sample_payload("t"), launch, {})));
  ASSERT_EQ(handed.get_future().wait_for(10s), std::future_status::ready);
  // The test keeps its own reference, through which it can watch lost() change later on.
  const std::shared_ptr<JobLease> lease = store_->lease(id);
  ASSERT_TRUE(lease);
  run(store_->update_job_phase(id, JobPhase::kWitness));
  EXPECT_EQ(record(id).phase, JobPhase::kWitness);
  // Renewals keep the lease (ten renewal periods).
  std::this_thread::sleep_for(1000ms);
  // The sleep alone was as long as the whole lease, so without renewals it would have lapsed by
  // now.
  EXPECT_FALSE(lease->lost());

  // The lease lapses by hand (as when "b" stood still) and the ghost takes
  // the job over, in one script so that no renewal comes between.
  const std::string taken = script(
      "redis.call('ZADD', p .. 'running', 0, '" + id.to_string() + "')\n" +
          std::string(ostrel::server::redis::scripts::kClaim),
      {"ghost", "60000", "3", "00000000000000000000000", "0", "abandoned", "99999999999999"});
  // Score 0 in the running set makes the lease look long lapsed, so the claim that follows in the
  // same script takes the job as a takeover.
  ASSERT_NE(taken.find("takeover"), std::string::npos) << taken;
  // Waits for at least two seconds in small steps; a renewal is due every 100 ms, so the loss
  // should show much sooner.
  for (int i = 0; i < 200 && !lease->lost(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(lease->lost());
  EXPECT_TRUE(log.contains("lost the lease of a running job; its run stops and writes nothing"));
  EXPECT_TRUE(log.contains(id.to_string()));

  // Neither call reports an error, so the proof that nothing was written is in the record: it is
  // still pending, as the ghost's claim left it, and has no error text.
  run(store_->update_job_phase(id, JobPhase::kProving));
  run(store_->mark_job_failed(id, "job execution timed out after 1 seconds"));
  const JobRecord after = record(id);
  EXPECT_EQ(after.phase, JobPhase::kPending);
  EXPECT_FALSE(after.error);
  EXPECT_EQ(redis_.query({"HGET", "ostrel:job:" + id.to_string(), "owner"}), "ghost");
  store_->release_job(id);
  // Once released, the job has no lease in this store, even though the test still holds a
  // reference to the lost one.
  EXPECT_FALSE(store_->lease(id));
}

// A submission that Redis carries out only after the replica stopped waiting
// (and answered 503) must not leave a job behind.
TEST_F(RedisStore, ASubmissionAnsweredUnavailableLeavesNoJob) {
  g_now = UtcTime::now();
  RedisStoreOptions options;
  // Short, so that the paused server makes the submission time out quickly.
  options.command_timeout = 500ms;
  store_ = connect(options);
  ASSERT_TRUE(store_);
  const JobRecord fresh =
      JobRecord::new_pending(Uuid::random_v4(), g_now, ostrel::server::Seconds(86400));
  JobLauncher unused = [](Uuid, ostrel::login::ProofArtifacts,
                          std::optional<ostrel::server::Semaphore::Permit>) {
  };
  // The server stops answering while the connection is already set up, so the submission may reach
  // it and be carried out late, after resume().
  redis_.pause();
  const auto submitted = run(store_->submit_job(fresh, sample_payload("t"), unused, {}));
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().code(), ostrel::ErrorCode::kUnavailable);
  EXPECT_FALSE(store_->status().available);
  // Keeps the server paused well past the point where the caller was told that the submission
  // failed.
  std::this_thread::sleep_for(500ms);
  redis_.resume();
  // The keys are checked only once the store reports Redis as available again, so that a late
  // command has had its chance to run.
  for (int i = 0; i < 200 && !store_->status().available; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(store_->status().available);
  // Both the hash and the queue are looked at: a leftover record would show up in listings, and a
  // leftover queue entry would be claimed by a replica.
  EXPECT_EQ(redis_.query({"EXISTS", "ostrel:job:" + fresh.id.to_string()}), "0");
  EXPECT_EQ(redis_.query({"LLEN", "ostrel:queue"}), "0");
  EXPECT_FALSE(run(store_->get_job(fresh.id)).value());
}

TEST_F(RedisStore, UnreachableAtConnectIsAnErrorNamingTheRedactedUrl) {
  const int port = ostrel::testkit::free_port();
  config_->redis_url =
      ostrel::server::RedisUrl::parse("redis://:pw@127.0.0.1:" + std::to_string(port)).value();
  // Calls connect_redis_store directly, because the fixture's connect() records any error as a
  // failure.
  auto store = run(connect_redis_store(config_, io_.get_executor(), &test_clock, {}));
  ASSERT_FALSE(store);
  // The password must not show in the message, so *** stands in its place; the database, not given
  // in the URL, appears as the default 0.
  EXPECT_EQ(store.error().message(),
            "failed to connect to Redis at redis://:***@127.0.0.1:" + std::to_string(port) + "/0");
  // 111 is the number of ECONNREFUSED on Linux, so this text holds on that platform.
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"Connection refused (os error 111)"});
  EXPECT_EQ(store.error().code(), ostrel::ErrorCode::kUnavailable);
}

}  // namespace
