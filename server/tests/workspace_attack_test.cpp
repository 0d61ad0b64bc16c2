// The workspace against a local user who can put things in it: links planted
// where job files should be, a workspace or artifact tree others may change,
// and a service started under umask 000. The real service runs with fake
// toolchain programs (shell scripts on PATH) or in dry-run mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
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

// Stands in for the token-signing key or any file the attacker wants read or
// overwritten; the tests look for this text in every answer.
constexpr std::string_view kSecret = "SECRET-standing-in-for-the-signing-key";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class WorkspaceAttack : public ::testing::Test {
 protected:
  fs::path tools() const { return tmp_.path() / "tools"; }
  fs::path artifacts() const { return tmp_.path() / "artifacts"; }
  fs::path workspace() const { return tmp_.path() / "ws"; }
  fs::path job_dir(const std::string& id) const { return workspace() / "jobs" / id; }
  fs::path key_file() const { return tmp_.path() / "signing.pem"; }
  fs::path secret() const { return tmp_.path() / "secret"; }

  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    fs::create_directories(tools());
    fs::create_directories(tmp_.path() / "templates");
    const ProcessOutput made =
        run_process({"openssl", "genrsa", "-out", key_file().string(), "2048"});
    ASSERT_EQ(made.exit_code, 0) << "openssl is required: " << made.err;
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(secret()) << kSecret;
  }

  void TearDown() override {
    if (service_) {
      service_->process().signal(SIGKILL);
      service_->process().wait(10s);
    }
  }

  // A fake toolchain program running `body` (POSIX shell).
  void tool(const std::string& name, const std::string& body) {
    ostrel::testkit::write_shell_program(tools() / name, body);
  }

  // A compiled circuit in place, so that no compilation runs.
  void compiled_artifacts() {
    fs::create_directories(artifacts() / "circuits/main/main_js");
    fs::create_directories(artifacts() / "verifying");
    fs::create_directories(artifacts() / "proving");
    std::ofstream(artifacts() / "circuits/main/main_js/main.wasm") << "wasm";
    std::ofstream(artifacts() / "circuits/main/main_js/generate_witness.js") << "js";
    std::ofstream(artifacts() / "verifying/verification_key.json") << "{}";
    std::ofstream(artifacts() / "proving/main_0001.zkey") << "zkey";
  }

  EnvChanges env(bool dry_run) const {
    return {{"OSTREL_WORKSPACE_ROOT", workspace().string()},
            {"OSTREL_ARTIFACTS_ROOT", artifacts().string()},
            {"OSTREL_TEMPLATES_ROOT", (tmp_.path() / "templates").string()},
            {"OSTREL_JWT_SIGNING_KEY_FILE", key_file().string()},
            {"OSTREL_DRY_RUN", dry_run ? "true" : "false"},
            {"PATH", tools().string() + ":" + std::getenv("PATH")}};
  }

  void start(bool dry_run, std::vector<std::string> prefix = {}) {
    ServiceOptions options;
    options.env = env(dry_run);
    options.command_prefix = std::move(prefix);
    options.work_dir = tmp_.path();
    service_ = std::make_unique<Service>(std::move(options));
    port_ = service_->port();
    ASSERT_TRUE(service_->serving()) << service_->output();
  }

  // The service started with this test's settings, expected to refuse to start.
  ProcessOutput start_refused() {
    EnvChanges e = env(true);
    e["OSTREL_SERVER_BIND_ADDR"] = "127.0.0.1:" + std::to_string(free_port());
    return run_process({OSTREL_SERVER_BIN}, e, 30s, tmp_.path());
  }

  std::string submit() {
    const HttpReply token = http_request(port_, "POST", "/api/jwt/generate",
                                         R"({"nonce":"attack"})", "application/json");
    EXPECT_EQ(token.status, 200) << token.body;
    if (token.status != 200) return {};
    const std::string jwt(json::parse(token.body).at("jwt_data").at("jwt").as_string());
    const std::string body = ostrel::testkit::proof_request_body(jwt, 7, 1756186040);
    const HttpReply reply =
        http_request(port_, "POST", "/api/proof/generate", body, "application/json");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return {};
    return std::string(json::parse(reply.body).at("job_id").as_string());
  }

  HttpReply status(const std::string& id, const std::string& query = {}) {
    return http_request(port_, "GET", "/api/proof/status/" + id + query);
  }

  json::value wait_final(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const HttpReply reply = status(id);
      EXPECT_EQ(reply.status, 200) << reply.body;
      if (reply.status != 200) return nullptr;
      json::value s = json::parse(reply.body);
      const auto phase = s.at("status").as_string();
      if (phase == "completed" || phase == "failed") return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return nullptr;
  }

  TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
};

