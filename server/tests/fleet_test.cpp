// Black-box tests of several replicas of the real binary sharing one
// redis-server of the test's own, with fake toolchain programs on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/server/job_record.hpp"
#include "ostrel/testing/fakes.hpp"
#include "ostrel/testing/redis_server.hpp"
#include "ostrel/testing/service.hpp"
#include "redis/record.hpp"
#include "redis/scripts.hpp"

namespace {

using namespace ostrel::testkit;
namespace json = boost::json;
namespace fs = std::filesystem;

const fs::path& signing_key() {
  static TempDir dir;
  static const fs::path key = [] {
    const fs::path k = dir.path() / "signing.pem";
    EXPECT_EQ(run_process({"openssl", "genrsa", "-out", k.string(), "2048"}).exit_code, 0);
    return k;
  }();
  return key;
}

json::value body_of(const HttpReply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  return ec ? json::value(nullptr) : v;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Equality of two long texts, showing only their beginnings when they differ.
::testing::AssertionResult Same(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "texts differ:\n  " << a.substr(0, 160) << "\n  " << b.substr(0, 160);
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The value of an unlabelled sample on `svc`'s Prometheus page ("" when absent).
std::string sample(Service& svc, const std::string& name) {
  std::istringstream in(svc.get("/metrics/prometheus").body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
  }
  return "";
}

// The job identifier in a proof path ".../jobs/<id>/outputs/proofs/proof.json".
std::string job_of(const std::string& proof_path) {
  const auto at = proof_path.find("/jobs/");
  return at == std::string::npos ? "" : proof_path.substr(at + 6, 36);
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_->running()) << redis_->error();
    // Snapshot rules (none falls due during a test): Redis counts as keeping
    // its data, so /health is "ok" unless a test takes them away.
    ASSERT_EQ(redis_->query({"CONFIG", "SET", "save", "3600 1"}), "OK");
  }

  // Fake toolchain programs and artifacts. The prover notes each run (its
  // proof path, which names the replica's workspace and the job) and holds
  // for FAKE_PROVE_SECS.
  explicit Fleet(bool persistent = false) : redis_(std::make_unique<RedisServer>(persistent)) {
    const fs::path tools = dir_.path() / "tools";
    fs::create_directories(tools);
    const auto tool = [&](const std::string& name, const std::string& body) {
      ostrel::testkit::write_shell_program(tools / name, body);
    };
    tool("node", "echo witness > \"$4\"");
    tool("rapidsnark",
         "echo $$ >> \"$FLEET_DIR/provers\"\n"
         "cut -d' ' -f5 /proc/$$/stat >> \"$FLEET_DIR/groups\"\n"
         "echo \"$3\" >> \"$FLEET_DIR/runs\"\n"
         "sleep \"${FAKE_PROVE_SECS:-0}\"\n"
         "echo \"{\\\"pi_a\\\":[\\\"$3\\\"]}\" > \"$3\"; echo '[\"1\"]' > \"$4\"");
    tool("rapidsnark-verify", "exit 0");
    make_artifacts(artifacts_, "{\"protocol\":\"groth16\"}");
  }
  ~Fleet() override {
    // No prover should outlive its replica; should one do so all the same,
    // it does not outlive the test. Process ids are reused (other tests run
    // beside this one), so only a process still running this test's fake
    // prover is killed.
    const std::string prover = (dir_.path() / "tools" / "rapidsnark").string();
    for (const std::string& pid : lines_of(dir_.path() / "provers")) {
      std::string command;
      std::getline(std::ifstream("/proc/" + pid + "/cmdline"), command);
      if (command.find(prover) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  static void make_artifacts(const fs::path& root, const std::string& key) {
    fs::create_directories(root / "circuits/main/main_js");
    fs::create_directories(root / "verifying");
    fs::create_directories(root / "proving");
    std::ofstream(root / "circuits/main/main_js/main.wasm") << "wasm";
    std::ofstream(root / "circuits/main/main_js/generate_witness.js") << "js";
    std::ofstream(root / "verifying/verification_key.json") << key;
    std::ofstream(root / "proving/main_0001.zkey") << "zkey";
  }

  std::unique_ptr<Service> replica(EnvChanges env = {}) {
    env.try_emplace("OSTREL_REDIS_URL", redis_->url());
    env.try_emplace("OSTREL_ARTIFACTS_ROOT", artifacts_.string());
    env.try_emplace("OSTREL_MAX_CONCURRENCY", "2");
    env["OSTREL_JWT_SIGNING_KEY_FILE"] = signing_key().string();
    env["PATH"] = (dir_.path() / "tools").string() + ":" + std::getenv("PATH");
    env["FLEET_DIR"] = dir_.path().string();
    // The fake prover reads these; children get only the variables named here.
    env["OSTREL_CHILD_ENV"] = "FLEET_DIR,FAKE_PROVE_SECS";
    ServiceOptions options;
    options.env = std::move(env);
    auto svc = std::make_unique<Service>(std::move(options));
    EXPECT_TRUE(svc->serving()) << svc->process().out() << svc->process().err();
    return svc;
  }

  std::string issue_token(Service& svc) {
    const json::value issued = body_of(svc.post_json("/api/jwt/generate", R"({"nonce":"abc"})"));
    return std::string(issued.at("jwt_data").at("jwt").as_string());
  }

  static std::string proof_body(const std::string& jwt) {
    return ostrel::testkit::proof_request_body(jwt, 1, 2);
  }

  std::string submit(Service& svc, const std::string& jwt) {
    const HttpReply r = svc.post_json("/api/proof/generate", proof_body(jwt));
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value body = body_of(r);
    return body.is_object() && body.as_object().contains("job_id")
               ? std::string(body.at("job_id").as_string())
               : "";
  }

  static json::value status(Service& svc, const std::string& id, const std::string& query = "") {
    return body_of(svc.get("/api/proof/status/" + id + query));
  }

  // Polls `svc` until every one of `ids` is completed or failed.
  static bool wait_all_final(Service& svc, const std::vector<std::string>& ids,
                             std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const json::value list = body_of(svc.get("/api/proof/jobs"));
      std::size_t final = 0;
      // A replica still reconnecting answers 503 without "jobs".
      if (list.is_object() && list.as_object().contains("jobs")) {
        std::set<std::string> wanted(ids.begin(), ids.end());
        for (const auto& job : list.at("jobs").as_array()) {
          const auto& phase = job.at("phase").as_string();
          if (wanted.count(std::string(job.at("id").as_string())) &&
              (phase == "completed" || phase == "failed"))
            ++final;
        }
      }
      if (final == ids.size()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // How many jobs of `svc`'s listing are in `phase` (0 while it cannot list).
  static std::size_t in_phase(Service& svc, const std::string& phase) {
    const json::value list = body_of(svc.get("/api/proof/jobs"));
    if (!list.is_object() || !list.as_object().contains("jobs")) return 0;
    const auto& jobs = list.at("jobs").as_array();
    return static_cast<std::size_t>(std::count_if(
        jobs.begin(), jobs.end(),
        [&](const json::value& job) { return job.at("phase") == json::value(phase); }));
  }

  std::vector<std::string> runs() const { return lines_of(dir_.path() / "runs"); }

  // The directories of the jobs that `svc` ran, from the prover's notes.
  std::vector<fs::path> dirs_run_by(const Service& svc) const {
    std::vector<fs::path> out;
    for (const std::string& line : runs()) {
      if (line.starts_with((svc.dir() / "ws").string() + "/"))
        out.push_back(fs::path(line).parent_path().parent_path().parent_path());
    }
    return out;
  }

  TempDir dir_;
  fs::path artifacts_ = dir_.path() / "artifacts";
  std::unique_ptr<RedisServer> redis_;
};

// Whether a process of process group `pgid` is still running (zombies, which
// only wait to be reaped, do not count).
bool group_alive(int pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int ppid = 0, group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != "Z") return true;
  }
  return false;
}

// The settings of a short lease: 2 s, renewed every half second.
EnvChanges short_lease(EnvChanges env) {
  env["OSTREL_REDIS_LEASE_SECS"] = "2";
  env["OSTREL_REDIS_RENEW_MS"] = "500";
  env.try_emplace("OSTREL_MAX_CONCURRENCY", "1");
  return env;
}

// The directory a run worked in, from its proof path
// ".../jobs/<id>/attempt-<n>/outputs/proofs/proof.json".
fs::path run_dir(const std::string& proof_path) {
  return fs::path(proof_path).parent_path().parent_path().parent_path();
}

// A record that cannot be decoded (written by hand here: an unknown phase, a
// clobbered time) is left out of the listing and named in a WARN line; the
// fleet's other jobs are still listed.
TEST_F(Fleet, AnUndecodableRecordIsSkippedByTheListing) {
  auto svc = replica();
  const std::string jwt = issue_token(*svc);
  const std::string good = submit(*svc, jwt);
  const std::string clobbered = submit(*svc, jwt);
  ASSERT_TRUE(wait_all_final(*svc, {good, clobbered}, 60s));
  const std::string made_up = "0b7c3f9e-5d2a-4f6b-8c1d-2e3f4a5b6c7d";
  ASSERT_EQ(redis_->query({"HSET", "ostrel:job:" + made_up, "id", made_up, "phase", "exploded",
                           "created", "1", "updated", "1"}),
            "4");
  ASSERT_EQ(redis_->query({"ZADD", "ostrel:jobs", "1", made_up}), "1");
  ASSERT_EQ(redis_->query({"HSET", "ostrel:job:" + clobbered, "created", "yesterday"}), "0");

  const HttpReply r = svc->get("/api/proof/jobs");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value body = body_of(r);
  std::vector<std::string> listed;
  for (const auto& job : body.at("jobs").as_array()) listed.emplace_back(job.at("id").as_string());
  EXPECT_EQ(listed, std::vector<std::string>{good});
  for (const std::string& id : {made_up, clobbered}) {
    EXPECT_TRUE(svc->process().wait_for_output(
        "WARN ostrel_server::store: skipped a job record that cannot be decoded job_id=" + id, 5s))
        << svc->process().out();
  }
}

// A claim that fails (here: a queued record whose expiry was clobbered, taken
// again each time its lease lapses) is logged once, not on every retry, and
// its end once a job is claimed again.
TEST_F(Fleet, AFailingClaimIsLoggedOnceAndItsRecoveryToo) {
  auto svc = replica(short_lease({}));
  const std::string planted = "5f0e2d1c-3b4a-4c6d-9e8f-7a6b5c4d3e2f";
  ASSERT_EQ(redis_->query({"HSET", "ostrel:job:" + planted, "id", planted, "phase", "pending",
                           "created", "1", "updated", "1", "expires", "soon"}),
            "5");
  ASSERT_EQ(redis_->query({"RPUSH", "ostrel:queue", planted}), "1");
  const std::string failed =
      "WARN ostrel_server::store: claiming a queued job failed; retrying "
      "error=a job record in Redis is unreadable";
  ASSERT_TRUE(svc->process().wait_for_output(failed, 10s)) << svc->process().out();
  ASSERT_TRUE(wait_until(
      [&] {
        return redis_->query({"HGET", "ostrel:job:" + planted, "attempts"}) == "2";
      },
      20s));

  const std::string id = submit(*svc, issue_token(*svc));
  ASSERT_TRUE(wait_all_final(*svc, {id}, 60s));
  EXPECT_EQ(status(*svc, id).at("status"), "completed");
  EXPECT_TRUE(svc->process().wait_for_output(
      "INFO ostrel_server::store: claiming queued jobs works again", 5s));
  EXPECT_EQ(occurrences(svc->process().out(), failed), 1u);
}

TEST_F(Fleet, ThreeReplicasShareEveryJobAndOneQueue) {
  // Six slots in all and 60 jobs that hold one for a tenth of a second each:
  // the queue stays longer than the slots, so every replica must take some.
  constexpr std::size_t kJobs = 60;
  std::vector<std::unique_ptr<Service>> fleet;
  for (int i = 0; i < 3; ++i) fleet.push_back(replica({{"FAKE_PROVE_SECS", "0.1"}}));
  const std::string jwt = issue_token(*fleet[0]);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kJobs; ++i) ids.push_back(submit(*fleet[i % 3], jwt));
  ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), kJobs);
  ASSERT_TRUE(wait_all_final(*fleet[1], ids, 120s));

  // Each job ran exactly once, and every replica took some.
  std::map<std::string, int> runs_per_job;
  std::vector<int> runs_per_replica(3, 0);
  for (const std::string& line : runs()) {
    ++runs_per_job[job_of(line)];
    for (int i = 0; i < 3; ++i) {
      if (line.starts_with((fleet[i]->dir() / "ws").string() + "/")) ++runs_per_replica[i];
    }
  }
  EXPECT_EQ(runs_per_job.size(), kJobs);
  for (const auto& id : ids) EXPECT_EQ(runs_per_job[id], 1) << id;
  for (int i = 0; i < 3; ++i) EXPECT_GT(runs_per_replica[i], 0) << "replica " << i;
  EXPECT_EQ(runs_per_replica[0] + runs_per_replica[1] + runs_per_replica[2],
            static_cast<int>(kJobs));

  // Every replica lists the same records and answers every status the same,
  // file texts included.
  const std::string listing = fleet[0]->get("/api/proof/jobs").body;
  EXPECT_EQ(body_of(fleet[0]->get("/api/proof/jobs")).at("jobs").as_array().size(), kJobs);
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(Same(fleet[i]->get("/api/proof/jobs").body, listing));
  const std::string query = "?include_files=true&include_input=true&include_verification_key=true";
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const json::value first = status(*fleet[0], ids[j], query);
    ASSERT_EQ(first.at("status"), "completed") << json::serialize(first).substr(0, 300);
    const auto& files = first.at("result").at("files");
    EXPECT_EQ(json::parse(files.at("proof").as_string()).at("pi_a").at(0),
              first.at("result").at("proof_path"));
    EXPECT_EQ(json::parse(files.at("metadata").as_string()).at("jwt").as_string(), jwt);
    EXPECT_EQ(first.at("result").at("verification_key"), "{\"protocol\":\"groth16\"}");
    for (int i = 1; i < 3; ++i) {
      EXPECT_TRUE(Same(fleet[i]->get("/api/proof/status/" + ids[j] + query).body,
                       fleet[0]->get("/api/proof/status/" + ids[j] + query).body));
    }
  }

