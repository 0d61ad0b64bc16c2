#pragma once
// The order in which a radix-2 transform runs its stages, shared by the
// portable kernel (ntt.cpp) and the 8-lane kernel (ntt_ifma.cpp).

#include <algorithm>
#include <cstddef>

#include "ostrel/bn254/parallel.hpp"

namespace ostrel::bn254::detail {

// Sizes up to this run on the calling thread: starting threads costs more.
inline constexpr std::size_t kNttSerialSize = std::size_t{1} << 12;
// Stages whose butterflies span at most this many elements run block by
// block (each block stays in the processor's cache).
inline constexpr std::size_t kNttBlockSize = std::size_t{1} << 12;
// Butterflies per task in the stages that span more than a block.
inline constexpr std::size_t kNttStageChunk = std::size_t{1} << 11;

// The threads a transform of n values uses.
inline unsigned ntt_threads(std::size_t n, unsigned threads) {
  return n <= kNttSerialSize ? 1 : resolve_threads(threads);
}

// Runs the stages of a transform of n values on `threads` threads: a
// decimation in frequency (kDif) from the widest half-span (n/2) down to 1, a
// decimation in time from 1 up. Each stage of half-span m with 2m > block
// runs alone, as stage(m, q_begin, q_end) on butterflies [q_begin, q_end)
// (cut into chunks across the threads when there are several); the narrower
// ones run together block by block, as block_stages(base, block).
template <bool kDif, class Stage, class BlockStages>
void run_ntt_stages(std::size_t n, std::size_t block, unsigned threads, const Stage& stage,
                    const BlockStages& block_stages) {
  const auto wide_stage = [&](std::size_t m) {
    if (threads == 1) {
      stage(m, 0, n / 2);
      return;
    }
    const std::size_t chunks = (n / 2 + kNttStageChunk - 1) / kNttStageChunk;
    parallel_for(chunks, threads, [&](std::size_t c, unsigned) {
      stage(m, c * kNttStageChunk, std::min(n / 2, (c + 1) * kNttStageChunk));
    });
  };
  const auto blocks = [&] {
    // One block is run here directly, where the compiler sees all of it.
    if (n == block) return block_stages(std::size_t{0}, block);
    parallel_for(n / block, threads,
                 [&](std::size_t b, unsigned) { block_stages(b * block, block); });
  };
  if constexpr (kDif) {
    for (std::size_t m = n / 2; 2 * m > block; m /= 2) wide_stage(m);
    blocks();
  } else {
    blocks();
    for (std::size_t m = block; m < n; m *= 2) wide_stage(m);
  }
}

}  // namespace ostrel::bn254::detail
