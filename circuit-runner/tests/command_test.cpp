/*
 * Runs small shell scripts as child processes through CommandSpec, ensure_binary and one toolchain
 * step, and checks what comes back: the Status, the error text, the logged events and the
 * processes left behind. The fixture gives each test a temporary directory; a test writes fake
 * programs into its bin directory, puts that directory on PATH with a PathScope, and then drives
 * the coroutine to its end on an executor. PATH, other environment variables and the current
 * directory are shared by the whole process, so tests that change them restore them before they
 * end. The cancellation tests add a hanging program and wait for it to have started before they
 * cancel, so that there is really a process group to kill.
 */
#include "ostrel/circuit_runner/command.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/testing/log_capture.hpp"
#include "ostrel/testing/process.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ostrel::Status;
using ostrel::runner::CommandSpec;
using ostrel::runner::ensure_binary;
using ostrel::runner::StepOptions;
using ostrel::testkit::LogCapture;
using runner_test::PathScope;
using runner_test::run_sync;
using runner_test::write_script;

// How the steps are run: for real, or as the dry run.
const StepOptions kExecute{true, {}};
const StepOptions kDryRun{false, {}};

// Start of an INFO event as LogCapture renders it. Events for standard error are logged at WARN,
// so the tests spell out their prefix in full.
constexpr const char* kPrefix = "INFO ostrel_circuit_runner::commands: ";

// Fixture with a fresh temporary directory and a bin directory inside it. A script written by
// fake() is found by its bare name only while a PathScope with bin() is alive, so tests create
// that scope before the first run.
class RunnerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(bin()); }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path dir() const { return tmp_.path(); }
  void fake(const std::string& name, const std::string& body) { write_script(bin() / name, body); }

  // As a base-class member it is constructed before the members of derived fixtures, which may
  // therefore use dir() in their initialisers, and it is destroyed after them.
  ostrel::testkit::TempDir tmp_;
};

// The program does not exist, so success shows that a dry run does not even look it up. Comparing
// the whole list of messages also proves that no second event follows.
TEST_F(RunnerCommandTest, DryRunStartsNothingAndLogsOnlyThePreparedCommand) {
  LogCapture log;
  const CommandSpec spec =
      CommandSpec(fs::path("no-such-program-anywhere")).arg_path("a").arg_path("b c");
  const Status status = run_sync(spec.run(false));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{std::string(kPrefix) +
                               "prepared command program=\"no-such-program-anywhere\" args=[\"a\", "
                               "\"b c\"] work_dir=. execute=false"});
}