  // The operational endpoints keep their members and append the store. Each
  // replica learns of the others from their heartbeats.
  for (auto& svc : fleet) {
    EXPECT_TRUE(wait_until(
        [&] { return body_of(svc->get("/health")).at("store").at("fleet").at("replicas") == 3; },
        5s));
    const json::value health = body_of(svc->get("/health"));
    EXPECT_EQ(health.at("status"), "ok");
    EXPECT_EQ(health.at("jobs").at("total"), kJobs);
    EXPECT_EQ(health.at("jobs").at("completed"), kJobs);
    const json::value& store = health.at("store");
    EXPECT_EQ(store.at("backend"), "redis");
    EXPECT_EQ(store.at("state"), "available");
    EXPECT_EQ(store.at("takes_jobs"), true);
    EXPECT_EQ(store.at("fleet").at("replicas"), 3);
    EXPECT_EQ(store.at("fleet").at("queued"), 0);
    EXPECT_EQ(store.at("fleet").at("running"), 0);
    EXPECT_EQ(store.at("verification_key_digest"), store.at("fleet").at("verification_key_digest"));
    EXPECT_EQ(body_of(svc->get("/metrics")).at("store").at("backend"), "redis");
  }
}

TEST_F(Fleet, JobsStartInSubmissionOrderAcrossTheFleet) {
  // Three slots in all, each job holding one for a second: jobs queue, and
  // the first three of the queue start a second before the next three.
  std::vector<std::unique_ptr<Service>> fleet;
  for (int i = 0; i < 3; ++i) {
    fleet.push_back(replica({{"OSTREL_MAX_CONCURRENCY", "1"}, {"FAKE_PROVE_SECS", "1"}}));
  }
  const std::string jwt = issue_token(*fleet[0]);
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(submit(*fleet[(i * 2) % 3], jwt));
  ASSERT_TRUE(wait_all_final(*fleet[0], ids, 60s));
  for (const auto& id : ids) {
    const json::value job = status(*fleet[2], id);
    ASSERT_EQ(job.at("status"), "completed") << json::serialize(job).substr(0, 600);
  }
  const json::value list = body_of(fleet[1]->get("/api/proof/jobs"));
  std::map<std::string, std::string> started_at;
  for (const auto& job : list.at("jobs").as_array())
    started_at[std::string(job.at("id").as_string())] =
        std::string(job.at("started_at").as_string());
  // RFC 3339 texts of one day compare as times once their fractions are padded.
  const auto key = [&](const std::string& id) {
    std::string t = started_at.at(id);
    t.pop_back();  // "Z"
    if (t.find('.') == std::string::npos) t += '.';
    t.resize(29, '0');
    return t;
  };
  for (int wave = 0; wave + 1 < 3; ++wave) {
    std::string latest_of_wave, earliest_of_next = "~";
    for (int i = 0; i < 3; ++i) {
      latest_of_wave = std::max(latest_of_wave, key(ids[wave * 3 + i]));
      earliest_of_next = std::min(earliest_of_next, key(ids[(wave + 1) * 3 + i]));
    }
    EXPECT_LT(latest_of_wave, earliest_of_next) << "wave " << wave;
  }
}

