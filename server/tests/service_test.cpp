// Black-box tests: the real ostrel-server binary on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
using namespace std::chrono_literals;
namespace json = boost::json;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// caller sets its time or asks the service about it. Parent directories are not created here; the
// caller makes them first.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Boost.JSON keeps members in the order they were parsed, so comparing this list with an expected
// one checks the names, their order and that no extra member slipped in.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// No setting is passed beyond the fixture's address, colour and workspace, so the figures below
// are the service's own defaults, such as 2 proof slots and a retention of 86400 s.
TEST(Service, HealthWithDefaults) {
  Service svc;
  ASSERT_TRUE(svc.serving()) << svc.process().out();
  const HttpReply reply = svc.get("/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  const json::value body = json::parse(reply.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "component", "uptime_secs", "jobs",
                                                     "concurrency", "cleanup", "dry_run", "config",
                                                     "witness_generator", "store"}));
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("component"), "ostrel-server");
  EXPECT_EQ(body.at("jobs").at("total"), 0);
  EXPECT_EQ(body.at("jobs").at("active"), 0);
  // Compared as text because equality of Boost.JSON objects ignores member order; the serialized
  // form pins the order as well as the values.
  EXPECT_EQ(json::serialize(body.at("concurrency")), R"({"max":2,"available":2,"active":0})");
  EXPECT_EQ(body.at("dry_run"), false);
  EXPECT_EQ(json::serialize(body.at("config")),
            R"({"max_concurrency":2,"job_retention_secs":86400,"job_cleanup_interval_secs":3600,)"
            R"("request_timeout_secs":600})");
  // The default artifacts path is relative and the fixture's fresh directory holds no such
  // program, so the state is "missing" and "auto" settles on "wasm".
  EXPECT_EQ(json::serialize(body.at("witness_generator")),
            R"({"setting":"auto","in_use":"wasm","native_program":)"
            R"("artifacts/circuits/main/main_cpp/main","native_state":"missing"})");
  // Appended last: the store in use, this replica and the fleet (itself alone).
  const json::object& store = body.at("store").as_object();
  EXPECT_EQ(keys_of(store),
            (std::vector<std::string>{"backend", "state", "replica", "verification_key_digest",
                                      "takes_jobs", "message", "writable", "persistence",
                                      "clock_offset_ms", "warnings", "fleet"}));
  EXPECT_EQ(store.at("backend"), "memory");
  // The dashes on both sides make the whole process id match: with pid 123, a name holding
  // "-51234-" would not pass.
  EXPECT_EQ(store.at("state"), "available");
  EXPECT_NE(store.at("replica").as_string().find("-" + std::to_string(svc.process().pid()) + "-"),
            json::string::npos);
  EXPECT_EQ(store.at("verification_key_digest"), "none");
  EXPECT_EQ(store.at("takes_jobs"), true);
  EXPECT_EQ(store.at("message"), nullptr);
  // Redis's figures are null without Redis; no warnings.
  EXPECT_EQ(store.at("writable"), nullptr);
  EXPECT_EQ(store.at("persistence"), nullptr);
  EXPECT_EQ(store.at("clock_offset_ms"), nullptr);
  EXPECT_EQ(store.at("warnings"), json::array{});
  EXPECT_EQ(json::serialize(store.at("fleet")),
            R"({"replicas":1,"queued":0,"running":0,"verification_key_digest":"none"})");
  // The first housekeeping pass runs at once, so "cleanup" is soon an object.
  json::value cleanup = body.at("cleanup");
  // Starts from the reply already in hand, so a pass that has finished costs no wait. Otherwise it
  // asks again up to 100 times, 20 ms apart, about 2 s plus the time of the requests.
  for (int i = 0; i < 100 && cleanup.is_null(); ++i) {
    std::this_thread::sleep_for(20ms);
    cleanup = json::parse(svc.get("/health").body).at("cleanup");
  }
  // Fatal on purpose: the checks below read members, which a value that is still null does not
  // have.
  ASSERT_TRUE(cleanup.is_object());
  EXPECT_EQ(keys_of(cleanup), (std::vector<std::string>{"ran_at", "removed_jobs"}));
  EXPECT_EQ(cleanup.at("removed_jobs"), 0);
}

