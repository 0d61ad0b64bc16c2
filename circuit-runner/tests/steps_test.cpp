/*
 * Drives the compile, witness, prove and verify steps of a proof pipeline and checks what they
 * ran, created, logged and returned. Shell scripts take the place of the external programs and
 * write their name, working directory and arguments to a record, which a test compares with text
 * built by the fixture's helpers. A test first lays out the files a step needs, then puts a
 * directory on PATH, and runs the step to its end with run_sync. A record that does not exist
 * shows that no recording script ran. The last two tests check example proofs with real verifiers
 * instead.
 */
#include "ostrel/circuit_runner/steps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "ostrel/testing/log_capture.hpp"
#include "ostrel/testing/process.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace runner = ostrel::runner;
using ostrel::login::ArtifactsLayout;
using ostrel::login::CircuitWorkspace;
using ostrel::testkit::LogCapture;
using runner::StepOptions;
using runner::VerifyBackend;
using runner_test::PathScope;
using runner_test::run_sync;
using runner_test::write_script;

// How the steps are run: for real, or as the dry run.
const StepOptions kExecute{true, {}};
// The first member is the execute flag, which tests that cover both modes set through
// StepOptions{execute, {}}. A dry run still makes several of the checks, and which ones differs
// from step to step.
const StepOptions kDryRun{false, {}};

// Level and target in front of the message. Expected lines are built from it in full, so a change
// of level or target fails the comparisons as well as a change of wording.
constexpr const char* kInfo = "INFO ostrel_circuit_runner::commands: ";

// Makes the parent directories first, because an ofstream does not create them and would leave no
// file behind. Touching a path such as main_dir / "other" is therefore also how a test makes
// main_dir exist. An existing file is truncated and rewritten.
void touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The text a recording script is expected to leave: for program node, directory /w and arguments a
// and b it is "program=node", "cwd=/w", "arg=a", "arg=b", "end", a line each. Comparing the whole
// text fixes the number and order of the arguments, and the closing "end" exposes anything a
// script appends afterwards.
std::string record_of(const std::string& program, const fs::path& cwd,
                      const std::vector<fs::path>& args) {
  std::string out = "program=" + program + "\ncwd=" + cwd.string() + "\n";
  for (const auto& a : args) out += "arg=" + a.string() + "\n";
  return out + "end\n";
}

// GoogleTest builds a new fixture object for each test, so a test may overwrite or delete the
// scripts in bin() without putting them back.
class RunnerStepsTest : public ::testing::Test {
 protected:
  // Prepares two search directories but leaves PATH alone; a test selects one of them with
  // PathScope.
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(bare_bin());
    // A search path with `which` and nothing else, for "not installed" cases.
    fs::create_symlink("/usr/bin/which", bare_bin() / "which");
    // The four scripts share one record file, so the program name written into it is what tells
    // which of them ran.
    for (const char* name : {"circom", "node", "rapidsnark", "rapidsnark-verify"}) {
      write_script(bin() / name, runner_test::recording_body(name, record()));
    }
  }

  fs::path root() const { return tmp_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path bare_bin() const { return root() / "bare-bin"; }
  fs::path record() const { return root() / "record"; }
  // Gives an empty string when no script has run, which CompileFailures relies on to show that
  // circom was not started.
  std::string recorded() const { return ostrel::testkit::read_file(record()); }

  // Only names paths: the dry-run tests expect ws.root to be absent after calling it. The
  // templates directory sits directly below root(), which makes root() the working directory
  // expected of circom.
  CircuitWorkspace workspace() const {
    return CircuitWorkspace::with_templates(root() / "ws", root() / "templates");
  }
  // Calling it again gives the same paths, so tests call it wherever they need one instead of
  // keeping a copy.
  ArtifactsLayout layout() const { return ArtifactsLayout::create(root() / "artifacts"); }
  fs::path main_js() const { return layout().circuit_main_dir() / "main_js"; }

  // The two files the WebAssembly witness step requires. Their content does not matter while
  // `node` is a script that just records its arguments.
  void add_compiled_circuit() const {
    touch(main_js() / "main.wasm");
    touch(main_js() / "generate_witness.js");
  }

  // Builds the log line a step writes for its command. Arguments a and b give args=["a", "b"]: the
  // first opens with a quote, later ones with a comma, a space and a quote. The execute flag is
  // part of the line, so a dry run and a real run log different text.
  std::string prepared(const std::string& program, const std::vector<fs::path>& args,
                       const fs::path& work_dir, bool execute) const {
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "\"" : ", \"") + a.string() + "\"";
    return std::string(kInfo) + "prepared command program=\"" + program + "\" args=[" + list +
           "] work_dir=" + work_dir.string() + " execute=" + (execute ? "true" : "false");
  }

  // The line expected when a program was found on the search path. It names the copy in bin(), so
  // it also shows that the script was picked over an installed program of the same name.
  std::string located(const std::string& name) const {
    return std::string(kInfo) + "command located command=" + name +
           " path=" + (bin() / name).string();
  }

  ostrel::testkit::TempDir tmp_;
};

// ---------------------------------------------------------------- compile_main

TEST_F(RunnerStepsTest, CompileRunsCircomInTheParentOfTheTemplates) {
  // Has to outlive the run_sync call below, since the lookup of circom happens while the step
  // runs.
  PathScope path(bin());
  LogCapture log;
  const auto ws = workspace();
  const auto out = run_sync(runner::compile_main(ws, std::nullopt, kExecute));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const fs::path expected_out = ws.outputs / "main";
  EXPECT_EQ(*out, expected_out);
  EXPECT_TRUE(fs::is_directory(expected_out));
  // The template and the output directory are given by their full paths, so they do not depend on
  // the directory circom is started in.
  const std::vector<fs::path> args = {
      root() / "templates" / "main.circom", "--r1cs", "--wasm", "--sym", "-o", expected_out};
  EXPECT_EQ(recorded(), record_of("circom", root(), args));
  // The complete list is compared: the lookup is logged before the command, and an additional line
  // would fail the test.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{located("circom"), prepared("circom", args, root(), true)}));
}