TEST_F(Fleet, AJobOfAKilledReplicaCompletesOnAnother) {
  auto doomed = replica({{"OSTREL_MAX_CONCURRENCY", "1"}, {"FAKE_PROVE_SECS", "60"}});
  const std::string jwt = issue_token(*doomed);
  const std::string id = submit(*doomed, jwt);
  // Wait until its prover runs, then start a second replica and kill the first.
  ASSERT_TRUE(wait_until([&] { return in_phase(*doomed, "proving") == 1; }, 10s));
  auto survivor = replica({{"OSTREL_MAX_CONCURRENCY", "1"}});
  doomed->process().signal(SIGKILL);
  ASSERT_TRUE(doomed->process().wait(5s));

  ASSERT_TRUE(wait_all_final(*survivor, {id}, 60s));
  const json::value done = status(*survivor, id);
  EXPECT_EQ(done.at("status"), "completed") << json::serialize(done).substr(0, 300);
  EXPECT_EQ(done.at("error"), nullptr);
  const std::string proof_path(done.at("result").at("proof_path").as_string());
  EXPECT_TRUE(proof_path.starts_with((survivor->dir() / "ws").string())) << proof_path;
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(job_of(all[0]), id);
  EXPECT_EQ(job_of(all[1]), id);
  EXPECT_NE(survivor->process().out().find(
                "taking over a job whose replica stopped renewing its lease job_id=" + id),
            std::string::npos);
}

// A job running for four leases keeps its replica's lease: a second replica,
// idle and looking for lapsed leases all along, never takes it over.
TEST_F(Fleet, ALongJobKeepsItsLeaseWhileAnotherReplicaWaits) {
  const EnvChanges env = {
      {"OSTREL_MAX_CONCURRENCY", "1"}, {"OSTREL_REDIS_LEASE_SECS", "2"}, {"FAKE_PROVE_SECS", "8"}};
  auto owner = replica(env);
  const std::string id = submit(*owner, issue_token(*owner));
  ASSERT_TRUE(wait_until([&] { return in_phase(*owner, "proving") == 1; }, 20s));
  auto waiting = replica(env);
  ASSERT_TRUE(wait_until(
      [&] {
        const json::value health = body_of(waiting->get("/health"));
        return health.is_object() && health.at("store").at("takes_jobs") == true &&
               health.at("store").at("fleet").at("replicas") == 2;
      },
      10s));
  EXPECT_EQ(in_phase(*waiting, "proving"), 1u);

  ASSERT_TRUE(wait_all_final(*waiting, {id}, 60s));
  const json::value done = status(*waiting, id);
  EXPECT_EQ(done.at("status"), "completed") << json::serialize(done).substr(0, 300);
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u) << "the job ran more than once";
  EXPECT_TRUE(all[0].starts_with((owner->dir() / "ws").string() + "/")) << all[0];
  EXPECT_EQ(waiting->process().out().find("taking over a job"), std::string::npos);
  EXPECT_EQ(owner->process().out().find("lost the lease"), std::string::npos);
}

TEST_F(Fleet, RedisStoppedForFiveSecondsGives503sThenNothingIsLost) {
  std::vector<std::unique_ptr<Service>> fleet;
  for (int i = 0; i < 2; ++i) fleet.push_back(replica({{"FAKE_PROVE_SECS", "1"}}));
  const std::string jwt = issue_token(*fleet[0]);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(submit(*fleet[i % 2], jwt));
  // Pause Redis while every slot of the fleet (2 x 2) holds a proving job.
  ASSERT_TRUE(wait_until([&] { return in_phase(*fleet[0], "proving") == 4; }, 20s));

  redis_->pause();
  const auto paused_at = std::chrono::steady_clock::now();
  const std::string unavailable =
      R"({"success":false,"error":"job store unavailable: cannot reach Redis at 127.0.0.1:)" +
      std::to_string(redis_->port()) + R"(; try again later"})";
  for (auto& svc : fleet) {
    const HttpReply submitted = svc->post_json("/api/proof/generate", proof_body(jwt));
    EXPECT_EQ(submitted.status, 503);
    EXPECT_EQ(submitted.body, unavailable);
    EXPECT_EQ(submitted.headers.at("content-type"), "application/json");
    const HttpReply polled = svc->get("/api/proof/status/" + ids[0]);
    EXPECT_EQ(polled.status, 503);
    EXPECT_EQ(polled.body, unavailable);
    EXPECT_EQ(svc->get("/api/proof/jobs").status, 503);
    const json::value health = body_of(svc->get("/health"));
    EXPECT_EQ(health.at("status"), "degraded");
    EXPECT_EQ(health.at("jobs"), nullptr);
    EXPECT_EQ(health.at("store").at("state"), "unavailable");
    EXPECT_EQ(health.at("store").at("fleet"), nullptr);
    EXPECT_TRUE(health.at("store").at("message").is_string());
  }
  std::this_thread::sleep_until(paused_at + 5s);
  redis_->resume();

  // The replicas reconnect by themselves; jobs that finished meanwhile get
  // their final state written, queued ones run, and each job runs once.
  ASSERT_TRUE(wait_all_final(*fleet[0], ids, 60s));
  for (const auto& id : ids) EXPECT_EQ(status(*fleet[1], id).at("status"), "completed") << id;
  std::map<std::string, int> runs_per_job;
  for (const std::string& line : runs()) ++runs_per_job[job_of(line)];
  for (const auto& id : ids) EXPECT_EQ(runs_per_job[id], 1) << id;
  EXPECT_EQ(runs_per_job.size(), ids.size());
  const std::string logs = fleet[0]->process().out() + fleet[1]->process().out();
  EXPECT_NE(logs.find("lost the connection to Redis; reconnecting"), std::string::npos);
  EXPECT_NE(logs.find("reconnected to Redis"), std::string::npos);
  EXPECT_NE(logs.find("final job state written"), std::string::npos);
  // And new work is accepted again.
  const std::string after = submit(*fleet[1], jwt);
  EXPECT_TRUE(wait_all_final(*fleet[0], {after}, 30s));
  for (auto& svc : fleet) EXPECT_EQ(body_of(svc->get("/health")).at("status"), "ok");
}

