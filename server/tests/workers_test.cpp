// Proof jobs through spawn_proof_job, without HTTP, with fake toolchain programs.
#include "ostrel/server/workers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "ostrel/core/log.hpp"
#include "ostrel/testing/log_capture.hpp"
#include "ostrel/testing/process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::runner::WitnessGenerator;
using ostrel::server::JobPhase;
using ostrel::server::JobRecord;

// A service state on a private runtime, a workspace and fake toolchain programs.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes go at the front of PATH, so a fake hides a real program of the same name, while
    // the shell utilities that the fake bodies call are still found in the rest.
    tools_ = tmp_.path() / "tools";
    fs::create_directories(tools_);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (tools_.string() + ":" + old_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so PATH is put back for the next test. This also
  // undoes a test that set its own PATH.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // stop() has to come before the joins. The work guard is still held here, so io_.run() would
    // not return by itself and join() would block. A test that never called start() has no threads
    // to join.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Opening the stream truncates the file, so calling this again with the same name replaces the
  // earlier fake. The execute permission is set afterwards because the script is started as a
  // program.
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = tools_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // Fakes for a whole successful real run; `node_body` replaces the witness step.
  void fake_toolchain(const std::string& node_body = "echo witness > \"$4\"") {
    // The witness step runs node with the script as $1, main.wasm as $2, the job's input as $3 and
    // the witness file to write as $4. A replacement body that should succeed must therefore write
    // "$4".
    tool("node", node_body);
    // $3 is the proof file and $4 the public inputs file. echo ends each with a newline, which
    // tests comparing the file contents must include.
    tool("rapidsnark", "echo '{\"pi_a\":[]}' > \"$3\"; echo '[\"1\"]' > \"$4\"");
    tool("rapidsnark-verify", verifier("exit 0"));
  }
  // A verifier that writes its arguments, one a line, to verify_args(), then runs `rest`.
  std::string verifier(const std::string& rest) const {
    // printf repeats its format for each argument, so three arguments give three lines. The `;`
    // makes the exit status that of `rest`, whatever printf returned.
    return "printf '%s\\n' \"$@\" > " + verify_args().string() + "; " + rest;
  }
  fs::path verify_args() const { return tmp_.path() / "verify.args"; }
  // With both files in place a job finds the circuit compiled, so tests that call this need no
  // circom fake.
  void compiled_circuit() {
    const fs::path main_js = artifacts() / "circuits/main/main_js";
    fs::create_directories(main_js);
    std::ofstream(main_js / "main.wasm") << "wasm";
    std::ofstream(main_js / "generate_witness.js") << "js";
  }
  // The verification key, and the proving key the prover step requires.
  void verification_key() {
    fs::create_directories(artifacts() / "verifying");
    fs::create_directories(artifacts() / "proving");
    std::ofstream(artifacts() / "verifying/verification_key.json") << "{\"protocol\":\"groth16\"}";
    std::ofstream(artifacts() / "proving/main_0001.zkey") << "zkey";
  }
  fs::path artifacts() const { return tmp_.path() / "artifacts"; }
  fs::path workspace() const { return tmp_.path() / "ws"; }

  // A native witness generator in the compiled circuit, built after it.
  void native_program(const std::string& body) {
    const fs::path dir = artifacts() / "circuits/main/main_cpp";
    fs::create_directories(dir);
    std::ofstream(artifacts() / "circuits/main/main.r1cs") << "r1cs";
    std::ofstream(dir / "main.dat") << "data";
    std::ofstream(dir / "main") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / "main", fs::perms::owner_all);
    // The circuit is dated one minute back so that the program counts as newer, whatever the order
    // or the resolution of the file times. A test that needs a stale program moves this time
    // forward again.
    fs::last_write_time(artifacts() / "circuits/main/main.r1cs",
                        fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  fs::path native() const { return artifacts() / "circuits/main/main_cpp/main"; }

  // Builds a fresh ServerState from the given settings and, on the first call, starts the two
  // threads that run io_. A later call only swaps state_, so jobs submitted after it use the new
  // settings. `timeout` is in seconds and covers one job's execution.
  void start(bool dry_run, std::uint64_t concurrency = 2, std::uint64_t timeout = 600,
             WitnessGenerator generator = WitnessGenerator::kAutomatic) {
    auto cfg = std::make_shared<ostrel::server::ServerConfig>();
    cfg->witness_generator = generator;
    cfg->workspace_root = workspace();
    cfg->templates_root = tmp_.path() / "templates";
    cfg->artifacts_root = artifacts();
    cfg->dry_run = dry_run;
    cfg->max_concurrency = concurrency;
    cfg->request_timeout = ostrel::server::Seconds(timeout);
    state_ = std::make_shared<ostrel::server::ServerState>(cfg);
    if (!threads_.empty()) return;  // started before: only the configuration changes
    // Without the guard io_.run() would return as soon as it had nothing to do, possibly before
    // the first job is submitted, and nothing would run the coroutines after that.
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Blocks until the job has been accepted and has an id, not until it has ended; wait_final()
  // does that. It needs start() first, for state_ and for the threads that run the coroutine, and
  // must be called from outside those threads because it waits on a future.
  ostrel::Uuid submit(std::string jwt = "header.payload.sig") {
    ostrel::login::ProofArtifacts payload;
    payload.circuit_input.message = std::vector<std::string>(4, "0");
    payload.metadata.jwt = std::move(jwt);
    payload.metadata.header = ostrel::core::ExactJson::from_value(boost::json::object{});
    payload.metadata.payload = ostrel::core::ExactJson::from_value(boost::json::object{});
    const ostrel::server::JobContext context{state_,
                                             {io_.get_executor(), blocking_.get_executor()}};
    ostrel::server::SubmitRules rules;
    return asio::co_spawn(
               io_, ostrel::server::spawn_proof_job(context, std::move(payload), std::move(rules)),
               asio::use_future)
        .get()
        .value()
        .job_id;
  }

  JobRecord job(const ostrel::Uuid& id) {
    return asio::co_spawn(io_, state_->get_job(id), asio::use_future).get().value().value();
  }

  // Polls the stored record every 10 ms until the job has completed or failed. When the limit
  // passes first, it returns the last record it read instead of reporting an error, so callers
  // must check the phase themselves.
  JobRecord wait_final(const ostrel::Uuid& id, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    JobRecord r = job(id);
    while (r.phase != JobPhase::kCompleted && r.phase != JobPhase::kFailed &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      r = job(id);
    }
    return r;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the state, the
  // runtime and the log capture. For the same reason io_ stands before guard_, which refers to it.
  ostrel::testkit::TempDir tmp_;
  fs::path tools_;
  std::string old_path_;
  ostrel::testkit::LogCapture log_;
  asio::io_context io_;
  asio::thread_pool blocking_{1};
  // Optional because only start() creates it; some tests never start the runtime.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ostrel::server::ServerState> state_;
};

TEST_F(Workers, DryRunCompletesWithPlaceholders) {
  start(true);
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kCompleted) << r.error.value_or("");
  ASSERT_TRUE(r.result);
  const fs::path job = workspace() / "jobs" / id.to_string();
  EXPECT_EQ(r.result->verification_key_path, job / "verification_key.json");
  EXPECT_EQ(r.result->input_path, job / "inputs/input.json");
  EXPECT_EQ(ostrel::testkit::read_file(job / "outputs/witness.wtns"), "dry-run witness");
  EXPECT_EQ(ostrel::testkit::read_file(job / "outputs/proofs/proof.json"), "{\"proof\":\"dry\"}");
  EXPECT_EQ(ostrel::testkit::read_file(job / "outputs/proofs/public.json"), "[\"dry\"]");
  EXPECT_EQ(ostrel::testkit::read_file(job / "verification_key.json"), "{}");
  // The metadata file carries the token exactly as submit() passed it in by default.
  EXPECT_NE(ostrel::testkit::read_file(job / "inputs/metadata.json").find("header.payload.sig"),
            std::string::npos);
  EXPECT_TRUE(r.started_at && r.finished_at);
  EXPECT_LE(*r.started_at, *r.finished_at);
  // The compiler was only announced, never run, and nothing was created for it.
  EXPECT_TRUE(log_.contains("dry run - output directory was not created"));
  EXPECT_FALSE(fs::exists(artifacts() / "circuits/main"));
  // Two is the concurrency that start() uses by default, so the finished job has given its slot
  // back.
  EXPECT_EQ(state_->concurrency().available(), 2u);
}

TEST_F(Workers, StubVerificationKeyIsKeptWhileStubFilesAreReplaced) {
  // This test calls the stub functions directly on a workspace of its own, so it needs neither
  // start() nor a job.
  const auto ws = ostrel::login::CircuitWorkspace::with_templates(tmp_.path() / "job", tmp_.path());
  fs::create_directories(ws.root);
  std::ofstream(ws.root / "verification_key.json") << "real key";
  const auto key = ostrel::server::create_stub_verification_key(ws);
  ASSERT_TRUE(key);
  EXPECT_EQ(ostrel::testkit::read_file(*key), "real key");
  // The old text has 26 characters and the placeholder 15. Writing over it without truncating
  // would leave the last 11 behind, and the comparison below would fail.
  std::ofstream(ws.root / "w.wtns") << "old content that is longer";
  ASSERT_TRUE(ostrel::server::create_stub_file(ws.root / "w.wtns", "dry-run witness"));
  EXPECT_EQ(ostrel::testkit::read_file(ws.root / "w.wtns"), "dry-run witness");
  // w.wtns is a regular file, so it cannot serve as the parent directory of x. The error names
  // that parent, not the file that was asked for.
  const auto blocked = ostrel::server::create_stub_file(ws.root / "w.wtns" / "x", "y");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "failed to create directory: " + (ws.root / "w.wtns").string());
}

TEST_F(Workers, ToolchainFollowsTheDryRunSetting) {
  start(true);
  // Runs one stage on io_ and blocks the test thread until it ends, so the stages below run
  // strictly one after another.
  const auto run = [this](auto awaitable) {
    return asio::co_spawn(io_, std::move(awaitable), asio::use_future).get();
  };
  const auto server_ws = ostrel::server::ServerWorkspace::from_config(state_->config());
  const ostrel::Uuid id = ostrel::Uuid::random_v4();
  const auto paths = server_ws.prepare_job_paths(id);
  ASSERT_TRUE(paths) << paths.error().message();
  const ostrel::server::JobRun job{server_ws.job_workspace(id),
                                   ostrel::login::ArtifactsLayout::create(artifacts()), *paths};

  // Dry run: no key is needed beforehand, and every stage leaves its placeholder.
  const auto placeholder = ostrel::server::make_toolchain(state_->config());
  // The outcome has two layers: prepare() succeeds, but the optional key path inside is empty,
  // which is why verify() is given nullopt further down.
  const auto none = placeholder->prepare(job);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(run(placeholder->witness(job)));
  ASSERT_TRUE(run(placeholder->prove(job)));
  const auto key = run(placeholder->verify(job, std::nullopt));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, paths->job_root / "verification_key.json");
  EXPECT_EQ(ostrel::testkit::read_file(paths->witness_path), "dry-run witness");
  EXPECT_EQ(ostrel::testkit::read_file(paths->job_root / "outputs/proofs/proof.json"),
            R"({"proof":"dry"})");
  EXPECT_EQ(ostrel::testkit::read_file(paths->job_root / "outputs/proofs/public.json"),
            R"(["dry"])");
  EXPECT_EQ(ostrel::testkit::read_file(*key), "{}");

  // The programs: the verification key of the artifact tree must be there first.
  ostrel::server::ServerConfig real = state_->config();
  // Only this copy of the configuration changes. The state keeps its dry-run setting, and the
  // second toolchain is built from the copy.
  real.dry_run = false;
  const auto programs = ostrel::server::make_toolchain(real);
  const auto missing = programs->prepare(job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing verification_key.json; run setup or place the file at " +
                (artifacts() / "verifying/verification_key.json").string());
  fs::create_directories(artifacts() / "verifying");
  std::ofstream(artifacts() / "verifying/verification_key.json") << "{}";
  // The same toolchain object is asked again after the key was written, so the earlier failure
  // must not be remembered.
  const auto found = programs->prepare(job);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, artifacts() / "verifying/verification_key.json");
}

