// Black-box tests of what clients on a real network rely on: idempotent
// submission (Idempotency-Key), the bound on queued jobs (503 with
// Retry-After) and waiting for a job's final state (wait_secs), against the
// real binary with its jobs in memory and fake toolchain programs on PATH
// whose prover holds until the test opens a gate.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "ostrel/testing/fakes.hpp"
#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Makes the RSA key on the first call and shares it among all tests of the process. `dir` is
// declared before `key` and lives until exit, so the returned path stays valid for every service
// started later.
const fs::path& signing_key() {
  static TempDir dir;
  static const fs::path key = [] {
    const fs::path k = dir.path() / "signing.pem";
    EXPECT_EQ(run_process({"openssl", "genrsa", "-out", k.string(), "2048"}).exit_code, 0);
    fs::permissions(k, fs::perms(0600));
    return k;
  }();
  return key;
}

// A reply that is not JSON becomes null instead of an exception, so callers test is_object()
// before looking inside.
json::value body_of(const HttpReply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  return ec ? json::value(nullptr) : v;
}

// Gives an empty string when the body is no object, the member is absent or it is not a string. An
// unexpected reply then shows up as a failed comparison and does not end the test with an
// exception.
std::string member(const HttpReply& r, const char* name) {
  const json::value v = body_of(r);
  if (!v.is_object() || !v.as_object().contains(name) || !v.at(name).is_string()) return "";
  return std::string(v.at(name).as_string());
}

// Gives each test its own directory with fake tools, an artifacts tree and the gate file `open`. A
// test that needs a job to stay in progress starts the service with the gate shut, waits with
// wait_started() and calls open_gate() when the job may finish. Tests that only need finished jobs
// open the gate first.
class ClientFeatures : public ::testing::Test {
 protected:
  ClientFeatures() {
    const fs::path tools = dir_.path() / "tools";
    fs::create_directories(tools);
    const auto tool = [&](const std::string& name, const std::string& body) {
      ostrel::testkit::write_shell_program(tools / name, body);
    };
    // Writes its output to the fourth argument and ignores the rest, so the witness step ends at
    // once.
    tool("node", "echo witness > \"$4\"");
    // The prover holds until the gate file exists (or 60 s have passed).
    tool("rapidsnark",
         "i=0; while [ ! -e \"$GATE_DIR/open\" ] && [ $i -lt 1200 ]; do sleep 0.05; "
         "i=$((i+1)); done\n"
         "echo '{\"pi_a\":[\"1\"]}' > \"$3\"; echo '[\"1\"]' > \"$4\"");
    // Accepts whatever it is given, so only the gate decides when a job can end.
    tool("rapidsnark-verify", "exit 0");
    const fs::path root = artifacts();
    // An ofstream does not create missing directories, so these must exist before the files below
    // are written.
    fs::create_directories(root / "circuits/main/main_js");
    fs::create_directories(root / "verifying");
    fs::create_directories(root / "proving");
    std::ofstream(root / "circuits/main/main_js/main.wasm") << "wasm";
    std::ofstream(root / "circuits/main/main_js/generate_witness.js") << "js";
    std::ofstream(root / "verifying/verification_key.json") << "{\"protocol\":\"groth16\"}";
    std::ofstream(root / "proving/main_0001.zkey") << "zkey";
  }
  // Frees a prover that is still holding, which would otherwise poll for up to 60 s. The test's
  // own Service has been destroyed by now, but `dir_` still exists, because members go after the
  // destructor's body.
  ~ClientFeatures() override { open_gate(); }

  fs::path artifacts() const { return dir_.path() / "artifacts"; }
  // The prover only tests that the file exists, so its content is irrelevant. The gate cannot be
  // shut again, and opening it twice does no harm.
  void open_gate() { std::ofstream(dir_.path() / "open") << "1"; }