TEST(Service, UnknownPathsMethodsAndHead) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  const HttpReply missing = svc.get("/api/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.headers.at("content-length"), "0");

  // A known path with the wrong method gets 405 and the list of allowed methods, unlike the
  // unknown path above, which gets a bare 404.
  const HttpReply post = http_request(svc.port(), "POST", "/health", "{}", "application/json");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.at("allow"), "GET,HEAD");
  EXPECT_EQ(http_request(svc.port(), "DELETE", "/metrics").status, 405);

  const HttpReply get = svc.get("/metrics");
  HttpConnection conn(svc.port());
  // Both requests go out in one write, so the two answers follow each other on one connection.
  // Body bytes sent after the HEAD answer would stand where the next status line is expected.
  conn.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument marks the reply as one to a HEAD: its Content-Length is that of the GET body, yet
  // no body follows, and a reader that waited for one would swallow the next answer.
  const HttpReply head = conn.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-type"), "application/json");
  EXPECT_EQ(head.headers.at("content-length"), get.headers.at("content-length"));
  // No body was sent: the next reply on the same connection parses cleanly.
  const HttpReply next = conn.read_reply();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(json::parse(next.body).at("status"), "ok");
}

TEST(Service, MalformedRequestsGet400AndAClosedConnection) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  // In order: a request line without target or version, a header field of 64 KiB, a chunk size
  // "zz" that is not hexadecimal, and a header line without a colon. In the third case the header
  // is well formed and the error shows up only in the body.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
  };
  for (const auto& raw : cases) {
    // Each case needs its own connection, since the service closes it after the 400.
    HttpConnection conn(svc.port());
    conn.send(raw);
    const HttpReply reply = conn.read_reply();
    // Only the first 60 characters are printed, so that a failure of the second case does not dump
    // its 64 KiB header.
    EXPECT_EQ(reply.status, 400) << raw.substr(0, 60);
    EXPECT_TRUE(conn.wait_closed(5s)) << raw.substr(0, 60);
  }
  EXPECT_EQ(svc.get("/health").status, 200);  // the service goes on
}

TEST(Service, BodiesOverTwoMebibytesGet413) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  HttpConnection declared(svc.port());
  // One byte over 2 MiB (2097152), and no body byte is sent: the answer must come from the
  // declared length alone, or this read would wait for a body that never arrives.
  declared.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n");
  const HttpReply r1 = declared.read_reply();
  EXPECT_EQ(r1.status, 413);
  EXPECT_EQ(r1.body, "Failed to buffer the request body: length limit exceeded");

  HttpConnection chunked(svc.port());
  const std::string chunk(1024 * 1024, 'x');
  std::string raw = "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hexadecimal 100000 is 1048576, so each chunk is 1 MiB. No total is declared, so the service
  // has to count as it reads: two chunks reach exactly 2 MiB, still allowed, and the third goes
  // over.
  for (int i = 0; i < 3; ++i) raw += "100000\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  chunked.send(raw);
  const HttpReply r2 = chunked.read_reply();
  EXPECT_EQ(r2.status, 413);
  EXPECT_EQ(r2.body, "Failed to buffer the request body: length limit exceeded");

  // Exactly 2 MiB is accepted.
  HttpConnection exact(svc.port());
  // The limit is inclusive. This GET route has no use for a body, yet the same limit applies to it
  // as to the two requests above.
  exact.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" +
             std::string(2097152, 'y'));
  EXPECT_EQ(exact.read_reply().status, 200);
}

// A client that writes its whole body before reading (as many SDKs do) still
// receives the early answer: the service reads and drops the rest before it
// closes, instead of resetting the connection under the answer.
TEST(Service, EarlyAnswersSurviveAClientThatSendsEverythingFirst) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  // At 3 MiB the body is over the 2 MiB limit in both cases, so the service can answer from the
  // header while the client is still sending.
  const std::string body(3 * 1024 * 1024, 'x');
  // The length is too large in both cases, so the 415 of the first shows that the content type is
  // judged before the size; with the right type, the size decides and gives 413.
  const struct {
    std::string head;
    int status;
  } cases[] = {
      {"POST /api/jwt/generate HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n", 415},
      {"POST /api/jwt/generate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", 413},
  };
  // Whether a reset overtakes the answer depends on timing, so both cases are run three times.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      HttpConnection conn(svc.port());
      const std::string raw =
          c.head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      // The whole body is written before anything is read. Closing a socket with unread input
      // makes TCP send a reset, which could fail this send or discard the answer before the client
      // reads it.
      ASSERT_TRUE(conn.send(raw)) << "the service reset the connection while the body was sent";
      const HttpReply reply = conn.read_reply();
      EXPECT_EQ(reply.status, c.status) << c.head;
      EXPECT_TRUE(conn.wait_closed(10s));
    }
  }
}

