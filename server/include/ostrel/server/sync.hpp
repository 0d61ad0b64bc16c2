#pragma once
// Fair asynchronous synchronisation for coroutines on Boost.Asio: a
// read-write lock and a counting semaphore. Waiting suspends the coroutine;
// no thread ever blocks. Waiters are served strictly in arrival order, so a
// waiting writer is never overtaken by readers that arrive after it.
//
// The internal std::mutex guards only a few instructions of bookkeeping and is
// never held while a waiter runs. Waits cannot be cancelled: every holder
// releases its guard after a short, bounded piece of work.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace ostrel::server {

namespace detail {

// A suspended coroutine waiting for its turn; resumed on its own executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h)
      : handler(std::move(h)),
        work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked)) {}
  void resume() override { boost::asio::post(work, std::move(handler)); }
  Handler handler;
  decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                               boost::asio::execution::outstanding_work.tracked)) work;
};

// Suspends the calling coroutine and hands a Waiter for it to `enqueue`, which
// must store it (under the owner's mutex) or resume it at once.
template <class Enqueue>
boost::asio::awaitable<void> suspend(Enqueue enqueue) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [enqueue = std::move(enqueue)](auto handler) mutable {
        enqueue(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

// A fair read-write lock. `co_await lock.read()` / `co_await lock.write()`
// yield a guard that releases on destruction. Thread-safe.
class RwLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), writer_(other.writer_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release(writer_);
    }

   private:
    friend class RwLock;
    Guard(RwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
    RwLock* lock_;
    bool writer_;
  };

  // Shared access; waits behind any earlier waiter.
  boost::asio::awaitable<Guard> read() { return acquire(false); }
  // Exclusive access; waits for all earlier holders and waiters.
  boost::asio::awaitable<Guard> write() { return acquire(true); }

 private:
  struct Pending {
    bool writer;
    std::unique_ptr<detail::Waiter> waiter;
  };

  boost::asio::awaitable<Guard> acquire(bool writer);
  // Takes the lock at once when that overtakes no waiter; mutex_ held.
  bool try_acquire_locked(bool writer);
  void release(bool writer);

  std::mutex mutex_;
  std::uint64_t readers_ = 0;
  bool writer_active_ = false;
  std::deque<Pending> queue_;
};

// A fair counting semaphore. `co_await sem.acquire()` yields a Permit that
// gives the slot back on destruction. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::uint64_t permits) : available_(permits) {}

  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (sem_ != nullptr) sem_->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_;
  };

  // One permit; first come, first served.
  boost::asio::awaitable<Permit> acquire();
  // Permits free at this moment (waiting acquirers do not lower it).
  [[nodiscard]] std::uint64_t available() const;

 private:
  // Takes a permit at once when that overtakes no waiter; mutex_ held.
  bool try_acquire_locked();
  void release();

  mutable std::mutex mutex_;
  std::uint64_t available_;
  std::deque<std::unique_ptr<detail::Waiter>> queue_;
};

}  // namespace ostrel::server