TEST_F(RunnerStepsTest, CompileIntoAnExplicitDirectory) {
  PathScope path(bin());
  // Lies outside the workspace, so the step has to use it in place of the default ws.outputs /
  // "main" and create its parents too.
  const fs::path target = root() / "artifacts" / "circuits" / "main";
  const auto out = run_sync(runner::compile_main(workspace(), target, kExecute));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, target);
  EXPECT_TRUE(fs::is_directory(target));
  // Checks just the tail of the record: the target must follow -o and be the last argument. The
  // full argument list is covered by the test above.
  EXPECT_NE(recorded().find("arg=-o\narg=" + target.string() + "\nend\n"), std::string::npos);
}

TEST_F(RunnerStepsTest, CompileDryRunNeedsNoCircomAndCreatesNothing) {
  // With nothing but `which` to be found, success shows that the dry run does not look circom up.
  // The log below agrees: it has no "command located" line.
  PathScope path(bare_bin(), /*keep_rest=*/false);
  LogCapture log;
  const auto ws = workspace();
  const auto out = run_sync(runner::compile_main(ws, std::nullopt, kDryRun));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, ws.outputs / "main");
  EXPECT_FALSE(fs::exists(ws.root));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                std::string(kInfo) + "dry run - output directory was not created compile_dry_run=" +
                    (ws.outputs / "main").string(),
                prepared("circom",
                         {root() / "templates" / "main.circom", "--r1cs", "--wasm", "--sym", "-o",
                          ws.outputs / "main"},
                         root(), false)}));
}

TEST_F(RunnerStepsTest, CompileWithTemplatesAtTheRootRunsInTheRoot) {
  PathScope path(bin());
  {
    SCOPED_TRACE("a trailing separator does not count as a level");
    // The standard parent_path() of "R/tpl/" is "R/tpl", because the trailing separator leaves an
    // empty last component. The step is expected to run in R, so it cannot take the parent of the
    // path as written.
    const auto ws = CircuitWorkspace::with_templates(root() / "ws", root().string() + "/tpl/");
    ASSERT_TRUE(run_sync(runner::compile_main(ws, std::nullopt, kExecute)));
    // Cuts the record before its first argument, which leaves the program and cwd lines. For
    // "program=circom\ncwd=R\narg=..." that is "program=circom\ncwd=R", all that this case is
    // about.
    EXPECT_EQ(recorded().substr(0, recorded().find("\narg=")),
              "program=circom\ncwd=" + root().string());
    // Clears the record so that the comparison further down can only be met by the second run.
    fs::remove(record());
  }
  // The filesystem root is its own parent, so the working directory stays "/". The template path
  // must come out as "/main.circom", with a single separator.
  const auto ws = CircuitWorkspace::with_templates(root() / "ws", "/");
  const auto out = run_sync(runner::compile_main(ws, std::nullopt, kExecute));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(recorded(),
            record_of("circom", "/",
                      {"/main.circom", "--r1cs", "--wasm", "--sym", "-o", ws.outputs / "main"}));
}

// The cases follow the order of work in the step: find circom, create the output directory, run.
// Each one also checks that nothing later in that order has happened.
TEST_F(RunnerStepsTest, CompileFailures) {
  const auto ws = workspace();
  {
    SCOPED_TRACE("circom not installed");
    // Declared inside the block so that its search path ends with the case; the following blocks
    // need the scripts of bin() again.
    PathScope path(bare_bin(), false);
    const auto out = run_sync(runner::compile_main(ws, std::nullopt, kExecute));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "command `circom` not found; ensure it is in PATH");
    // The lookup comes before any directory is made, so a machine without circom is left
    // unchanged.
    EXPECT_FALSE(fs::exists(ws.outputs));
  }
  {
    SCOPED_TRACE("output directory below a file");
    PathScope path(bin());
    // A regular file in the middle of the target path makes creating the directory fail, whatever
    // user runs the tests. Taking away permissions would not stop root.
    touch(root() / "plain-file");
    const fs::path target = root() / "plain-file" / "main";
    const auto out = run_sync(runner::compile_main(ws, target, kExecute));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "failed to create output directory: " + target.string());
    // The operating system's error is kept as a cause and stays out of the message, which names
    // just the directory.
    EXPECT_EQ(out.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
    EXPECT_EQ(recorded(), "");
  }
  {
    SCOPED_TRACE("circom reports an error");
    // Replaces the recording script in the same place. This one writes no record, so the case is
    // judged by the error alone.
    write_script(bin() / "circom", "echo 'error: main.circom not found' >&2; exit 1\n");
    PathScope path(bin());
    const auto out = run_sync(runner::compile_main(ws, std::nullopt, kExecute));
    ASSERT_FALSE(out.has_value());
    // Both streams are reported even when one is empty: "stdout: " is followed directly by the
    // line break. The newline written by echo stays at the end of the stderr text.
    EXPECT_EQ(out.error().message(),
              "command failed: \"circom\"\nstdout: \nstderr: error: main.circom not found\n");
  }
}

// ------------------------------------------------------------ generate_witness

TEST_F(RunnerStepsTest, WitnessRunsTheGeneratorUnderNodeInTheWorkspaceRoot) {
  add_compiled_circuit();
  const auto ws = workspace();
  const fs::path input = root() / "job" / "input.json";
  touch(input, "{}");
  // The last two directories do not exist yet, so the step has to create more than one level above
  // the witness file.
  const fs::path witness = root() / "job" / "witness" / "deep" / "witness.wtns";
  PathScope path(bin());
  LogCapture log;
  const auto out = run_sync(runner::generate_witness(ws, layout(), input, witness, kExecute));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, witness);
  // The directories of the workspace are expected besides the parent of the witness. ws.root has
  // to exist before the program starts, because it is the working directory.
  for (const auto& dir : {ws.root, ws.inputs, ws.outputs, witness.parent_path()}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // The order is the script's command line: the script itself, the compiled circuit, the input to
  // read and the witness to write.
  const std::vector<fs::path> args = {main_js() / "generate_witness.js", main_js() / "main.wasm",
                                      input, witness};
  EXPECT_EQ(recorded(), record_of("node", ws.root, args));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{located("node"), prepared("node", args, ws.root, true)}));
}