  // Settings added with try_emplace are defaults that a caller's value overrides: the full-queue
  // test passes a concurrency of 1 and keeps it. Those assigned with [] always win, because the
  // fakes depend on them.
  std::unique_ptr<Service> start(EnvChanges env = {}) {
    env.try_emplace("OSTREL_ARTIFACTS_ROOT", artifacts().string());
    env.try_emplace("OSTREL_MAX_CONCURRENCY", "2");
    env["OSTREL_JWT_SIGNING_KEY_FILE"] = signing_key().string();
    // The fakes come first, so they are found before real programs of the same name. The rest of
    // PATH stays for what the scripts call, such as `sleep`.
    env["PATH"] = (dir_.path() / "tools").string() + ":" + std::getenv("PATH");
    env["GATE_DIR"] = dir_.path().string();
    // The prover script reads GATE_DIR. If the variable did not reach it, the script would look
    // for `/open` and hold for its full time.
    env["OSTREL_CHILD_ENV"] = "GATE_DIR";
    auto svc = std::make_unique<Service>(env);
    // This cannot be an ASSERT, which needs a function returning void. The service is returned
    // even after a failure.
    EXPECT_TRUE(svc->serving()) << svc->output();
    return svc;
  }

  static std::string token(Service& svc) {
    const json::value issued = body_of(svc.post_json("/api/jwt/generate", R"({"nonce":"abc"})"));
    if (!issued.is_object()) return "";
    return std::string(issued.at("jwt_data").at("jwt").as_string());
  }

  // With one token, `user_rand` is what tells bodies apart: a different number gives a different
  // request, the same number an identical one.
  static std::string proof_body(const std::string& jwt, int user_rand = 1) {
    return ostrel::testkit::proof_request_body(jwt, user_rand, 2);
  }

  // Headers travel as a list of pairs and not as a map, so a test can send the same name twice.
  static HttpReply submit(Service& svc, const std::string& body, const Headers& headers = {}) {
    return http_request(svc.port(), "POST", "/api/proof/generate", body, "application/json",
                        headers);
  }

  static std::size_t job_count(Service& svc) {
    const json::value v = body_of(svc.get("/api/proof/jobs"));
    return v.is_object() ? v.at("jobs").as_array().size() : 0;
  }

  static std::string status_of(Service& svc, const std::string& id) {
    return member(svc.get("/api/proof/status/" + id), "status");
  }