// arg_path on a const spec returns an extended copy: base must still have no arguments after
// with_args was built from it.
TEST_F(RunnerCommandTest, ConstructorsAndArgPathKeepOrder) {
  const CommandSpec plain(fs::path("p"));
  EXPECT_EQ(plain.program, "p");
  EXPECT_TRUE(plain.args.empty());
  EXPECT_EQ(plain.work_dir, ".");
  const CommandSpec in_dir(fs::path("p"), fs::path("/w"));
  EXPECT_EQ(in_dir.work_dir, "/w");
  const CommandSpec base(fs::path("p"));
  const CommandSpec with_args = base.arg_path("a").arg_path("b");
  EXPECT_EQ(with_args.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(base.args.empty());
}

// One script and what its run must yield. error is the complete message, not a part of it, and
// events lists only what follows the first event.
struct OutcomeCase {
  const char* name;
  const char* body;
  std::optional<std::string> error;  // nullopt: success
  std::vector<std::string> events;   // after "prepared command"
};

// Output goes to one of two places: on success it becomes log events, on failure it becomes part
// of the error message and nothing more is logged. An empty stream gives no event, but keeps its
// empty label in the message. In "both" the script writes standard error first, yet standard
// output is logged first. In "killed" the shell ends itself by a signal, which is reported in the
// same form as a non-zero exit.
TEST_F(RunnerCommandTest, OutcomesMessagesAndOutputEvents) {
  // Bytes that are not UTF-8 are replaced by U+FFFD, written EF BF BD here. In "garbled" the bytes
  // \377 and \300 give one replacement each, while \342\202, the cut-off start of a three-byte
  // sequence, gives a single one for both bytes. The expected literal is split before the b
  // because a hex escape would otherwise take that letter in as another digit.
  const std::vector<OutcomeCase> cases = {
      {"silent", "exit 0\n", std::nullopt, {}},
      {"talks", "printf 'hello\\n'\n", std::nullopt, {std::string(kPrefix) + "stdout=hello\n"}},
      {"warns",
       "printf 'careful' >&2\n",
       std::nullopt,
       {"WARN ostrel_circuit_runner::commands: stderr=careful"}},
      {"both",
       "printf 'err' >&2; printf 'out'\n",
       std::nullopt,
       {std::string(kPrefix) + "stdout=out", "WARN ostrel_circuit_runner::commands: stderr=err"}},
      {"prog", "printf x; exit 1\n", "command failed: \"prog\"\nstdout: x\nstderr: ", {}},
      {"loud-fail",
       "printf 'o1\\no2'; printf 'e1' >&2; exit 3\n",
       "command failed: \"loud-fail\"\nstdout: o1\no2\nstderr: e1",
       {}},
      {"killed",
       "printf before; kill -TERM $$; printf after\n",
       "command failed: \"killed\"\nstdout: before\nstderr: ",
       {}},
      {"garbled",
       "printf 'a\\377b\\300'; printf '\\342\\202' >&2; exit 1\n",
       "command failed: \"garbled\"\nstdout: a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\nstderr: \xEF\xBF\xBD",
       {}},
      {"garbled-ok",
       "printf 'ok\\377'\n",
       std::nullopt,
       {std::string(kPrefix) + "stdout=ok\xEF\xBF\xBD"}},
  };
  PathScope path(bin());
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.name, c.body);
    // A new capture for each case, so the messages compared below come from this run alone.
    LogCapture log;
    const Status status = run_sync(CommandSpec(fs::path(c.name)).run(true));
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), *c.error);
      // A program that ran and failed has no underlying system error; only a failure to start
      // carries a cause.
      EXPECT_EQ(status.error().cause(), nullptr);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    }
    std::vector<std::string> expected = {std::string(kPrefix) + "prepared command program=\"" +
                                         c.name + "\" args=[] work_dir=. execute=true"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(log.messages(), expected);
  }
}

TEST_F(RunnerCommandTest, LargeOutputOnBothStreamsIsReadCompletely) {
  // Two MiB on standard error before anything on standard output: a reader
  // that drained one stream after the other would block with the child.
  constexpr std::size_t kSize = 2 << 20;
  // The last 1000 bytes go to standard error after standard output was filled, so the reader has
  // to come back to a stream it has already read from. Both totals, 2 MiB and 2 MiB plus 1000
  // bytes, stay under the 4 MiB kept per stream, so no note about dropped bytes is expected.
  fake("flood", "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\000' e >&2\n" +
                    "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\000' o\n" +
                    "head -c 1000 /dev/zero | tr '\\000' E >&2\nexit 2\n");
  PathScope path(bin());
  const Status status = run_sync(CommandSpec(fs::path("flood")).run(true));
  ASSERT_FALSE(status.has_value());
  // A plain comparison in EXPECT_TRUE rather than EXPECT_EQ, which would print megabytes of text
  // on a mismatch; the size alone is reported.
  EXPECT_TRUE(status.error().message() ==
              "command failed: \"flood\"\nstdout: " + std::string(kSize, 'o') +
                  "\nstderr: " + std::string(kSize, 'e') + std::string(1000, 'E'))
      << "message of " << status.error().message().size() << " bytes";
}

TEST_F(RunnerCommandTest, OutputBeyondFourMiBIsDrainedButNotKept) {
  // A runaway program must not grow the service's memory without bound: of
  // each stream 4 MiB are kept, the rest is read to the end and counted.
  constexpr std::size_t kLimit = 4 << 20;
  constexpr std::size_t kExtra = 3 << 20;
  // Standard output gets 7 MiB from a background pipeline while standard error gets 4 MiB and one
  // byte, so both limits are passed at about the same time. The wait keeps the script from exiting
  // before the background writer is done. The notes must then count 3145728 bytes and 1 byte,
  // which shows that each stream has its own limit and that the boundary is exact.
  fake("flood", "head -c " + std::to_string(kLimit + kExtra) + " /dev/zero | tr '\\000' o &\n" +
                    "head -c " + std::to_string(kLimit + 1) + " /dev/zero | tr '\\000' e >&2\n" +
                    "wait\nexit 1\n");
  PathScope path(bin());
  const Status status = run_sync(CommandSpec(fs::path("flood")).run(true));
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message() ==
              "command failed: \"flood\"\nstdout: " + std::string(kLimit, 'o') + "\n[" +
                  std::to_string(kExtra) + " more bytes of output not kept]\nstderr: " +
                  std::string(kLimit, 'e') + "\n[1 more bytes of output not kept]")
      << "message of " << status.error().message().size() << " bytes";
}

