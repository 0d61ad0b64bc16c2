/*
 * Checks the order and the exclusion of the coroutine read-write lock and semaphore. Most tests
 * run on one thread: they spawn a coroutine, let the loop go quiet and then look at who got in,
 * which makes the arrival order exact. Guards and permits release on destruction, so a test keeps
 * one in an optional outside the coroutine and resets it to let the next waiter through. The last
 * test uses several threads to look for an overrun of the permits.
 */
#include "ostrel/server/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using ostrel::server::RwLock;
using ostrel::server::Semaphore;

// Runs ready handlers until nothing more can progress.
void settle(asio::io_context& io) {
  // Once a context has run out of work it counts as stopped, and poll() would return at once
  // without running newly spawned coroutines.
  io.restart();
  io.poll();
}

TEST(RwLock, WaitingWriterIsNotOvertakenByLaterReaders) {
  asio::io_context io;
  RwLock lock;
  std::vector<std::string> order;
  std::optional<RwLock::Guard> first_reader;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first_reader.emplace(co_await lock.read());
        order.push_back("r1");
      },
      asio::detached);
  settle(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The guard lives until the coroutine ends, so r2 gets in only after "w" has been
        // recorded.
        auto g = co_await lock.write();
        order.push_back("w");
      },
      asio::detached);
  settle(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.read();
        order.push_back("r2");
      },
      asio::detached);
  settle(io);
  // The writer waits for r1; r2 arrived after the writer and must wait too.
  EXPECT_EQ(order, (std::vector<std::string>{"r1"}));
  // Releasing r1 sets off the whole chain: the writer enters, leaves, and then r2 follows, all
  // within one settle().
  first_reader.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "w", "r2"}));
}

TEST(RwLock, ReadersShareAndWritersExclude) {
  asio::io_context io;
  RwLock lock;
  std::optional<RwLock::Guard> a, b, w;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { a.emplace(co_await lock.read()); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { b.emplace(co_await lock.read()); }, asio::detached);
  settle(io);
  EXPECT_TRUE(a && b);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { w.emplace(co_await lock.write()); }, asio::detached);
  settle(io);
  EXPECT_FALSE(w);
  a.reset();
  settle(io);
  // One reader is still inside, so the writer has to go on waiting until the second guard is
  // released too.
  EXPECT_FALSE(w);
  b.reset();
  settle(io);
  EXPECT_TRUE(w);
}

TEST(Semaphore, PermitsGoFirstComeFirstServed) {
  asio::io_context io;
  Semaphore sem(1);
  std::vector<int> order;
  std::optional<Semaphore::Permit> held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held.emplace(co_await sem.acquire()); }, asio::detached);
  settle(io);
  EXPECT_EQ(sem.available(), 0u);
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto p = co_await sem.acquire();
          order.push_back(i);
        },
        asio::detached);
    // Settling after each spawn puts the waiters in the queue in the order 1, 2, 3.
    settle(io);
  }
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(sem.available(), 0u);  // waiters do not lower it below zero
  held.reset();
  settle(io);
  // Each waiter returns its permit when its coroutine ends, which wakes the next, so a single
  // release serves all three.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, ManyThreadsNeverExceedThePermits) {
  asio::io_context io;
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto p = co_await sem.acquire();
          const int now = ++inside;
          int prev = peak.load();
          // Raises the peak to now unless another thread has already stored a higher value. A
          // failed exchange reloads prev, and the loop condition is then checked again.
          while (now > prev && !peak.compare_exchange_weak(prev, now)) {
          }
          // Suspending while the permit is held lets other coroutines run in the meantime, so that
          // too many holders would show up in the peak.
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
          co_await t.async_wait(asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
