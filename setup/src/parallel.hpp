#pragma once
// A minimal fork-join loop on std::thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel_setup::detail {

// The number of threads to use when the caller asks for `requested` (0: one
// per hardware thread).
inline unsigned resolve_threads(unsigned requested) noexcept {
  if (requested != 0) return requested;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

// Calls fn(begin, end) for consecutive blocks of at most `grain` indices
// covering [0, n), on up to `threads` threads (the caller's included); blocks
// are handed out in order as threads become free. Returns when all are done.
// The first exception thrown by fn is rethrown here after every thread has
// stopped (remaining blocks are skipped).
template <class Fn>
void parallel_for(std::size_t n, std::size_t grain, unsigned threads, Fn&& fn) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t blocks = (n + grain - 1) / grain;
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, blocks));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  const auto work = [&] {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return;
      try {
        fn(b * grain, std::min(n, (b + 1) * grain));
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        stop = true;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers > 0 ? workers - 1 : 0);
  try {
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
  } catch (...) {
    // Could not start another thread: the ones running (and this one) finish the work.
  }
  work();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace ostrel_setup::detail
