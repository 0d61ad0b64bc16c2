// Fault campaign: the real service with fake toolchain programs and faults of
// the programs, the disk and the deployment's files. Each fault must end the
// affected job with a stored error naming its cause, leave the service
// serving (and, once repaired, completing jobs again), leave no process
// behind, and let the service exit with status 0 within the drain limit on
// SIGTERM, also when the signal arrives while the job's program runs (where
// the job gets that far before the fault; the others end it before any
// program starts).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "ostrel/testing/fakes.hpp"
#include "ostrel/testing/http_client.hpp"
#include "ostrel/testing/process.hpp"
#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

// The service's drain limit: it exits at the latest this long after SIGTERM.
constexpr auto kDrainLimit = 60s;
constexpr std::size_t kCaptureLimit = 4 << 20;  // output kept per stream

// A 2048-bit signing key made once for this test program with OpenSSL.
const fs::path& generated_key() {
  static TempDir dir;
  static const fs::path key = [] {
    const fs::path path = dir.path() / "signing.pem";
    EXPECT_EQ(run_process({"openssl", "genrsa", "-out", path.string(), "2048"}).exit_code, 0);
    return path;
  }();
  return key;
}

class Faults;

// One fault: how to provoke it and what the job must then report.
struct Fault {
  std::string name;
  // Before the service starts (mounts, limits); may skip the test.
  std::function<void(Faults&)> prepare;
  // After a first job has completed (or at once when `baseline` is false).
  std::function<void(Faults&)> inject;
  // The stored error for job `id`; the error must begin with it when
  // `prefix`, else equal it.
  std::function<std::string(Faults&, const std::string& id)> expected;
  bool prefix = false;
  // Undoes the fault so that a further job completes; none: not repairable
  // while the service runs.
  std::function<void(Faults&)> repair;
  bool baseline = true;
  unsigned timeout_secs = 60;
  // Further checks once the job has failed.
  std::function<void(Faults&)> after;
  // The job reaches a program before the fault ends it (the faults of
  // programs, and the proving key, looked for after the witness program), so a
  // shutdown can arrive while that program runs. The other faults end the job
  // before any program starts.
  bool in_a_program = false;
};

struct Case {
  const Fault* fault;
  bool shutdown_during;  // SIGTERM while the job's program runs
};

class Faults : public ::testing::TestWithParam<Case> {
 public:
  fs::path tools() const { return tmp_.path() / "tools"; }
  fs::path artifacts() const { return tmp_.path() / "artifacts"; }
  fs::path workspace() const { return tmp_.path() / "ws"; }
  fs::path job_dir(const std::string& id) const { return workspace() / "jobs" / id; }
  fs::path key_file() const { return tmp_.path() / "signing.pem"; }
  fs::path pids() const { return tmp_.path() / "pids"; }  // one line per program started
  fs::path gate() const { return tmp_.path() / "gate"; }  // fake programs wait while absent
  int server_pid() const { return service_ ? service_->process().pid() : -1; }

  // A fake toolchain program: records its pid, waits while the gate is
  // closed, then runs `body` (POSIX shell).
  void tool(const std::string& name, const std::string& body) {
    ostrel::testkit::write_shell_program(tools() / name, "echo $$ >> '" + pids().string() +
                                                             "'\nwhile [ ! -e '" + gate().string() +
                                                             "' ]; do sleep 0.05; done\n" + body);
  }
  void good_tools() {
    tool("node", "echo witness > \"$4\"");
    tool("rapidsnark", "echo '{\"pi_a\":[]}' > \"$3\"; echo '[\"1\"]' > \"$4\"");
    tool("rapidsnark-verify", "exit 0");
  }

  // Wraps the service's command line (for resource limits).
  std::vector<std::string> command_prefix;
  // Called from TearDown: undoes mounts and attributes.
  std::vector<std::function<void()>> cleanups;

  void skip_reason(std::string reason) { skip_ = std::move(reason); }

