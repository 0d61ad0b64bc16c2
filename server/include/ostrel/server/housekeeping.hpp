#pragma once
// The housekeeping task: removes expired job records and their directories.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <memory>

#include "ostrel/core/error.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

// A periodic timer whose first tick is due at its creation; ticks missed
// while a pass ran late are delivered at once, one after another.
class Interval {
 public:
  Interval(boost::asio::any_io_executor executor, Seconds period);
  // Waits for the next tick.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
  std::chrono::steady_clock::duration period_;
};

// Creates the timer and starts `run` as a detached task. Returns at once.
void spawn(std::shared_ptr<ServerState> state, Executors executors);

// The task body: the start-up sweep (sweep_job_directories), a pass at once,
// then one pass per tick, forever.
boost::asio::awaitable<void> run(std::shared_ptr<ServerState> state, Executors executors,
                                 std::shared_ptr<Interval> interval);

// Once at start: removes the job directories of the workspace (`jobs/<id>`)
// whose records are gone, or final and expired: a process that ended (even
// killed) left them behind. Directories of live jobs are handed to the store
// (JobStore::note_job_directory) so that they go when the job expires; what
// is not named by a job identifier is left alone, and so is everything while
// the store cannot be read. Returns how many directories were removed.
boost::asio::awaitable<std::size_t> sweep_job_directories(std::shared_ptr<ServerState> state,
                                                          Executors executors);

// One pass: prune, delete the pruned jobs' directories one by one, record the result.
boost::asio::awaitable<ostrel::Status> run_once(std::shared_ptr<ServerState> state,
                                                Executors executors);

// Deletes `dir` recursively on the blocking pool. A missing directory is not
// an error; other failures are logged as WARN and otherwise ignored.
boost::asio::awaitable<void> remove_job_directory(std::filesystem::path dir, Executors executors,
                                                  ostrel::core::log::Span span = {});

}  // namespace ostrel::server
