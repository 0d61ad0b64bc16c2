#pragma once
// The fork-join helper of the data-parallel routines of this library (NTT,
// multi-scalar multiplication) and of their callers (the prover, the set-up).

#include <cstddef>
#include <functional>

namespace ostrel::bn254 {

// The number of processors this process may run on (its CPU affinity mask,
// so `taskset` is honoured), at least 1.
[[nodiscard]] unsigned available_threads() noexcept;

// `requested` when it is non-zero, else available_threads().
[[nodiscard]] unsigned resolve_threads(unsigned requested) noexcept;

// Calls body(index, worker) for every index in [0, count) and returns when all
// calls have finished. Up to `threads` workers (0 = available_threads()) take
// indices one at a time in increasing order; worker numbers are in
// [0, min(threads, count)) and each worker runs on one thread, so per-worker
// scratch space indexed by `worker` needs no locking. The calling thread is
// worker 0. When a thread cannot be started its share runs on the others.
// When `body` throws, no further indices are handed out and the first
// exception is rethrown here once every worker has stopped.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t index, unsigned worker)>& body);

// Calls body(begin, end) for consecutive blocks of at most `grain` indices
// covering [0, count), through parallel_for (same threads and exceptions).
template <class Body>
void parallel_for_blocks(std::size_t count, std::size_t grain, unsigned threads, Body&& body) {
  if (grain == 0) grain = 1;
  const std::size_t blocks = (count + grain - 1) / grain;
  parallel_for(blocks, threads, [&](std::size_t b, unsigned) {
    const std::size_t begin = b * grain;
    body(begin, count - begin < grain ? count : begin + grain);
  });
}

// The number of workers parallel_for(count, threads, ...) uses.
[[nodiscard]] unsigned worker_count(std::size_t count, unsigned threads) noexcept;

}  // namespace ostrel::bn254
