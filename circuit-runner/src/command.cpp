/*
 * Runs external programs as coroutines and turns how they ended into result values. A CommandSpec
 * is copied into a coroutine, its fields are moved into a child request, and the decoded output
 * comes back once the program has ended. Running with logging and capturing text share that one
 * path, so both report cancellation, launch failure and an unsuccessful exit in the same words.
 * The public entry points wrap their coroutine in detail::guarded, so that an exception from a
 * co_await also arrives as an error value.
 */
#include "ostrel/circuit_runner/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "child_process.hpp"
#include "coro.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::runner {

namespace asio = boost::asio;

namespace {

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

std::string quoted_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += ostrel::core::debug_quoted(args[i]);
  }
  out += "]";
  return out;
}

// What a program that ran to success wrote, decoded as UTF-8 with U+FFFD.
struct Output {
  std::string out;
  std::string err;
};

// Runs `spec` to completion. Errors as CommandSpec::run words them.
asio::awaitable<ostrel::Result<Output>> execute_command(CommandSpec spec) {
  // Taken before the next statement moves the path out of `spec`, because every error message
  // below needs it.
  const std::string program = quoted_program(spec.program);
  const auto executor = co_await asio::this_coro::executor;
  detail::ChildRequest request{std::move(spec.program), std::move(spec.args),
                               std::move(spec.work_dir), std::move(spec.env)};
  // as_tuple delivers the error code as a value next to the outcome instead of throwing it, so the
  // checks below can tell a cancelled program from one that could not be run.
  auto [ec, outcome] = co_await detail::async_run_child(executor, std::move(request),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec == std::errc::operation_canceled) {
    co_return ostrel::cancelled("command cancelled: " + program);
  }
  if (ec) co_return ostrel::fail("failed to execute command: " + program, ostrel::os_error(ec));

  Output output{ostrel::core::from_utf8_lossy(outcome.out),
                ostrel::core::from_utf8_lossy(outcome.err)};
  // The caller gets no Output on this path, so both streams go into the message; otherwise what
  // the program said about its failure would be lost.
  if (!outcome.succeeded()) {
    co_return ostrel::internal("command failed: " + program + "\nstdout: " + output.out +
                               "\nstderr: " + output.err);
  }
  co_return output;
}

asio::awaitable<ostrel::Status> run_command(CommandSpec spec, bool execute,
                                            ostrel::core::log::Span span) {
  ostrel::core::log::info(span, kLogTarget, "prepared command",
                          {{"program", quoted_program(spec.program)},
                           {"args", quoted_args(spec.args)},
                           {"work_dir", spec.work_dir.string()},
                           {"execute", bool_text(execute)}});
  // With `execute` false this is a dry run: the command has been logged, no process starts, and
  // the result is success.
  if (!execute) co_return ostrel::Status{};
  OSTREL_CO_ASSIGN_OR_RETURN(const Output output, co_await execute_command(std::move(spec)));
  if (!output.out.empty()) ostrel::core::log::info(span, kLogTarget, "", {{"stdout", output.out}});
  // Reached only after a successful run, so text on standard error is a warning here and does not
  // fail the command.
  if (!output.err.empty()) ostrel::core::log::warn(span, kLogTarget, "", {{"stderr", output.err}});
  co_return ostrel::Status{};
}

// Joins all of standard output and then all of standard error; the order in which the program
// interleaved them is not kept.
asio::awaitable<ostrel::Result<std::string>> capture_command(CommandSpec spec) {
  OSTREL_CO_ASSIGN_OR_RETURN(Output output, co_await execute_command(std::move(spec)));
  co_return output.out + output.err;
}

// `name` looked up as `which` does: each entry of PATH in order (an empty
// entry is the current directory; an empty PATH has no entries), the first
// regular file there that this process may execute. A name with a slash is
// taken as it is.
std::optional<std::string> search_path(const std::string& name) {
  // The regular file test matters because directories usually carry execute permission and would
  // pass access() alone. stat() follows symbolic links, so a link to a program counts.
  const auto runnable = [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0' || name.empty()) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the count is npos and the entry is all that remains. For PATH
    // "/a::/b" and name "x" the candidates are "/a/x", "./x" and "/b/x".
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate = entry.empty() ? std::string(".") : std::string(entry);
    candidate += '/';
    candidate += name;
    if (runnable(candidate)) return candidate;
    // Tested after the candidate, so the last entry is tried too. A trailing colon, as in "/a:",
    // leaves an empty rest, and one more round tries the current directory.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

asio::awaitable<ostrel::Result<std::filesystem::path>> locate(std::string name,
                                                              ostrel::core::log::Span span) {
  std::optional<std::string> found = search_path(name);
  if (!found)
    co_return ostrel::failed_precondition("command `" + name + "` not found; ensure it is in PATH");
  ostrel::core::log::info(span, kLogTarget, "command located",
                          {{"command", name}, {"path", *found}});
  co_return std::filesystem::path(std::move(*found));
}

}  // namespace

CommandSpec::CommandSpec(std::filesystem::path program_path)
    : program(std::move(program_path)), work_dir(".") {}

CommandSpec::CommandSpec(std::filesystem::path program_path, std::filesystem::path dir)
    : program(std::move(program_path)), work_dir(std::move(dir)) {}

CommandSpec CommandSpec::arg_path(const std::filesystem::path& path) && {
  args.push_back(path.native());
  return std::move(*this);
}

// Copies the spec and calls the rvalue overload on the copy, so a named spec stays unchanged and
// the extended one is the return value.
CommandSpec CommandSpec::arg_path(const std::filesystem::path& path) const& {
  return CommandSpec(*this).arg_path(path);
}

// Not a coroutine itself: `*this` is copied into run_command's parameter during the call, so the
// spec may be changed or destroyed before the result is awaited.
asio::awaitable<ostrel::Status> CommandSpec::run(bool execute, ostrel::core::log::Span span) const {
  return detail::guarded(run_command(*this, execute, std::move(span)));
}

asio::awaitable<ostrel::Result<std::string>> CommandSpec::capture() const {
  return detail::guarded(capture_command(*this));
}

std::string quoted_program(const std::filesystem::path& program) {
  return ostrel::core::debug_quoted(program.native());
}

asio::awaitable<ostrel::Result<std::filesystem::path>> ensure_binary(std::string name,
                                                                     ostrel::core::log::Span span) {
  return detail::guarded(locate(std::move(name), std::move(span)));
}

}  // namespace ostrel::runner