// Unlike the dry run of compile_main, this one needs its input files, the compiled circuit and
// `node` on the search path, so all of them are set up here.
TEST_F(RunnerStepsTest, WitnessDryRunChecksButCreatesAndRunsNothing) {
  add_compiled_circuit();
  const auto ws = workspace();
  const fs::path input = root() / "input.json";
  touch(input);
  const fs::path witness = root() / "later" / "witness.wtns";
  PathScope path(bin());
  const auto out = run_sync(runner::generate_witness(ws, layout(), input, witness, kDryRun));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(fs::exists(ws.root));
  EXPECT_FALSE(fs::exists(witness.parent_path()));
  EXPECT_FALSE(fs::exists(record()));
}

// Each case lists the files that are present and the path the step should report as missing.
// Containers are expected before their contents: with no compiled circuit at all, the message
// names the circuit directory, not the main.wasm inside it.
TEST_F(RunnerStepsTest, WitnessChecksItsFilesInOrder) {
  const fs::path input = root() / "input.json";
  const fs::path main_dir = layout().circuit_main_dir();
  struct Case {
    const char* name;
    std::vector<fs::path> present;
    fs::path reported;
  };
  // Directories appear as a side effect of touching a file in them. In "no main_js" the file
  // main_dir / "other" makes the circuit directory exist while main_js does not, so main_js is the
  // path reported.
  const std::vector<Case> cases = {
      {"nothing there", {}, input},
      {"no compiled circuit", {input}, main_dir},
      {"no main_js", {input, main_dir / "other"}, main_js()},
      {"no main.wasm", {input, main_js() / "generate_witness.js"}, main_js() / "main.wasm"},
      {"no script", {input, main_js() / "main.wasm"}, main_js() / "generate_witness.js"},
  };
  PathScope path(bin());
  // The same messages are expected in both modes, so a dry run can be used to find out what a real
  // run would be missing.
  for (const bool execute : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (execute ? " (execute)" : " (dry run)"));
      // Files of the previous case would count as present, so the artifacts and the input are
      // removed before the new set is laid out.
      fs::remove_all(root() / "artifacts");
      fs::remove(input);
      for (const auto& p : c.present) touch(p);
      const auto out = run_sync(runner::generate_witness(
          workspace(), layout(), input, root() / "w.wtns", StepOptions{execute, {}}));
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "missing required file: " + c.reported.string());
      // A missing file is the step's own finding, not a failed system call, so there is no
      // underlying error to attach.
      EXPECT_EQ(out.error().cause(), nullptr);
    }
  }
  // Covers all ten runs above, five cases in two modes: none of them got as far as starting
  // `node`.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(RunnerStepsTest, WitnessFailures) {
  add_compiled_circuit();
  const fs::path input = root() / "input.json";
  touch(input);
  {
    SCOPED_TRACE("node not installed, even in a dry run");
    PathScope path(bare_bin(), false);
    // The compiled circuit and the input are in place, so the lookup of `node` is the one thing
    // that can fail. compile_main skips its lookup in a dry run; this step does not.
    const auto out = run_sync(
        runner::generate_witness(workspace(), layout(), input, root() / "w.wtns", kDryRun));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "command `node` not found; ensure it is in PATH");
  }
  {
    SCOPED_TRACE("witness directory below a file");
    PathScope path(bin());
    touch(root() / "plain-file");
    const fs::path witness = root() / "plain-file" / "sub" / "w.wtns";
    const auto out =
        run_sync(runner::generate_witness(workspace(), layout(), input, witness, kExecute));
    ASSERT_FALSE(out.has_value());
    // Names the directory that was to be created, the parent of the witness, and not the witness
    // file itself.
    EXPECT_EQ(out.error().message(),
              "failed to create directory: " + (root() / "plain-file" / "sub").string());
    EXPECT_EQ(out.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
  }
  {
    SCOPED_TRACE("workspace root not creatable");
    PathScope path(bin());
    // Uses the plain file made in the block before, so the two blocks must stay in this order. The
    // parent of the witness is root(), which exists, and that leaves the workspace root as the
    // directory that cannot be created.
    const auto ws = CircuitWorkspace::with_templates(root() / "plain-file" / "ws", root());
    const auto out =
        run_sync(runner::generate_witness(ws, layout(), input, root() / "w", kExecute));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "failed to create directory: " + ws.root.string());
  }
  EXPECT_FALSE(fs::exists(record()));
}

// ---------------------------------------------------------- native generator

class NativeWitnessTest : public RunnerStepsTest {
 protected:
  // Keep in step with native_witness_program(), whose result for the artifacts directory /a is
  // checked below as /a/circuits/main/main_cpp/main.
  fs::path program() const { return layout().circuit_main_dir() / "main_cpp" / "main"; }
  fs::path r1cs() const { return layout().circuit_main_dir() / "main.r1cs"; }