TEST_F(Workers, RealRunGoesThroughEveryPhase) {
  compiled_circuit();
  verification_key();
  // "$@" inside echo puts the arguments on one line separated by spaces, which is the form the
  // comparison at the end expects. The witness must still be written, or the later steps would
  // have nothing to work on.
  fake_toolchain("echo \"$@\" > " + (tmp_.path() / "node.args").string() +
                 "; echo witness > \"$4\"");
  start(false);
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kCompleted) << r.error.value_or("");
  // A real run reports the key in the artifact tree, unlike a dry run, which puts a placeholder
  // key in the job directory.
  EXPECT_EQ(r.result->verification_key_path, artifacts() / "verifying/verification_key.json");
  const fs::path job = workspace() / "jobs" / id.to_string();
  EXPECT_EQ(ostrel::testkit::read_file(r.result->proof_path), "{\"pi_a\":[]}\n");
  EXPECT_EQ(ostrel::testkit::read_file(tmp_.path() / "node.args"),
            (artifacts() / "circuits/main/main_js/generate_witness.js").string() + " " +
                (artifacts() / "circuits/main/main_js/main.wasm").string() + " " +
                (job / "inputs/input.json").string() + " " +
                (job / "outputs/witness.wtns").string() + "\n");
}

// The verify step: the verifier gets the job's verification key, public
// inputs and proof, in this order, and its exit status alone decides.
TEST_F(Workers, VerifierDecidesTheOutcome) {
  compiled_circuit();
  verification_key();
  fake_toolchain();
  // Only the fakes and the system's programs, so that no real verifier is found.
  ::setenv("PATH", (tools_.string() + ":/usr/bin:/bin").c_str(), 1);
  start(false);
  struct Case {
    std::string name;
    std::optional<std::string> verifier;  // the program's body; nullopt: no such program
    JobPhase phase;
    std::string error;  // for a failed job
  };
  const Case cases[] = {
      {"accepts", verifier("exit 0"), JobPhase::kCompleted, ""},
      {"rejects", verifier("echo 'Invalid proof'; exit 1"), JobPhase::kFailed,
       "command failed: \"rapidsnark-verify\"\nstdout: Invalid proof\n\nstderr: "},
      {"missing", std::nullopt, JobPhase::kFailed,
       "command `rapidsnark-verify` not found; ensure it is in PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments recorded by the previous case must not satisfy this one. In the first case the
    // file does not exist yet, and remove() then just returns false.
    fs::remove(verify_args());
    if (c.verifier) {
      tool("rapidsnark-verify", *c.verifier);
    } else {
      fs::remove(tools_ / "rapidsnark-verify");
    }
    const ostrel::Uuid id = submit();
    const JobRecord r = wait_final(id);
    const fs::path proofs = workspace() / "jobs" / id.to_string() / "outputs/proofs";
    // The arguments are checked for the rejecting verifier too, since it records them before it
    // exits with 1. Only the case without a program leaves nothing to read.
    if (c.verifier) {
      EXPECT_EQ(ostrel::testkit::read_file(verify_args()),
                (artifacts() / "verifying/verification_key.json").string() + "\n" +
                    (proofs / "public.json").string() + "\n" + (proofs / "proof.json").string() +
                    "\n");
    }
    ASSERT_EQ(r.phase, c.phase) << r.error.value_or("");
    if (c.phase == JobPhase::kCompleted) {
      ASSERT_TRUE(r.result);
      EXPECT_EQ(r.result->proof_path, proofs / "proof.json");
      EXPECT_EQ(r.result->public_path, proofs / "public.json");
      EXPECT_FALSE(r.error);
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_FALSE(r.result);
    }
  }
}

TEST_F(Workers, FailingWitnessProgramStoresTheWholeCommandMessage) {
  compiled_circuit();
  verification_key();
  fake_toolchain("echo partial output; echo bad input >&2; exit 3");
  start(false);
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kFailed);
  // echo's own newline ends the captured output and the message adds another before "stderr:",
  // hence the empty line between them. The exit status 3 does not appear in the text.
  EXPECT_EQ(r.error, "command failed: \"node\"\nstdout: partial output\n\nstderr: bad input\n");
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(
      log_.contains("ERROR ostrel_server::workers: proof job failed job_id=" + id.to_string()));
}