// HTTP/1.1 servers must accept absolute-form targets; they are routed on their path.
TEST(Service, AbsoluteFormTargetsAreRoutedOnTheirPath) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  const std::string host = "http://127.0.0.1:" + std::to_string(svc.port());
  EXPECT_EQ(svc.get(host + "/health").status, 200);
  // The scheme is matched without regard to case, the foreign host plays no part in routing, and
  // the query is split off before the path is looked up.
  EXPECT_EQ(svc.get("HTTP://example.org/metrics?x=1").status, 200);
  EXPECT_EQ(svc.get(host + "/api/missing").status, 404);
  EXPECT_EQ(svc.get(host).status, 404);  // the path of a bare authority is "/"
  // The 400 tells this apart from a path without a route, which gives 404 as above: the request
  // reached the status route through the absolute form.
  const HttpReply status = svc.get(host + "/api/proof/status/nope?include_proof=maybe");
  EXPECT_EQ(status.status, 400);
}

// Beyond OSTREL_MAX_CONNECTIONS open connections, new ones are closed at once;
// the open ones keep working, and once some close new ones are served again.
TEST(Service, ConnectionCapRefusesNewConnectionsAndRecovers) {
  Service svc(EnvChanges{{"OSTREL_MAX_CONNECTIONS", "3"}});
  ASSERT_TRUE(svc.serving());
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Holding the connections here keeps them open, and so counted, until clear() closes them all at
  // once.
  std::vector<std::unique_ptr<HttpConnection>> open;
  // The service may still count the connections of the readiness probe for a
  // moment after they closed: a refused attempt is retried.
  for (int i = 0; i < 3; ++i) {
    bool accepted = false;
    for (int attempt = 0; attempt < 100 && !accepted; ++attempt) {
      auto conn = std::make_unique<HttpConnection>(svc.port());
      conn->send(get);
      // A successful connect proves little, as the kernel completes it before the service accepts.
      // Only a 200 shows that the connection was let in and holds one of the three places.
      accepted = conn->read_reply(false, 5s).status == 200;  // accepted and counted
      if (accepted) {
        // Moved out of the loop's variable, which would otherwise close the connection at the end
        // of this pass and free its place.
        open.push_back(std::move(conn));
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    // The rest of the test relies on exactly three places being taken, so it stops here if one
    // could not be filled.
    ASSERT_TRUE(accepted) << "connection " << i << " was never served";
  }
  {
    HttpConnection refused(svc.port());
    refused.send(get);
    const HttpReply reply = refused.read_reply(false, 5s);
    // Status 0 means no answer was read at all: over the cap, the connection is closed without an
    // HTTP reply such as a 503.
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(refused.wait_closed(5s));
  }
  // A second request on each connection shows that keep-alive still works for those already
  // counted after another one was turned away.
  for (auto& conn : open) {
    conn->send(get);
    EXPECT_EQ(conn->read_reply().status, 200);
  }
  EXPECT_TRUE(svc.process().wait_for_output("connection limit reached", 5s));
  open.clear();
  HttpReply again;
  // The service notices the closed connections in its own time, so early attempts may still be
  // refused; up to 100 are made, 20 ms apart.
  for (int i = 0; i < 100 && again.status != 200; ++i) {
    std::this_thread::sleep_for(20ms);
    again = svc.get("/health");
  }
  EXPECT_EQ(again.status, 200);
}

TEST(Service, SecondInstanceOnTheSameAddressExitsWithOne) {
  Service first;
  ASSERT_TRUE(first.serving());
  // The second process gets the port the first one is listening on and runs in the same directory.
  // NO_COLOR keeps escape codes out of the output compared below.
  const auto out = run_process(
      {OSTREL_SERVER_BIN},
      {{"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:" + std::to_string(first.port())}, {"NO_COLOR", "1"}},
      30s, first.dir());
  EXPECT_EQ(out.exit_code, 1);
  // The start line is written to standard output before the bind fails, while standard error holds
  // the error and nothing else. Error 98 is Linux's number for an address in use.
  EXPECT_NE(out.out.find("starting ostrel-server addr=127.0.0.1:" + std::to_string(first.port())),
            std::string::npos);
  EXPECT_EQ(out.err, "Error: Address already in use (os error 98)\n");
}

TEST(Service, SigtermLetsTheRequestInFlightFinish) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  HttpConnection idle(svc.port());  // an idle keep-alive connection must not hold shutdown up
  HttpConnection conn(svc.port());
  // Ten body bytes are declared and five sent, which leaves the request unfinished when the signal
  // comes.
  conn.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  // Gives the service time to read the partial request. If the signal came first, this connection
  // could look as idle as the other one.
  std::this_thread::sleep_for(200ms);
  svc.process().signal(SIGTERM);
  ASSERT_TRUE(svc.process().wait_for_output("shutdown signal received", 5s));
  // Shutdown is now under way; the pause checks that the half-read request outlives its start and
  // is not merely finished ahead of it.
  std::this_thread::sleep_for(200ms);
  conn.send("67890");
  const HttpReply reply = conn.read_reply();
  EXPECT_EQ(reply.status, 200);
  // HTTP/1.1 keeps connections open by default, so the service has to announce that it will close
  // this one during shutdown.
  EXPECT_EQ(reply.headers.at("connection"), "close");
  const auto exit = svc.process().wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0) << exit->err;
  std::size_t count = 0;
  // Each search starts one character past the last hit, so every occurrence is counted; the
  // message must appear once for the one signal.
  for (std::size_t pos = 0;
       (pos = exit->out.find("shutdown signal received", pos)) != std::string::npos; ++pos)
    ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(idle.wait_closed(1s));
}