 protected:
  void SetUp() override {
    fs::create_directories(tools());
    fs::create_directories(artifacts() / "circuits/main/main_js");
    fs::create_directories(artifacts() / "verifying");
    fs::create_directories(artifacts() / "proving");
    fs::create_directories(tmp_.path() / "templates");
    fs::create_directories(workspace());
    std::ofstream(artifacts() / "circuits/main/main_js/main.wasm") << "wasm";
    std::ofstream(artifacts() / "circuits/main/main_js/generate_witness.js") << "js";
    std::ofstream(artifacts() / "verifying/verification_key.json") << "{}";
    std::ofstream(artifacts() / "proving/main_0001.zkey") << "zkey";
    fs::copy_file(generated_key(), key_file());
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
    open_gate();
    good_tools();
  }

  void TearDown() override {
    if (service_) {
      service_->process().signal(SIGKILL);
      service_->process().wait(10s);
    }
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  }

  void open_gate() { std::ofstream(gate()) << ""; }
  void close_gate() { fs::remove(gate()); }

  void start(unsigned timeout_secs) {
    ServiceOptions options;
    options.env = {{"OSTREL_WORKSPACE_ROOT", workspace().string()},
                   {"OSTREL_ARTIFACTS_ROOT", artifacts().string()},
                   {"OSTREL_TEMPLATES_ROOT", (tmp_.path() / "templates").string()},
                   {"OSTREL_REQUEST_TIMEOUT_SECS", std::to_string(timeout_secs)},
                   {"OSTREL_JWT_SIGNING_KEY_FILE", key_file().string()},
                   {"OSTREL_DRY_RUN", "false"},
                   // The faults happen inside the job: a disk that fills after
                   // the submission was taken. The submission's own free-space
                   // floor would refuse the full-disk case before any job ran
                   // (api_service_test covers it).
                   {"OSTREL_MIN_FREE_DISK_BYTES", "0"},
                   {"PATH", tools().string() + ":" + std::getenv("PATH")}};
    options.command_prefix = command_prefix;
    options.work_dir = tmp_.path();
    service_ = std::make_unique<Service>(std::move(options));
    port_ = service_->port();
    ASSERT_TRUE(service_->serving()) << service_->output();
  }

  std::string issue_token() {
    const HttpReply reply = http_request(port_, "POST", "/api/jwt/generate", R"({"nonce":"fault"})",
                                         "application/json");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return {};
    return std::string(json::parse(reply.body).at("jwt_data").at("jwt").as_string());
  }

  std::string submit() {
    const std::string body = ostrel::testkit::proof_request_body(issue_token(), 7, 1756186040);
    const HttpReply reply =
        http_request(port_, "POST", "/api/proof/generate", body, "application/json");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return {};
    return std::string(json::parse(reply.body).at("job_id").as_string());
  }

  json::value status(const std::string& id) {
    const HttpReply reply = http_request(port_, "GET", "/api/proof/status/" + id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json::value(nullptr);
  }

  json::value wait_final(const std::string& id, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      json::value s = status(id);
      if (s.is_null()) return s;
      const auto phase = s.at("status").as_string();
      if (phase == "completed" || phase == "failed") return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return nullptr;
  }

  // The service answers its health check and still issues tokens.
  void expect_serving() {
    EXPECT_EQ(http_request(port_, "GET", "/health").status, 200);
    EXPECT_FALSE(issue_token().empty());
  }

  void expect_completes() {
    const std::string id = submit();
    ASSERT_FALSE(id.empty());
    const json::value s = wait_final(id);
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s.at("status"), "completed") << json::serialize(s.at("error"));
  }

  // Every process a fake program recorded has ended (a zombie waiting for an
  // init process that does not reap counts as ended).
  void expect_no_process_left() {
    std::ifstream in(pids());
    int pid = 0;
    while (in >> pid) {
      std::string stat;
      char state = 'R';
      for (int i = 0; i < 500 && state != 'X' && state != 'Z'; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        state = stat.empty() ? 'X' : stat[stat.rfind(')') + 2];
      }
      EXPECT_TRUE(state == 'X' || state == 'Z') << "process " << pid << " left behind: " << stat;
    }
  }

