#pragma once
// Radix-2 NTT over Fr with 8-lane AVX-512 IFMA arithmetic, used by
// NttDomain when the processor has it. The polynomial is converted from the
// library's Fr array into five arrays of 52-bit limbs (σ form, values kept
// below 2r), transformed there, and converted back.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel::bn254::detail {

// Twiddle factors of one domain and direction, stage by stage: for the stage
// of half-span m the factors w_m[j] = ω_{2m}^{±j}, j < m, as limb arrays.
class IfmaNttTables {
 public:
  // The factors of the transform with ω = root, a primitive 2^log_size-th
  // root of unity (ω⁻¹ for the inverse transform), n = 2^log_size ≥ 16.
  IfmaNttTables(const Fr& root, unsigned log_size, unsigned threads);
  // Limb k of w_m[j] is stage(m)[k·m + j] (m ≥ 8), or, for m < 8, the
  // factors repeated to fill eight lanes: stage(m)[k·8 + lane] = w_m[lane mod m].
  [[nodiscard]] const std::uint64_t* stage(std::size_t m) const noexcept;

 private:
  LargeArray<std::uint64_t> data_;
};

// A polynomial of n = 2^k coefficients in five limb arrays.
class IfmaFrPoly {
 public:
  explicit IfmaFrPoly(std::size_t n) : n_(n), data_(5 * n) {}
  [[nodiscard]] std::size_t size() const noexcept { return n_; }
  [[nodiscard]] std::uint64_t* limbs() noexcept { return data_.data(); }
  [[nodiscard]] const std::uint64_t* limbs() const noexcept { return data_.data(); }

 private:
  std::size_t n_;
  LargeArray<std::uint64_t> data_;
};

// values (Fr, n a multiple of 8) → poly.
void ifma_load(std::span<const Fr> values, IfmaFrPoly& poly, unsigned threads);
// poly[i] ← values[−i mod n]: a forward transform of that is the inverse
// transform of values (without the factor n⁻¹).
void ifma_load_reversed(std::span<const Fr> values, IfmaFrPoly& poly, unsigned threads);
// poly → values, fully reduced.
void ifma_store(const IfmaFrPoly& poly, std::span<Fr> values, unsigned threads);
// Decimation in frequency (natural order in, bit-reversed out) and in time
// (bit-reversed in, natural out), with the factors of `tables`.
void ifma_dif(IfmaFrPoly& poly, const IfmaNttTables& tables, unsigned threads);
void ifma_dit(IfmaFrPoly& poly, const IfmaNttTables& tables, unsigned threads);
// The coset step of NttDomain::coset_reevaluate on a poly loaded with
// ifma_load_reversed: a forward DIF (the inverse transform, given that
// order), position b·B + q times outer[b]·inner[q] (B = inner.size(), the
// block size of the transforms' narrow stages), a forward DIT. The scaling
// runs in the same pass over each block as the narrow stages. Only the
// forward factors are read.
void ifma_coset_reevaluate(IfmaFrPoly& poly, const IfmaNttTables& forward,
                           std::span<const Fr> outer, const IfmaFrPoly& inner, unsigned threads);

}  // namespace ostrel::bn254::detail