  // The compiled circuit and a native program built after it (recording its
  // command line, then running `then`).
  void add_native_program(const std::string& then = "") const {
    // Includes the files of the WebAssembly generator, so a test that calls this has both
    // generators available and can tell which of them was chosen.
    add_compiled_circuit();
    touch(r1cs());
    touch(program().parent_path() / "main.dat");
    write_script(program(), runner_test::recording_body("native", record(), then));
    // The files were written moments apart and their times could compare equal. Putting the
    // circuit 60 seconds back makes the program clearly the newer one.
    set_age(r1cs(), 60);
  }
  // Sets the modification time of `path` to `seconds_ago` before now.
  static void set_age(const fs::path& path, int seconds_ago) {
    // A negative value sets a time in the future: set_age(r1cs(), -60) makes the circuit 60
    // seconds newer than now, and so newer than the program, without waiting. The file must
    // already exist.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }
  // Names both files that were compared and the command that rebuilds the program. It has to match
  // the step's message exactly.
  std::string stale_message() const {
    return "native witness generator " + program().string() + " is older than the circuit " +
           r1cs().string() + "; rebuild it with `ostrel-circuit-runner build-witness`";
  }
};

TEST_F(NativeWitnessTest, RunsTheProgramByItsPathInTheWorkspaceRoot) {
  const fs::path tunables = root() / "tunables";
  // The variable goes into a file of its own, which keeps the record comparable with record_of().
  // printf '%s' adds no newline, so the file holds exactly the value.
  add_native_program("printf '%s' \"$GLIBC_TUNABLES\" > '" + tunables.string() + "'\n");
  const auto ws = workspace();
  const fs::path input = root() / "job" / "input.json";
  touch(input, "{}");
  const fs::path witness = root() / "job" / "outputs" / "witness.wtns";
  // No search-path lookup: nothing but `which` on PATH.
  PathScope path(bare_bin(), false);
  LogCapture log;
  const auto out =
      run_sync(runner::generate_witness_native(ws, layout(), input, witness, kExecute));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, witness);
  for (const auto& dir : {ws.root, ws.inputs, ws.outputs, witness.parent_path()}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_EQ(recorded(), record_of("native", ws.root, {input, witness}));
  // The prepared line stands alone: a program run by its path is not looked up, so there is no
  // "command located" line before it.
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{prepared(program().string(), {input, witness}, ws.root, true)}));
  // Its malloc is asked for huge pages.
  EXPECT_EQ("GLIBC_TUNABLES=" + ostrel::testkit::read_file(tunables), runner::kNativeWitnessMalloc);
}

// No PathScope is needed, since the program is named by its path. The prepared line is still
// logged, with execute=false.
TEST_F(NativeWitnessTest, DryRunChecksButCreatesAndRunsNothing) {
  add_native_program();
  const auto ws = workspace();
  const fs::path input = root() / "input.json";
  touch(input);
  const fs::path witness = root() / "later" / "witness.wtns";
  LogCapture log;
  const auto out = run_sync(runner::generate_witness_native(ws, layout(), input, witness, kDryRun));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(fs::exists(ws.root));
  EXPECT_FALSE(fs::exists(witness.parent_path()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{prepared(program().string(), {input, witness}, ws.root, false)}));
}

// Starts each case from a complete setup and breaks one thing, the reverse of
// WitnessChecksItsFilesInOrder, which adds files to an empty one. Removing a directory takes its
// contents with it, so the expected message shows that the outer directory is checked first.
TEST_F(NativeWitnessTest, ChecksItsFilesInOrderAndRefusesAStaleProgram) {
  const fs::path input = root() / "input.json";
  const fs::path main_dir = layout().circuit_main_dir();
  const fs::path data = program().parent_path() / "main.dat";
  // Expected for what build-witness produces: the main_cpp directory, the program and main.dat.
  // The messages for the input and for the circuit directory come without it.
  const std::string hint = "; build it with `ostrel-circuit-runner build-witness`";
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no input", [&] { fs::remove(input); }, "missing required file: " + input.string()},
      {"no compiled circuit", [&] { fs::remove_all(main_dir); },
       "missing required file: " + main_dir.string()},
      {"no main_cpp", [&] { fs::remove_all(program().parent_path()); },
       "missing required file: " + program().parent_path().string() + hint},
      {"no program", [&] { fs::remove(program()); },
       "missing required file: " + program().string() + hint},
      {"no main.dat", [&] { fs::remove(data); }, "missing required file: " + data.string() + hint},
      {"circuit compiled after the program", [&] { set_age(r1cs(), -60); }, stale_message()},
  };
  for (const bool execute : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (execute ? " (execute)" : " (dry run)"));
      // The order matters: rebuild everything, create the input, then break one thing. With
      // touch(input) after break_it(), the "no input" case would have its input back.
      fs::remove_all(root() / "artifacts");
      add_native_program();
      touch(input);
      c.break_it();
      const auto out = run_sync(runner::generate_witness_native(
          workspace(), layout(), input, root() / "w.wtns", StepOptions{execute, {}}));
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.message);
      EXPECT_EQ(out.error().cause(), nullptr);
    }
  }
  EXPECT_FALSE(fs::exists(record()));
  // Without a main.r1cs there is nothing to be older than.
  fs::remove_all(root() / "artifacts");
  // Writes main.r1cs and sets its time, so the file can only be removed afterwards. With the input
  // and the program in place the step is then expected to run, not to fail.
  add_native_program();
  fs::remove(r1cs());
  touch(input);
  const auto out = run_sync(
      runner::generate_witness_native(workspace(), layout(), input, root() / "w.wtns", kExecute));
  EXPECT_TRUE(out.has_value()) << out.error().message();
}

TEST_F(NativeWitnessTest, FailureCarriesTheProgramsOwnOutput) {
  // Behaves like a program stopped by a failed assertion: it writes to both streams and then
  // aborts itself, $$ being the shell's own process id. The output has to come first, as nothing
  // runs after the signal.
  add_native_program(
      "echo 'Failed assert in template/function T_1 line 7.'; "
      "echo 'main: main.cpp:1: Assertion failed.' >&2; kill -ABRT $$");
  const fs::path input = root() / "input.json";
  touch(input);
  const auto out = run_sync(
      runner::generate_witness_native(workspace(), layout(), input, root() / "w.wtns", kExecute));
  ASSERT_FALSE(out.has_value());
  // The text is that of any failed command and does not mention the signal. The newline of echo
  // plus the one before "stderr:" makes the blank line between the two parts.
  EXPECT_EQ(out.error().message(), "command failed: \"" + program().string() +
                                       "\"\nstdout: Failed assert in template/function T_1 line "
                                       "7.\n\nstderr: main: main.cpp:1: Assertion failed.\n");
}

