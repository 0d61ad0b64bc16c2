// End-to-end runs of the ostrel-circuit-runner program on fake toolchain programs.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "ostrel/testing/process.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::testkit::ProcessOutput;
using runner_test::write_script;

// Gives each test a temporary root with fake tools in bin/ and a shared record file that the fakes
// write to. Tests start the real runner through cli() and then compare the record with the
// commands they expect, so what is tested is the runner's behaviour and not the toolchain's.
class RunnerCliTest : public ::testing::Test {
 protected:
  // The fakes pick out their output paths by position, so they depend on the argument order in
  // steps.cpp. For circom, the source, three flags and -o come first, which makes the output
  // directory the sixth argument.
  void SetUp() override {
    fs::create_directories(bin());
    const std::string rec = record().string();
    // Fakes that record their command line and write what the real ones would.
    write_script(bin() / "circom",
                 runner_test::recording_body("circom", record(),
                                             "mkdir -p \"$6/main_js\" && touch "
                                             "\"$6/main_js/main.wasm\" "
                                             "\"$6/main_js/generate_witness.js\"\n"));
    // The fourth argument is the witness, after the script, the WebAssembly file and the input.
    write_script(bin() / "node",
                 runner_test::recording_body("node", record(), "echo witness > \"$4\"\n"));
    // The key and the witness come first; the third and fourth arguments are the proof and the
    // public inputs to write.
    write_script(bin() / "rapidsnark",
                 runner_test::recording_body("rapidsnark", record(),
                                             "echo '{}' > \"$3\" && echo '[]' > \"$4\"\n"));
    // The exit status is that of the file tests, so this verifier accepts only when the key, the
    // public inputs and the proof all exist. That makes a passing verify stage depend on what
    // prove wrote.
    write_script(bin() / "rapidsnark-verify",
                 runner_test::recording_body("rapidsnark-verify", record(),
                                             "[ -f \"$1\" ] && [ -f \"$2\" ] && [ -f \"$3\" ]\n"));
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path record() const { return root() / "record"; }

  // Runs the program with the test's root as working directory, so that relative paths and default
  // places land inside it. The call is limited to 60 seconds.
  ProcessOutput cli(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREL_CIRCUIT_RUNNER_BIN);
    // bin() goes in front, so the fakes hide tools of the same name installed on the machine,
    // while the rest of the PATH still supplies mkdir, touch and the like. getenv returns null
    // when PATH is unset, hence the empty fallback.
    const char* path = std::getenv("PATH");
    return ostrel::testkit::run_process(
        args, {{"PATH", bin().string() + ":" + (path ? path : "")}, {"NO_COLOR", "1"}},
        std::chrono::seconds(60), root());
  }

  ostrel::testkit::TempDir tmp_;
};

