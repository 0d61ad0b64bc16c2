#include "ostrel/bn254/ntt.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "ifma_field.hpp"
#include "ntt_ifma.hpp"
#include "ntt_stages.hpp"
#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/parallel.hpp"

namespace ostrel::bn254 {
namespace {

unsigned threads_for(std::size_t n, unsigned threads) {
  return detail::ntt_threads(n, threads);
}

// One butterfly on (lo, hi) with twiddle factor w: a decimation in frequency
// takes (a, b) to (a + b, (a − b)·w), one in time to (a + b·w, a − b·w). With
// kNegated, w = −t (the inverse transform's factors are negated forward ones,
// ω^−i = −ω^(n/2−i)): the sign goes into the additions, at no cost.
template <bool kDif, bool kNegated>
[[gnu::always_inline]] inline void butterfly(Fr& lo, Fr& hi, Fr t) {
  const Fr a = lo;
  if constexpr (kDif) {
    const Fr b = hi;
    lo = a + b;
    hi = (kNegated ? b - a : a - b) * t;
  } else {
    const Fr b = hi * t;
    lo = kNegated ? a - b : a + b;
    hi = kNegated ? a + b : a - b;
  }
}

// The butterfly with w = 1 (either direction).
[[gnu::always_inline]] inline void unit_butterfly(Fr& lo, Fr& hi) {
  const Fr a = lo;
  const Fr b = hi;
  lo = a + b;
  hi = a - b;
}

// The stages of a transform of values.size() = n values in place, with
// factors ω^t (or ω^−t) for 0 < t < n/2, given as twiddle(t) or, with
// kNegated, as −twiddle(t); see detail::run_ntt_stages.
template <bool kDif, bool kNegated, class Twiddle>
void radix2(std::span<Fr> values, unsigned threads, const Twiddle& twiddle) {
  const std::size_t n = values.size();
  if (n < 2) return;
  Fr* v = values.data();
  // Butterflies [q_begin, q_end) of the stage with half-span m.
  const auto stage = [&](std::size_t m, std::size_t q_begin, std::size_t q_end) {
    const std::size_t stride = n / (2 * m);
    for (std::size_t q = q_begin; q < q_end;) {
      const std::size_t block = (q / m) * 2 * m;
      std::size_t j = q % m;
      const std::size_t stop = std::min(m, j + (q_end - q));
      Fr* lo = v + block;
      Fr* hi = lo + m;
      for (; j < stop; ++j) {
        if (j == 0) {
          unit_butterfly(lo[0], hi[0]);
        } else {
          butterfly<kDif, kNegated>(lo[j], hi[j], twiddle(j * stride));
        }
      }
      q += stop - (q % m);
    }
  };
  // All stages of one block of size `len` starting at `base` whose span fits the block.
  const auto block_stages = [&](std::size_t base, std::size_t len) {
    const auto one_stage = [&](std::size_t m) {
      const std::size_t stride = n / (2 * m);
      for (std::size_t block = base; block < base + len; block += 2 * m) {
        Fr* lo = v + block;
        Fr* hi = lo + m;
        unit_butterfly(lo[0], hi[0]);
        for (std::size_t j = 1; j < m; ++j)
          butterfly<kDif, kNegated>(lo[j], hi[j], twiddle(j * stride));
      }
    };
    if constexpr (kDif) {
      for (std::size_t m = len / 2; m >= 1; m /= 2) one_stage(m);
    } else {
      for (std::size_t m = 1; m < len; m *= 2) one_stage(m);
    }
  };
  const unsigned t = threads_for(n, threads);
  // On one thread the whole array is one block.
  const std::size_t block = t == 1 ? n : std::min(n, detail::kNttBlockSize);
  detail::run_ntt_stages<kDif>(n, block, t, stage, block_stages);
}

// out[rev(i)] = first·ratio^i, with rev the bit reversal of log2(n) bits:
// once out[p] holds the values for the first 2^l positions, position
// p + 2^l stands for rev(p) + n/2^(l+1), so out[p + 2^l] = out[p]·ratio^(n/2^(l+1)).
void bit_reversed_powers(std::span<Fr> out, const Fr& first, const Fr& ratio, unsigned threads) {
  const std::size_t n = out.size();
  if (n == 0) return;
  out[0] = first;
  std::vector<Fr> steps;  // ratio^(2^k)
  for (Fr r = ratio; (std::size_t{1} << steps.size()) < n; r = r.square()) steps.push_back(r);
  for (std::size_t half = 1, k = steps.size(); half < n; half *= 2) {
    const Fr step = steps[--k];
    const auto level = [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) out[half + p] = out[p] * step;
    };
    if (half < (std::size_t{1} << 14)) {
      level(0, half);
    } else {
      parallel_for_blocks(half, std::size_t{1} << 13, threads, level);
    }
  }
}

}  // namespace