// When the program cannot be started, the message names the command and the cause holds the text
// of the system error. This is what tells a failed start from a program that ran and returned
// non-zero.
TEST_F(RunnerCommandTest, StartFailuresCarryTheSystemError) {
  // The file is on PATH but loses its execute permission on the next line, so the expected error
  // is 13 (permission denied) and not 2 (no such file).
  write_script(bin() / "not-executable", "exit 0\n");
  ::chmod((bin() / "not-executable").c_str(), 0644);
  fake("fine", "exit 0\n");
  PathScope path(bin());
  struct Case {
    CommandSpec spec;
    std::string message;
    std::string cause;
  };
  // In the second case the program exists and the working directory does not. The message still
  // names the program, although error 2 is about the directory.
  const std::vector<Case> cases = {
      {CommandSpec(fs::path("no-such-program-anywhere")),
       "failed to execute command: \"no-such-program-anywhere\"",
       "No such file or directory (os error 2)"},
      {CommandSpec(fs::path("fine"), dir() / "missing"), "failed to execute command: \"fine\"",
       "No such file or directory (os error 2)"},
      {CommandSpec(fs::path("not-executable")), "failed to execute command: \"not-executable\"",
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Status status = run_sync(c.spec.run(true));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(status.error().causes(), std::vector<std::string>{c.cause});
  }
}

TEST_F(RunnerCommandTest, ArgumentsReachTheProgramAsRawBytesWithoutAShell) {
  const fs::path record = dir() / "record";
  fake("echoer", runner_test::recording_body("echoer", record));
  PathScope path(bin());
  // Each argument would be changed by a shell or by text handling: a command substitution, a
  // space, a glob, a byte that is not UTF-8, an empty string, and an option-like word with
  // separators. All must arrive as single arguments, the empty one included.
  const std::vector<std::string> args = {"$(touch pwned)", "a b", "*", "x\xffy", "", "-o;ls|cat"};
  CommandSpec spec(fs::path("echoer"), dir());
  for (const auto& a : args) spec = std::move(spec).arg_path(fs::path(a));
  ASSERT_TRUE(run_sync(spec.run(true)).has_value());
  std::string expected = "program=echoer\ncwd=" + dir().string() + "\n";
  for (const auto& a : args) expected += "arg=" + a + "\n";
  expected += "end\n";
  EXPECT_EQ(ostrel::testkit::read_file(record), expected);
  // The program ran in dir(), so a shell that expanded the first argument would have created the
  // file here.
  EXPECT_FALSE(fs::exists(dir() / "pwned"));
}

TEST_F(RunnerCommandTest, ChildSeesClosedInputCleanEnvironmentAndNoStrayDescriptors) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately not close-on-exec
  // A secret-bearing setting of the service, an unlisted variable, a listed
  // extra, and an OSTREL_ name listed as an extra (still withheld).
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"OSTREL_REDIS_URL", "redis://:hunter2@127.0.0.1:1"},
      {"RUNNER_TEST_UNLISTED", "unlisted"},
      {"RUNNER_TEST_EXTRA", "extra"},
      {"OSTREL_CHILD_ENV", "RUNNER_TEST_EXTRA, OSTREL_REDIS_URL"},
      {"LC_TIME", "C"},
      {"OSTREL_PROVER_THREADS", "3"},
      {"OSTREL_PROVER_TABLES", "off"},
      {"HOME", "/nonexistent-home"}};
  // Previous values of the variables, with nullopt for one that was not set, so that the restore
  // below can tell an empty variable from an absent one.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The script reports on itself through its standard output: whether input is at its end, a line
  // for each pipe descriptor that is still open, then its process group and its parent's pid
  // (fields 5 and 4 of /proc/<pid>/stat). Splitting at spaces works because the program name,
  // field 2, contains none. The environment goes to a file with its NUL separators turned into
  // newlines.
  fake("probe",
       "if read line; then echo input; else echo eof; fi\n"
       "for fd in " +
           std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) +
           "; do [ -e /proc/$$/fd/$fd ] && echo leaked; done\n"
           "cut -d' ' -f5 /proc/$$/stat; cut -d' ' -f4 /proc/$$/stat\n"
           "tr '\\0' '\\n' < /proc/$$/environ > \"" +
           (dir() / "environ").string() +
           "\"\n"
           "exit 0\n");
  PathScope path(bin());
  LogCapture log;
  // Variables of the command itself: added, unless one of the passed ones
  // has the name (the service's own setting wins); an entry that is no
  // variable is dropped.
  CommandSpec probe(fs::path("probe"));
  // HOME is also set in the service's environment, so the value given here must lose to
  // /nonexistent-home.
  probe.env = {"RUNNER_TEST_ADDED=added", "HOME=/from-the-command", "NO_EQUALS_SIGN"};
  const auto ran = run_sync(probe.run(true));
  ::close(leaked[0]);
  ::close(leaked[1]);
  // Restored before the first ASSERT after the run: a failing ASSERT returns from the test at once
  // and would leave the changed variables to later tests.
  for (const auto& [name, old] : saved) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  const auto lines = log.messages();
  // One event for the prepared command and one for standard output; a third would mean that the
  // script wrote to standard error.
  ASSERT_EQ(lines.size(), 2u);
  const std::string out =
      lines[1].substr(std::string(kPrefix).size() + std::string("stdout=").size());
  // The program is in the process group its supervisor (its parent) leads:
  // its pgid equals its parent's pid.
  const auto first_nl = out.find('\n');
  // For the output "eof\n41\n41\n" first_nl is 3 and second_nl is 6, so the comparison below is
  // between "41\n" and "41\n". A "leaked" line would take the place of the process group and make
  // it fail.
  const auto second_nl = out.find('\n', first_nl + 1);
  ASSERT_NE(second_nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, first_nl + 1), "eof\n");
  EXPECT_EQ(out.substr(first_nl + 1, second_nl - first_nl), out.substr(second_nl + 1)) << out;

  // The environment the program started with (the shell adds nothing to
  // /proc/<pid>/environ): exactly the passed variables.
  std::set<std::string> names;
  // Absence is checked on names, because looking up a missing key in values with [] inserts an
  // empty entry.
  std::map<std::string, std::string> values;
  std::istringstream environ_text(ostrel::testkit::read_file(dir() / "environ"));
  for (std::string entry; std::getline(environ_text, entry);) {
    const auto eq = entry.find('=');
    ASSERT_NE(eq, std::string::npos) << entry;
    names.insert(entry.substr(0, eq));
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& name : names) {
    // The prover's own settings are the only OSTREL_ variables passed.
    EXPECT_TRUE(!name.starts_with("OSTREL_") || name == "OSTREL_PROVER_THREADS" ||
                name == "OSTREL_PROVER_KERNEL" || name == "OSTREL_PROVER_TABLES")
        << name;
    const bool allowed = name == "PATH" || name == "HOME" || name == "LANG" || name == "TMPDIR" ||
                         name == "TZ" || name.starts_with("LC_") || name == "RUNNER_TEST_EXTRA" ||
                         name == "RUNNER_TEST_ADDED" || name.starts_with("OSTREL_PROVER_");
    EXPECT_TRUE(allowed) << "unexpected variable in the child: " << name;
  }
  // The PathScope is still alive here, so this is the same PATH that the child was started with.
  EXPECT_EQ(values["PATH"], std::string(std::getenv("PATH")));
  EXPECT_EQ(values["HOME"], "/nonexistent-home");
  EXPECT_EQ(values["LC_TIME"], "C");
  EXPECT_EQ(values["RUNNER_TEST_EXTRA"], "extra");
  EXPECT_EQ(values["RUNNER_TEST_ADDED"], "added");
  EXPECT_EQ(values["OSTREL_PROVER_THREADS"], "3");
  EXPECT_EQ(values["OSTREL_PROVER_TABLES"], "off");
  // It was listed in OSTREL_CHILD_ENV as an extra; the listing must not let an OSTREL_ setting
  // through.
  EXPECT_FALSE(names.contains("OSTREL_REDIS_URL"));
  EXPECT_FALSE(names.contains("OSTREL_CHILD_ENV"));
  EXPECT_FALSE(names.contains("RUNNER_TEST_UNLISTED"));
}