TEST_F(NativeWitnessTest, StateAndTheGeneratorEachSettingRuns) {
  using runner::NativeWitnessState;
  using runner::WitnessGenerator;
  struct Case {
    const char* name;
    // Runs after the artifacts directory was removed, so it has to create all that its state
    // needs; "nothing built" creates nothing.
    std::function<void()> arrange;
    NativeWitnessState state;
  };
  const std::vector<Case> cases = {
      {"nothing built", [] {}, NativeWitnessState::kMissing},
      {"built", [&] { add_native_program(); }, NativeWitnessState::kReady},
      {"built, main.dat lost",
       [&] {
         // A program without its main.dat cannot be run, so losing the data file counts as
         // kMissing although the executable is there.
         add_native_program();
         fs::remove(program().parent_path() / "main.dat");
       },
       NativeWitnessState::kMissing},
      {"built, then the circuit compiled again",
       [&] {
         add_native_program();
         set_age(r1cs(), -60);
       },
       NativeWitnessState::kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "artifacts");
    c.arrange();
    EXPECT_EQ(runner::native_witness_state(layout()), c.state);
    // The automatic setting takes the native program when it is ready and the WebAssembly one
    // otherwise. In "nothing built" neither generator has its files and the answer is still kWasm:
    // the choice does not check that one.
    EXPECT_EQ(runner::resolve_witness_generator(WitnessGenerator::kAutomatic, layout()),
              c.state == NativeWitnessState::kReady ? WitnessGenerator::kNative
                                                    : WitnessGenerator::kWasm);
    EXPECT_EQ(runner::resolve_witness_generator(WitnessGenerator::kWasm, layout()),
              WitnessGenerator::kWasm);
    // An explicit setting is returned as it is, even when the program is missing or stale. The
    // failure then comes from running the step, as ComputeWitnessRunsTheChosenGenerator shows.
    EXPECT_EQ(runner::resolve_witness_generator(WitnessGenerator::kNative, layout()),
              WitnessGenerator::kNative);
  }
  // The directory /a need not exist, as the path is only put together and not looked up.
  EXPECT_EQ(runner::native_witness_program(ArtifactsLayout::create("/a")),
            "/a/circuits/main/main_cpp/main");
  // Takes each name to its value and back, so the two functions cannot drift apart for these
  // settings.
  for (const auto* name : {"auto", "wasm", "native"}) {
    const auto parsed = runner::parse_witness_generator(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(runner::witness_generator_name(*parsed), name);
  }
  // Names are matched exactly: an empty string, a capital letter, a trailing space or an
  // abbreviation is refused and does not fall back to a default.
  for (const auto* name : {"", "Auto", "native ", "c"}) {
    EXPECT_FALSE(runner::parse_witness_generator(name)) << name;
  }
}

TEST_F(NativeWitnessTest, ComputeWitnessRunsTheChosenGenerator) {
  using runner::WitnessGenerator;
  const fs::path input = root() / "input.json";
  const fs::path witness = root() / "w.wtns";
  const auto ws = workspace();
  // A fallback to the slower path must not go unnoticed, so the line gives both files whose times
  // were compared.
  const std::string warning =
      "WARN ostrel_circuit_runner::commands: native witness generator is older than the "
      "circuit; using the WebAssembly generator program=" +
      program().string() + " r1cs=" + r1cs().string();
  struct Case {
    const char* name;
    WitnessGenerator setting;
    bool built, stale;
    const char* ran;  // "node", "native" or nullptr when the step fails
    bool warns;
  };
  // A stale program is treated differently by the two settings that can meet it: automatic warns
  // and runs `node`, native fails without the warning. No row is stale without being built,
  // because set_age() needs an existing main.r1cs.
  const Case cases[] = {
      {"auto, nothing built", WitnessGenerator::kAutomatic, false, false, "node", false},
      {"auto, built", WitnessGenerator::kAutomatic, true, false, "native", false},
      {"auto, stale", WitnessGenerator::kAutomatic, true, true, "node", true},
      {"wasm, built", WitnessGenerator::kWasm, true, false, "node", false},
      {"native, built", WitnessGenerator::kNative, true, false, "native", false},
      {"native, stale", WitnessGenerator::kNative, true, true, nullptr, false},
      {"native, nothing built", WitnessGenerator::kNative, false, false, nullptr, false},
  };
  PathScope path(bin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "artifacts");
    // The rows that expect a failure check that there is no record, so the one left by the row
    // before has to go.
    fs::remove(record());
    add_compiled_circuit();
    if (c.built) add_native_program();
    if (c.stale) set_age(r1cs(), -60);
    touch(input);
    // Created anew for each row; a capture shared by all rows would still hold the warning of the
    // stale one and fail the rows after it.
    LogCapture log;
    const auto out =
        run_sync(runner::compute_witness(c.setting, ws, layout(), input, witness, kExecute));
    const auto lines = log.messages();
    // Works in both directions: the warning has to be there when the row expects it and absent
    // when it does not. Other lines are ignored.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), warning) != lines.end(), c.warns);
    if (c.ran == nullptr) {
      ASSERT_FALSE(out.has_value());
      EXPECT_FALSE(fs::exists(record()));
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The newline belongs to the comparison, so a program whose name merely begins with the
    // expected one does not match.
    EXPECT_TRUE(recorded().starts_with(std::string("program=") + c.ran + "\n")) << recorded();
  }
}

// ----------------------------------------------------------------------- prove

TEST_F(RunnerStepsTest, ProveRemovesStaleOutputsThenRunsTheProver) {
  // The fake prover notes whether either output still existed when it started.
  write_script(
      bin() / "rapidsnark",
      runner_test::recording_body("rapidsnark", record(),
                                  "[ -e \"$3\" ] && echo stale-proof >> '" + record().string() +
                                      "'\n[ -e \"$4\" ] && echo " + "stale-public >> '" +
                                      record().string() + "'\nexit 0\n"));
  const auto ws = workspace();
  // The name looked for in the proving directory when no key is passed, as with the std::nullopt
  // below.
  const fs::path key = layout().proving_dir / "main_0001.zkey";
  touch(key);
  const fs::path witness = root() / "w.wtns";
  touch(witness);
  const fs::path output = root() / "proofs";
  // The script receives these two files as $3 and $4, after the key and the witness. Its closing
  // `exit 0` is needed because the test for an absent file ends with status 1, which would turn
  // the expected situation into a failed prover.
  touch(output / "proof.json", "old");
  touch(output / "public.json", "old");
  PathScope path(bin());
  LogCapture log;
  const auto files = run_sync(runner::prove(ws, layout(), std::nullopt, witness, output, kExecute));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->proof, output / "proof.json");
  EXPECT_EQ(files->public_inputs, output / "public.json");
  const std::vector<fs::path> args = {key, witness, output / "proof.json", output / "public.json"};
  // Also proves the removal: a stale file seen by the prover would have added a line after "end",
  // and the texts would differ.
  EXPECT_EQ(recorded(), record_of("rapidsnark", ws.root, args));
  EXPECT_TRUE(fs::is_directory(ws.inputs));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{located("rapidsnark"),
                                      prepared("rapidsnark", args, ws.root, true)}));
}