  // SIGTERM: exit status 0 within the drain limit.
  void expect_clean_shutdown(const std::function<void()>& meanwhile = {}) {
    const auto sent = std::chrono::steady_clock::now();
    service_->process().signal(SIGTERM);
    if (meanwhile) meanwhile();
    const auto result = service_->process().wait(kDrainLimit + 5s);
    if (!result) {
      const std::string log = service_->process().err();
      ADD_FAILURE() << "still running after the drain limit; its threads:\n"
                    << service_->process().threads() << "the end of its log:\n"
                    << log.substr(log.size() - std::min<std::size_t>(log.size(), 6000));
      return;
    }
    EXPECT_LE(std::chrono::steady_clock::now() - sent, kDrainLimit);
    EXPECT_EQ(result->exit_code, 0) << "signal " << result->signal << "\n"
                                    << service_->process().err();
    service_.reset();
  }

  std::size_t recorded_pids() const {
    const std::string text = read_file(pids());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  void run_case(const Case& c);

  TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::string skip_;
};

void Faults::run_case(const Case& c) {
  const Fault& f = *c.fault;
  if (f.prepare) f.prepare(*this);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  start(f.timeout_secs);
  if (HasFatalFailure()) return;
  if (f.baseline) expect_completes();
  if (c.shutdown_during) close_gate();
  f.inject(*this);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const std::size_t started = recorded_pids();
  const std::string id = submit();
  ASSERT_FALSE(id.empty());

  if (c.shutdown_during) {
    // The signal arrives while the job's first program waits at the gate; the
    // gate opens during the drain, so the fault happens then.
    ASSERT_TRUE(wait_until([&] { return recorded_pids() > started; }, 20s))
        << "no program of the job started";
    const json::value before = status(id);
    ASSERT_FALSE(before.is_null());
    ASSERT_NE(before.at("status"), "failed") << json::serialize(before.at("error"));
    expect_clean_shutdown([this] { open_gate(); });
    expect_no_process_left();
    return;
  }

  const json::value s = wait_final(id);
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s.at("status"), "failed");
  const std::string error = s.at("error").is_string() ? std::string(s.at("error").as_string()) : "";
  const std::string expected = f.expected(*this, id);
  if (f.prefix) {
    EXPECT_TRUE(error.starts_with(expected)) << "error: " << error.substr(0, 2000);
  } else {
    EXPECT_TRUE(error == expected)
        << "error: " << error.substr(0, 2000) << "\nexpected: " << expected.substr(0, 2000);
  }
  if (f.after) f.after(*this);
  expect_serving();
  expect_no_process_left();
  if (f.repair) {
    f.repair(*this);
    expect_completes();
  }
  expect_clean_shutdown();
  expect_no_process_left();
}

// Runs `argv`; true when it exits with status 0.
bool succeeds(const std::vector<std::string>& argv) {
  return run_process(argv, {}, 30s).exit_code == 0;
}

// Makes `dir` unwritable even for root: the immutable attribute, or failing
// that a read-only bind mount of it onto itself.
void make_unwritable(Faults& t, const fs::path& dir) {
  if (succeeds({"chattr", "+i", dir.string()})) {
    t.cleanups.push_back([dir] { run_process({"chattr", "-i", dir.string()}); });
    return;
  }
  if (succeeds({"mount", "--bind", dir.string(), dir.string()}) &&
      succeeds({"mount", "-o", "remount,bind,ro", dir.string()})) {
    t.cleanups.push_back([dir] { run_process({"umount", "-l", dir.string()}); });
    return;
  }
  t.skip_reason("neither chattr +i nor a read-only bind mount works here; cannot make " +
                dir.string() + " unwritable");
}

void make_writable(Faults& t) {
  for (auto it = t.cleanups.rbegin(); it != t.cleanups.rend(); ++it) (*it)();
  t.cleanups.clear();
}