// Which program computes the witness, per setting and per state of the
// native program; the other one must not run.
TEST_F(Workers, WitnessGeneratorSettingChoosesTheProgram) {
  struct Case {
    const char* name;
    WitnessGenerator setting;
    const char* native_state;  // "missing", "ready" or "stale"
    const char* ran;           // "node", "native", or nullptr: the job fails
  };
  const Case cases[] = {
      {"auto without a native program", WitnessGenerator::kAutomatic, "missing", "node"},
      {"auto with a native program", WitnessGenerator::kAutomatic, "ready", "native"},
      {"auto with a stale native program", WitnessGenerator::kAutomatic, "stale", "node"},
      {"wasm with a native program", WitnessGenerator::kWasm, "ready", "node"},
      {"native", WitnessGenerator::kNative, "ready", "native"},
      {"native without a native program", WitnessGenerator::kNative, "missing", nullptr},
      {"native with a stale native program", WitnessGenerator::kNative, "stale", nullptr},
  };
  const fs::path ran = tmp_.path() / "ran";
  compiled_circuit();
  verification_key();
  fake_toolchain("echo node \"$@\" > " + ran.string() + "; echo witness > \"$4\"");
  // The setting belongs to the ServerState, so the cases are grouped by setting and start() is
  // called once for each. The second and third calls replace the state while the threads keep
  // running.
  for (const auto setting :
       {WitnessGenerator::kAutomatic, WitnessGenerator::kWasm, WitnessGenerator::kNative}) {
    start(false, 2, 600, setting);
    for (const Case& c : cases) {
      if (c.setting != setting) continue;
      SCOPED_TRACE(c.name);
      // The native program's directory and the record of what ran are removed before each case, so
      // that neither a program nor a result from the case before can decide this one.
      fs::remove_all(native().parent_path());
      fs::remove(ran);
      if (std::string_view(c.native_state) != "missing") {
        // The native program takes only the input and the witness path, so the witness is $2 here
        // and $4 for node.
        native_program("echo native \"$@\" > " + ran.string() + "; echo witness > \"$2\"");
      }
      if (std::string_view(c.native_state) == "stale") {
        // The program was written just now and the circuit is dated a minute ahead, which makes
        // the program the older of the two.
        fs::last_write_time(artifacts() / "circuits/main/main.r1cs",
                            fs::file_time_type::clock::now() + std::chrono::minutes(1));
      }
      const ostrel::Uuid id = submit();
      const JobRecord r = wait_final(id);
      const fs::path job = workspace() / "jobs" / id.to_string();
      const std::string input = (job / "inputs/input.json").string();
      const std::string witness = (job / "outputs/witness.wtns").string();
      if (c.ran == nullptr) {
        ASSERT_EQ(r.phase, JobPhase::kFailed);
        // Both fakes write this file first, so its absence shows that neither ran: the native
        // setting does not fall back to node.
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_EQ(r.error, std::string_view(c.native_state) == "stale"
                               ? "native witness generator " + native().string() +
                                     " is older than the circuit " +
                                     (artifacts() / "circuits/main/main.r1cs").string() +
                                     "; rebuild it with `ostrel-circuit-runner build-witness`"
                               : "missing required file: " + native().parent_path().string() +
                                     "; build it with `ostrel-circuit-runner build-witness`");
        continue;
      }
      ASSERT_EQ(r.phase, JobPhase::kCompleted) << r.error.value_or("");
      // The first word tells which program ran; the rest pins down its arguments and their order.
      const std::string expected =
          std::string_view(c.ran) == "native"
              ? "native " + input + " " + witness + "\n"
              : "node " + (artifacts() / "circuits/main/main_js/generate_witness.js").string() +
                    " " + (artifacts() / "circuits/main/main_js/main.wasm").string() + " " + input +
                    " " + witness + "\n";
      EXPECT_EQ(ostrel::testkit::read_file(ran), expected);
    }
  }
}