TEST(Service, MetricsAndWorkspaceLayout) {
  // Both roots are relative to the child's working directory. The layout below reports the
  // workspace as an absolute path, but the artifacts root just as it was given.
  Service svc({{"OSTREL_ARTIFACTS_ROOT", "artifacts"},
               {"OSTREL_WORKSPACE_ROOT", "ws"},
               {"OSTREL_JOB_RETENTION_SECS", "86400"}});
  ASSERT_TRUE(svc.serving());
  const json::value metrics = json::parse(svc.get("/metrics").body);
  EXPECT_EQ(keys_of(metrics), (std::vector<std::string>{"uptime_secs", "jobs", "concurrency",
                                                        "cleanup", "config", "store"}));
  EXPECT_EQ(metrics.at("store").at("backend"), "memory");
  // Unlike the config in /health, this one has no request_timeout_secs.
  EXPECT_EQ(json::serialize(metrics.at("config")),
            R"({"max_concurrency":2,"job_retention_secs":86400,"job_cleanup_interval_secs":3600})");

  const HttpReply reply = svc.get("/config/workspace");
  EXPECT_EQ(reply.status, 200);
  const json::value layout = json::parse(reply.body);
  const std::string ws = (svc.dir() / "ws").string();
  const std::string jobs = ws + "/jobs";
  // Both sides are serialized so that member order counts too. The "<job_id>" parts are literal
  // text in the reply, not the id of some job.
  EXPECT_EQ(json::serialize(layout),
            json::serialize(json::object{
                {"workspace_root", ws},
                {"jobs_root", jobs},
                {"templates_root", (svc.dir() / "circom/templates").string()},
                {"job_layout", json::object{{"root", jobs + "/<job_id>"},
                                            {"inputs", jobs + "/<job_id>/inputs"},
                                            {"outputs", jobs + "/<job_id>/outputs"},
                                            {"proofs", jobs + "/<job_id>/outputs/proofs"}}},
                {"artifacts_root", "artifacts"},
                {"artifacts", json::object{{"setup_dir", "artifacts/setup"},
                                           {"proving_dir", "artifacts/proving"},
                                           {"verifying_dir", "artifacts/verifying"},
                                           {"circuits_dir", "artifacts/circuits"}}},
                {"witness_generator",
                 json::object{{"setting", "auto"},
                              {"in_use", "wasm"},
                              {"native_program", "artifacts/circuits/main/main_cpp/main"},
                              {"native_state", "missing"}}},
                {"issuer_key_ids", json::array{}}}));
}

