/*
 * Spreads indexed tasks over short-lived threads and works out how many to use. parallel_for hands
 * out indices through a shared atomic counter, so uneven tasks balance themselves, and the calling
 * thread works as worker 0 beside the threads it starts.
 */
#include "ostrel/bn254/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::bn254 {

unsigned available_threads() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which can be fewer than the machine has.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

unsigned resolve_threads(unsigned requested) noexcept {
  return requested != 0 ? requested : available_threads();
}

unsigned worker_count(std::size_t count, unsigned threads) noexcept {
  const std::size_t t = resolve_threads(threads);
  // Count 3 with 8 threads gives 3 workers; count 0 still gives 1.
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min(t, count)));
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t, unsigned)>& body) {
  if (count == 0) return;
  const unsigned workers = worker_count(count, threads);
  if (workers == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&](unsigned worker) {
    for (;;) {
      // Relaxed order is enough: the counter only has to give out each index once, and join
      // publishes the results.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        body(i, worker);
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        next.store(count, std::memory_order_relaxed);  // hand out nothing more
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(run, w);
    } catch (const std::system_error&) {
      break;  // the started workers and this thread share the rest
    }
  }
  run(0);
  // The threads must end before the rethrow, as they hold references to locals here.
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace ostrel::bn254
