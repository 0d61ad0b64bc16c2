#pragma once
// Multi-scalar multiplication in G1 over bases known in advance, with a
// precomputed table.
//
// Each scalar k is split with the GLV endomorphism (glv.hpp) into two signed
// halves below 2^128, k·P = k1·P + k2·φ(P), and each half into `windows`
// signed digits of `window` bits. The table holds every shifted copy
// 2^(window·j)·P and 2^(window·j)·φ(P), so the whole sum is one bucket pass
// over 2·windows·count table entries with no doublings between windows and
// one bucket reduction at the end.
//
// Table layout: entry (j, half, i) at index (2·j + half)·count + i, where i is
// the base, half 0 holds 2^(window·j)·P_i and half 1 its image under φ. An
// entry is a point in the storage form of msm.hpp (64 bytes) or, for the
// 8-lane AVX-512 IFMA kernel, in that kernel's form (80 bytes: ten 52-bit
// limbs, x then y, in its Montgomery domain). Bases at infinity have all-zero
// entries and are skipped.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/msm.hpp"

namespace ostrel::bn254 {

struct FixedBaseLayout {
  std::uint64_t count = 0;  // bases
  unsigned window = 0;      // bits per digit
  unsigned windows = 0;     // digits per half; window·windows ≥ 129
  bool ifma = false;        // entries in the 8-lane form

  [[nodiscard]] std::size_t entry_size() const noexcept { return ifma ? 80 : 64; }
  [[nodiscard]] std::size_t entries() const noexcept { return 2 * std::size_t{windows} * count; }
  [[nodiscard]] std::size_t bytes() const noexcept { return entries() * entry_size(); }
  // A layout this code can use: window in [2, 20], windows covering 129 bits
  // and below 192, entries indexable with 31 bits, the 8-lane form only where
  // the processor has it.
  [[nodiscard]] bool usable() const noexcept;
};

// The layout for `count` bases: the window grows with the count (16 bits from
// about 2^18 bases on), the form follows the kernel (8-lane form when `kernel`
// is kAuto and the processor has AVX-512 IFMA).
[[nodiscard]] FixedBaseLayout fixed_base_layout(std::size_t count, MsmKernel kernel) noexcept;

// Writes the table of `layout` for the bases (storage form, 64 bytes each,
// on the curve, layout.count of them) into `table` (layout.bytes() bytes).
void build_fixed_base_table(std::span<const std::uint8_t> bases, const FixedBaseLayout& layout,
                            std::span<std::uint8_t> table, unsigned threads = 0);

// Σ scalars[i]·bases[i] over i < layout.count, with the table of these bases.
// `bases` is read only to skip the points at infinity; scalars are 32-byte
// little-endian integers (any value; reduced mod r). Requires layout.usable().
[[nodiscard]] G1Jacobian msm_g1_fixed(std::span<const std::uint8_t> table,
                                      const FixedBaseLayout& layout,
                                      std::span<const std::uint8_t> bases,
                                      std::span<const std::uint8_t> scalars, unsigned threads = 0);

}  // namespace ostrel::bn254