TEST_F(Workers, FailingNativeProgramStoresTheWholeCommandMessage) {
  compiled_circuit();
  verification_key();
  fake_toolchain();
  native_program("echo 'Failed assert in template/function T_1 line 7.'; echo abort >&2; exit 134");
  start(false, 2, 600, WitnessGenerator::kNative);
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kFailed);
  // The native program is named by its full path, whereas node appears in its message by the bare
  // name that is looked up in PATH.
  EXPECT_EQ(r.error, "command failed: \"" + native().string() +
                         "\"\nstdout: Failed assert in template/function T_1 line 7.\n\nstderr: "
                         "abort\n");
  EXPECT_FALSE(r.result);
}

TEST_F(Workers, MissingVerificationKeyFailsWhilePending) {
  // verification_key() is left out on purpose: everything else is in place, so the missing key
  // alone can fail the job.
  compiled_circuit();
  fake_toolchain();
  start(false);
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kFailed);
  EXPECT_EQ(r.error, "missing verification_key.json; run setup or place the file at " +
                         (artifacts() / "verifying/verification_key.json").string());
  // No phase was announced: the record went straight from pending to failed.
  EXPECT_FALSE(log_.contains("generate_witness"));
}

TEST_F(Workers, UnusableJobDirectoryStoresOnlyTheOuterMessage) {
  start(true);
  fs::create_directories(workspace());
  // A regular file with the name of the directory makes creating the job's directories fail, even
  // in a dry run. The stored error holds the path but not the system's reason.
  std::ofstream(workspace() / "jobs") << "a file where the jobs directory belongs";
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kFailed);
  EXPECT_EQ(r.error, "failed to create directory: " + (workspace() / "jobs").string());
}

