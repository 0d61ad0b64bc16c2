// The kept /health body follows every change of what it reports: each answer
// equals a body built afresh, and the figures that changed show at once
// (the verification key's digest within a second).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <thread>

#include "ostrel/core/sha256.hpp"
#include "ostrel/server/service.hpp"
#include "ostrel/testing/process.hpp"
#include "run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace ostrel::server;
using namespace std::chrono_literals;

using ostrel::testkit::run;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class HealthPageTest : public ::testing::Test {
 protected:
  HealthPageTest() {
    auto cfg = std::make_shared<ServerConfig>();
    cfg->workspace_root = dir_.path() / "ws";
    cfg->artifacts_root = dir_.path() / "artifacts";
    state_ = std::make_shared<ServerState>(cfg);
    page_ = std::make_unique<HealthPage>(*cfg);
  }

  // The kept page's answer.
  Response kept_answer() { return run(page_->answer(*state_)); }

  // The kept page's body, checked against one built afresh (the uptime aside,
  // which may have moved on between the two).
  json::object answer() {
    const Response kept = kept_answer();
    const Response fresh = run(health_check(state_));
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.content_type, "application/json");
    json::object body = json::parse(kept.body).as_object();
    json::object expected = json::parse(fresh.body).as_object();
    if (body.at("uptime_secs") == expected.at("uptime_secs")) {
      EXPECT_EQ(kept.body, fresh.body);
    } else {
      json::object a = body, b = expected;
      a.erase("uptime_secs");
      b.erase("uptime_secs");
      EXPECT_EQ(json::serialize(a), json::serialize(b));
    }
    return body;
  }

  std::filesystem::path artifacts() const { return dir_.path() / "artifacts"; }

  ostrel::testkit::TempDir dir_;
  std::shared_ptr<ServerState> state_;
  std::unique_ptr<HealthPage> page_;
};

TEST_F(HealthPageTest, JobsSlotsCleanupAndWitnessGeneratorShowAtOnce) {
  EXPECT_EQ(answer().at("jobs").at("total"), 0);

  const auto id = ostrel::Uuid::random_v4();
  run(state_->insert_job(JobRecord::new_pending(id, state_->now(), Seconds(60))));
  json::object body = answer();
  EXPECT_EQ(body.at("jobs").at("total"), 1);
  EXPECT_EQ(body.at("jobs").at("pending"), 1);
  EXPECT_EQ(body.at("store").at("fleet").at("queued"), 1);

  run(state_->update_job_phase(id, JobPhase::kProving));
  body = answer();
  EXPECT_EQ(body.at("jobs").at("pending"), 0);
  EXPECT_EQ(body.at("jobs").at("proving"), 1);

  // A slot taken and given back: the answer follows both ways.
  const auto take = [](ServerState& s) -> asio::awaitable<std::optional<Semaphore::Permit>> {
    co_return co_await s.concurrency().acquire();
  };
  std::optional<Semaphore::Permit> permit = run(take(*state_));
  EXPECT_EQ(answer().at("concurrency").at("available"), 1);
  permit.reset();
  EXPECT_EQ(answer().at("concurrency").at("available"), 2);

  EXPECT_EQ(answer().at("cleanup"), nullptr);
  run(state_->record_cleanup(3));
  EXPECT_EQ(answer().at("cleanup").at("removed_jobs"), 3);

  const auto main_dir = artifacts() / "circuits" / "main";
  EXPECT_EQ(answer().at("witness_generator").at("native_state"), "missing");
  write_text(main_dir / "main_cpp" / "main", "program");
  write_text(main_dir / "main_cpp" / "main.dat", "data");
  EXPECT_EQ(answer().at("witness_generator").at("native_state"), "ready");
  std::filesystem::remove(main_dir / "main_cpp" / "main.dat");
  EXPECT_EQ(answer().at("witness_generator").at("native_state"), "missing");

  const auto removed = run(state_->prune_expired_jobs(*state_->now().plus_seconds(120)));
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(answer().at("jobs").at("total"), 0);
}

TEST_F(HealthPageTest, VerificationKeyDigestFollowsWithinASecond) {
  EXPECT_EQ(answer().at("store").at("verification_key_digest"), "none");
  const auto key = artifacts() / "verifying" / "verification_key.json";
  const auto digest_of = [](const std::string& text) {
    return "sha256:" + ostrel::core::sha256_hex(text);
  };
  // Each change is seen by the time the uptime has moved on, which is when
  // the kept body is built again.
  for (const std::string text : {R"({"protocol":"groth16"})", R"({"protocol":"GROTH16"})"}) {
    write_text(key, text);
    const auto uptime = json::parse(kept_answer().body).at("uptime_secs");
    json::object body;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    do {
      std::this_thread::sleep_for(50ms);
      body = json::parse(kept_answer().body).as_object();
    } while (body.at("uptime_secs") == uptime && std::chrono::steady_clock::now() < give_up);
    ASSERT_NE(body.at("uptime_secs"), uptime);
    EXPECT_EQ(body.at("store").at("verification_key_digest"), json::string(digest_of(text)));
    EXPECT_EQ(body.at("store").at("fleet").at("verification_key_digest"),
              json::string(digest_of(text)));
    answer();  // and it is what a body built now says
  }
}

}  // namespace