// Fills the file system holding `dir` with one file.
void fill_disk(const fs::path& dir) {
  std::ofstream out(dir / "filler", std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

// A fake program that puts its fault in place of a step.
Fault program_fault(std::string name, std::string program, std::string body) {
  Fault f;
  f.name = std::move(name);
  f.inject = [program, body](Faults& t) {
    t.tool(program, body);
  };
  f.repair = [](Faults& t) {
    t.good_tools();
  };
  f.in_a_program = true;
  return f;
}

// An artifact removed after a first job, put back by the repair.
Fault deleted_artifact(std::string name, std::string relative, std::string content,
                       std::string message) {
  Fault f;
  f.name = std::move(name);
  f.inject = [relative](Faults& t) {
    fs::remove(t.artifacts() / relative);
  };
  f.expected = [relative, message](Faults& t, const std::string&) {
    return message + (t.artifacts() / relative).string();
  };
  f.repair = [relative, content](Faults& t) {
    std::ofstream(t.artifacts() / relative) << content;
  };
  return f;
}

std::vector<Fault> make_faults() {
  std::vector<Fault> all;

  Fault killed = program_fault("ProgramKilledBySignal", "node", "echo partial; kill -KILL $$");
  killed.expected = [](Faults&, const std::string&) {
    return std::string("command failed: \"node\"\nstdout: partial\n\nstderr: ");
  };
  all.push_back(killed);

  Fault hangs = program_fault("ProgramHangsPastTheDeadline", "node", "");
  hangs.inject = [](Faults& t) {
    t.tool("node", "sleep 120 & echo $! >> '" + t.pids().string() + "'; wait");
  };
  hangs.expected = [](Faults&, const std::string&) {
    return std::string("job execution timed out after 2 seconds");
  };
  hangs.timeout_secs = 2;
  all.push_back(hangs);

  const std::string n = std::to_string(kCaptureLimit + (2 << 20));
  Fault floods = program_fault("ProgramFloodsBothStreams", "rapidsnark",
                               "head -c " + n + " /dev/zero | tr '\\000' o &\nhead -c " + n +
                                   " /dev/zero | tr '\\000' e >&2\nwait\nexit 1");
  floods.expected = [](Faults&, const std::string&) {
    const std::string dropped = "\n[" + std::to_string(2 << 20) + " more bytes of output not kept]";
    return "command failed: \"rapidsnark\"\nstdout: " + std::string(kCaptureLimit, 'o') + dropped +
           "\nstderr: " + std::string(kCaptureLimit, 'e') + dropped;
  };
  all.push_back(floods);

  Fault endless =
      program_fault("ProgramFloodsUntilTheDeadline", "node", "yes out & yes err >&2 & wait");
  endless.expected = [](Faults&, const std::string&) {
    return std::string("job execution timed out after 3 seconds");
  };
  endless.timeout_secs = 3;
  endless.after = [](Faults& t) {
    // What was read past the capture limit was dropped: the peak stays far
    // below what seconds of flooding amount to.
    const std::string status = read_file("/proc/" + std::to_string(t.server_pid()) + "/status");
    const auto at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const long peak_kib = std::stol(status.substr(at + 6));
    EXPECT_LT(peak_kib, 256 * 1024) << "peak resident size " << peak_kib << " KiB";
  };
  all.push_back(endless);

  Fault no_witness = program_fault("WitnessProgramExitsZeroWithoutOutput", "node", "exit 0");
  no_witness.expected = [](Faults& t, const std::string& id) {
    return "missing required file: " + (t.job_dir(id) / "outputs/witness.wtns").string();
  };
  all.push_back(no_witness);

  Fault no_proof = program_fault("ProverExitsZeroWithoutOutput", "rapidsnark", "exit 0");
  no_proof.expected = [](Faults& t, const std::string& id) {
    return "missing required file: " + (t.job_dir(id) / "outputs/proofs/public.json").string();
  };
  no_proof.prefix = true;  // followed by a hint naming the runner's option
  all.push_back(no_proof);

  Fault unwritable;
  unwritable.name = "WorkspaceBecomesUnwritable";
  unwritable.inject = [](Faults& t) {
    make_unwritable(t, t.workspace() / "jobs");
  };
  unwritable.expected = [](Faults& t, const std::string& id) {
    return "failed to create directory: " + t.job_dir(id).string();
  };
  unwritable.repair = make_writable;
  all.push_back(unwritable);

  Fault full;
  full.name = "DiskFills";
  full.prepare = [](Faults& t) {
    const std::string dir = t.workspace().string();
    const ProcessOutput mounted =
        run_process({"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", dir});
    if (mounted.exit_code != 0) {
      t.skip_reason("cannot mount a small tmpfs here (" + mounted.err +
                    "); the full-disk case is not run");
      return;
    }
    t.cleanups.push_back([dir] { run_process({"umount", "-l", dir}); });
  };
  full.inject = [](Faults& t) {
    fill_disk(t.workspace());
  };
  full.expected = [](Faults& t, const std::string& id) {
    return "failed to write file: " + (t.job_dir(id) / "inputs/input.json").string();
  };
  full.repair = [](Faults& t) {
    fs::remove(t.workspace() / "filler");
  };
  all.push_back(full);

  // input.json is larger than this limit; a refused write must fail the job,
  // not end the service.
  Fault limited;
  limited.name = "FileSizeLimit";
  limited.prepare = [](Faults& t) {
    t.command_prefix = {"prlimit", "--fsize=4096", "--"};
  };
  limited.inject = [](Faults&) {
  };
  limited.expected = [](Faults& t, const std::string& id) {
    return "failed to write file: " + (t.job_dir(id) / "inputs/input.json").string();
  };
  limited.baseline = false;
  all.push_back(limited);

  // The proving key is looked for once the witness program has run.
  Fault proving_key =
      deleted_artifact("ProvingKeyDeletedBetweenJobs", "proving/main_0001.zkey", "zkey",
                       "missing proving key main_0001.zkey; supply --zkey or place it at ");
  proving_key.in_a_program = true;
  all.push_back(proving_key);
  all.push_back(deleted_artifact("VerificationKeyDeletedBetweenJobs",
                                 "verifying/verification_key.json", "{}",
                                 "missing verification_key.json; run setup or place the file at "));
  all.push_back(deleted_artifact("WitnessGeneratorDeletedBetweenJobs",
                                 "circuits/main/main_js/generate_witness.js", "js",
                                 "missing required file: "));
  return all;
}

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = make_faults();
  return all;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Fault& f : faults()) {
    out.push_back({&f, false});
    if (f.in_a_program) out.push_back({&f, true});
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.fault->name << (c.shutdown_during ? ", shutdown during the fault" : "");
}

TEST_P(Faults, EndsTheJobAndKeepsServing) {
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Campaign, Faults, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.fault->name +
                                  (info.param.shutdown_during ? "_ShutdownDuring" : "");
                         });

