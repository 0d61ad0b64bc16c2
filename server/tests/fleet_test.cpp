// Black-box tests of several replicas of the real binary sharing one
// redis-server of the test's own, with fake toolchain programs on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/testing/redis_server.hpp"
#include "ostrel/testing/service.hpp"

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

// The job identifier in a proof path ".../jobs/<id>/outputs/proofs/proof.json".
std::string job_of(const std::string& proof_path) {
  const auto at = proof_path.find("/jobs/");
  return at == std::string::npos ? "" : proof_path.substr(at + 6, 36);
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_->running()) << redis_->error(); }

  // Fake toolchain programs and artifacts. The prover notes each run (its
  // proof path, which names the replica's workspace and the job) and holds
  // for FAKE_PROVE_SECS.
  explicit Fleet(bool persistent = false) : redis_(std::make_unique<RedisServer>(persistent)) {
    const fs::path tools = dir_.path() / "tools";
    fs::create_directories(tools);
    const auto tool = [&](const std::string& name, const std::string& body) {
      std::ofstream(tools / name) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(tools / name, fs::perms::owner_all);
    };
    tool("node", "echo witness > \"$4\"");
    tool("rapidsnark",
         "echo $$ >> \"$FLEET_DIR/provers\"\n"
         "echo \"$3\" >> \"$FLEET_DIR/runs\"\n"
         "sleep \"${FAKE_PROVE_SECS:-0}\"\n"
         "echo \"{\\\"pi_a\\\":[\\\"$3\\\"]}\" > \"$3\"; echo '[\"1\"]' > \"$4\"");
    tool("rapidsnark-verify", "exit 0");
    make_artifacts(artifacts_, "{\"protocol\":\"groth16\"}");
  }
  ~Fleet() override {
    // Provers of killed replicas live on in their own process groups.
    for (const std::string& pid : lines_of(dir_.path() / "provers"))
      ::kill(std::stoi(pid), SIGKILL);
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
    auto svc = std::make_unique<Service>(env);
    EXPECT_TRUE(svc->serving()) << svc->process().out() << svc->process().err();
    return svc;
  }

  std::string issue_token(Service& svc) {
    const json::value issued = body_of(svc.post_json("/api/jwt/generate", R"({"nonce":"abc"})"));
    return std::string(issued.at("jwt_data").at("jwt").as_string());
  }

  static std::string proof_body(const std::string& jwt) {
    std::string pk = "[";
    for (int i = 0; i < 32; ++i) pk += i ? ",1" : "1";
    return R"({"jwt":")" + jwt + R"(","ephemeral_pk":)" + pk +
           R"(],"user_rand":1,"expiry_time":2})";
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
  for (const auto& id : ids) ASSERT_EQ(status(*fleet[2], id).at("status"), "completed");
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

}  // namespace