TEST_F(RunnerCommandTest, EnsureBinaryLocatesPrograms) {
  fake("present", "exit 0\n");
  PathScope path(bin());
  LogCapture log;
  const auto found = run_sync(ensure_binary("present"));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // The result is the full path of the file, not the bare name that was asked for.
  EXPECT_EQ(*found, bin() / "present");
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(kPrefix) +
                                                     "command located command=present path=" +
                                                     (bin() / "present").string()});

  const auto missing = run_sync(ensure_binary("absent-program"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "command `absent-program` not found; ensure it is in PATH");
  EXPECT_EQ(missing.error().cause(), nullptr);
}

TEST_F(RunnerCommandTest, EnsureBinarySearchesThePathInOrder) {
  // Earlier entries hold things of the name that cannot be run: a directory,
  // a file without execute permission. An empty entry is the current
  // directory, which is not the one holding the program here.
  const fs::path first = dir() / "first";
  const fs::path second = dir() / "second";
  // This creates a directory called tool, which has the right name but is no program.
  fs::create_directories(first / "tool");
  fs::create_directories(second);
  std::ofstream(second / "tool") << "#!/bin/sh\nexit 0\n";
  fs::permissions(second / "tool", fs::perms(0644));
  fake("tool", "exit 0\n");
  {
    // The search list is first, an empty entry, second, then bin(). Without keep_rest the rest of
    // the old PATH is left out, so a tool installed on the machine cannot be found by chance.
    PathScope path(first.string() + "::" + second.string() + ":" + bin().string(),
                   /*keep_rest=*/false);
    const auto found = run_sync(ensure_binary("tool"));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, fs::path(bin().string() + "/tool"));
  }
  {
    // Nothing of the name anywhere on the path; `which` itself is not needed.
    PathScope path(first, /*keep_rest=*/false);
    // The directory called tool is still in first, so this also covers a path whose only match
    // cannot be run.
    const auto missing = run_sync(ensure_binary("tool"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "command `tool` not found; ensure it is in PATH");
    EXPECT_EQ(missing.error().cause(), nullptr);
  }
}

