#pragma once
// Many scalar multiplications of one fixed point (a generator), as a trusted
// set-up needs them: k₁·P, k₂·P, … for hundreds of thousands of scalars.
//
// Method: signed windows of c bits. The table holds d·2^(c·w)·P for every
// window w and every digit magnitude d in [1, 2^(c−1)], in affine form, so
// k·P is a sum of about 254/c table points and needs no doublings. The sums
// of many scalars advance together, one window at a time, in affine
// coordinates: the denominators of a whole batch of additions share one field
// inversion (Montgomery's trick), about six multiplications per addition. The
// rare additions the affine formula cannot do (equal or opposite points) are
// redone for that scalar with a plain double-and-add.
//
// Work for n scalars ≈ (254/c)·(n + 2^c) additions; best_window picks c. The
// table takes (⌈254/c⌉ + 1)·2^(c−1) affine points of memory.

#include <cstddef>
#include <span>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel::setup {

using ostrel::bn254::AffinePoint;
using ostrel::bn254::Fr;

template <class C>
class FixedBaseTable {
 public:
  using Field = typename C::Field;
  using Affine = AffinePoint<C>;

  // The table of `base` (a finite point of the group) for windows of
  // `window_bits` bits (1 to 20), built on `threads` threads (at least 1).
  // Throws std::bad_alloc when the table does not fit in memory.
  FixedBaseTable(const Affine& base, unsigned window_bits, unsigned threads);

  // The window width that minimises the work for `count` scalars.
  [[nodiscard]] static unsigned best_window(std::size_t count) noexcept;

  // out[i] = scalars[i]·base for every i (out.size() must equal
  // scalars.size()), on `threads` threads. A zero scalar gives the point at
  // infinity. Returns how many scalars needed the double-and-add fallback
  // (almost never one). The table is only read: concurrent calls are safe.
  std::size_t mul(std::span<const Fr> scalars, std::span<Affine> out, unsigned threads) const;

  [[nodiscard]] unsigned window_bits() const noexcept { return window_bits_; }
  [[nodiscard]] std::size_t table_points() const noexcept { return table_.size(); }

 private:
  struct Entry {
    Field x;
    Field y;
  };
  std::size_t mul_chunk(std::span<const Fr> scalars, std::span<Affine> out) const;

  Affine base_;
  unsigned window_bits_;
  unsigned windows_;
  std::size_t per_window_;  // 2^(c−1)
  std::vector<Entry> table_;
};

extern template class FixedBaseTable<ostrel::bn254::G1Curve>;
extern template class FixedBaseTable<ostrel::bn254::G2Curve>;

using G1FixedBase = FixedBaseTable<ostrel::bn254::G1Curve>;
using G2FixedBase = FixedBaseTable<ostrel::bn254::G2Curve>;

}  // namespace ostrel::setup