// The layout holds no default key here, so success depends on the explicit one being used.
TEST_F(RunnerStepsTest, ProveWithExplicitKeyCreatesTheOutputDirectory) {
  const fs::path key = root() / "custom.zkey";
  touch(key);
  const fs::path witness = root() / "w.wtns";
  touch(witness);
  const fs::path output = root() / "new" / "proofs";
  PathScope path(bin());
  const auto files = run_sync(runner::prove(workspace(), layout(), key, witness, output, kExecute));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_EQ(recorded(), record_of("rapidsnark", workspace().root,
                                  {key, witness, output / "proof.json", output / "public.json"}));
}

// Preparing the output directory deletes files, so the test checks that a dry run leaves the
// earlier proof with its content.
TEST_F(RunnerStepsTest, ProveDryRunKeepsStaleOutputsAndRunsNothing) {
  touch(layout().proving_dir / "main_0001.zkey");
  const fs::path witness = root() / "w.wtns";
  touch(witness);
  const fs::path output = root() / "proofs";
  touch(output / "proof.json", "old");
  PathScope path(bin());
  const auto files =
      run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, output, kDryRun));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(ostrel::testkit::read_file(output / "proof.json"), "old");
  EXPECT_FALSE(fs::exists(workspace().root));
  EXPECT_FALSE(fs::exists(record()));
  // A second run with a directory that does not exist: the one above was already there and could
  // not show whether a dry run creates it.
  const fs::path fresh = root() / "fresh";
  ASSERT_TRUE(
      run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, fresh, kDryRun)));
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(RunnerStepsTest, ProveChecks) {
  // Added and removed within each round, so both modes start without a key.
  const fs::path default_key = layout().proving_dir / "main_0001.zkey";
  const fs::path witness = root() / "w.wtns";
  const fs::path output = root() / "proofs";
  PathScope path(bin());
  for (const bool execute : {false, true}) {
    SCOPED_TRACE(execute ? "execute" : "dry run");
    // No key and no witness: the key is reported first, with its full path.
    auto files = run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, output,
                                        StepOptions{execute, {}}));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(
        files.error().message(),
        "missing proving key main_0001.zkey; supply --zkey or place it at " + default_key.string());
    // An explicit key that is missing is reported as such, with no fallback.
    touch(default_key);
    // The default key exists by now, so a fallback to it would get past this check and report the
    // witness instead. The message has to name the explicit path.
    files = run_sync(runner::prove(workspace(), layout(), root() / "nokey", witness, output,
                                   StepOptions{execute, {}}));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(), "missing required file: " + (root() / "nokey").string());
    // With the default key accepted, the witness is the next thing found missing, which fixes the
    // order: key first, then witness.
    files = run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, output,
                                   StepOptions{execute, {}}));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(), "missing required file: " + witness.string());
    EXPECT_EQ(files.error().cause(), nullptr);
    fs::remove(default_key);
  }
  // Holds for both modes: the checks come before the output directory is created, so a failed
  // check leaves nothing behind.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(RunnerStepsTest, ProveFailures) {
  touch(layout().proving_dir / "main_0001.zkey");
  const fs::path witness = root() / "w.wtns";
  touch(witness);
  {
    SCOPED_TRACE("rapidsnark not installed, even in a dry run");
    PathScope path(bare_bin(), false);
    const auto files = run_sync(
        runner::prove(workspace(), layout(), std::nullopt, witness, root() / "out", kDryRun));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(), "command `rapidsnark` not found; ensure it is in PATH");
  }
  // Placed after the first block, whose search path without rapidsnark has ended by here, and
  // shared by the remaining cases.
  PathScope path(bin());
  {
    SCOPED_TRACE("output directory below a file");
    touch(root() / "plain-file");
    const fs::path output = root() / "plain-file" / "out";
    const auto files =
        run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, output, kExecute));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(), "failed to create output directory: " + output.string());
  }
  {
    SCOPED_TRACE("stale outputs that cannot be removed");
    const fs::path output = root() / "out";
    // A directory where the old proof should be cannot be removed as a file. The expected system
    // error is the one unlink gives for a directory on Linux.
    fs::create_directories(output / "proof.json" / "inner");
    auto files =
        run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, output, kExecute));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(),
              "failed to remove stale proof: " + (output / "proof.json").string());
    EXPECT_EQ(files.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
    // Turns the proof into an ordinary file, so that its removal succeeds and the next failure
    // comes from public.json. That one is an empty directory, which std::filesystem::remove would
    // delete, so the expected error requires a removal that refuses directories.
    fs::remove_all(output / "proof.json");
    touch(output / "proof.json");
    fs::create_directories(output / "public.json");
    files = run_sync(runner::prove(workspace(), layout(), std::nullopt, witness, output, kExecute));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(),
              "failed to remove stale public inputs: " + (output / "public.json").string());
    // What was done before the failure stays done.
    EXPECT_FALSE(fs::exists(output / "proof.json"));
  }
  {
    SCOPED_TRACE("the prover fails");
    // This script does run but writes no record, so the check at the end of the test still holds.
    write_script(bin() / "rapidsnark", "echo 'invalid witness' >&2; exit 1\n");
    const auto files = run_sync(
        runner::prove(workspace(), layout(), std::nullopt, witness, root() / "out2", kExecute));
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(),
              "command failed: \"rapidsnark\"\nstdout: \nstderr: invalid witness\n");
  }
  EXPECT_FALSE(fs::exists(record()));
}