// PATH set to the empty string has no entries (as for `which`): a program in
// the current directory is not found, while ":" is one empty entry, the
// current directory.
TEST_F(RunnerCommandTest, EnsureBinaryWithAnEmptyPathFindsNothing) {
  const fs::path here = dir() / "here";
  fs::create_directories(here);
  write_script(here / "tool", "exit 0\n");
  // Puts the current directory back on every way out of the test, a failed ASSERT included. It has
  // to be created before the directory is changed, since it saves the current one on construction.
  // It also runs before the fixture removes the temporary directory, so the process is no longer
  // inside it by then.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } restore;
  fs::current_path(here);
  {
    PathScope path(fs::path(""), /*keep_rest=*/false);
    EXPECT_STREQ(std::getenv("PATH"), "");
    const auto missing = run_sync(ensure_binary("tool"));
    EXPECT_FALSE(missing.has_value()) << *missing;
  }
  {
    PathScope path(fs::path(":"), /*keep_rest=*/false);
    const auto found = run_sync(ensure_binary("tool"));
    ASSERT_TRUE(found.has_value());
    // The path found through an empty entry is relative, and so holds only as long as the current
    // directory stays the same.
    EXPECT_EQ(*found, fs::path("./tool"));
  }
}

// A program that starts a grandchild in the background, records both pids and
// waits. Cancellation must leave neither running and the child reaped.
class RunnerCancelTest : public RunnerCommandTest {
 protected:
  // The base version has to run first, as it creates the bin directory that fake() writes into.
  void SetUp() override {
    RunnerCommandTest::SetUp();
    fake("sleeper", hanging_.body());
  }

