#include "ostrel/circuit_runner/command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "coro.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel_circuit_runner::commands {

namespace asio = boost::asio;

namespace {

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

std::string quoted_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += ostrel::text::debug_quoted(args[i]);
  }
  out += "]";
  return out;
}

asio::awaitable<ostrel::Status> run_command(CommandSpec spec, bool execute,
                                            ostrel::log::Span span) {
  const std::string program = quoted_program(spec.program);
  ostrel::log::info(span, kLogTarget, "prepared command",
                    {{"program", program},
                     {"args", quoted_args(spec.args)},
                     {"work_dir", spec.work_dir.string()},
                     {"execute", bool_text(execute)}});
  if (!execute) co_return ostrel::Status{};

  const auto executor = co_await asio::this_coro::executor;
  detail::ChildRequest request{spec.program, spec.args, spec.work_dir};
  auto [ec, outcome] = co_await detail::async_run_child(executor, std::move(request),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec == std::errc::operation_canceled) co_return ostrel::fail("command cancelled: " + program);
  if (ec) co_return ostrel::fail("failed to execute command: " + program, ostrel::os_error(ec));

  const std::string out = ostrel::text::from_utf8_lossy(outcome.out);
  const std::string err = ostrel::text::from_utf8_lossy(outcome.err);
  if (!outcome.succeeded()) {
    co_return ostrel::fail("command failed: " + program + "\nstdout: " + out + "\nstderr: " + err);
  }
  if (!out.empty()) ostrel::log::info(span, kLogTarget, "", {{"stdout", out}});
  if (!err.empty()) ostrel::log::warn(span, kLogTarget, "", {{"stderr", err}});
  co_return ostrel::Status{};
}

asio::awaitable<ostrel::Result<std::filesystem::path>> locate(std::string name,
                                                              ostrel::log::Span span) {
  const auto executor = co_await asio::this_coro::executor;
  detail::ChildRequest request{"which", {name}, std::nullopt};
  auto [ec, outcome] = co_await detail::async_run_child(executor, std::move(request),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec == std::errc::operation_canceled) {
    co_return ostrel::fail("command cancelled: " + quoted_program("which"));
  }
  if (ec) co_return ostrel::fail("unable to locate command: " + name, ostrel::os_error(ec));
  if (!outcome.succeeded()) {
    co_return ostrel::fail("command `" + name + "` not found; ensure it is in PATH");
  }
  const std::string decoded = ostrel::text::from_utf8_lossy(outcome.out);
  std::string path(ostrel::text::trim_unicode_whitespace(decoded));
  ostrel::log::info(span, kLogTarget, "command located", {{"command", name}, {"path", path}});
  co_return std::filesystem::path(std::move(path));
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

CommandSpec CommandSpec::arg_path(const std::filesystem::path& path) const& {
  return CommandSpec(*this).arg_path(path);
}

asio::awaitable<ostrel::Status> CommandSpec::run(bool execute, ostrel::log::Span span) const {
  return detail::guarded(run_command(*this, execute, std::move(span)));
}

std::string quoted_program(const std::filesystem::path& program) {
  return ostrel::text::debug_quoted(program.native());
}

asio::awaitable<ostrel::Result<std::filesystem::path>> ensure_binary(std::string name,
                                                                     ostrel::log::Span span) {
  return detail::guarded(locate(std::move(name), std::move(span)));
}

}  // namespace ostrel_circuit_runner::commands