// ---------------------------------------------------------------------- verify

TEST_F(RunnerStepsTest, ResolveVerificationKey) {
  // Built on root() itself, which puts the verifying directory at root() / "verifying", without
  // the artifacts level the other tests have.
  const ArtifactsLayout artifacts = ArtifactsLayout::create(root());
  const fs::path default_key = root() / "verifying" / "verification_key.json";
  const fs::path explicit_key = root() / "vk.json";
  auto key = runner::resolve_verification_key(artifacts, std::nullopt);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(),
            "missing verification key verification_key.json; provide --verification-key or "
            "place it at " +
                default_key.string());
  touch(default_key);
  key = runner::resolve_verification_key(artifacts, std::nullopt);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, default_key);
  // A missing explicit key does not fall back to the directory.
  key = runner::resolve_verification_key(artifacts, explicit_key);
  // The default key was created above and is still there, so this error shows that an explicit
  // path is final.
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "missing required file: " + explicit_key.string());
  touch(explicit_key);
  key = runner::resolve_verification_key(artifacts, explicit_key);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, explicit_key);
}

// There is no workspace argument, so the verifier runs in the caller's directory. The log shows it
// as ".", while the script records the full path of that same directory.
TEST_F(RunnerStepsTest, VerifyRunsTheExternalVerifierInOurDirectory) {
  const fs::path key = layout().verifying_dir / "verification_key.json";
  const fs::path pub = root() / "public.json";
  const fs::path proof = root() / "proof.json";
  // The order is also that of the verifier's arguments: key, public inputs, proof.
  for (const auto& p : {key, pub, proof}) touch(p);
  PathScope path(bin());
  LogCapture log;
  const auto status = run_sync(
      runner::verify(layout(), std::nullopt, pub, proof, VerifyBackend::kExternal, kExecute));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(recorded(), record_of("rapidsnark-verify", fs::current_path(), {key, pub, proof}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                located("rapidsnark-verify"),
                                prepared("rapidsnark-verify", {key, pub, proof}, ".", true)}));
}

TEST_F(RunnerStepsTest, VerifyExternalRejectionAndDryRun) {
  const fs::path key = root() / "vk.json";
  const fs::path pub = root() / "public.json";
  const fs::path proof = root() / "proof.json";
  for (const auto& p : {key, pub, proof}) touch(p);
  {
    SCOPED_TRACE("dry run: looked up and logged, not run");
    PathScope path(bin());
    LogCapture log;
    ASSERT_TRUE(
        run_sync(runner::verify(layout(), key, pub, proof, VerifyBackend::kExternal, kDryRun)));
    EXPECT_FALSE(fs::exists(record()));
    // Looks at the last line only, the prepared command with execute=false. That the lookup comes
    // before it is checked in the test above.
    EXPECT_EQ(log.messages().back(), prepared("rapidsnark-verify", {key, pub, proof}, ".", false));
  }
  {
    SCOPED_TRACE("dry run still needs the program and the key");
    PathScope path(bare_bin(), false);
    // The key and both files exist, which leaves the absent program as the reason for the error.
    auto status =
        run_sync(runner::verify(layout(), key, pub, proof, VerifyBackend::kExternal, kDryRun));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(),
              "command `rapidsnark-verify` not found; ensure it is in PATH");
  }
  {
    PathScope path(bin());
    // Here the program can be found, but no key is passed and the layout has none. The external
    // backend asks for its key even in a dry run, unlike the in-process one.
    auto status = run_sync(
        runner::verify(layout(), std::nullopt, pub, proof, VerifyBackend::kExternal, kDryRun));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(),
              "missing verification key verification_key.json; provide --verification-key or "
              "place it at " +
                  (layout().verifying_dir / "verification_key.json").string());
  }
  {
    SCOPED_TRACE("rejected proof");
    // The verifier reports a refusal through its exit status. A rejected proof therefore comes
    // back as a failed command, with the verifier's words in the stdout part.
    write_script(bin() / "rapidsnark-verify", "echo 'Invalid proof'; exit 1\n");
    PathScope path(bin());
    const auto status =
        run_sync(runner::verify(layout(), key, pub, proof, VerifyBackend::kExternal, kExecute));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(),
              "command failed: \"rapidsnark-verify\"\nstdout: Invalid proof\n\nstderr: ");
  }
}

