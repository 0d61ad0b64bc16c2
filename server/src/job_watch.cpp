/*
 * Lets coroutines sleep until a job changes, a deadline passes or the service closes, with a cap
 * on how many are enlisted. A caller enlists for a job id and gets a ticket, whose destruction
 * takes the waiter off the list again. Notifying rings the bells of one job or of all, and one
 * mutex guards the list, the count and the closed flag.
 */
#include "ostrel/server/job_watch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::server {

namespace asio = boost::asio;

// A waiter's doorbell: a channel with room for one signal, so that a signal
// sent while nobody waits is kept, and further ones are folded into it.
struct JobWatch::Slot {
  Slot(ostrel::Uuid job, asio::any_io_executor executor) : id(job), bell(std::move(executor), 1) {}
  ostrel::Uuid id;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  // When a signal is already stored the send fails, and that is ignored because the stored one
  // will wake the waiter anyway.
  void ring() { (void)bell.try_send(boost::system::error_code{}); }
};

JobWatch::JobWatch(std::size_t max_waiters) : max_waiters_(std::max<std::size_t>(max_waiters, 1)) {}

// Returns nothing once the cap is reached. Signals count from here on, so a caller that enlists
// before reading the job does not miss a change made between the read and the wait. The ticket
// shares ownership of the watch, which must itself be held by a shared_ptr.
std::optional<JobWatch::Ticket> JobWatch::enlist(ostrel::Uuid id, asio::any_io_executor executor) {
  auto slot = std::make_shared<Slot>(id, std::move(executor));
  {
    const std::lock_guard lock(mutex_);
    if (count_ >= max_waiters_) return std::nullopt;
    ++count_;
    slots_[id].push_back(slot);
    if (closed_) slot->ring();
  }
  return Ticket(shared_from_this(), std::move(slot));
}

void JobWatch::notify(std::optional<ostrel::Uuid> id) {
  const std::lock_guard lock(mutex_);
  if (!id) {
    for (auto& [job, slots] : slots_) {
      for (auto& slot : slots) slot->ring();
    }
    return;
  }
  const auto it = slots_.find(*id);
  if (it == slots_.end()) return;
  for (auto& slot : it->second) slot->ring();
}

void JobWatch::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The lock is released first because notify takes it again.
  notify(std::nullopt);
}

std::size_t JobWatch::waiting() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

void JobWatch::remove(const std::shared_ptr<Slot>& slot) {
  const std::lock_guard lock(mutex_);
  const auto it = slots_.find(slot->id);
  if (it == slots_.end()) return;
  auto& list = it->second;
  const auto at = std::find(list.begin(), list.end(), slot);
  if (at == list.end()) return;
  list.erase(at);
  --count_;
  // Dropping the empty entry keeps the map from growing with each job ever watched.
  if (list.empty()) slots_.erase(it);
}

JobWatch::Ticket::Ticket(std::shared_ptr<JobWatch> watch, std::shared_ptr<Slot> slot)
    : watch_(std::move(watch)), slot_(std::move(slot)) {}

// The moved-from ticket is left with null pointers, so its destructor removes nothing and the
// waiter is counted off once.
JobWatch::Ticket::Ticket(Ticket&& other) noexcept
    : watch_(std::move(other.watch_)), slot_(std::move(other.slot_)) {}

JobWatch::Ticket::~Ticket() {
  if (watch_ && slot_) watch_->remove(slot_);
}

// Gives true only for a ring while the watch is open; a deadline already past gives false even if
// a signal is stored.
asio::awaitable<bool> JobWatch::Ticket::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  {
    const std::lock_guard lock(watch_->mutex_);
    if (watch_->closed_) co_return false;
  }
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  // Whichever ends first cancels the other.
  auto rung = slot_->bell.async_receive(kTuple);
  auto timed_out = timer.async_wait(kTuple);
  const auto first = co_await (std::move(rung) || std::move(timed_out));
  if (first.index() != 0) co_return false;
  // Closing rings the bells too, so the flag is read again to tell a change from a shutdown.
  const std::lock_guard lock(watch_->mutex_);
  co_return !watch_->closed_;
}

}  // namespace ostrel::server