// The key file is read once at start-up: removing it afterwards changes
// nothing for issuance or proofs, and shutdown stays clean.
class SigningKeyFileRemoved : public Faults {};

TEST_F(SigningKeyFileRemoved, IssuanceAndProofsKeepWorking) {
  start(60);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path pub = key_file().string() + ".pub";
  ASSERT_EQ(
      run_process({"openssl", "rsa", "-in", key_file().string(), "-pubout", "-out", pub.string()})
          .exit_code,
      0);
  fs::remove(key_file());
  const std::string token = issue_token();
  ASSERT_FALSE(token.empty());
  // The signature verifies under the removed key's public half (OpenSSL).
  const auto last_dot = token.rfind('.');
  std::string sig = token.substr(last_dot + 1);
  for (char& ch : sig) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (sig.size() % 4 != 0) sig += '=';
  std::ofstream(tmp_.path() / "data", std::ios::binary) << token.substr(0, last_dot);
  std::ofstream(tmp_.path() / "sig.b64") << sig << "\n";
  ASSERT_EQ(run_process({"openssl", "base64", "-d", "-A", "-in", (tmp_.path() / "sig.b64").string(),
                         "-out", (tmp_.path() / "sig").string()})
                .exit_code,
            0);
  EXPECT_EQ(run_process({"openssl", "dgst", "-sha256", "-verify", pub.string(), "-signature",
                         (tmp_.path() / "sig").string(), (tmp_.path() / "data").string()})
                .exit_code,
            0);
  expect_completes();
  // Shutdown while a job's program waits: status 0, nothing left behind.
  close_gate();
  const std::size_t started = recorded_pids();
  ASSERT_FALSE(submit().empty());
  EXPECT_TRUE(wait_until([&] { return recorded_pids() > started; }, 5s));
  expect_clean_shutdown();
  expect_no_process_left();
}

}  // namespace
