#pragma once
// Bucket accumulation for multi-scalar multiplication in G1 and G2 with
// 8-lane AVX-512 IFMA arithmetic (52-bit limbs), used by msm.cpp when the
// processor has it. Same methods as the portable code (terms spread over many
// buckets added straight into them, one term per bucket per batch; otherwise
// the points of one bucket summed pairwise, level by level; inversions shared
// by each batch), eight additions at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/bn254/tower.hpp"

namespace ostrel::bn254::detail {

// True when the processor has AVX-512F and AVX-512 IFMA (checked once).
[[nodiscard]] bool ifma_available() noexcept;

// The group with base field of degree D over Fq: 1 for G1, 2 for G2.
template <unsigned D>
struct IfmaGroup;
template <>
struct IfmaGroup<1> {
  using Field = Fq;
  using Curve = G1Curve;
};
template <>
struct IfmaGroup<2> {
  using Field = Fq2;
  using Curve = G2Curve;
};

// The points of one multi-scalar multiplication in the form the kernel reads
// (52-bit limbs of x then y, each coordinate below p), on huge pages:
// converted once, then read once per window in random order. Shared by the
// threads.
template <unsigned D>
class IfmaPoints {
 public:
  static constexpr unsigned kLimbs = 10 * D;
  // points[order[i]] for i < count (storage form, 64·D bytes each, not at
  // infinity), converted on `threads` threads.
  IfmaPoints(const std::uint8_t* points, const std::uint32_t* order, std::size_t count,
             unsigned threads);
  // A view of points already in this form (kLimbs limbs each, e.g. a mapped
  // fixed-base table); `items` must outlive the view.
  explicit IfmaPoints(const std::uint64_t* items) noexcept : base_(items) {}
  [[nodiscard]] const std::uint64_t* item(std::size_t i) const noexcept {
    return base_ + std::size_t{kLimbs} * i;
  }

 private:
  LargeArray<std::uint64_t> data_;
  const std::uint64_t* base_ = nullptr;
};

// The form IfmaPoints holds of `count` G1 points in storage form (64 bytes
// each, not at infinity) → out[10·count].
void ifma_convert_g1(const std::uint8_t* points, std::size_t count, std::uint64_t* out) noexcept;

// The bucket sums of one thread. Only usable when ifma_available().
template <unsigned D>
class IfmaBuckets {
 public:
  using Jacobian = JacobianPoint<typename IfmaGroup<D>::Curve>;
  static constexpr unsigned kLimbs = 10 * D;

  // Room for `buckets` bucket sums and `chunk` points per add() call.
  IfmaBuckets(std::size_t buckets, std::size_t chunk);

  // Empties buckets [0, count).
  void clear(std::size_t count) noexcept;

  // For every bucket b in `touched` (ascending), adds the points
  // refs[offset[b] .. offset[b] + count[b]) to bucket b. A ref is an index
  // into `points` with bit 31 set for the negated point.
  void add(const IfmaPoints<D>& points, const std::uint32_t* refs, const std::uint32_t* offset,
           const std::uint32_t* count, std::span<const std::uint32_t> touched);

  // Adds point refs[j] to bucket buckets[j] for j < count, in rounds of at
  // most one point per bucket, each round one batch of additions (no pairwise
  // levels). For points spread over many buckets: the rounds needed are at
  // least the largest bucket's count. count ≤ the chunk size.
  void add_direct(const IfmaPoints<D>& points, const std::uint32_t* refs,
                  const std::uint32_t* buckets, std::size_t count);

  // Additions per batch (one field inversion each).
  static constexpr std::size_t kRound = 4096;

  // Σ (b + 1)·bucket_b over b < count, as Σ_j 2^j·(the sum of the buckets
  // whose weight has bit j set): pairwise sums again instead of a running sum.
  [[nodiscard]] Jacobian weighted_sum(std::size_t count);

 private:
  struct Soa {
    LargeArray<std::uint64_t> data;
    std::size_t capacity = 0;
  };
  static Soa make_soa(std::size_t capacity);

  // Sums the segments active_[0, count) laid out in in_[0, pos) (each of even
  // length, padded with points at infinity) level by level; calls
  // done(segment, index) with the index in out_ of each finished sum.
  template <class Done>
  void reduce(std::size_t pos, std::size_t count, Done&& done);

  // One level of pairwise sums: in[2g] + in[2g+1] → out[g] for g < pairs
  // (pairs a multiple of 8; the input padded with points at infinity).
  void add_pairs(std::size_t pairs);

  // Moves the bucket sums in use between acc_ (columns) and acc_items_.
  void to_items();
  void to_columns();
  std::uint64_t* item(std::size_t b) noexcept {
    return acc_items_.data() + std::size_t{kLimbs} * b;
  }

  std::size_t in_use_;  // buckets in use since clear()
  Soa acc_;             // bucket sums
  Soa in_;              // items of the current level, one even-length segment per bucket
  Soa out_;             // pairwise sums of the current level
  Soa results_;         // weighted_sum: the sum for each bit
  LargeArray<std::uint64_t> prefix_;  // per vector of 8 pairs: 5·D limbs × 8 lanes
  LargeArray<std::uint64_t> dens_;
  LargeArray<std::uint8_t> exotic_;  // per vector: lanes that need the scalar path
  LargeArray<std::uint32_t> seg_start_, seg_len_;
  LargeArray<std::uint32_t> active_;
  // The bucket sums one item after another (kLimbs limbs each), which
  // add_direct reads and writes in random order; acc_ holds them again
  // in its columns before add() and weighted_sum read them.
  LargeArray<std::uint64_t> acc_items_;
  bool in_items_ = false;
  // add_direct: the terms waiting for a later round, the buckets of the
  // round's additions, and which buckets are in the round.
  LargeArray<std::uint32_t> deferred_;
  LargeArray<std::uint32_t> round_buckets_;
  LargeArray<std::uint8_t> busy_;
};

extern template class IfmaPoints<1>;
extern template class IfmaPoints<2>;
extern template class IfmaBuckets<1>;
extern template class IfmaBuckets<2>;

}  // namespace ostrel::bn254::detail