NttDomain::NttDomain(unsigned log_size, NttKernel kernel)
    : log_size_(log_size),
      ifma_(kernel == NttKernel::kAuto && log_size >= 4 && detail::ifma_available()) {
  assert(log_size <= kFrTwoAdicity);
  omega_ = *fr_root_of_unity(log_size);
  size_inv_ = Fr::from_u64(std::uint64_t{1} << std::min(log_size, 63u)).inverse();
  const std::size_t half = size() / 2;
  twiddles_ = LargeArray<Fr>(half);
  if (half == 0) return;
  // Powers of ω in blocks: each block starts from an exact power, so the
  // table can be filled in parallel.
  constexpr std::size_t kChunk = 1 << 12;
  const std::size_t chunks = (half + kChunk - 1) / kChunk;
  parallel_for(chunks, threads_for(half, 0), [&](std::size_t c, unsigned) {
    const std::size_t begin = c * kChunk;
    const std::size_t end = std::min(half, begin + kChunk);
    Fr w = omega_.pow(Limbs{begin, 0, 0, 0});
    for (std::size_t i = begin; i < end; ++i) {
      twiddles_[i] = w;
      w *= omega_;
    }
  });
}

NttDomain::~NttDomain() = default;

const detail::IfmaNttTables& NttDomain::ifma_tables(bool inverse, unsigned threads) const {
  if (inverse) {
    std::call_once(inverse_once_, [&] {
      inverse_tables_ =
          std::make_unique<detail::IfmaNttTables>(twiddles_.span(), log_size_, true, threads);
    });
    return *inverse_tables_;
  }
  std::call_once(forward_once_, [&] {
    forward_tables_ =
        std::make_unique<detail::IfmaNttTables>(twiddles_.span(), log_size_, false, threads);
  });
  return *forward_tables_;
}

template <bool kInverse>
void NttDomain::dif(std::span<Fr> values, unsigned threads) const {
  assert(values.size() == size());
  radix2<true, kInverse>(values, threads, [this](std::size_t i) {
    return kInverse ? twiddles_[size() / 2 - i] : twiddles_[i];
  });
}

template <bool kInverse>
void NttDomain::dit(std::span<Fr> values, unsigned threads) const {
  assert(values.size() == size());
  radix2<false, kInverse>(values, threads, [this](std::size_t i) {
    return kInverse ? twiddles_[size() / 2 - i] : twiddles_[i];
  });
}

namespace {

// One transform with the 8-lane kernel: convert, transform, convert back.
template <bool kDif>
void ifma_transform(std::span<Fr> values, const detail::IfmaNttTables& tables, unsigned threads) {
  detail::IfmaFrPoly poly(values.size());
  detail::ifma_load(values, poly, threads);
  if constexpr (kDif) {
    detail::ifma_dif(poly, tables, threads);
  } else {
    detail::ifma_dit(poly, tables, threads);
  }
  detail::ifma_store(poly, values, threads);
}

}  // namespace