// A finished job's files replaced by links to a secret: the status answer
// shows null for each, never the secret, and the service logs each refusal
// with the job id and the file's name.
TEST_F(WorkspaceAttack, LinksPlantedInAFinishedJobAreNotRead) {
  start(true);
  const std::string id = submit();
  ASSERT_FALSE(id.empty());
  const json::value done = wait_final(id);
  ASSERT_FALSE(done.is_null());
  ASSERT_EQ(done.at("status"), "completed") << json::serialize(done);
  const HttpReply before = status(id, "?include_input=true&include_files=true");
  ASSERT_EQ(before.status, 200);
  ASSERT_TRUE(json::parse(before.body).at("result").at("files").at("input").is_string());

  const fs::path secret_key = key_file();
  const std::pair<const char*, fs::path> planted[] = {{"inputs/input.json", secret()},
                                                      {"inputs/metadata.json", secret_key},
                                                      {"outputs/proofs/proof.json", secret()},
                                                      {"outputs/proofs/public.json", secret()}};
  for (const auto& [name, target] : planted) {
    const fs::path at = job_dir(id) / name;
    ASSERT_TRUE(fs::remove(at)) << at;
    fs::create_symlink(target, at);
  }
  const HttpReply after = status(id, "?include_input=true&include_files=true");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body.find(kSecret), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("PRIVATE KEY"), std::string::npos) << after.body;
  const json::value files = json::parse(after.body).at("result").at("files");
  for (const char* field : {"input", "metadata", "proof", "public"}) {
    EXPECT_TRUE(files.at(field).is_null()) << field << ": " << json::serialize(files);
  }
  const std::string log = service_->process().out();
  for (const char* name : {"input.json", "metadata.json", "proof.json", "public.json"}) {
    EXPECT_TRUE(log.find("unsafe job file not read") != std::string::npos &&
                log.find(std::string("file=") + name) != std::string::npos)
        << name << "\n"
        << log;
  }
  EXPECT_NE(log.find("job_id=" + id), std::string::npos);
  // A hard link to the secret is refused the same way.
  const fs::path input = job_dir(id) / "inputs/input.json";
  fs::remove(input);
  fs::create_hard_link(secret(), input);
  const HttpReply hard = status(id, "?include_input=true");
  EXPECT_EQ(hard.body.find(kSecret), std::string::npos) << hard.body;
  EXPECT_EQ(std::string(std::string_view(kSecret)), read_file(secret()));
}

// Links a toolchain step leaves where the next step writes or reads: the job
// fails naming the file, the next program never writes through the link, and
// its target is untouched. The fake witness program plants the link, standing
// in for another user racing the job (deterministically).
TEST_F(WorkspaceAttack, LinksPlantedBeforeAStepFailTheJob) {
  struct Case {
    const char* name;
    std::string witness;  // the fake witness program; $4 is outputs/witness.wtns
    const char* file;     // the job file the job's error names
  };
  const std::string target = secret().string();
  const Case cases[] = {
      {"proof.json linked before the prover writes",
       "ln -s '" + target + "' \"$(dirname \"$4\")/proofs/proof.json\"; echo witness > \"$4\"",
       "outputs/proofs/proof.json"},
      {"public.json linked before the prover writes",
       "ln -s '" + target + "' \"$(dirname \"$4\")/proofs/public.json\"; echo witness > \"$4\"",
       "outputs/proofs/public.json"},
      {"witness.wtns a link for the prover to read", "ln -s '" + target + "' \"$4\"",
       "outputs/witness.wtns"},
  };
  compiled_artifacts();
  // The prover writes by path (following links) and copies the witness into
  // the proof, as a prover that trusted its input would.
  tool("rapidsnark", "cat \"$2\" > \"$3\"; echo '[\"1\"]' > \"$4\"");
  tool("rapidsnark-verify", "exit 0");
  tool("node", "echo witness > \"$4\"");
  start(false);
  {
    // The fake toolchain works: a job without links completes.
    const std::string id = submit();
    const json::value s = wait_final(id);
    ASSERT_FALSE(s.is_null());
    ASSERT_EQ(s.at("status"), "completed") << json::serialize(s);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool("node", c.witness);
    const std::string id = submit();
    ASSERT_FALSE(id.empty());
    const json::value s = wait_final(id);
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(read_file(secret()), kSecret);
    EXPECT_EQ(s.at("status"), "failed");
    const std::string path = (job_dir(id) / c.file).string();
    const std::string error =
        s.at("error").is_string() ? std::string(s.at("error").as_string()) : "";
    EXPECT_EQ(error, "unsafe job file: " + path + " is a symbolic link") << json::serialize(s);
    const std::string log = service_->process().out();
    EXPECT_NE(log.find("unsafe job file"), std::string::npos);
    EXPECT_NE(log.find("path=" + path), std::string::npos) << log;
    const HttpReply files = status(id, "?include_files=true");
    EXPECT_EQ(files.body.find(kSecret), std::string::npos) << files.body;
  }
}