// The generator reported follows the setting and the native program on disk,
// looked at on each request.
TEST(Service, WitnessGeneratorInUse) {
  // Declared outside the loop so that the services for all three settings look at the same tree,
  // which the cases change under them.
  TempDir artifacts;
  const auto main_dir = artifacts.path() / "circuits" / "main";
  const auto program = main_dir / "main_cpp" / "main";
  struct Case {
    const char* setting;
    const char* on_disk;  // "missing", "ready" or "stale"
    const char* in_use;
  };
  // "auto" takes the native program only when it is ready and otherwise falls back to "wasm". The
  // two fixed settings hold whatever is on disk: "native" stays in use even when the program is
  // missing or stale.
  const Case cases[] = {
      {"auto", "missing", "wasm"}, {"auto", "ready", "native"},     {"auto", "stale", "wasm"},
      {"wasm", "ready", "wasm"},   {"native", "missing", "native"}, {"native", "stale", "native"},
  };
  for (const auto* setting : {"auto", "wasm", "native"}) {
    // One service per setting, kept running through that setting's cases: a state remembered from
    // start-up or from an earlier request would fail the next case.
    Service svc({{"OSTREL_ARTIFACTS_ROOT", artifacts.path().string()},
                 {"OSTREL_WITNESS_GENERATOR", setting}});
    ASSERT_TRUE(svc.serving()) << svc.process().out();
    for (const Case& c : cases) {
      // Goes through string_view to compare the characters; comparing two const char* would
      // compare addresses.
      if (std::string_view(c.setting) != setting) continue;
      SCOPED_TRACE(std::string(setting) + ", " + c.on_disk);
      // Clears what the previous case left, so "missing" really has no program and the others
      // start from fresh files.
      std::filesystem::remove_all(main_dir);
      if (std::string_view(c.on_disk) != "missing") {
        std::filesystem::create_directories(program.parent_path());
        write_text(main_dir / "main.r1cs", "r1cs");
        write_text(program, "program");
        write_text(program.parent_path() / "main.dat", "data");
        const auto now = std::filesystem::file_time_type::clock::now();
        // A program older than main.r1cs is stale. The program was written just now, so moving
        // main.r1cs 60 s ahead gives "stale" and 60 s back gives "ready". The wide gap keeps the
        // result independent of the file system's time resolution.
        std::filesystem::last_write_time(
            main_dir / "main.r1cs", now + (std::string_view(c.on_disk) == "stale" ? 60s : -60s));
      }
      const json::object expected{{"setting", setting},
                                  {"in_use", c.in_use},
                                  {"native_program", program.string()},
                                  {"native_state", c.on_disk}};
      // Both endpoints must report the same object for the same state on disk.
      EXPECT_EQ(json::serialize(json::parse(svc.get("/health").body).at("witness_generator")),
                json::serialize(expected));
      EXPECT_EQ(
          json::serialize(json::parse(svc.get("/config/workspace").body).at("witness_generator")),
          json::serialize(expected));
    }
  }
}

TEST(Service, PrometheusPageBesideTheJsonMetrics) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  const HttpReply page = svc.get("/metrics/prometheus");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // rfind with position 0 can match only at the start, so this checks that the page begins with
  // this line without searching the rest.
  EXPECT_EQ(page.body.rfind("# HELP ostrel_jobs_submitted_total ", 0), 0u) << page.body;
  // The newline in front ties the match to a sample line, as HELP and TYPE lines start with "#";
  // the one behind ends the number, so 2 proof slots would not match 20.
  EXPECT_NE(page.body.find("\nostrel_jobs_submitted_total 0\n"), std::string::npos);
  EXPECT_NE(page.body.find("\nostrel_proof_slots 2\n"), std::string::npos);
  EXPECT_NE(page.body.find("\nprocess_start_time_seconds "), std::string::npos);
  // The health polls that waited for the service are on the page.
  EXPECT_NE(page.body.find("ostrel_http_requests_total{route=\"/health\",method=\"GET\","
                           "status=\"200\"} "),
            std::string::npos);
  const HttpReply head = http_request(svc.port(), "HEAD", "/metrics/prometheus");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http_request(svc.port(), "POST", "/metrics/prometheus", "{}", "application/json")
                .headers.at("allow"),
            "GET,HEAD");
  // The JSON figures keep their shape (the store member is appended last).
  const json::value metrics = json::parse(svc.get("/metrics").body);
  EXPECT_EQ(keys_of(metrics), (std::vector<std::string>{"uptime_secs", "jobs", "concurrency",
                                                        "cleanup", "config", "store"}));
}

}  // namespace