void NttDomain::dif_forward(std::span<Fr> values, unsigned threads) const {
  if (use_ifma()) return ifma_transform<true>(values, ifma_tables(false, threads), threads);
  dif<false>(values, threads);
}
void NttDomain::dif_inverse(std::span<Fr> values, unsigned threads) const {
  if (use_ifma()) return ifma_transform<true>(values, ifma_tables(true, threads), threads);
  dif<true>(values, threads);
}
void NttDomain::dit_forward(std::span<Fr> values, unsigned threads) const {
  if (use_ifma()) return ifma_transform<false>(values, ifma_tables(false, threads), threads);
  dit<false>(values, threads);
}
void NttDomain::dit_inverse(std::span<Fr> values, unsigned threads) const {
  if (use_ifma()) return ifma_transform<false>(values, ifma_tables(true, threads), threads);
  dit<true>(values, threads);
}

void NttDomain::coset_reevaluate(std::span<const std::span<Fr>> polys, const Fr& shift,
                                 unsigned threads) const {
  const std::size_t n = size();
  // n⁻¹·shift^i for coefficient i, in the bit-reversed order the DIF leaves.
  LargeArray<Fr> factors(n);
  bit_reversed_powers(factors.span(), size_inv_, shift, threads_for(n, threads));
  if (!use_ifma()) {
    for (const std::span<Fr> values : polys) {
      dif<true>(values, threads);
      parallel_for_blocks(n, std::size_t{1} << 13, threads_for(n, threads),
                          [&](std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i < end; ++i) values[i] *= factors[i];
                          });
      dit<false>(values, threads);
    }
    return;
  }
  const detail::IfmaNttTables& inverse = ifma_tables(true, threads);
  const detail::IfmaNttTables& forward = ifma_tables(false, threads);
  detail::IfmaFrPoly scale(n);
  detail::ifma_load(factors.span(), scale, threads);
  factors.reset();
  detail::IfmaFrPoly poly(n);
  for (const std::span<Fr> values : polys) {
    detail::ifma_load(values, poly, threads);
    detail::ifma_dif(poly, inverse, threads);
    detail::ifma_scale(poly, scale, threads);
    detail::ifma_dit(poly, forward, threads);
    detail::ifma_store(poly, values, threads);
  }
}

void NttDomain::forward(std::span<Fr> values, unsigned threads) const {
  dif_forward(values, threads);
  bit_reverse_permute(values, threads);
}

void NttDomain::inverse(std::span<Fr> values, unsigned threads) const {
  bit_reverse_permute(values, threads);
  dit_inverse(values, threads);
  scale_by_powers(values, size_inv_, Fr::one(), threads);
}

void NttDomain::coset_forward(std::span<Fr> values, const Fr& shift, unsigned threads) const {
  scale_by_powers(values, Fr::one(), shift, threads);
  forward(values, threads);
}

void NttDomain::coset_inverse(std::span<Fr> values, const Fr& shift, unsigned threads) const {
  bit_reverse_permute(values, threads);
  dit_inverse(values, threads);
  scale_by_powers(values, size_inv_, shift.inverse(), threads);
}

void bit_reverse_permute(std::span<Fr> values, unsigned threads) {
  const std::size_t n = values.size();
  assert((n & (n - 1)) == 0);
  if (n < 4) return;
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  constexpr std::size_t kChunk = 1 << 13;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  // Each pair (i, rev i) is swapped once, by the task holding the smaller index.
  parallel_for(chunks, threads_for(n, threads), [&](std::size_t c, unsigned) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      const std::size_t r = bit_reverse(i, bits);
      if (i < r) std::swap(values[i], values[r]);
    }
  });
}

void scale_by_powers(std::span<Fr> values, const Fr& first, const Fr& ratio, unsigned threads) {
  const std::size_t n = values.size();
  constexpr std::size_t kChunk = 1 << 12;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  const bool constant = ratio == Fr::one();
  parallel_for(chunks, threads_for(n, threads), [&](std::size_t c, unsigned) {
    const std::size_t begin = c * kChunk;
    const std::size_t end = std::min(n, begin + kChunk);
    if (constant) {
      for (std::size_t i = begin; i < end; ++i) values[i] *= first;
      return;
    }
    Fr w = first * ratio.pow(Limbs{begin, 0, 0, 0});
    for (std::size_t i = begin; i < end; ++i) {
      values[i] *= w;
      w *= ratio;
    }
  });
}

}  // namespace ostrel::bn254
