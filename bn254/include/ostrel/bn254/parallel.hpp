#pragma once
// A minimal fork-join helper for the data-parallel routines of this library
// (NTT, multi-scalar multiplication) and their callers.

#include <cstddef>
#include <functional>

namespace ostrel_bn254 {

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
// `body` must not throw.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t index, unsigned worker)>& body);

// The number of workers parallel_for(count, threads, ...) uses.
[[nodiscard]] unsigned worker_count(std::size_t count, unsigned threads) noexcept;

}  // namespace ostrel_bn254