TEST_F(Fleet, AReplicaWithAnotherVerificationKeyTakesNoJobs) {
  const fs::path other = dir_.path() / "other-artifacts";
  make_artifacts(other, "{\"protocol\":\"groth16\",\"other\":true}");
  std::vector<std::unique_ptr<Service>> fleet;
  fleet.push_back(replica());
  fleet.push_back(replica());
  fleet.push_back(replica({{"OSTREL_ARTIFACTS_ROOT", other.string()}}));
  Service& odd = *fleet[2];
  ASSERT_TRUE(odd.process().wait_for_output("verification key differs from the fleet's", 10s))
      << odd.process().out();
  const json::value store = body_of(odd.get("/health")).at("store");
  EXPECT_EQ(store.at("takes_jobs"), false);
  EXPECT_NE(store.at("verification_key_digest"), store.at("fleet").at("verification_key_digest"));
  EXPECT_EQ(body_of(fleet[0]->get("/health")).at("store").at("takes_jobs"), true);

  const std::string jwt = issue_token(odd);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(submit(odd, jwt));
  ASSERT_TRUE(wait_all_final(odd, ids, 60s));
  for (const std::string& line : runs())
    EXPECT_FALSE(line.starts_with((odd.dir() / "ws").string())) << line;
  EXPECT_EQ(runs().size(), 12u);
}

TEST_F(Fleet, ExpiredJobsLeaveEveryReplicaAndEachRemovesItsOwnDirectories) {
  std::vector<std::unique_ptr<Service>> fleet;
  for (int i = 0; i < 2; ++i) {
    fleet.push_back(
        replica({{"OSTREL_JOB_RETENTION_SECS", "4"}, {"OSTREL_JOB_CLEANUP_INTERVAL_SECS", "1"}}));
  }
  const std::string jwt = issue_token(*fleet[0]);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(submit(*fleet[i % 2], jwt));
  ASSERT_TRUE(wait_all_final(*fleet[0], ids, 30s));
  // Where each job ran, by its directory.
  const std::vector<fs::path> first = dirs_run_by(*fleet[0]);
  const std::vector<fs::path> second = dirs_run_by(*fleet[1]);
  ASSERT_EQ(first.size() + second.size(), ids.size());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const auto all_exist = [](const std::vector<fs::path>& dirs) {
    return std::all_of(dirs.begin(), dirs.end(), [](const fs::path& d) { return fs::exists(d); });
  };
  const auto none_exist = [](const std::vector<fs::path>& dirs) {
    return std::none_of(dirs.begin(), dirs.end(), [](const fs::path& d) { return fs::exists(d); });
  };
  ASSERT_TRUE(all_exist(first) && all_exist(second));

  // The second replica stands still (SIGSTOP) while the jobs expire: the
  // first one's passes remove every record and its own directories only.
  fleet[1]->process().signal(SIGSTOP);
  const bool pruned = wait_until(
      [&] {
        return redis_->query({"ZCARD", "ostrel:jobs"}) == "0" && none_exist(first);
      },
      20s);
  EXPECT_TRUE(all_exist(second)) << "a directory of the stopped replica was removed";
  fleet[1]->process().signal(SIGCONT);
  ASSERT_TRUE(pruned) << "the first replica did not remove the records and its directories";
  // Once running again, the second replica removes its own directories,
  // although their records are gone already.
  EXPECT_TRUE(wait_until([&] { return none_exist(second); }, 20s));

  for (auto& svc : fleet) {
    EXPECT_EQ(svc->get("/api/proof/jobs").body, R"({"success":true,"jobs":[]})");
    EXPECT_EQ(body_of(svc->get("/health")).at("jobs").at("total"), 0);
  }
  EXPECT_EQ(redis_->query({"ZCARD", "ostrel:jobs"}), "0");
  EXPECT_EQ(redis_->query({"KEYS", "ostrel:job:*"}), "");
}

// A replica that stood still (SIGSTOP) past its lease and its job's deadline
// wakes to find that another replica took the job over and completed it: its
// toolchain is stopped, it writes nothing (no "timed out" over the result),
// and the healthy result stays. The two runs worked in directories of their
// own.
TEST_F(Fleet, AReplicaThatLostItsLeaseWritesNothing) {
  auto stale =
      replica(short_lease({{"FAKE_PROVE_SECS", "30"}, {"OSTREL_REQUEST_TIMEOUT_SECS", "4"}}));
  const std::string id = submit(*stale, issue_token(*stale));
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }, 20s));
  const auto paused_at = std::chrono::steady_clock::now();
  stale->process().signal(SIGSTOP);
  auto healthy = replica(short_lease({{"FAKE_PROVE_SECS", "1"}}));
  ASSERT_TRUE(wait_all_final(*healthy, {id}, 30s));
  const json::value done = status(*healthy, id);
  ASSERT_EQ(done.at("status"), "completed") << json::serialize(done).substr(0, 300);
  const std::string proof_path(done.at("result").at("proof_path").as_string());
  EXPECT_TRUE(proof_path.starts_with((healthy->dir() / "ws").string() + "/")) << proof_path;

  // Wake the stale replica once its job's deadline (4 s) has passed.
  std::this_thread::sleep_until(paused_at + 6s);
  stale->process().signal(SIGCONT);
  EXPECT_TRUE(stale->process().wait_for_output(
      "lost the lease of a running job; its run stops and writes nothing job_id=" + id, 10s))
      << stale->process().out();
  EXPECT_TRUE(stale->process().wait_for_output(
      "stopped a job run whose lease was lost; nothing written job_id=" + id, 10s))
      << stale->process().out();
  const int stale_group = std::stoi(lines_of(dir_.path() / "groups").at(0));
  EXPECT_TRUE(wait_until([&] { return !group_alive(stale_group); }, 5s))
      << "the stale replica's toolchain still runs";

  for (Service* svc : {stale.get(), healthy.get()}) {
    const json::value now = status(*svc, id);
    EXPECT_EQ(now.at("status"), "completed") << json::serialize(now).substr(0, 300);
    EXPECT_EQ(now.at("error"), nullptr);
    EXPECT_EQ(now.at("result").at("proof_path"), done.at("result").at("proof_path"));
  }
  EXPECT_EQ(stale->process().out().find("final job state written"), std::string::npos);
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].starts_with((stale->dir() / "ws/jobs/" / id).string() + "/attempt-"))
      << all[0];
  EXPECT_EQ(all[1], proof_path);
  EXPECT_NE(run_dir(all[0]).filename(), run_dir(all[1]).filename());
  // The stale run's directory is gone, the healthy one's is there.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(run_dir(all[0])); }, 5s));
  EXPECT_TRUE(fs::exists(proof_path));
}

