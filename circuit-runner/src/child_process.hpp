#pragma once
// Starting a child process and collecting it asynchronously: our own wrapper
// over fork/exec and Asio descriptors (internal to this library).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::runner::detail {

struct ChildRequest {
  std::filesystem::path program;                  // a bare name is looked up on PATH
  std::vector<std::string> args;                  // raw bytes, without the program itself
  std::optional<std::filesystem::path> work_dir;  // nullopt: this process's
  std::vector<std::string> env;                   // added "NAME=value" entries (ours win)
};

struct ChildOutcome {
  std::optional<int> wait_status;  // as reported by waitpid; nullopt when unknown
  std::string out;                 // raw bytes of standard output (see below)
  std::string err;                 // raw bytes of standard error

  // True when the child exited normally with status 0.
  [[nodiscard]] bool succeeded() const noexcept;
};

using ChildCompletion = std::move_only_function<void(std::error_code, ChildOutcome)>;

// Starts `request` under a small supervisor process that leads its own
// process group and kills that group when this process ends (however it ends;
// the program itself dies with the supervisor), with a reduced environment (PATH,
// HOME, LANG, LC_*, TMPDIR, TZ and the names listed in OSTREL_CHILD_ENV; of the
// OSTREL_* variables only OSTREL_PROVER_THREADS, _KERNEL and _TABLES), standard input on
// /dev/null, both output streams on pipes, descriptors from 3 up closed, signal dispositions reset
// and the signal mask cleared; then reads both pipes until end-of-file and waits for the exit
// (through a pidfd). Of each stream the first 4 MiB are kept; anything beyond is read and dropped,
// and the kept text then ends with a line "[N more bytes of output not kept]". Calls `done` exactly
// once, from a thread running `ex`'s context (never from inside this call):
// - a start failure: the error number from fork, execve (the program not
//   found: ENOENT) or pidfd_open;
// - a finished child: no error and the outcome;
// - a cancellation through `slot` (any type): the group gets SIGTERM, and
//   SIGKILL 2 seconds later if the child has not ended; the pipes are
//   abandoned, the child is reaped, then
//   std::errc::operation_canceled with what was read so far.
// The child is reaped in every case, including when the executor's context is
// destroyed before completion (then `done` is never called).
void launch_child(const boost::asio::any_io_executor& ex, ChildRequest request,
                  boost::asio::cancellation_slot slot, ChildCompletion done);

// The same as an Asio asynchronous operation with the signature
// void(std::error_code, ChildOutcome). The handler's associated cancellation
// slot and executor are honoured.
template <typename CompletionToken>
auto async_run_child(const boost::asio::any_io_executor& ex, ChildRequest request,
                     CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(std::error_code, ChildOutcome)>(
      [](auto handler, const boost::asio::any_io_executor& io_ex, ChildRequest req) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto handler_ex = boost::asio::get_associated_executor(handler, io_ex);
        auto work = boost::asio::make_work_guard(handler_ex);
        launch_child(io_ex, std::move(req), slot,
                     [h = std::move(handler), w = std::move(work), slot](
                         std::error_code ec, ChildOutcome outcome) mutable {
                       auto target = w.get_executor();
                       boost::asio::post(
                           target, [h = std::move(h), ec, o = std::move(outcome), slot]() mutable {
                             // Detached on the handler's own executor, where the caller
                             // emits its cancellations.
                             if (slot.is_connected()) slot.clear();
                             std::move(h)(ec, std::move(o));
                           });
                       w.reset();
                     });
      },
      token, ex, std::move(request));
}

}  // namespace ostrel::runner::detail