TEST_F(Workers, TimeoutKillsTheToolchainProgramAndItsChildren) {
  compiled_circuit();
  verification_key();
  const fs::path pids = tmp_.path() / "pids";
  // The shell records its own pid ($$) and then that of the background sleep ($!). `wait` keeps
  // the shell alive, so both processes are running when the one-second limit ends the job. Killing
  // only the shell would leave the sleep behind.
  fake_toolchain("echo $$ > " + pids.string() + "; sleep 30 & echo $! >> " + pids.string() +
                 "; wait");
  start(false, 2, 1);
  const ostrel::Uuid id = submit();
  const JobRecord r = wait_final(id);
  ASSERT_EQ(r.phase, JobPhase::kFailed);
  EXPECT_EQ(r.error, "job execution timed out after 1 seconds");
  EXPECT_TRUE(log_.contains("WARN ostrel_server::workers: job execution timed out job_id=" +
                            id.to_string() + " timeout_secs=1"));
  EXPECT_TRUE(log_.contains("proof job failed job_id=" + id.to_string() +
                            " error=job execution timed out after 1 seconds"));
  // The job ended in the witness step, so the prover was not even prepared.
  EXPECT_FALSE(log_.contains("prepared command program=\"rapidsnark\""));
  std::ifstream in(pids);
  int pid = 0, count = 0;
  while (in >> pid) {
    ++count;
    // Gone, or a zombie waiting for an init process that does not reap. A
    // killed grandchild may take a moment to be torn down on a loaded machine.
    std::string stat;
    // Any value other than X and Z would do here; it only makes the loop run at least once. With
    // 200 tries and 10 ms between them, each process gets about two seconds to go away.
    char state = 'R';
    for (int i = 0; i < 200 && state != 'X' && state != 'Z'; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      stat = ostrel::testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
      // An empty text counts as a process that is gone. Otherwise the state letter follows the
      // program name in parentheses: in "4711 (sleep) Z 1" the last ')' is at index 11 and the
      // letter at 13. Searching from the end matters because the name itself may contain a ')'.
      state = stat.empty() ? 'X' : stat[stat.rfind(')') + 2];
    }
    EXPECT_TRUE(state == 'X' || state == 'Z') << "process " << pid << " survived: " << stat;
  }
  // Without this check an empty pid file would pass, as the loop above would then have nothing to
  // examine.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(state_->concurrency().available(), 2u);
}