  asio::awaitable<void> until_started() const { return hanging_.started(); }
  // Completes 20 ms after the program has started.
  asio::awaitable<void> deadline() const {
    // The 20 ms count from the moment the program is up. A timer started at once could fire before
    // there are any processes, and the test would then say nothing about killing them.
    co_await until_started();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  void expect_all_gone() const { hanging_.expect_all_gone(); }

  runner_test::HangingProgram hanging_{dir()};
};

// Cancels a run through the cancellation slot bound to its completion handler. The handler still
// gets a Status, holding an error that names the cancelled command, and no exception.
TEST_F(RunnerCancelTest, CancellationSlotKillsTheGroupAndReaps) {
  PathScope path(bin());
  asio::io_context io;
  asio::cancellation_signal signal;
  // Stays empty if the completion handler is never called, which the first ASSERT after io.run()
  // tells apart from a run that returned an error.
  std::optional<Status> result;
  const CommandSpec spec(fs::path("sleeper"));
  asio::co_spawn(io, spec.run(true),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Status s) {
                   ASSERT_FALSE(e);
                   result = std::move(s);
                 }));
  // The closure is a named variable because the coroutine refers to its captures while it runs; a
  // temporary would be gone before io.run() resumes it.
  auto trigger = [&]() -> asio::awaitable<void> {
    co_await until_started();
    // Emitted from a coroutine on the same single-threaded context as the run, so the signal is
    // not used from two threads at once.
    signal.emit(asio::cancellation_type::terminal);
  };
  asio::co_spawn(io, trigger(), asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "command cancelled: \"sleeper\"");
  expect_all_gone();
}

// A program that ignores SIGTERM: a cancellation sends it SIGTERM first (its
// trap notes it) and SIGKILL after the grace period; the result comes once it
// is gone.
TEST_F(RunnerCommandTest, CancellationSendsTermThenKillToAProgramThatIgnoresTerm) {
  const fs::path pid_file = dir() / "stubborn.pid";
  // Written by the script's SIGTERM trap. The script sets the trap before it writes its pid, so
  // once the pid can be read the signal can no longer arrive too early. Its loop sleeps only
  // briefly because a shell runs a trap between foreground commands, not during one.
  const fs::path termed = dir() / "termed";
  // Its output goes nowhere: the pipes are abandoned on the cancellation, and
  // a write to them would end it with SIGPIPE.
  fake("stubborn", "exec >/dev/null 2>&1\ntrap 'echo term > \"" + termed.string() +
                       "\"' TERM\necho $$ > '" + pid_file.string() +
                       "'\nwhile :; do sleep 0.05; done\n");
  PathScope path(bin());
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Status> result;
  asio::co_spawn(io, CommandSpec(fs::path("stubborn")).run(true),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Status s) {
                   ASSERT_FALSE(e);
                   result = std::move(s);
                 }));
  auto trigger = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 5 ms through a timer, which leaves the context's only thread free to start and
    // supervise the program meanwhile.
    while (!runner_test::read_pid(pid_file)) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    signal.emit(asio::cancellation_type::terminal);
  };
  asio::co_spawn(io, trigger(), asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "command cancelled: \"stubborn\"");
  // Proves that SIGTERM came before SIGKILL, since a process killed by SIGKILL has no chance to
  // write anything.
  EXPECT_EQ(ostrel::testkit::read_file(termed), "term\n");
  const std::optional<int> pid = runner_test::read_pid(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(ostrel::testkit::wait_until([&] { return runner_test::not_running(*pid); },
                                          std::chrono::seconds(5)));
}