// A replica that stood still past its lease, with nobody to take the job
// over, renews the lapsed lease and goes on: it never takes over (and runs a
// second time) a job it still runs itself, although it has a free slot.
TEST_F(Fleet, AReplicaNeverTakesOverAJobItStillRuns) {
  auto svc = replica(short_lease({{"OSTREL_MAX_CONCURRENCY", "2"}, {"FAKE_PROVE_SECS", "5"}}));
  const std::string id = submit(*svc, issue_token(*svc));
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }, 20s));
  svc->process().signal(SIGSTOP);
  std::this_thread::sleep_for(3500ms);
  svc->process().signal(SIGCONT);
  ASSERT_TRUE(wait_all_final(*svc, {id}, 30s));
  const json::value done = status(*svc, id);
  EXPECT_EQ(done.at("status"), "completed") << json::serialize(done).substr(0, 300);
  EXPECT_EQ(runs().size(), 1u) << "the job ran a second time";
  EXPECT_EQ(svc->process().out().find("taking over a job"), std::string::npos);
  EXPECT_EQ(svc->process().out().find("lost the lease"), std::string::npos);
  EXPECT_EQ(redis_->query({"HMGET", "ostrel:job:" + id, "attempts", "lost"}), "1\n(nil)");
}

// Leases lost one after another (each owner stands still until the other
// replica has taken the job over) are the fleet's fault, not the job's: four
// of them, more than the three runs a job used to get, and the job still
// completes, each run in its own attempt directory.
TEST_F(Fleet, LostLeasesDoNotUseUpAttempts) {
  std::vector<std::unique_ptr<Service>> fleet;
  for (int i = 0; i < 2; ++i) fleet.push_back(replica(short_lease({{"FAKE_PROVE_SECS", "4"}})));
  const std::string id = submit(*fleet[0], issue_token(*fleet[0]));
  constexpr std::size_t kLapses = 4;
  for (std::size_t lapse = 0; lapse < kLapses; ++lapse) {
    ASSERT_TRUE(wait_until([&] { return runs().size() == lapse + 1; }, 20s)) << lapse;
    const std::string last = runs().back();
    Service& owner =
        last.starts_with((fleet[0]->dir() / "ws").string() + "/") ? *fleet[0] : *fleet[1];
    owner.process().signal(SIGSTOP);
    const bool taken = wait_until([&] { return runs().size() == lapse + 2; }, 20s);
    owner.process().signal(SIGCONT);
    ASSERT_TRUE(taken) << "lapse " << lapse;
  }
  ASSERT_TRUE(wait_all_final(*fleet[0], {id}, 30s));
  const json::value done = status(*fleet[1], id);
  EXPECT_EQ(done.at("status"), "completed") << json::serialize(done).substr(0, 300);
  EXPECT_EQ(redis_->query({"HMGET", "ostrel:job:" + id, "lost", "failures"}),
            std::to_string(kLapses) + "\n(nil)");
  const auto all = runs();
  ASSERT_EQ(all.size(), kLapses + 1);
  std::set<std::string> dirs;
  for (const auto& line : all) dirs.insert(run_dir(line).string());
  EXPECT_EQ(dirs.size(), all.size()) << "two runs shared a directory";
  EXPECT_EQ(std::string(done.at("result").at("proof_path").as_string()), all.back());
}

// A replica killed outright (SIGKILL) takes its running toolchain with it:
// no process of the provers' groups is left.
TEST_F(Fleet, AKilledReplicaLeavesNoRunningToolchain) {
  auto doomed = replica({{"OSTREL_MAX_CONCURRENCY", "2"}, {"FAKE_PROVE_SECS", "60"}});
  const std::string jwt = issue_token(*doomed);
  for (int i = 0; i < 2; ++i) submit(*doomed, jwt);
  ASSERT_TRUE(wait_until([&] { return lines_of(dir_.path() / "groups").size() == 2; }, 20s));
  std::vector<int> groups;
  for (const std::string& line : lines_of(dir_.path() / "groups"))
    groups.push_back(std::stoi(line));
  for (int group : groups) ASSERT_TRUE(group_alive(group));
  doomed->process().signal(SIGKILL);
  ASSERT_TRUE(doomed->process().wait(5s));
  for (int group : groups) {
    EXPECT_TRUE(wait_until([&] { return !group_alive(group); }, 5s))
        << "a toolchain process of group " << group << " outlived its replica";
  }
}

// At start a replica removes the directories of its workspace whose jobs are
// gone or final and expired (a killed replica left them); those of live jobs
// and anything that is not a job's directory stay.
TEST_F(Fleet, AtStartAReplicaRemovesDirectoriesOfGoneAndExpiredJobs) {
  const fs::path ws = dir_.path() / "shared-ws";
  const EnvChanges env = {{"OSTREL_WORKSPACE_ROOT", ws.string()},
                          {"OSTREL_JOB_RETENTION_SECS", "5"},
                          {"OSTREL_JOB_CLEANUP_INTERVAL_SECS", "3600"}};
  auto first = replica(env);
  const std::string jwt = issue_token(*first);
  const auto submitted_at = std::chrono::steady_clock::now();
  const std::string expired = submit(*first, jwt);
  ASSERT_TRUE(wait_all_final(*first, {expired}, 30s));
  ASSERT_TRUE(fs::exists(ws / "jobs" / expired));
  first->process().signal(SIGKILL);
  ASSERT_TRUE(first->process().wait(5s));

  // A job that runs long on another replica, with a directory of its own here.
  auto other = replica({{"FAKE_PROVE_SECS", "60"}});
  const std::string live = submit(*other, jwt);
  ASSERT_TRUE(wait_until([&] { return in_phase(*other, "proving") == 1; }, 20s));
  const fs::path gone = ws / "jobs" / "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  for (const fs::path& dir :
       {gone / "attempt-7/outputs", ws / "jobs" / live / "attempt-1/inputs", ws / "jobs" / "notes"})
    fs::create_directories(dir);
  // The first job expires.
  std::this_thread::sleep_until(submitted_at + 6s);

  auto second = replica(env);
  EXPECT_TRUE(second->process().wait_for_output(
      "removed job directories left by an earlier run count=2", 10s))
      << second->process().out();
  EXPECT_FALSE(fs::exists(ws / "jobs" / expired));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(ws / "jobs" / live / "attempt-1/inputs"));
  EXPECT_TRUE(fs::exists(ws / "jobs" / "notes"));
}

// A Redis that keeps an append-only file.
class PersistentFleet : public Fleet {
 protected:
  PersistentFleet() : Fleet(true) {}
};