TEST_F(RunnerCliTest, HelpForTheProgramAndEachCommand) {
  const ProcessOutput top = cli({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  // The two leading spaces tie the match to an entry of the command list. They also keep "witness"
  // from being found inside "build-witness", where a hyphen stands before it.
  for (const char* command : {"compile", "witness", "build-witness", "prove", "verify"}) {
    EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos) << command;
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"compile", {"--templates", "--workspace", "--artifacts", "--output", "--dry-run"}},
      {"witness",
       {"--workspace", "--artifacts", "--input", "--witness", "--generator", "--dry-run"}},
      {"build-witness", {"--templates", "--artifacts", "--circuit", "--optimization", "--force"}},
      {"prove", {"--workspace", "--artifacts", "--zkey", "--witness", "--output", "--dry-run"}},
      {"verify",
       {"--workspace", "--artifacts", "--verification-key", "--public", "--proof", "--in-process",
        "--dry-run"}},
  };
  for (const auto& [command, names] : options) {
    SCOPED_TRACE(command);
    const ProcessOutput help = cli({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The help must begin with this exact usage line; the option names may then follow in any
    // order.
    EXPECT_TRUE(help.out.starts_with("Usage: ostrel-circuit-runner " + command + " [options]\n"))
        << help.out;
    for (const auto& name : names) EXPECT_NE(help.out.find("  " + name), std::string::npos) << name;
  }
}

// Mistakes on the command line end with status 2, while a stage that fails at its work ends with
// 1.
TEST_F(RunnerCliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // An empty command line is an error too and prints the usage line on standard error. `--zkey=a
  // --zkey b` shows that both spellings count as the same option, and the last case that
  // build-witness has no dry run although the other commands do.
  const std::vector<Case> cases = {
      {{}, "Usage: ostrel-circuit-runner <command> [options]"},
      {{"frobnicate"}, "error: unknown command 'frobnicate'"},
      {{"prove", "--bogus"}, "error: unknown option '--bogus'"},
      {{"prove", "--zkey"}, "error: option '--zkey' needs a value (FILE)"},
      {{"prove", "--zkey=a", "--zkey", "b"}, "error: option '--zkey' given more than once"},
      {{"verify", "--in-process=yes"}, "error: option '--in-process' takes no value"},
      {{"verify", "stray"}, "error: unexpected argument 'stray'"},
      {{"witness", "--generator", "gpu"},
       "error: unknown generator 'gpu' (expected auto, wasm or native)"},
      {{"build-witness", "--optimization", "7"}, "error: unsupported optimisation level '7'"},
      {{"build-witness", "--dry-run"}, "error: unknown option '--dry-run'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const ProcessOutput out = cli(c.args);
    EXPECT_EQ(out.exit_code, 2);
    // Only the first line is compared, so the text after it may change. Without a newline, find
    // gives npos and substr returns the whole output.
    EXPECT_EQ(out.err.substr(0, out.err.find('\n')), c.first_line);
  }
  // The fakes create the record when they run, so its absence shows that no tool was started for
  // any of the cases.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(RunnerCliTest, AllStagesWithDefaultPlacesAndThenFailures) {
  // The default roots are relative to the working directory.
  fs::create_directories(root() / "circom" / "templates");
  const fs::path ws = root() / "target" / "circuit";
  const fs::path artifacts = root() / "artifacts";
  std::ofstream(root() / "x");  // a file where a directory is wanted below
  // Only what no stage produces is prepared by hand: the input and the two keys. The WebAssembly
  // files, the witness and the proof have to come from the stages themselves.
  fs::create_directories(ws / "inputs");
  std::ofstream(ws / "inputs" / "input.json") << "{}";
  fs::create_directories(artifacts / "proving");
  std::ofstream(artifacts / "proving" / "main_0001.zkey") << "zkey";
  fs::create_directories(artifacts / "verifying");
  std::ofstream(artifacts / "verifying" / "verification_key.json") << "{}";

  const fs::path main_dir = artifacts / "circuits" / "main";
  const fs::path main_js = main_dir / "main_js";
  const fs::path witness = ws / "outputs" / "witness.wtns";
  // The order matters, since each stage needs files from the ones before: compile makes main_js,
  // witness reads it and writes witness.wtns, prove turns that into a proof, and verify checks the
  // proof.
  for (const char* stage : {"compile", "witness", "prove", "verify"}) {
    const ProcessOutput out = cli({stage});
    EXPECT_EQ(out.exit_code, 0) << stage << ": " << out.err;
    EXPECT_NE(out.out.find("prepared command"), std::string::npos) << stage;
  }
  // One block for each run, in the order of the stages: program, working directory, arguments,
  // end. circom runs in the parent of the templates, node and rapidsnark in the workspace, and the
  // verifier in the directory the runner was started from.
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
  // Comparing the whole text also catches an extra run, a repeated one or a changed order.
  EXPECT_EQ(ostrel::testkit::read_file(record()), expected);

  // A dry run of a stage starts nothing.
  const ProcessOutput dry = cli({"prove", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("execute=false"), std::string::npos);
  // The record is the same as before the dry run, so rapidsnark was not started a second time.
  EXPECT_EQ(ostrel::testkit::read_file(record()), expected);

  // Failures: the error chain on standard error and a non-zero status.
  const ProcessOutput no_public = cli({"verify", "--public", "elsewhere/public.json"});
  // Status 1 marks a stage that failed, as opposed to the 2 for wrong usage. The relative path
  // given on the command line comes back as an absolute one in the message.
  EXPECT_EQ(no_public.exit_code, 1);
  EXPECT_EQ(no_public.err,
            "Error: missing required file: " + (root() / "elsewhere" / "public.json").string() +
                "; run `ostrel-circuit-runner prove` first or supply `--public`\n");
  // `x` is a regular file, so a directory cannot be made below it. The system's own error, number
  // 20 on Linux, must appear as the cause under the runner's message.
  const ProcessOutput bad_output = cli({"compile", "--output", "x/main"});
  EXPECT_EQ(bad_output.exit_code, 1);
  EXPECT_EQ(bad_output.err,
            "Error: failed to create output directory: " + (root() / "x" / "main").string() +
                "\n\nCaused by:\n    Not a directory (os error 20)\n");
  // Replaces the accepting fake, so the next run sees a verifier that prints its reason and exits
  // with 1.
  write_script(bin() / "rapidsnark-verify", "echo 'Invalid proof'; exit 1\n");
  // The proving key serves as verification key here because the file only has to exist; this fake
  // never reads it. The call also covers the `--option=value` spelling with a relative path.
  const ProcessOutput rejected =
      cli({"verify", "--verification-key=artifacts/proving/main_0001.zkey"});
  EXPECT_EQ(rejected.exit_code, 1);
  // Both streams of the failed program are quoted, even an empty one. The blank line arises
  // because the captured text keeps its own newline and the message adds another.
  EXPECT_EQ(rejected.err,
            "Error: command failed: \"rapidsnark-verify\"\nstdout: Invalid proof\n\nstderr: \n");
}

// A signal to the runner must end the program it started and also what that program started in
// turn. The fake verifier therefore leaves a sleep running in the background and waits for it.
TEST_F(RunnerCliTest, TerminationSignalKillsTheRunningProgram) {
  write_script(bin() / "rapidsnark-verify",
               "sleep 1000 &\necho $! > '" + (root() / "grandchild.pid").string() +
                   "'\necho $$ > '" + (root() / "child.pid").string() + "'\nwait\n");
  // The files have to exist or verify would stop at its own checks and never start the fake. Their
  // contents do not matter.
  for (const char* name : {"key", "public", "proof"}) std::ofstream(root() / name) << "{}";
  const char* path = std::getenv("PATH");
  // Started in the background because the signal has to arrive while the runner is still waiting
  // for its child.
  ostrel::testkit::BackgroundProcess cli(
      {OSTREL_CIRCUIT_RUNNER_BIN, "verify", "--verification-key", "key", "--public", "public",
       "--proof", "proof"},
      {{"PATH", bin().string() + ":" + (path ? path : "")}, {"NO_COLOR", "1"}}, root());
  std::optional<int> child;
  std::optional<int> grandchild;
  // Waits up to 6000 times 10 ms, about 60 seconds, until both process numbers can be read. They
  // are written one after the other, so seeing one does not mean the other is there.
  for (int i = 0; i < 6000 && !(child && grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child = runner_test::read_pid(root() / "child.pid");
    grandchild = runner_test::read_pid(root() / "grandchild.pid");
  }
  // Without both numbers the checks below would have nothing to look at, so the test stops here
  // and shows the runner's errors.
  ASSERT_TRUE(child && grandchild) << cli.err();
  cli.signal(SIGTERM);
  const auto ended = cli.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value());
  // Follows the shell convention for a process ended by a signal: 128 + 15 = 143.
  EXPECT_EQ(ended->exit_code, 128 + SIGTERM);
  EXPECT_TRUE(cli.err().starts_with("Error: interrupted by signal 15\n")) << cli.err();
  // The direct child is checked once without waiting, so it must already be gone when the runner
  // has exited.
  EXPECT_TRUE(runner_test::not_running(*child));
  bool gone = false;
  // The grandchild is not the runner's own child, so its end may be seen a little later. It gets
  // up to 2000 times 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = runner_test::not_running(*grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
  // If the test has failed, the sleep is ended here so that it does not linger for its 1000
  // seconds.
  if (!gone) ::kill(*grandchild, SIGKILL);
}

// build-witness with fake tools that do in an instant what circom --c, g++
// and nasm do in minutes: the orchestration, the key, the refusals and the
// installation, not the compilers.
class BuildWitnessTest : public RunnerCliTest {
 protected:
  // The base class has to go first: it creates bin/ and writes a circom fake for the compile
  // stage, which is then replaced by one that understands --c.
  void SetUp() override {
    RunnerCliTest::SetUp();
    fs::create_directories(templates());
    // main.circom includes a second file so that a test can change the include alone and see
    // whether the build notices.
    std::ofstream(templates() / "main.circom") << "pragma circom 2.0.0;\ninclude \"lib.circom\";\n";
    std::ofstream(templates() / "lib.circom") << "template T() {}\n";
    fs::create_directories(circuit());
    // main.r1cs stands for the circuit already compiled, and source.r1cs for what the fake circom
    // produces from the current source. Equal contents mean that source and circuit match; a test
    // brings about a mismatch by changing only source.r1cs.
    std::ofstream(circuit() / "main.r1cs") << "r1cs one";
    std::ofstream(source_r1cs()) << "r1cs one";
    fs::create_directories(scratch());
    // circom SOURCE --c --r1cs -o OUT writes {OUT}/main_c_cpp and {OUT}/main_c.r1cs.
    write_script(bin() / "circom",
                 "[ \"$1\" = --version ] && { echo 'circom compiler 2.2.3'; exit 0; }\n" +
                     runner_test::recording_body("circom", record()) +
                     "mkdir -p \"$5/main_c_cpp\"\n"
                     "for f in main_c.cpp main_c.dat main.cpp calcwit.cpp fr.cpp fr.asm; do\n"
                     "  echo \"$f\" > \"$5/main_c_cpp/$f\"\n"
                     "done\n"
                     "cp '" +
                     source_r1cs().string() + "' \"$5/main_c.r1cs\"\n");
    // g++ -c X.cpp -o X.o touches the object; g++ -o NAME ... writes a program
    // that answers with its usage line.
    write_script(
        bin() / "g++",
        "[ \"$1\" = --version ] && { echo 'g++ (fake) 12'; exit 0; }\n" +
            runner_test::recording_body("g++", record()) +
            "if [ -n \"$fail_on\" ] && echo \"$*\" | grep -q \"$fail_on\"; then\n"
            "  echo \"error in $fail_on\" >&2; exit 1\n"
            "fi\n"
            "while [ $# -gt 0 ]; do\n"
            "  if [ \"$1\" = -o ]; then out=$2; fi\n"
            "  if [ \"$1\" = -c ]; then compile=1; fi\n"
            "  shift\n"
            "done\n"
            "if [ -n \"$compile\" ]; then echo object > \"$out\"; exit 0; fi\n"
            "printf '#!/bin/sh\\necho \"Usage: $0 <input.json> <output.wtns>\"\\n' > \"$out\"\n"
            "chmod +x \"$out\"\n");
    // Like the other two fakes, this one answers the version query and exits before it records
    // anything, so runs_of counts real work only. The object file is its fourth argument.
    write_script(bin() / "nasm", "[ \"$1\" = -v ] && { echo 'NASM version 2.16'; exit 0; }\n" +
                                     runner_test::recording_body("nasm", record()) +
                                     "echo object > \"$4\"\n");
  }

  fs::path templates() const { return root() / "circom" / "templates"; }
  fs::path circuit() const { return root() / "artifacts" / "circuits" / "main"; }
  fs::path source_r1cs() const { return root() / "source.r1cs"; }
  fs::path scratch() const { return root() / "tmp"; }
  fs::path program() const { return circuit() / "main_cpp" / "main"; }

  // `fail_on` is a pattern that the fake g++ looks for in its own arguments: with "calcwit.cpp"
  // only the commands that mention that file fail, and the empty default turns this off. CXX is
  // removed so that a compiler set on the machine does not replace the fake, and TMPDIR points at
  // scratch() so that leftovers can be found.
  ProcessOutput build(std::vector<std::string> args = {}, std::string fail_on = "") const {
    args.insert(args.begin(), {OSTREL_CIRCUIT_RUNNER_BIN, "build-witness"});
    const char* path = std::getenv("PATH");
    return ostrel::testkit::run_process(args,
                                        {{"PATH", bin().string() + ":" + (path ? path : "")},
                                         {"NO_COLOR", "1"},
                                         {"CXX", std::nullopt},
                                         {"TMPDIR", scratch().string()},
                                         {"fail_on", fail_on},
                                         // The fake g++ reads it; children get named extras only.
                                         {"OSTREL_CHILD_ENV", "fail_on"}},
                                        std::chrono::seconds(60), root());
  }

  // How many times `program` ran, from the record.
  int runs_of(const std::string& program) const {
    const std::string text = ostrel::testkit::read_file(record());
    int count = 0;
    // The newline in the pattern makes the name match in full, so a longer name with the same
    // beginning is not counted. Moving on by one character is enough to get past the match just
    // found.
    for (std::size_t at = 0; (at = text.find("program=" + program + "\n", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }

  // Nothing left behind: no temporary directory, no staging directory.
  void expect_clean() const {
    EXPECT_TRUE(fs::is_empty(scratch()));
    // Staging directories begin with `.main_cpp`. The installed directory is `main_cpp` without
    // the dot, so it is not mistaken for one.
    for (const auto& entry : fs::directory_iterator(circuit())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".main_cpp")) << entry.path();
    }
  }
};

TEST_F(BuildWitnessTest, BuildsOnceInstallsAndKeepsWhatIsUpToDate) {
  const ProcessOutput first = build();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  for (const char* step : {"build-witness: generating the circuit's C++ with circom --c",
                           "build-witness: generated in ", "build-witness: compiled main_c.cpp in ",
                           "build-witness: linked and checked in ", "build-witness: installed "}) {
    EXPECT_NE(first.out.find(step), std::string::npos) << step << "\n" << first.out;
  }
  EXPECT_TRUE(first.out.ends_with("native witness generator: " + program().string() + "\n"));
  // circom's main_c.dat must be installed as main.dat, because the program looks for its constants
  // under its own path with ".dat" added. The fake file contains its original name, which shows
  // where it came from.
  EXPECT_EQ(ostrel::testkit::read_file(program().parent_path() / "main.dat"), "main_c.dat\n");
  const std::string key = ostrel::testkit::read_file(program().parent_path() / "build-key");
  // The key file starts with a line of 64 hexadecimal digits. Included files are listed in it too,
  // as the next check shows with lib.circom.
  EXPECT_TRUE(std::regex_search(key, std::regex("^[0-9a-f]{64}\n")));
  EXPECT_NE(key.find("lib.circom "), std::string::npos) << key;
  // Runs the installed program by its full path, which shows that it is executable and sits in its
  // final place.
  const auto usage = ostrel::testkit::run_process({program().string()});
  EXPECT_TRUE(usage.out.starts_with("Usage: " + program().string())) << usage.out;

  // circom in the templates' parent; each unit compiled at -O1 with NDEBUG
  // undefined; fr.asm assembled; the link with gmp and a non-executable stack.
  const std::string record_text = ostrel::testkit::read_file(record());
  EXPECT_NE(record_text.find("program=circom\ncwd=" + (root() / "circom").string() +
                             "\narg=" + (templates() / "main.circom").string() +
                             "\narg=--c\narg=--r1cs\narg=-o\n"),
            std::string::npos)
      << record_text;
  for (const char* unit : {"main_c", "main", "calcwit", "fr"}) {
    EXPECT_NE(record_text.find(std::string("arg=-std=c++11\narg=-O1\narg=-UNDEBUG\narg=-w\narg=-I."
                                           "\narg=-c\narg=") +
                               unit + ".cpp\narg=-o\narg=" + unit + ".o\nend\n"),
              std::string::npos)
        << unit;
  }
  EXPECT_NE(record_text.find("program=nasm\n"), std::string::npos);
  EXPECT_NE(record_text.find("arg=-lgmp\narg=-Wl,-z,noexecstack\nend\n"), std::string::npos);
  // Four units compiled and one link make five runs; the version query is not recorded.
  EXPECT_EQ(runs_of("g++"), 5);
  expect_clean();

  // Again with nothing changed: up to date, nothing run.
  const ProcessOutput second = build();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The message shows only the first 12 digits of the key.
  EXPECT_NE(second.out.find(program().string() + " is up to date (key " + key.substr(0, 12) + ")"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(runs_of("circom"), 1);
  EXPECT_EQ(runs_of("g++"), 5);

  // The circuit compiled again to the same result: kept, and no longer older.
  fs::last_write_time(program(),
                      fs::last_write_time(circuit() / "main.r1cs") - std::chrono::seconds(60));
  // The program was just set back to 60 seconds before main.r1cs, which looks like a circuit
  // compiled anew although its contents are the same. The build must judge by contents and keep
  // the program.
  const ProcessOutput recompiled = build();
  ASSERT_EQ(recompiled.exit_code, 0) << recompiled.err;
  EXPECT_NE(recompiled.out.find("compiled again with the same result; kept the program"),
            std::string::npos)
      << recompiled.out;
  EXPECT_EQ(runs_of("g++"), 5);
  // The kept program must get a new time, or the stages would go on treating it as stale. An equal
  // time is enough, since only a strictly older program counts as outdated.
  EXPECT_GE(fs::last_write_time(program()), fs::last_write_time(circuit() / "main.r1cs"));

  // An included file changed: built again. --force builds regardless.
  std::ofstream(templates() / "lib.circom") << "template T() { signal input a; }\n";
  ASSERT_EQ(build().exit_code, 0);
  // Five more runs on top of the first five: a change in the include alone led to a full build,
  // and the next check finds a different key.
  EXPECT_EQ(runs_of("g++"), 10);
  EXPECT_NE(ostrel::testkit::read_file(program().parent_path() / "build-key"), key);
  ASSERT_EQ(build({"--force"}).exit_code, 0);
  // Nothing changed since the last build, so these five further runs are due to --force alone.
  EXPECT_EQ(runs_of("g++"), 15);
  ASSERT_EQ(build({"--optimization", "2"}).exit_code, 0);
  // The earlier builds used -O1, so this argument can only come from the last one. It was made
  // without --force, so the changed level was enough to bring about a new build.
  EXPECT_NE(ostrel::testkit::read_file(record()).find("arg=-O2\n"), std::string::npos);
  expect_clean();
}

TEST_F(BuildWitnessTest, RefusalsAndFailuresLeaveTheInstalledProgramAlone) {
  ASSERT_EQ(build().exit_code, 0);
  // Kept for comparison below: if the key file is still the same after a failure, the installation
  // was not replaced.
  const std::string installed_key =
      ostrel::testkit::read_file(program().parent_path() / "build-key");

  // The source now compiles to another circuit than the one in the artifacts.
  std::ofstream(source_r1cs()) << "r1cs two";
  // The source text has to change along with source.r1cs. With an unchanged source the build would
  // stop at "up to date" and never run circom, so the mismatch would go unseen.
  std::ofstream(templates() / "main.circom") << "pragma circom 2.0.0; // changed\n";
  const ProcessOutput mismatch = build();
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.err, "Error: the circuit source " + (templates() / "main.circom").string() +
                              " does not match the compiled circuit " +
                              (circuit() / "main.r1cs").string() +
                              "; compile the circuit again (and make keys for it) before building "
                              "its native witness generator\n");
  // Puts the matching circuit back, so that the next build gets past the comparison and fails in
  // the compiler instead.
  std::ofstream(source_r1cs()) << "r1cs one";

  // A compiler failure: its own message, and the other compiler stopped.
  const ProcessOutput failed = build({"--force"}, "calcwit.cpp");
  EXPECT_EQ(failed.exit_code, 1);
  // Only the beginning is compared, which must name the failing tool and carry its own message.
  EXPECT_TRUE(
      failed.err.starts_with("Error: command failed: \"g++\"\nstdout: \nstderr: error in "
                             "calcwit.cpp\n"))
      << failed.err;
  EXPECT_EQ(ostrel::testkit::read_file(program().parent_path() / "build-key"), installed_key);
  expect_clean();

  // Missing pieces.
  fs::remove(circuit() / "main.r1cs");
  const ProcessOutput no_circuit = build();
  EXPECT_EQ(no_circuit.exit_code, 1);
  EXPECT_EQ(no_circuit.err, "Error: missing required file: " + (circuit() / "main.r1cs").string() +
                                "; compile the circuit first (`ostrel-circuit-runner compile`)\n");
  // Takes the fake assembler away. The run below uses a PATH of bin() alone, so an nasm installed
  // on the machine cannot stand in for it; that is also why `which` has to be linked into bin().
  fs::remove(bin() / "nasm");
  fs::create_symlink("/usr/bin/which", bin() / "which");
  // Restores the compiled circuit, because its absence would be reported instead of the missing
  // tool.
  std::ofstream(circuit() / "main.r1cs") << "r1cs one";
  const ProcessOutput path_without_nasm = ostrel::testkit::run_process(
      {OSTREL_CIRCUIT_RUNNER_BIN, "build-witness"},
      {{"PATH", bin().string()}, {"NO_COLOR", "1"}, {"CXX", std::nullopt}},
      std::chrono::seconds(60), root());
  EXPECT_EQ(path_without_nasm.exit_code, 1);
  EXPECT_EQ(path_without_nasm.err, "Error: command `nasm` not found; ensure it is in PATH\n");
  expect_clean();
}

}  // namespace
