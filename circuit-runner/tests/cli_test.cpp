// End-to-end runs of the ostrel-circuit-runner program on fake toolchain programs.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ostrel/testing/process.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::ProcessOutput;
using runner_test::write_script;

class RunnerCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    const std::string rec = record().string();
    // Fakes that record their command line and write what the real ones would.
    write_script(bin() / "circom",
                 runner_test::recording_body("circom", record(),
                                             "mkdir -p \"$6/main_js\" && touch "
                                             "\"$6/main_js/main.wasm\" "
                                             "\"$6/main_js/generate_witness.js\"\n"));
    write_script(bin() / "node",
                 runner_test::recording_body("node", record(), "echo witness > \"$4\"\n"));
    write_script(bin() / "rapidsnark",
                 runner_test::recording_body("rapidsnark", record(),
                                             "echo '{}' > \"$3\" && echo '[]' > \"$4\"\n"));
    write_script(bin() / "rapidsnark-verify",
                 runner_test::recording_body("rapidsnark-verify", record(),
                                             "[ -f \"$1\" ] && [ -f \"$2\" ] && [ -f \"$3\" ]\n"));
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path record() const { return root() / "record"; }

  ProcessOutput cli(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREL_CIRCUIT_RUNNER_BIN);
    const char* path = std::getenv("PATH");
    return ostrel::testing::run_process(
        args, {{"PATH", bin().string() + ":" + (path ? path : "")}, {"NO_COLOR", "1"}},
        std::chrono::seconds(60), root());
  }

  ostrel::testing::TempDir tmp_;
};

