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
// The stages that span more than a block run up to this many at a time, over
// 2^kNttGroupStages rows of kNttGroupColumns consecutive elements copied out
// together (8192 values: 256 KB, or 320 KB in the 8-lane form), so that the
// array is read and written once per group instead of once per stage.
inline constexpr unsigned kNttGroupStages = 8;
inline constexpr std::size_t kNttGroupColumns = 32;
// The values of one group.
inline constexpr std::size_t kNttGroupSize = kNttGroupColumns << kNttGroupStages;

// The threads a transform of n values uses.
inline unsigned ntt_threads(std::size_t n, unsigned threads) {
  return n <= kNttSerialSize ? 1 : resolve_threads(threads);
}

// The stages of a transform of n values that span more than a block, on
// `threads` threads: those of half-span m ≥ block, from the widest (n/2) down
// for a decimation in frequency (kDif), from m = block up for one in time. They
// run in groups of up to kNttGroupStages consecutive stages: the stages of
// half-spans m_lo … m_hi = m_lo·2^(g−1) combine, for each base (a multiple of
// 2·m_hi) and column j < m_lo, only the 2^g elements base + j + t·m_lo. A
// group runs as group(base, j0, m_lo, g) on the columns [j0, j0 +
// kNttGroupColumns) of those rows, which it copies out (rows a power of two
// apart compete for the same sets of the processor's caches), transforms, and
// copies back. A stage left alone, or with too few columns, runs as
// stage(m, q_begin, q_end) on butterflies [q_begin, q_end) (ranges of
// multiples of 8).
template <bool kDif, class Stage, class Group>
void run_wide_stages(std::size_t n, std::size_t block, unsigned threads, const Stage& stage,
                     const Group& group) {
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
  // The stages of half-spans m_lo … m_lo·2^(g−1), in the transform's order.
  const auto stage_group = [&](std::size_t m_lo, unsigned g) {
    if (g == 1 || m_lo < kNttGroupColumns) {
      for (unsigned s = 0; s < g; ++s) wide_stage(kDif ? m_lo << (g - 1 - s) : m_lo << s);
      return;
    }
    const std::size_t m_hi = m_lo << (g - 1);
    const std::size_t chunks = m_lo / kNttGroupColumns;
    const std::size_t tasks = n / (2 * m_hi) * chunks;
    parallel_for(tasks, threads, [&](std::size_t task, unsigned) {
      group(task / chunks * 2 * m_hi, task % chunks * kNttGroupColumns, m_lo, g);
    });
  };
  // Half-spans block … n/2, that is log2(n/block) of them.
  unsigned wide = 0;
  while ((block << wide) < n) ++wide;
  for (unsigned done = 0; done < wide;) {
    const unsigned g = std::min(kNttGroupStages, wide - done);
    if constexpr (kDif) {
      done += g;
      stage_group(block << (wide - done), g);  // half-spans from (n/2) >> (done − g) down
    } else {
      stage_group(block << done, g);
      done += g;
    }
  }
}

// Runs body(base, block) for each block of n values on `threads` threads.
template <class Body>
void run_blocks(std::size_t n, std::size_t block, unsigned threads, const Body& body) {
  // One block is run here directly, where the compiler sees all of it.
  if (n == block) return body(std::size_t{0}, block);
  parallel_for(n / block, threads, [&](std::size_t b, unsigned) { body(b * block, block); });
}

// Runs the stages of a transform of n values on `threads` threads: a
// decimation in frequency (kDif) from the widest half-span (n/2) down to 1, a
// decimation in time from 1 up. The stages of half-span m with 2m > block run
// as run_wide_stages does; the narrower ones run together block by block, as
// block_stages(base, block).
template <bool kDif, class Stage, class Group, class BlockStages>
void run_ntt_stages(std::size_t n, std::size_t block, unsigned threads, const Stage& stage,
                    const Group& group, const BlockStages& block_stages) {
  if constexpr (kDif) {
    run_wide_stages<true>(n, block, threads, stage, group);
    run_blocks(n, block, threads, block_stages);
  } else {
    run_blocks(n, block, threads, block_stages);
    run_wide_stages<false>(n, block, threads, stage, group);
  }
}

}  // namespace ostrel::bn254::detail