TEST_F(PersistentFleet, CompletedJobsSurviveARedisRestart) {
  auto svc = replica();
  const std::string jwt = issue_token(*svc);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(submit(*svc, jwt));
  ASSERT_TRUE(wait_all_final(*svc, ids, 60s));
  const std::string query = "?include_files=true&include_input=true&include_verification_key=true";
  std::vector<std::string> before;
  for (const auto& id : ids) before.push_back(svc->get("/api/proof/status/" + id + query).body);
  const std::string listing = svc->get("/api/proof/jobs").body;

  ASSERT_TRUE(redis_->stop());
  const HttpReply down = svc->get("/api/proof/status/" + ids[0]);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(body_of(svc->get("/health")).at("store").at("state"), "unavailable");
  ASSERT_TRUE(redis_->start()) << redis_->error();

  ASSERT_TRUE(wait_until(
      [&] { return body_of(svc->get("/health")).at("store").at("state") == "available"; }, 10s));
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_TRUE(Same(svc->get("/api/proof/status/" + ids[i] + query).body, before[i]));
  EXPECT_TRUE(Same(svc->get("/api/proof/jobs").body, listing));
  const std::string after = submit(*svc, jwt);
  EXPECT_TRUE(wait_all_final(*svc, {after}, 30s));
}

// Start-up: a bad URL or a Redis that cannot be used stops the service with
// exit status 1 and a report that never shows the password.
TEST_F(Fleet, StartUpFailuresReportWithoutThePassword) {
  RedisServer guarded;
  ASSERT_TRUE(guarded.running()) << guarded.error();
  ASSERT_EQ(guarded.query({"CONFIG", "SET", "requirepass", "right-secret"}), "OK");
  const int closed = free_port();
  const struct {
    std::string url;
    std::string report;
  } cases[] = {
      {"http://:s3cr3t@127.0.0.1:6379",
       "Error: failed to parse OSTREL_REDIS_URL\n\nCaused by:\n    expected "
       "redis://[[user]:password@]host[:port][/db], rediss://... (TLS) or "
       "unix:///path/to/socket\n"},
      {"redis://:s3cr3t@127.0.0.1:" + std::to_string(closed),
       "Error: failed to connect to Redis at redis://:***@127.0.0.1:" + std::to_string(closed) +
           "/0\n\nCaused by:\n    Connection refused (os error 111)\n"},
      {"redis://:s3cr3t@127.0.0.1:" + std::to_string(guarded.port()) + "/0",
       "Error: failed to connect to Redis at redis://:***@127.0.0.1:" +
           std::to_string(guarded.port()) +
           "/0\n\nCaused by:\n    authentication failed: WRONGPASS invalid username-password "
           "pair or user is disabled.\n"},
      {"unix:///nonexistent/redis.sock",
       "Error: failed to connect to Redis at unix:///nonexistent/redis.sock\n\nCaused by:\n    "
       "No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    const auto out =
        run_process({OSTREL_SERVER_BIN},
                    {{"OSTREL_REDIS_URL", c.url},
                     {"NO_COLOR", "1"},
                     {"OSTREL_WORKSPACE_ROOT", (dir_.path() / "ws").string()},
                     {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:" + std::to_string(free_port())}},
                    30s);
    EXPECT_EQ(out.exit_code, 1) << c.url;
    EXPECT_EQ(out.err, c.report) << c.url;
    EXPECT_EQ((out.out + out.err).find("s3cr3t"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("starting ostrel-server"), std::string::npos) << out.out;
  }
  // The right password is accepted.
  auto svc = replica(
      {{"OSTREL_REDIS_URL", "redis://:right-secret@127.0.0.1:" + std::to_string(guarded.port())}});
  EXPECT_EQ(body_of(svc->get("/health")).at("store").at("state"), "available");
  EXPECT_EQ(svc->process().out().find("right-secret"), std::string::npos);
}

// Idempotent submission across the fleet: a retry that lands on another
// replica answers the same job, another body under the key is refused, and
// replicas racing on one fresh key make one job.
TEST_F(Fleet, AnIdempotencyKeyNamesOneJobAcrossReplicas) {
  auto a = replica();
  auto b = replica();
  const std::string jwt = issue_token(*a);
  const auto send = [](Service& svc, const std::string& body, const std::string& key) {
    return http_request(svc.port(), "POST", "/api/proof/generate", body, "application/json",
                        {{"Idempotency-Key", key}});
  };
  const HttpReply first = send(*a, proof_body(jwt), "order-1");
  ASSERT_EQ(first.status, 200) << first.body;
  const HttpReply retried = send(*b, proof_body(jwt), "order-1");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, first.body);
  std::string other_body = proof_body(jwt);
  other_body.replace(other_body.find("\"user_rand\":1"), 13, "\"user_rand\":9");
  const HttpReply other = send(*b, other_body, "order-1");
  EXPECT_EQ(other.status, 422) << other.body;
  EXPECT_EQ(body_of(other).at("error"),
            "Idempotency-Key was already used for a request with a different body");
  EXPECT_EQ(body_of(a->get("/api/proof/jobs")).at("jobs").as_array().size(), 1u);
  // The key is kept under its own name, for as long as the job is.
  const auto ttl = redis_->query({"PTTL", "ostrel:idempotency:order-1"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(std::stoll(*ttl), 0);

  // Both replicas at once, on fresh keys: one job per key.
  std::set<std::string> jobs;
  for (int round = 0; round < 5; ++round) {
    const std::string key = "race-" + std::to_string(round);
    auto on_a = std::async(std::launch::async, [&] { return send(*a, proof_body(jwt), key); });
    auto on_b = std::async(std::launch::async, [&] { return send(*b, proof_body(jwt), key); });
    const HttpReply ra = on_a.get();
    const HttpReply rb = on_b.get();
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(ra.body, rb.body);
    jobs.insert(ra.body);
  }
  EXPECT_EQ(jobs.size(), 5u);
  EXPECT_EQ(body_of(b->get("/api/proof/jobs")).at("jobs").as_array().size(), 6u);
}

// A status request that waits on one replica is woken when the job ends,
// whichever replica ran it.
TEST_F(Fleet, WaitingForAJobAnswersWhenItEndsOnAnyReplica) {
  auto a = replica({{"FAKE_PROVE_SECS", "3"}});
  auto b = replica({{"FAKE_PROVE_SECS", "3"}});
  const std::string id = submit(*a, issue_token(*a));
  ASSERT_FALSE(id.empty());
  const auto began = std::chrono::steady_clock::now();
  const HttpReply r = b->get("/api/proof/status/" + id + "?wait_secs=60");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r).at("status"), "completed") << r.body;
  EXPECT_LT(took, 40s);
}

// OSTREL_MAX_QUEUED_JOBS bounds the fleet's queue: jobs waiting for a slot
// on any replica count, and a full queue is refused by every replica.
TEST_F(Fleet, TheQueueBoundHoldsForTheWholeFleet) {
  const EnvChanges env = {
      {"FAKE_PROVE_SECS", "4"}, {"OSTREL_MAX_CONCURRENCY", "1"}, {"OSTREL_MAX_QUEUED_JOBS", "1"}};
  auto a = replica(env);
  auto b = replica(env);
  const std::string jwt = issue_token(*a);
  // One job may wait, so each is submitted once the one before it holds a
  // slot (its prover has started); then each replica runs one.
  const std::string one = submit(*a, jwt);
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }, 30s));
  const std::string two = submit(*b, jwt);
  ASSERT_TRUE(wait_until([&] { return runs().size() == 2; }, 30s));
  const std::string three = submit(*a, jwt);
  ASSERT_FALSE(three.empty());
  for (Service* svc : {a.get(), b.get()}) {
    const HttpReply refused = svc->post_json("/api/proof/generate", proof_body(jwt));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_TRUE(refused.headers.contains("retry-after"));
  }
  EXPECT_EQ(body_of(a->get("/api/proof/jobs")).at("jobs").as_array().size(), 3u);
  ASSERT_TRUE(wait_all_final(*a, {one, two, three}, 60s));
  EXPECT_EQ(b->post_json("/api/proof/generate", proof_body(jwt)).status, 200);
}