  // Polls until the job has left "pending" (it holds a proof slot).
  static bool wait_started(Service& svc, const std::string& id) {
    // Sleeps 20 ms up to 500 times, so it gives up after at least 10 s. A reply without a status
    // counts as not started, while a final state counts as started, since the job has left
    // "pending".
    for (int i = 0; i < 500; ++i) {
      const std::string s = status_of(svc, id);
      if (!s.empty() && s != "pending") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir_;
};

TEST_F(ClientFeatures, ARetryWithTheSameKeyAndBodyAnswersTheSameJob) {
  open_gate();
  auto svc = start();
  const std::string body = proof_body(token(*svc));
  const Headers key = {{"Idempotency-Key", "retry-7d3f0c1e-4b2a"}};

  const HttpReply first = submit(*svc, body, key);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string job = member(first, "job_id");
  // The length of a UUID in text: 32 hex digits and 4 hyphens.
  ASSERT_EQ(job.size(), 36u);
  for (int i = 0; i < 3; ++i) {
    const HttpReply again = submit(*svc, body, key);
    EXPECT_EQ(again.status, 200);
    // The whole body must match, whatever the job has done in the meantime.
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(job_count(*svc), 1u);

  // The same key with another body is refused and makes nothing.
  const HttpReply other = submit(*svc, proof_body(token(*svc), 2), key);
  EXPECT_EQ(other.status, 422) << other.body;
  EXPECT_EQ(member(other, "error"),
            "Idempotency-Key was already used for a request with a different body");
  EXPECT_EQ(body_of(other).at("success"), false);
  EXPECT_EQ(job_count(*svc), 1u);

  // Another key, or none, makes a new job each time.
  EXPECT_NE(member(submit(*svc, body, {{"Idempotency-Key", "another"}}), "job_id"), job);
  EXPECT_NE(member(submit(*svc, body), "job_id"), job);
  EXPECT_NE(member(submit(*svc, body), "job_id"), job);
  // The first job plus three new ones. The ids above are compared only with the first job's, so
  // the count is what shows that the two submissions without a key also differ from each other.
  EXPECT_EQ(job_count(*svc), 4u);
  // Keys are compared exactly: letter case matters.
  EXPECT_NE(member(submit(*svc, body, {{"Idempotency-Key", "RETRY-7d3f0c1e-4b2a"}}), "job_id"),
            job);
}

TEST_F(ClientFeatures, AMalformedKeyIsRefusedWithTheEnvelope) {
  open_gate();
  auto svc = start();
  const std::string body = proof_body(token(*svc));
  std::string visible;
  // Cycles through the 94 visible ASCII characters, 0x21 to 0x7E, until there are 255. That is
  // more than two full rounds, so each character occurs in the accepted key.
  for (int i = 0; visible.size() < 255; ++i) visible += static_cast<char>(0x21 + i % 94);
  const std::string bad_message = "Idempotency-Key must be 1 to 255 visible ASCII characters";
  const struct {
    // The rows sit on both sides of each limit: 255 characters pass and 256 fail, one passes and
    // none fails. A space and the bytes of a non-ASCII letter fall outside the visible range. In
    // the last row both keys are valid alone and only the repetition is refused.
    Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {{{"Idempotency-Key", visible}}, 200, ""},
      {{{"Idempotency-Key", "x"}}, 200, ""},
      {{{"Idempotency-Key", ""}}, 400, bad_message},
      {{{"Idempotency-Key", visible + "!"}}, 400, bad_message},
      {{{"Idempotency-Key", "two words"}}, 400, bad_message},
      {{{"Idempotency-Key", "caf\xc3\xa9"}}, 400, bad_message},
      {{{"Idempotency-Key", "a"}, {"Idempotency-Key", "b"}},
       400,
       "Idempotency-Key must be given once"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters, so that a failure does not print a key of 255.
    const std::string shown = c.headers.front().second.substr(0, 20);
    const HttpReply r = submit(*svc, body, c.headers);
    EXPECT_EQ(r.status, c.status) << shown << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(member(r, "error"), c.error) << shown;
    }
  }
  // One job for each of the two accepted rows; the five refused ones left nothing behind.
  EXPECT_EQ(job_count(*svc), 2u);
}

TEST_F(ClientFeatures, AFullQueueAnswers503WithRetryAfterAndRecovers) {
  auto svc = start({{"OSTREL_MAX_CONCURRENCY", "1"}, {"OSTREL_MAX_QUEUED_JOBS", "1"}});
  const std::string jwt = token(*svc);
  const std::string running = member(submit(*svc, proof_body(jwt, 1)), "job_id");
  // The first job must hold the only slot before the second is sent. While still pending it could
  // take the single place in the queue, and the second would be refused.
  ASSERT_TRUE(wait_started(*svc, running));
  const Headers key = {{"Idempotency-Key", "queued-one"}};
  const HttpReply queued = submit(*svc, proof_body(jwt, 2), key);
  ASSERT_EQ(queued.status, 200) << queued.body;

  for (int i = 0; i < 2; ++i) {
    const HttpReply refused = submit(*svc, proof_body(jwt, 3 + i));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(member(refused, "error"),
              "too many proof jobs are waiting for a proof slot; try again later");
    // Checked with ASSERT because `at` below throws when the header is absent.
    ASSERT_TRUE(refused.headers.contains("retry-after"));
    EXPECT_GT(std::stoi(refused.headers.at("retry-after")), 0);
  }
  // A retry of an accepted submission still answers its job.
  EXPECT_EQ(submit(*svc, proof_body(jwt, 2), key).body, queued.body);
  EXPECT_EQ(job_count(*svc), 2u);
  const std::string page = svc->get("/metrics/prometheus").body;
  // The count is the two refusals of the loop. The newline in the sought text makes the match
  // exact: 20 would not pass for 2.
  EXPECT_NE(page.find("ostrel_submissions_refused_total{reason=\"queue_full\"} 2\n"),
            std::string::npos)
      << page;

  // Once the jobs have run, submissions are taken again.
  open_gate();
  const std::string queued_id = member(queued, "job_id");
  // With a single slot the queued job can run only after the first has released it, so its
  // completion means that both places are free again.
  EXPECT_EQ(member(svc->get("/api/proof/status/" + queued_id + "?wait_secs=30"), "status"),
            "completed");
  const HttpReply after = submit(*svc, proof_body(jwt, 5));
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(job_count(*svc), 3u);
}

TEST_F(ClientFeatures, WaitingAnswersAtTheFinalStateOrAtTheBound) {
  auto svc = start();
  const std::string id = member(submit(*svc, proof_body(token(*svc))), "job_id");
  ASSERT_TRUE(wait_started(*svc, id));

  // A job still running: the answer comes at the bound, with the usual body.
  auto began = std::chrono::steady_clock::now();
  HttpReply r = svc->get("/api/proof/status/" + id + "?wait_secs=2");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(member(r, "status"), "proving");
  // The lower limit rules out a reply that did not wait. It lies half a second under the 2 s asked
  // for, and the upper one leaves room for a slow machine.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 20s);

  // A job that ends while the request waits: the answer comes with its end,
  // well before the bound.
  began = std::chrono::steady_clock::now();
  // The request blocks, so it needs a thread of its own while this one opens the gate. The lambda
  // uses `svc` and `id` by reference; `waiting` is declared after them, so its destructor joins
  // the thread before they go, even on an early return.
  auto waiting = std::async(std::launch::async, [&] {
    return svc->get("/api/proof/status/" + id + "?wait_secs=60&include_files=true");
  });
  // Shows that the request is still waiting before the gate opens; without this, a reply given at
  // once would go unnoticed.
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  open_gate();
  r = waiting.get();
  took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(member(r, "status"), "completed");
  EXPECT_TRUE(body_of(r).at("result").at("files").at("proof").is_string()) << r.body;
  // Half of the 60 s asked for, so a reply that came only at the bound would fail.
  EXPECT_LT(took, 30s);

  // A final job answers at once.
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(member(svc->get("/api/proof/status/" + id + "?wait_secs=60"), "status"), "completed");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(ClientFeatures, WaitSecsOutsideItsRangeIsRefused) {
  // With the gate open the job soon reaches its final state, so the accepted waits of 60 do not
  // last that long.
  open_gate();
  auto svc = start();
  const std::string id = member(submit(*svc, proof_body(token(*svc))), "job_id");
  const std::string range = "wait_secs must be a whole number of seconds from 0 to 60";
  // `060` is read as decimal 60 and `%36%30` is decoded to `60` before the check. The 21-digit
  // number exceeds 64 bits and must be refused, not wrapped into the range. In the last row both
  // values are valid and the repetition is the error.
  const struct {
    std::string query;
    int status;
    std::string text;
  } cases[] = {
      {"wait_secs=0", 200, ""},
      {"wait_secs=60", 200, ""},
      {"wait_secs=060", 200, ""},
      {"wait_secs=%36%30", 200, ""},
      {"wait_secs=61", 400, range},
      {"wait_secs=-1", 400, range},
      {"wait_secs=1.5", 400, range},
      {"wait_secs=abc", 400, range},
      {"wait_secs=", 400, range},
      {"wait_secs=100000000000000000000", 400, range},
      {"wait_secs=1&wait_secs=2", 400, "duplicate field `wait_secs`"},
  };
  for (const auto& c : cases) {
    const HttpReply r = svc->get("/api/proof/status/" + id + "?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 400) {
      // A bad query is answered in plain text, compared whole, and not with the JSON envelope that
      // the unknown job below receives.
      EXPECT_EQ(r.body, "Failed to deserialize query string: " + c.text) << c.query;
    }
  }
  // An unknown job is answered at once, as without wait_secs.
  const HttpReply unknown =
      svc->get("/api/proof/status/6f1c1f40-3b57-4d6e-9a0e-6a8f9a4c2b11?wait_secs=60");
  // 400 and not 404, the status that status_for gives kNotFound at kJobLookup.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(member(unknown, "error"), "job not found");
}

TEST_F(ClientFeatures, AWaitingRequestDoesNotHoldUpShutdown) {
  // The gate stays shut throughout, so the job cannot finish and the early answer has to come from
  // the shutdown.
  auto svc = start();
  const std::string id = member(submit(*svc, proof_body(token(*svc))), "job_id");
  ASSERT_TRUE(wait_started(*svc, id));
  auto waiting = std::async(std::launch::async,
                            [&] { return svc->get("/api/proof/status/" + id + "?wait_secs=60"); });
  // The request must be under way before the stop, or there would be nothing for the shutdown to
  // wait on.
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  const auto began = std::chrono::steady_clock::now();
  const auto stopped = svc->stop(45s);
  // The result is empty if the service outlasts the 45 s, and the next line dereferences it.
  ASSERT_TRUE(stopped) << "the service did not stop";
  EXPECT_EQ(stopped->exit_code, 0);
  const HttpReply r = waiting.get();
  EXPECT_EQ(r.status, 200);
  // The waiting client gets a complete reply with the state as it stands, not a dropped
  // connection.
  EXPECT_EQ(member(r, "status"), "proving");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
