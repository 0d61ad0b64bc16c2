#pragma once
// One external program invocation, run without a shell and with both output
// streams captured, and the search-path lookup the toolchain steps rely on.
//
// Running never blocks a thread: `CommandSpec::run` and `ensure_binary` are
// coroutines on the caller's Asio executor. Cancelling them (a terminal
// cancellation of the awaiting coroutine, as `operator||` of
// boost::asio::experimental::awaitable_operators delivers when the other side
// wins, or an emit on a cancellation slot bound to the coroutine) kills the
// child's whole process group with SIGKILL and reaps the child before the
// operation completes, so nothing keeps running and no zombie is left.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/core/log.hpp"

namespace ostrel::runner {

// The target of every event this module logs.
inline constexpr std::string_view kLogTarget = "ostrel_circuit_runner::commands";

// One external invocation. A plain value that owns its data; build it, then
// run it any number of times.
struct CommandSpec {
  // Program to start; a bare name is looked up on the PATH of this process
  // when the program starts.
  std::filesystem::path program;
  // Arguments in order, as raw bytes (not necessarily UTF-8); passed unchanged.
  std::vector<std::string> args;
  // Working directory of the child.
  std::filesystem::path work_dir;
  // Variables ("NAME=value") this program gets besides the environment that
  // every child gets (see `run`); a variable of that environment with the
  // same name wins, so an operator's own setting is kept.
  std::vector<std::string> env;

  // `program` with no arguments, run in ".".
  explicit CommandSpec(std::filesystem::path program_path);
  // `program` with no arguments, run in `dir`.
  CommandSpec(std::filesystem::path program_path, std::filesystem::path dir);

  // Appends the raw bytes of `path` as one argument and returns the command.
  [[nodiscard]] CommandSpec arg_path(const std::filesystem::path& path) &&;
  [[nodiscard]] CommandSpec arg_path(const std::filesystem::path& path) const&;

  // Logs "prepared command" (program, args, work_dir, execute) and, when
  // `execute` is true, runs the program to completion: standard input reads
  // end-of-file, standard output and error are read to their end, nothing but
  // descriptors 0-2 is inherited, the environment is reduced to PATH, HOME,
  // LANG, LC_*, TMPDIR, TZ and the names listed in OSTREL_CHILD_ENV (of the
  // OSTREL_* variables only OSTREL_PROVER_THREADS, _KERNEL and _TABLES) and the child leads its
  // own process group. Errors: "failed to execute command: {quoted program}" (cause: the system
  // error) when it cannot start; "command failed: {quoted program}\nstdout:
  // {out}\nstderr: {err}" when it exits non-zero or dies by a signal (output
  // decoded as UTF-8 with U+FFFD); "command cancelled: {quoted program}" when
  // the awaiting coroutine is cancelled (the group is killed and the child
  // reaped first). On success logs INFO `stdout` / WARN `stderr` when non-empty.
  // The command is copied when `run` is called, so it need not outlive the
  // returned awaitable. Any number of runs may proceed at once.
  [[nodiscard]] boost::asio::awaitable<ostrel::Status> run(bool execute,
                                                           ostrel::core::log::Span span = {}) const;

  // Runs the program to completion as `run(true)` does, but logs nothing and
  // returns its standard output followed by its standard error (decoded as
  // UTF-8 with U+FFFD). Errors and cancellation as for `run`.
  [[nodiscard]] boost::asio::awaitable<ostrel::Result<std::string>> capture() const;
};

// The quoted form of a program path used in messages and log fields:
// double quotes with backslash escapes.
[[nodiscard]] std::string quoted_program(const std::filesystem::path& program);

// Locates `name` on this process's PATH: the entries in order (an empty one
// is the current directory), the first `{entry}/{name}` that is a regular
// file this process may execute; a name with a slash is checked as it is.
// Logs "command located" (command, path) and returns that path. Error:
// "command `{name}` not found; ensure it is in PATH". Starts no process.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<std::filesystem::path>> ensure_binary(
    std::string name, ostrel::core::log::Span span = {});

}  // namespace ostrel::runner
