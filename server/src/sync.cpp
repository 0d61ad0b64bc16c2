/*
 * Gives coroutines a readers-writer lock and a counting semaphore that suspend the caller instead
 * of blocking its thread. A request that can be granted at once takes a short path under the
 * mutex; otherwise it queues a waiter, and a later release hands it the lock or permit before
 * resuming it. The mutex covers only the bookkeeping and is dropped before a waiter is resumed.
 */
#include "ostrel/server/sync.hpp"

namespace ostrel::server {

bool RwLock::try_acquire_locked(bool writer) {
  // Never overtakes a queued waiter.
  if (!queue_.empty() || writer_active_ || (writer && readers_ != 0)) return false;
  if (writer) {
    writer_active_ = true;
  } else {
    ++readers_;
  }
  return true;
}

boost::asio::awaitable<RwLock::Guard> RwLock::acquire(bool writer) {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    granted = try_acquire_locked(writer);
  }
  if (!granted) {
    // release() marks the lock as held for us before it resumes us.
    auto enqueue = [this, writer](std::unique_ptr<detail::Waiter> waiter) {
      // Tried again under the mutex, because the holder may have released since the first attempt.
      // That release would have found an empty queue, and this waiter could then sleep with nobody
      // left to wake it.
      std::unique_lock lock(mutex_);
      if (try_acquire_locked(writer)) {
        lock.unlock();
        waiter->resume();
        return;
      }
      queue_.push_back({writer, std::move(waiter)});
    };
    co_await detail::suspend(std::move(enqueue));
  }
  co_return Guard(this, writer);
}

void RwLock::release(bool writer) {
  std::vector<std::unique_ptr<detail::Waiter>> wake;
  {
    std::lock_guard lock(mutex_);
    if (writer) {
      writer_active_ = false;
    } else {
      --readers_;
    }
    if (!writer_active_ && !queue_.empty()) {
      if (queue_.front().writer) {
        // Only the last reader out admits a writer. If readers_ drops from 3 to 2, the writer
        // stays at the front, and newcomers queue behind it.
        if (readers_ == 0) {
          writer_active_ = true;
          wake.push_back(std::move(queue_.front().waiter));
          queue_.pop_front();
        }
      } else {
        // Admit the run of readers at the front, up to the first writer.
        while (!queue_.empty() && !queue_.front().writer) {
          ++readers_;
          wake.push_back(std::move(queue_.front().waiter));
          queue_.pop_front();
        }
      }
    }
  }
  for (auto& w : wake) w->resume();
}

bool Semaphore::try_acquire_locked() {
  if (!queue_.empty() || available_ == 0) return false;
  --available_;
  return true;
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    granted = try_acquire_locked();
  }
  if (!granted) {
    auto enqueue = [this](std::unique_ptr<detail::Waiter> waiter) {
      std::unique_lock lock(mutex_);
      if (try_acquire_locked()) {
        lock.unlock();
        waiter->resume();
        return;
      }
      queue_.push_back(std::move(waiter));
    };
    co_await detail::suspend(std::move(enqueue));
  }
  co_return Permit(this);
}

void Semaphore::release() {
  std::unique_ptr<detail::Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      ++available_;
    } else {
      // The permit passes straight to the longest waiter.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (next) next->resume();
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace ostrel::server