TEST_F(RunnerCliTest, HelpForTheProgramAndEachCommand) {
  const ProcessOutput top = cli({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  for (const char* command : {"compile", "witness", "prove", "verify"}) {
    EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos) << command;
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"compile", {"--templates", "--workspace", "--artifacts", "--output", "--dry-run"}},
      {"witness", {"--workspace", "--artifacts", "--input", "--witness", "--dry-run"}},
      {"prove", {"--workspace", "--artifacts", "--zkey", "--witness", "--output", "--dry-run"}},
      {"verify",
       {"--workspace", "--artifacts", "--verification-key", "--public", "--proof", "--in-process",
        "--dry-run"}},
  };
  for (const auto& [command, names] : options) {
    SCOPED_TRACE(command);
    const ProcessOutput help = cli({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: ostrel-circuit-runner " + command + " [options]\n"))
        << help.out;
    for (const auto& name : names) EXPECT_NE(help.out.find("  " + name), std::string::npos) << name;
  }
}

TEST_F(RunnerCliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{}, "Usage: ostrel-circuit-runner <command> [options]"},
      {{"frobnicate"}, "error: unknown command 'frobnicate'"},
      {{"prove", "--bogus"}, "error: unknown option '--bogus'"},
      {{"prove", "--zkey"}, "error: option '--zkey' needs a value (FILE)"},
      {{"prove", "--zkey=a", "--zkey", "b"}, "error: option '--zkey' given more than once"},
      {{"verify", "--in-process=yes"}, "error: option '--in-process' takes no value"},
      {{"verify", "stray"}, "error: unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const ProcessOutput out = cli(c.args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.err.substr(0, out.err.find('\n')), c.first_line);
  }
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(RunnerCliTest, AllStagesWithDefaultPlacesAndThenFailures) {
  // The default roots are relative to the working directory.
  fs::create_directories(root() / "circom" / "templates");
  const fs::path ws = root() / "target" / "circuit";
  const fs::path artifacts = root() / "artifacts";
  std::ofstream(root() / "x");  // a file where a directory is wanted below
  fs::create_directories(ws / "inputs");
  std::ofstream(ws / "inputs" / "input.json") << "{}";
  fs::create_directories(artifacts / "proving");
  std::ofstream(artifacts / "proving" / "main_0001.zkey") << "zkey";
  fs::create_directories(artifacts / "verifying");
  std::ofstream(artifacts / "verifying" / "verification_key.json") << "{}";

  const fs::path main_dir = artifacts / "circuits" / "main";
  const fs::path main_js = main_dir / "main_js";
  const fs::path witness = ws / "outputs" / "witness.wtns";
  for (const char* stage : {"compile", "witness", "prove", "verify"}) {
    const ProcessOutput out = cli({stage});
    EXPECT_EQ(out.exit_code, 0) << stage << ": " << out.err;
    EXPECT_NE(out.out.find("prepared command"), std::string::npos) << stage;
  }
  const std::string expected =
      "program=circom\ncwd=" + (root() / "circom").string() +
      "\narg=" + (root() / "circom" / "templates" / "main.circom").string() +
      "\narg=--r1cs\narg=--wasm\narg=--sym\narg=-o\narg=" + main_dir.string() + "\nend\n" +
      "program=node\ncwd=" + ws.string() + "\narg=" + (main_js / "generate_witness.js").string() +
      "\narg=" + (main_js / "main.wasm").string() +
      "\narg=" + (ws / "inputs" / "input.json").string() + "\narg=" + witness.string() + "\nend\n" +
      "program=rapidsnark\ncwd=" + ws.string() +
      "\narg=" + (artifacts / "proving" / "main_0001.zkey").string() + "\narg=" + witness.string() +
      "\narg=" + (ws / "outputs" / "proof.json").string() +
      "\narg=" + (ws / "outputs" / "public.json").string() + "\nend\n" +
      "program=rapidsnark-verify\ncwd=" + root().string() +
      "\narg=" + (artifacts / "verifying" / "verification_key.json").string() +
      "\narg=" + (ws / "outputs" / "public.json").string() +
      "\narg=" + (ws / "outputs" / "proof.json").string() + "\nend\n";
  EXPECT_EQ(ostrel::testing::read_file(record()), expected);

  // A dry run of a stage starts nothing.
  const ProcessOutput dry = cli({"prove", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("execute=false"), std::string::npos);
  EXPECT_EQ(ostrel::testing::read_file(record()), expected);

  // Failures: the error chain on standard error and a non-zero status.
  const ProcessOutput no_public = cli({"verify", "--public", "elsewhere/public.json"});
  EXPECT_EQ(no_public.exit_code, 1);
  EXPECT_EQ(no_public.err,
            "Error: missing required file: " + (root() / "elsewhere" / "public.json").string() +
                "; run `ostrel-circuit-runner prove` first or supply `--public`\n");
  const ProcessOutput bad_output = cli({"compile", "--output", "x/main"});
  EXPECT_EQ(bad_output.exit_code, 1);
  EXPECT_EQ(bad_output.err,
            "Error: failed to create output directory: " + (root() / "x" / "main").string() +
                "\n\nCaused by:\n    Not a directory (os error 20)\n");
  write_script(bin() / "rapidsnark-verify", "echo 'Invalid proof'; exit 1\n");
  const ProcessOutput rejected =
      cli({"verify", "--verification-key=artifacts/proving/main_0001.zkey"});
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_EQ(rejected.err,
            "Error: command failed: \"rapidsnark-verify\"\nstdout: Invalid proof\n\nstderr: \n");
}

TEST_F(RunnerCliTest, TerminationSignalKillsTheRunningProgram) {
  write_script(bin() / "rapidsnark-verify",
               "sleep 1000 &\necho $! > '" + (root() / "grandchild.pid").string() +
                   "'\necho $$ > '" + (root() / "child.pid").string() + "'\nwait\n");
  for (const char* name : {"key", "public", "proof"}) std::ofstream(root() / name) << "{}";
  const char* path = std::getenv("PATH");
  ostrel::testing::BackgroundProcess cli(
      {OSTREL_CIRCUIT_RUNNER_BIN, "verify", "--verification-key", "key", "--public", "public",
       "--proof", "proof"},
      {{"PATH", bin().string() + ":" + (path ? path : "")}, {"NO_COLOR", "1"}}, root());
  std::optional<int> child;
  std::optional<int> grandchild;
  for (int i = 0; i < 6000 && !(child && grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child = runner_test::read_pid(root() / "child.pid");
    grandchild = runner_test::read_pid(root() / "grandchild.pid");
  }
  ASSERT_TRUE(child && grandchild) << cli.err();
  cli.signal(SIGTERM);
  const auto ended = cli.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 128 + SIGTERM);
  EXPECT_TRUE(cli.err().starts_with("Error: interrupted by signal 15\n")) << cli.err();
  EXPECT_TRUE(runner_test::not_running(*child));
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = runner_test::not_running(*grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(*grandchild, SIGKILL);
}

}  // namespace
