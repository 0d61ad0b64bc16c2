#pragma once
// Bucket accumulation for G1 multi-scalar multiplication with 8-lane
// AVX-512 IFMA arithmetic (52-bit limbs), used by msm.cpp when the processor
// has it. Same method as the portable code (points of one bucket summed
// pairwise, level by level, with batched inversions), eight additions at a
// time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel_bn254::detail {

// True when the processor has AVX-512F and AVX-512 IFMA (checked once).
[[nodiscard]] bool ifma_available() noexcept;

// The bucket sums of one thread. Only usable when ifma_available().
class IfmaG1Buckets {
 public:
  // Room for `buckets` bucket sums and `chunk` points per add() call.
  IfmaG1Buckets(std::size_t buckets, std::size_t chunk);

  // Empties buckets [0, count).
  void clear(std::size_t count) noexcept;

  // For every bucket b in `touched` (ascending), adds the points
  // refs[offset[b] .. offset[b] + count[b]) to bucket b. A ref is a point
  // index into `points` (storage form, 64 bytes each: Montgomery x‖y, below p)
  // with bit 31 set for the negated point. Points must not be at infinity.
  void add(const std::uint8_t* points, const std::uint32_t* refs, const std::uint32_t* offset,
           const std::uint32_t* count, std::span<const std::uint32_t> touched);

  // Calls sink(b, x, y) for the bucket sums b in [0, count), as affine
  // coordinates (the point at infinity as (0, 0)).
  void export_sums(std::size_t count,
                   const std::function<void(std::size_t, const Fq&, const Fq&)>& sink) const;

 private:
  struct Soa {
    LargeArray<std::uint64_t> data;
    std::size_t capacity = 0;
    std::uint64_t* limb(unsigned i) noexcept { return data.data() + i * capacity; }
    const std::uint64_t* limb(unsigned i) const noexcept { return data.data() + i * capacity; }
  };
  static Soa make_soa(std::size_t capacity);

  // One level of pairwise sums: in[2g] + in[2g+1] → out[g] for g < pairs
  // (pairs a multiple of 8; the input padded with points at infinity).
  void add_pairs(std::size_t pairs);

  std::size_t buckets_;
  Soa acc_;  // bucket sums
  Soa in_;   // items of the current level, one even-length segment per bucket
  Soa out_;  // pairwise sums of the current level
  LargeArray<std::uint64_t> prefix_;  // per vector of 8 pairs: 5 limbs × 8 lanes
  LargeArray<std::uint64_t> dens_;
  LargeArray<std::uint8_t> exotic_;  // per vector: lanes that need the scalar path
  LargeArray<std::uint32_t> seg_start_, seg_len_;
  LargeArray<std::uint32_t> active_;
};

}  // namespace ostrel_bn254::detail