TEST_F(Workers, OneSlotRunsJobsOneAfterAnother) {
  compiled_circuit();
  verification_key();
  // The one-second sleep keeps the first job in its witness phase long enough to look at both
  // records.
  fake_toolchain("sleep 1; echo witness > \"$4\"");
  start(false, 1);
  const ostrel::Uuid a = submit();
  const ostrel::Uuid b = submit();
  // While the first job holds the only slot, the second waits pending, unstarted.
  for (int i = 0; i < 200 && job(a).phase != JobPhase::kWitness; ++i)
    std::this_thread::sleep_for(5ms);
  // The loop above may also have ended by using up its 200 polls, so the phase is checked again
  // here.
  EXPECT_EQ(job(a).phase, JobPhase::kWitness);
  EXPECT_EQ(job(b).phase, JobPhase::kPending);
  EXPECT_FALSE(job(b).started_at);
  const JobRecord first = wait_final(a);
  ASSERT_EQ(first.phase, JobPhase::kCompleted);
  const JobRecord second = wait_final(b);
  ASSERT_EQ(second.phase, JobPhase::kCompleted);
  // The second job may start only once the first has finished and released the slot; equal times
  // are allowed.
  EXPECT_GE(*second.started_at, *first.finished_at);
}

TEST_F(Workers, JobsThatFindTheCircuitMissingCompileItOnce) {
  verification_key();
  fake_toolchain();
  // Each run of the fake compiler appends one line, so the number of lines is the number of
  // compilations.
  const fs::path count = tmp_.path() / "compiles";
  // circom <source> --r1cs --wasm --sym -o <out>
  tool("circom",
       "echo x >> " + count.string() +
           "; sleep 1; mkdir -p \"$6/main_js\"; "
           "echo wasm > \"$6/main_js/main.wasm\"; echo js > \"$6/main_js/generate_witness.js\"");
  // Three slots let all three jobs run at once. The compiler sleeps for a second, so the others
  // can arrive while the first compilation is still going on.
  start(false, 3);
  const ostrel::Uuid a = submit(), b = submit(), c = submit();
  for (const auto& id : {a, b, c}) {
    const JobRecord r = wait_final(id);
    EXPECT_EQ(r.phase, JobPhase::kCompleted) << r.error.value_or("");
  }
  // Three separate compilations would have left three lines here.
  EXPECT_EQ(ostrel::testkit::read_file(count), "x\n");
}