TEST_F(RunnerCancelTest, DeadlineThroughAwaitableOperatorsKillsTheGroup) {
  using namespace asio::experimental::awaitable_operators;
  PathScope path(bin());
  asio::io_context io;
  std::optional<std::size_t> winner;
  auto job = [&]() -> asio::awaitable<void> {
    const CommandSpec spec(fs::path("sleeper"));
    // The || operator cancels the side that loses and waits for it to finish before it returns. A
    // run that came back with an error Status would still count as the winner with index 0,
    // because only an exception is a failure to the operator. Index 1 therefore means that the
    // deadline came first.
    auto raced = co_await (spec.run(true) || deadline());
    winner = raced.index();
  };
  asio::co_spawn(io, job(), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  EXPECT_EQ(winner, 1u);
  expect_all_gone();
}

TEST_F(RunnerCancelTest, DeadlineCancelsAToolchainStep) {
  using namespace asio::experimental::awaitable_operators;
  // The prover is the long-running program here.
  fs::copy_file(bin() / "sleeper", bin() / "rapidsnark");
  const auto layout = ostrel::login::ArtifactsLayout::create(dir() / "artifacts");
  const auto ws = ostrel::login::CircuitWorkspace::with_templates(dir() / "ws", dir());
  fs::create_directories(layout.proving_dir);
  // The key and the witness hold one byte each; the test needs the step to get as far as starting
  // the program, not to produce a proof.
  std::ofstream(layout.proving_dir / "main_0001.zkey") << "k";
  std::ofstream(dir() / "w.wtns") << "w";
  PathScope path(bin());
  asio::io_context io;
  std::optional<std::size_t> winner;
  auto job = [&]() -> asio::awaitable<void> {
    // Uses kExecute because deadline() begins to count only when the program has really started.
    auto proving =
        ostrel::runner::prove(ws, layout, std::nullopt, dir() / "w.wtns", dir() / "out", kExecute);
    auto raced = co_await (std::move(proving) || deadline());
    winner = raced.index();
  };
  asio::co_spawn(io, job(), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  EXPECT_EQ(winner, 1u);
  expect_all_gone();
}

// Stops the context while the run is suspended and then destroys it. No cancellation is sent and
// no result is delivered; destroying the suspended coroutine has to be enough to end the
// processes.
TEST_F(RunnerCancelTest, DestroyingTheContextKillsAndReaps) {
  PathScope path(bin());
  // Declared outside the inner scope because the completion handler refers to it and lives as long
  // as the context.
  bool completed = false;
  {
    asio::io_context io;
    // The spec is a temporary that is gone before io.run() starts, so the coroutine must not
    // depend on it.
    asio::co_spawn(io, CommandSpec(fs::path("sleeper")).run(true),
                   [&](std::exception_ptr, Status) { completed = true; });
    auto stop_when_started = [&]() -> asio::awaitable<void> {
      co_await until_started();
      // Makes io.run() return with the run still pending; its coroutine is destroyed with io at
      // the closing brace.
      io.stop();
    };
    asio::co_spawn(io, stop_when_started(), asio::detached);
    io.run();
  }
  EXPECT_FALSE(completed);
  expect_all_gone();
}

TEST_F(RunnerCommandTest, ManyRunsAtOnceOnSeveralThreads) {
  // Prints its first argument, prints it again after an e on standard error, and exits with the
  // second. Output that ended up in another run would show as a wrong number.
  fake("echo-arg", "printf '%s' \"$1\"; printf 'e%s' \"$1\" >&2; exit \"$2\"\n");
  PathScope path(bin());
  constexpr int kRuns = 24;
  asio::thread_pool pool(2);
  std::atomic<int> done = 0;
  // Sized in advance so that each handler writes only to its own element and the vector is never
  // reallocated; this is why the two pool threads need no lock.
  std::vector<std::optional<Status>> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    // Every third run exits with 1, which makes 8 failures (0, 3, ... 21) among the 24 runs.
    const CommandSpec spec = CommandSpec(fs::path("echo-arg"))
                                 .arg_path(std::to_string(i))
                                 .arg_path(i % 3 == 0 ? "1" : "0");
    asio::co_spawn(pool, spec.run(true), [&, i](std::exception_ptr e, Status s) {
      // After an exception the element stays empty and the check below reports that run, while
      // done still counts it.
      if (!e) results[i] = std::move(s);
      ++done;
    });
  }
  // Returns when the pool has no work left, so the results can be read afterwards without
  // synchronisation.
  pool.join();
  ASSERT_EQ(done.load(), kRuns);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    if (i % 3 == 0) {
      ASSERT_FALSE(results[i]->has_value());
      const std::string n = std::to_string(i);
      // For run 3 the message must end in "stdout: 3" and "stderr: e3", both from the same
      // process.
      EXPECT_EQ(results[i]->error().message(),
                "command failed: \"echo-arg\"\nstdout: " + n + "\nstderr: e" + n);
    } else {
      EXPECT_TRUE(results[i]->has_value());
    }
  }
}

}  // namespace