// A workspace or artifact tree that group or others may write to, or that
// belongs to another user, stops the start with exit status 1 and a message
// naming the path and the fix.
TEST_F(WorkspaceAttack, AWorkspaceOthersCanChangeIsRefusedAtStart) {
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> loosen;
    std::string message;
    std::string fix;
  };
  const auto chmod_to = [](unsigned mode) {
    return [mode](const fs::path& p) {
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  const auto to_nobody = [](const fs::path& p) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "the test runs as root";
  };
  const Case cases[] = {
      {"group-writable workspace", workspace(), chmod_to(0775),
       "Error: unsafe workspace: ", "run `chmod go-w " + workspace().string() + "`"},
      {"world-writable jobs", workspace() / "jobs", chmod_to(0777),
       "Error: unsafe workspace: ", "run `chmod go-w " + (workspace() / "jobs").string() + "`"},
      {"workspace of another user", workspace(), to_nobody,
       "Error: unsafe workspace: ", "it belongs to uid 65534"},
      {"writable native generator directory", artifacts() / "circuits/main/main_cpp",
       chmod_to(0777), "Error: unsafe artifact: ",
       "run `chmod go-w " + (artifacts() / "circuits/main/main_cpp").string() + "`"},
      {"proving key of another user", artifacts() / "proving/main_0001.zkey", to_nobody,
       "Error: unsafe artifact: ", "it belongs to uid 65534"},
  };
  compiled_artifacts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(workspace() / "jobs");
    fs::create_directories(artifacts() / "circuits/main/main_cpp");
    c.loosen(c.path);
    const ProcessOutput refused = start_refused();
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(c.message + c.path.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(c.fix), std::string::npos) << refused.err;
    // Repaired, the service starts.
    ::chown(c.path.c_str(), ::geteuid(), ::getegid());
    ::chmod(c.path.c_str(), fs::is_directory(c.path) ? 0700 : 0600);
  }
  start(true);
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 200);
}

// Started under umask 000 with nothing made yet: the workspace and job data
// are owner-only, and the artifact tree, the compiler's directories included,
// is not writable by group or others.
TEST_F(WorkspaceAttack, UmaskZeroLeavesNothingWritableByOthers) {
  // The fake compiler makes its directories and files as circom does, under
  // the umask it inherits. Its arguments end with "-o" and the output directory.
  tool("circom",
       "for a; do out=$a; done\n"
       "mkdir -p \"$out/main_js\" \"$out/main_cpp\"\n"
       "echo wasm > \"$out/main_js/main.wasm\"; echo js > \"$out/main_js/generate_witness.js\"\n"
       "echo r1cs > \"$out/main.r1cs\"; echo src > \"$out/main_cpp/main.cpp\"");
  tool("node", "echo witness > \"$4\"");
  tool("rapidsnark", "echo '{\"pi_a\":[]}' > \"$3\"; echo '[\"1\"]' > \"$4\"");
  tool("rapidsnark-verify", "exit 0");
  fs::create_directories(artifacts() / "verifying");
  fs::create_directories(artifacts() / "proving");
  std::ofstream(artifacts() / "verifying/verification_key.json") << "{}";
  std::ofstream(artifacts() / "proving/main_0001.zkey") << "zkey";
  start(false, {"/bin/sh", "-c", "umask 000 && exec \"$@\"", "sh"});
  const std::string id = submit();
  ASSERT_FALSE(id.empty());
  const json::value s = wait_final(id);
  ASSERT_FALSE(s.is_null());
  ASSERT_EQ(s.at("status"), "completed") << json::serialize(s);
  for (const fs::path& dir :
       {workspace(), workspace() / "jobs", job_dir(id), job_dir(id) / "inputs",
        job_dir(id) / "outputs", job_dir(id) / "outputs/proofs"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  for (const char* file : {"inputs/input.json", "inputs/metadata.json"}) {
    EXPECT_EQ(mode_of(job_dir(id) / file), 0600u) << file;
  }
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(artifacts())) {
    ++seen;
    EXPECT_EQ(mode_of(entry.path()) & 022u, 0u)
        << entry.path() << " is " << std::oct << mode_of(entry.path());
  }
  EXPECT_EQ(mode_of(artifacts()) & 022u, 0u);
  EXPECT_GE(seen, 8u);  // setup, proving, verifying, circuits, main, main_js, main_cpp, files
  EXPECT_TRUE(fs::exists(artifacts() / "circuits/main/main_cpp/main.cpp"));
}

}  // namespace