// A compilation killed by the job's deadline after it wrote main.wasm but
// before generate_witness.js must leave nothing that counts as compiled: the
// next job compiles again and completes.
TEST_F(Workers, CompileKilledMidWayLeavesNoCompiledCircuit) {
  verification_key();
  fake_toolchain();
  // $6 is the output directory, and three levels above it lies the test's temporary directory. As
  // long as `second` is missing there, the compiler stops between its two files and sleeps past
  // the deadline; once it exists, both files are written at once.
  tool("circom",
       "mkdir -p \"$6/main_js\"; echo wasm > \"$6/main_js/main.wasm\"; "
       "if [ ! -e \"$6/../../../second\" ]; then sleep 30; fi; "
       "echo js > \"$6/main_js/generate_witness.js\"");
  // With a single slot, the next job can run only if the killed one has released it. The limit of
  // one second applies to that job as well.
  start(false, 1, 1);
  const JobRecord killed = wait_final(submit());
  ASSERT_EQ(killed.phase, JobPhase::kFailed);
  EXPECT_EQ(killed.error, "job execution timed out after 1 seconds");
  const fs::path main_dir = artifacts() / "circuits/main";
  EXPECT_FALSE(fs::exists(main_dir / "main_js/main.wasm"));
  // The directory must exist, or the iterator throws, and it must be empty: a partial output under
  // another name would be reported here too.
  for (const auto& entry : fs::directory_iterator(main_dir.parent_path()))
    ADD_FAILURE() << "left behind: " << entry.path();

  // From now on the fake compiler skips its sleep, so the same program succeeds for the next job.
  std::ofstream(tmp_.path() / "second") << "";
  const JobRecord next = wait_final(submit());
  EXPECT_EQ(next.phase, JobPhase::kCompleted) << next.error.value_or("");
  EXPECT_EQ(ostrel::testkit::read_file(main_dir / "main_js/generate_witness.js"), "js\n");
}

}  // namespace