// Redis refusing writes (demoted to a replica, out of memory, without the
// replicas it must write to): a submission answers 503 with the service's
// envelope and a plain message (Redis's own text only in the log), /health
// turns degraded and names the refusal, the Prometheus gauge drops to 0 and
// reads keep working. READONLY drops the connection, which is made again.
// Once Redis takes writes again, /health is ok and jobs run.
TEST_F(Fleet, RedisRefusingWritesAnswers503AndDegradesHealthUntilItRecovers) {
  const std::string dead = std::to_string(free_port());
  const struct {
    std::string word;
    std::vector<std::string> fault, repair;
    std::string raw;  // part of Redis's own text
  } cases[] = {
      {"READONLY",
       {"REPLICAOF", "127.0.0.1", dead},
       {"REPLICAOF", "NO", "ONE"},
       "read only replica"},
      {"OOM",
       {"CONFIG", "SET", "maxmemory", "1"},
       {"CONFIG", "SET", "maxmemory", "0"},
       "maxmemory"},
      {"NOREPLICAS",
       {"CONFIG", "SET", "min-replicas-to-write", "1"},
       {"CONFIG", "SET", "min-replicas-to-write", "0"},
       "good replicas"},
  };
  auto svc = replica();
  const std::string jwt = issue_token(*svc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string before = submit(*svc, jwt);
    ASSERT_TRUE(wait_all_final(*svc, {before}, 30s));
    const std::size_t reconnects = occurrences(svc->process().out(), "reconnected to Redis");
    ASSERT_EQ(redis_->query(c.fault), "OK");

    for (int i = 0; i < 3; ++i) {
      const HttpReply refused = svc->post_json("/api/proof/generate", proof_body(jwt));
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_EQ(refused.headers.at("content-type"), "application/json");
      const json::value body = body_of(refused);
      ASSERT_TRUE(body.is_object()) << refused.body;
      EXPECT_EQ(body.as_object().size(), 2u) << refused.body;
      EXPECT_EQ(body.at("success"), false);
      const std::string error(body.at("error").as_string());
      EXPECT_TRUE(error.starts_with("job store unavailable: ")) << error;
      EXPECT_EQ(error.find(c.raw), std::string::npos) << error;
      EXPECT_EQ(error.find(c.word), std::string::npos) << error;
    }
    const std::string warning = "Redis refuses writes (" + c.word + ")";
    EXPECT_TRUE(wait_until(
        [&] {
          const json::value h = body_of(svc->get("/health"));
          return h.at("status") == "degraded" &&
                 h.at("store").at("warnings") == json::array{json::value(warning)} &&
                 h.at("store").at("writable") == false;
        },
        10s))
        << svc->get("/health").body;
    EXPECT_EQ(sample(*svc, "ostrel_redis_writable"), "0");
    const HttpReply read = svc->get("/api/proof/status/" + before);
    EXPECT_EQ(read.status, 200) << read.body;
    const HttpReply listed = svc->get("/api/proof/jobs");
    EXPECT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    EXPECT_TRUE(svc->process().wait_for_output("Redis refuses writes", 5s));
    EXPECT_NE(svc->process().out().find(c.raw), std::string::npos) << "not logged: " << c.raw;
    if (c.word == "READONLY") {
      EXPECT_TRUE(wait_until(
          [&] { return occurrences(svc->process().out(), "reconnected to Redis") > reconnects; },
          10s))
          << "the connection was not made again after READONLY";
    }

    ASSERT_EQ(redis_->query(c.repair), "OK");
    EXPECT_TRUE(wait_until(
        [&] {
          const json::value h = body_of(svc->get("/health"));
          return h.at("status") == "ok" && h.at("store").at("writable") == true;
        },
        10s))
        << svc->get("/health").body;
    EXPECT_EQ(sample(*svc, "ostrel_redis_writable"), "1");
    EXPECT_TRUE(svc->process().wait_for_output("Redis accepts writes again", 5s));
    const std::string after = submit(*svc, jwt);
    ASSERT_TRUE(wait_all_final(*svc, {after}, 30s));
    EXPECT_EQ(status(*svc, after).at("status"), "completed");
  }
}

// What Redis keeps across a restart, as /health and the Prometheus page show
// it: nothing is a warning (and degraded); where CONFIG is not allowed (an
// ACL user without it) it is unknown, which is no warning.
TEST_F(Fleet, HealthWarnsWhenRedisKeepsNoPersistence) {
  ASSERT_EQ(
      redis_->query({"ACL", "SETUSER", "noconfig", "on", ">pw", "~*", "&*", "+@all", "-config"}),
      "OK");
  const std::string no_config = "redis://noconfig:pw@127.0.0.1:" + std::to_string(redis_->port());
  const struct {
    std::vector<std::string> setting;
    std::string url;
    std::string persistence, status, gauge;
  } cases[] = {
      {{"CONFIG", "SET", "save", ""}, redis_->url(), "none", "degraded", "0"},
      {{"CONFIG", "SET", "save", "3600 1"}, redis_->url(), "rdb", "ok", "1"},
      {{"CONFIG", "SET", "appendonly", "yes"}, redis_->url(), "aof+rdb", "ok", "1"},
      {{"CONFIG", "SET", "save", ""}, redis_->url(), "aof", "ok", "1"},
      {{"CONFIG", "SET", "appendonly", "no"}, no_config, "unknown", "ok", ""},
  };
  const std::string warning =
      "Redis keeps no persistence (no append-only file, no snapshots): a restart of Redis loses "
      "every job";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.persistence);
    ASSERT_EQ(redis_->query(c.setting), "OK");
    auto svc = replica({{"OSTREL_REDIS_URL", c.url}});
    const json::value health = body_of(svc->get("/health"));
    EXPECT_EQ(health.at("status"), json::value(c.status)) << json::serialize(health);
    EXPECT_EQ(health.at("store").at("state"), "available");
    EXPECT_EQ(health.at("store").at("persistence"), json::value(c.persistence));
    const json::array warnings =
        c.persistence == "none" ? json::array{json::value(warning)} : json::array{};
    EXPECT_EQ(health.at("store").at("warnings"), warnings);
    EXPECT_EQ(sample(*svc, "ostrel_redis_persistence"), c.gauge);
    EXPECT_EQ(svc->process().out().find("Redis keeps no persistence") != std::string::npos,
              c.persistence == "none");
    // The same store member is on /metrics.
    EXPECT_EQ(body_of(svc->get("/metrics")).at("store").at("warnings"), warnings);
  }
}