// Key and verifier are absent as well, so the messages show that the public inputs and then the
// proof are checked before either of them. The result has to be the same for both backends in both
// modes.
TEST_F(RunnerStepsTest, VerifyReportsMissingInputsWithAHint) {
  const fs::path pub = root() / "public.json";
  const fs::path proof = root() / "proof.json";
  PathScope path(bare_bin(), false);  // the checks come before any lookup
  for (const auto backend : {VerifyBackend::kExternal, VerifyBackend::kInProcess}) {
    for (const bool execute : {false, true}) {
      auto status = run_sync(
          runner::verify(layout(), std::nullopt, pub, proof, backend, StepOptions{execute, {}}));
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(),
                "missing required file: " + pub.string() +
                    "; run `ostrel-circuit-runner prove` first or supply `--public`");
      EXPECT_EQ(status.error().cause(), nullptr);
      // Gets the second call past the first check, so that it reports the proof.
      touch(pub);
      status = run_sync(
          runner::verify(layout(), std::nullopt, pub, proof, backend, StepOptions{execute, {}}));
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(),
                "missing required file: " + proof.string() +
                    "; run `ostrel-circuit-runner prove` first or supply `--proof`");
      // Returns to the starting state for the next combination; the proof is not created at any
      // point.
      fs::remove(pub);
    }
  }
}

// Needs the two input files but neither key nor program. The single log line says what would be
// done; there is no located or prepared line, since no command is involved.
TEST_F(RunnerStepsTest, VerifyInProcessDryRunNeedsNoKey) {
  const fs::path pub = root() / "public.json";
  const fs::path proof = root() / "proof.json";
  touch(pub);
  touch(proof);
  PathScope path(bare_bin(), false);
  LogCapture log;
  const auto status = run_sync(
      runner::verify(layout(), std::nullopt, pub, proof, VerifyBackend::kInProcess, kDryRun));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(kInfo) +
                                                     "would verify proof using bn254 backend=bn254 "
                                                     "dry_run=true"});
}

// The same call that passes without a key as a dry run must fail when executed.
TEST_F(RunnerStepsTest, VerifyInProcessResolvesTheKeyAndNeverPassesUnchecked) {
  const fs::path pub = root() / "public.json";
  const fs::path proof = root() / "proof.json";
  touch(pub, "[]");
  touch(proof, "{}");
  auto status = run_sync(
      runner::verify(layout(), std::nullopt, pub, proof, VerifyBackend::kInProcess, kExecute));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "missing verification key verification_key.json; provide --verification-key or "
            "place it at " +
                (layout().verifying_dir / "verification_key.json").string());
  // With a key in place the answer comes from the verifier library, which
  // this file never fakes: whatever the build holds, "{}" is no valid proof.
  touch(layout().verifying_dir / "verification_key.json", "{}");
  status = run_sync(
      runner::verify(layout(), std::nullopt, pub, proof, VerifyBackend::kInProcess, kExecute));
  EXPECT_FALSE(status.has_value());
}

// The external backend's command line against an independent verifier that
// speaks the same one (key, public inputs, proof): snarkjs on the example
// proofs of testdata/groth16.
TEST_F(RunnerStepsTest, ExternalBackendContractWithSnarkjsAsTheVerifier) {
  const fs::path snarkjs = fs::path(OSTREL_SOURCE_DIR) / "node_modules/snarkjs/build/cli.cjs";
  // Fails instead of skipping when the package is not installed, so the command-line contract
  // cannot go untested unnoticed.
  ASSERT_TRUE(fs::exists(snarkjs)) << snarkjs << " is missing; run scripts/npm-deps.sh";
  const fs::path data = fs::path(OSTREL_TESTDATA_DIR) / "groth16";
  const fs::path key = data / "verification_key.json";
  const fs::path proof = data / "proof1.json";
  const fs::path matching = data / "public1.json";
  const fs::path other = data / "public2.json";
  // With the script gone, the lookup goes on to the rest of PATH, which PathScope keeps unless it
  // is told otherwise.
  fs::remove(bin() / "node");  // the real one runs snarkjs
  // Passes the three arguments on in the order the step gives them. exec replaces the shell, so
  // the exit status the step sees is that of node.
  write_script(bin() / "rapidsnark-verify",
               "exec node '" + snarkjs.string() + "' groth16 verify \"$1\" \"$2\" \"$3\"\n");
  PathScope path(bin());
  auto status =
      run_sync(runner::verify(layout(), key, matching, proof, VerifyBackend::kExternal, kExecute));
  EXPECT_TRUE(status.has_value()) << status.error().message();
  // Differs from the accepted call in the public inputs alone, so the refusal is about them and
  // not about the key or the proof.
  status =
      run_sync(runner::verify(layout(), key, other, proof, VerifyBackend::kExternal, kExecute));
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("command failed: \"rapidsnark-verify\"\n"));
  // Searched for within the message instead of compared in full, because the rest of the output is
  // worded by snarkjs.
  EXPECT_NE(status.error().message().find("Invalid proof"), std::string::npos);
}

// The in-process backend on the example proofs of testdata/groth16: the
// matching inputs verify, the other witness's inputs are refused as an invalid
// proof.
TEST_F(RunnerStepsTest, InProcessBackendOnExampleProofs) {
  const fs::path data = fs::path(OSTREL_TESTDATA_DIR) / "groth16";
  const fs::path key = data / "verification_key.json";
  const fs::path proof = data / "proof1.json";
  const fs::path matching = data / "public1.json";
  const fs::path other = data / "public2.json";
  auto status =
      run_sync(runner::verify(layout(), key, matching, proof, VerifyBackend::kInProcess, kExecute));
  EXPECT_TRUE(status.has_value()) << status.error().message();
  // Again just the public inputs change. A refusal must be an error, not a successful status with
  // a negative answer.
  status =
      run_sync(runner::verify(layout(), key, other, proof, VerifyBackend::kInProcess, kExecute));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "bn254 verification failed");

  // A malformed key names the file it came from.
  touch(root() / "bad_key.json", "{}");
  // The inputs and the proof are the ones accepted above, so the key is the only cause of failure.
  // The file exists and holds valid JSON, which gets it past the check for a missing file and lets
  // loading fail.
  status = run_sync(runner::verify(layout(), root() / "bad_key.json", matching, proof,
                                   VerifyBackend::kInProcess, kExecute));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to load verification key from " + (root() / "bad_key.json").string());
}

}  // namespace
