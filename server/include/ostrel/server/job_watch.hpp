#pragma once
// Waiting for a job's change without polling: status requests that may wait
// (GET /api/proof/status/:job_id?wait_secs=N) enlist here, and the job store
// wakes them when a job reaches its final state. A waiter holds no thread: it
// is a coroutine suspended on a timer and a channel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ostrel/core/uuid.hpp"

namespace ostrel::server {

class JobWatch : public std::enable_shared_from_this<JobWatch> {
 public:
  struct Slot;

  // One enlisted waiter; leaving scope takes it off the list.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // Suspends until the job is signalled (true), or `deadline` passes, or
    // the watch is closed (false). A signal that arrived since the last wait
    // (or since enlisting) ends the wait at once, so none is lost between
    // reading a record and waiting.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    friend class JobWatch;
    Ticket(std::shared_ptr<JobWatch> watch, std::shared_ptr<Slot> slot);
    std::shared_ptr<JobWatch> watch_;
    std::shared_ptr<Slot> slot_;
  };

  // A watch that holds at most `max_waiters` waiters at once (at least 1).
  explicit JobWatch(std::size_t max_waiters);

  // Enlists a waiter for job `id` whose wakes run on `executor`; nullopt when
  // `max_waiters` are waiting already. Thread-safe.
  [[nodiscard]] std::optional<Ticket> enlist(ostrel::Uuid id,
                                             boost::asio::any_io_executor executor);
  // Wakes the waiters of job `id`, or every waiter (nullopt: the store may
  // have missed changes, so all of them look again). Thread-safe, never blocks.
  void notify(std::optional<ostrel::Uuid> id);
  // Wakes every waiter and ends every later wait at once (the service is
  // stopping). Thread-safe.
  void close();

  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] std::size_t max_waiters() const noexcept { return max_waiters_; }

 private:
  void remove(const std::shared_ptr<Slot>& slot);

  const std::size_t max_waiters_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t count_ = 0;
  std::unordered_map<ostrel::Uuid, std::vector<std::shared_ptr<Slot>>> slots_;
};

}  // namespace ostrel::server