// Replicas whose clocks run 30 minutes ahead and behind (libfaketime) stamp
// and expire records by Redis's clock: the one ahead removes no job of the
// fleet at its housekeeping passes, the one behind gives its jobs their full
// retention, and every replica answers "job not found" once a job has expired.
TEST_F(Fleet, ReplicasWithSkewedClocksStampAndExpireByRedissClock) {
  // libfaketime is preloaded into the replica itself: the `faketime` program
  // would run it as a child of its own, which outlives the test's signals.
  fs::path libfaketime;
  for (const auto& dir : fs::directory_iterator("/usr/lib")) {
    if (fs::exists(dir.path() / "faketime/libfaketime.so.1"))
      libfaketime = dir.path() / "faketime/libfaketime.so.1";
  }
  ASSERT_FALSE(libfaketime.empty()) << "libfaketime is missing (Debian package faketime)";
  // In the sanitizer build it comes ahead of the sanitizers' runtime, which
  // their start-up check would otherwise refuse.
  const char* asan = std::getenv("ASAN_OPTIONS");
  EnvChanges env = {
      {"OSTREL_JOB_RETENTION_SECS", "20"},
      {"OSTREL_JOB_CLEANUP_INTERVAL_SECS", "1"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
  std::vector<std::unique_ptr<Service>> fleet;
  fleet.push_back(replica(env));
  env["LD_PRELOAD"] = libfaketime.string();
  for (const char* skew : {"+30m", "-30m"}) {
    env["FAKETIME"] = skew;
    fleet.push_back(replica(env));
  }
  for (std::size_t i = 1; i < 3; ++i) {
    // The skew is measured, logged and shown.
    EXPECT_TRUE(fleet[i]->process().wait_for_output(
        "this replica's clock differs from Redis's; fleet times follow Redis's", 5s))
        << fleet[i]->process().out();
    const json::value offset = body_of(fleet[i]->get("/health")).at("store").at("clock_offset_ms");
    ASSERT_TRUE(offset.is_int64()) << offset;
    const std::int64_t want = i == 1 ? -1'800'000 : 1'800'000;
    EXPECT_LT(std::abs(offset.as_int64() - want), 5000) << offset;
  }
  EXPECT_EQ(body_of(fleet[0]->get("/health")).at("store").at("clock_offset_ms"), nullptr);

  const std::string jwt = issue_token(*fleet[0]);
  const ostrel::UtcTime submitted = ostrel::UtcTime::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(submit(*fleet[i % 3], jwt));
  ASSERT_TRUE(wait_all_final(*fleet[0], ids, 30s));
  // Several housekeeping passes of every replica later, every job is there,
  // stamped with Redis's time, on every replica.
  std::this_thread::sleep_for(3s);
  for (const std::string& id : ids) {
    for (auto& svc : fleet) {
      const HttpReply r = svc->get("/api/proof/status/" + id);
      ASSERT_EQ(r.status, 200) << id << " " << r.body;
      const json::value job = body_of(r);
      EXPECT_EQ(job.at("status"), "completed");
      const auto stored = [&](const std::string& field) {
        const auto text = redis_->query({"HGET", "ostrel:job:" + id, field});
        return ostrel::server::redis::parse_time_key(text.value_or(""));
      };
      const auto created = stored("created"), expires = stored("expires");
      ASSERT_TRUE(created && expires);
      EXPECT_EQ(job.at("created_at"), json::value(created->to_rfc3339()));
      EXPECT_LT(std::abs(created->secs - submitted.secs), 10) << job.at("created_at");
      EXPECT_EQ(expires->secs - created->secs, 20);
    }
  }
  // Once expired by Redis's clock, they are gone from every replica.
  std::string last;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& id : ids) {
          for (std::size_t i = 0; i < fleet.size(); ++i) {
            const HttpReply r = fleet[i]->get("/api/proof/status/" + id);
            if (r.status != 400 || r.body != R"({"success":false,"error":"job not found"})") {
              last = "replica " + std::to_string(i) + ": " + std::to_string(r.status) + " " +
                     r.body.substr(0, 300);
              return false;
            }
          }
        }
        return true;
      },
      30s))
      << last;
  EXPECT_EQ(redis_->query({"ZCARD", "ostrel:jobs"}), "0");
}

// A listing larger than a page reads page after page: thousands of records
// written straight into Redis (many sharing a creation millisecond, so that
// pages end inside a run of equal scores) are listed once each, in the job
// list's order, each as its record says.
TEST_F(Fleet, ALargeListingIsReadInPagesAndListsEveryRecordOnce) {
  constexpr int kRecords = 2600;
  std::vector<ostrel::server::JobRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    const ostrel::UtcTime created{1'750'000'000 + i / 7, static_cast<std::uint32_t>(i % 7) * 1000};
    auto r = ostrel::server::JobRecord::new_pending(ostrel::Uuid::random_v4(), created,
                                                    ostrel::server::Seconds(864000000));
    if (i % 3 == 1) {
      r.phase = ostrel::server::JobPhase::kFailed;
      r.error = "failed #" + std::to_string(i);
      r.finished_at = r.updated_at;
    }
    std::vector<std::string> hset = {"HSET", "ostrel:job:" + r.id.to_string()};
    for (auto& [name, value] : ostrel::server::redis::encode_record(r)) {
      hset.emplace_back(name);
      hset.push_back(value);
    }
    ASSERT_TRUE(redis_->query(hset));
    // Scores in whole milliseconds: seven records share each.
    ASSERT_EQ(redis_->query(
                  {"ZADD", "ostrel:jobs", std::to_string(created.secs * 1000), r.id.to_string()}),
              "1");
    records.push_back(std::move(r));
  }
  // The oracle: the job list's own order, and each record's JSON form.
  std::map<std::string, std::string> want;
  for (const auto& r : records) {
    want[r.id.to_string()] = json::serialize(ostrel::server::to_json(r).value());
  }
  std::vector<std::string> order;
  {
    std::istringstream in(redis_->query({"ZRANGE", "ostrel:jobs", "0", "-1"}).value_or(""));
    for (std::string line; std::getline(in, line);) order.push_back(line);
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kRecords));

  auto svc = replica();
  const HttpReply r = svc->get("/api/proof/jobs");
  ASSERT_EQ(r.status, 200);
  const json::value listing = body_of(r);
  const json::array& jobs = listing.at("jobs").as_array();
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kRecords));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string id(jobs[i].at("id").as_string());
    ASSERT_EQ(id, order[i]) << "at " << i;
    EXPECT_EQ(json::serialize(jobs[i]), want[id]);
  }

  // A page that starts after a record that has left meanwhile starts where
  // that record stood.
  const std::string page_script = std::string(ostrel::server::redis::scripts::kPrelude) +
                                  ostrel::server::redis::lua_record_fields() +
                                  std::string(ostrel::server::redis::scripts::kListPage);
  for (const std::size_t gone : {std::size_t{499}, std::size_t{1000}, std::size_t{1003}}) {
    const std::string score = redis_->query({"ZSCORE", "ostrel:jobs", order[gone]}).value_or("");
    ASSERT_EQ(redis_->query({"ZREM", "ostrel:jobs", order[gone]}), "1");
    const std::string page =
        redis_->query({"EVAL", page_script, "0", "ostrel:", order[gone], score, "2"}).value_or("");
    // {entries read, last id, last score, records}: two entries, the two after the gap.
    EXPECT_TRUE(page.starts_with("2\n" + order[gone + 2] + "\n")) << page.substr(0, 200);
    EXPECT_NE(page.find(order[gone + 1]), std::string::npos) << page.substr(0, 200);
    EXPECT_EQ(page.find(order[gone + 3]), std::string::npos) << page.substr(0, 200);
    EXPECT_EQ(page.find(order[gone - 1]), std::string::npos) << page.substr(0, 200);
  }
}

}  // namespace
