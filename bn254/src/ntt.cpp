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
class Radix2 {
 public:
  Radix2(std::span<Fr> values, const Twiddle& twiddle)
      : v_(values.data()), n_(values.size()), twiddle_(twiddle) {}

  void run(unsigned threads) const {
    if (n_ < 2) return;
    const unsigned t = threads_for(n_, threads);
    // On one thread the whole array is one block.
    const std::size_t block = t == 1 ? n_ : std::min(n_, detail::kNttBlockSize);
    detail::run_ntt_stages<kDif>(n_, block, t, stage_fn(), group_fn(), block_fn());
  }

  // Butterflies [q_begin, q_end) of the stage with half-span m.
  void stage(std::size_t m, std::size_t q_begin, std::size_t q_end) const {
    const std::size_t stride = n_ / (2 * m);
    for (std::size_t q = q_begin; q < q_end;) {
      const std::size_t block = (q / m) * 2 * m;
      std::size_t j = q % m;
      const std::size_t stop = std::min(m, j + (q_end - q));
      Fr* lo = v_ + block;
      Fr* hi = lo + m;
      for (; j < stop; ++j) {
        if (j == 0) {
          unit_butterfly(lo[0], hi[0]);
        } else {
          butterfly<kDif, kNegated>(lo[j], hi[j], twiddle_(j * stride));
        }
      }
      q += stop - (q % m);
    }
  }

  // All stages of one block of size `len` starting at `base` whose span fits the block.
  void block_stages(std::size_t base, std::size_t len) const {
    const auto one_stage = [&](std::size_t m) {
      const std::size_t stride = n_ / (2 * m);
      for (std::size_t block = base; block < base + len; block += 2 * m) {
        Fr* lo = v_ + block;
        Fr* hi = lo + m;
        unit_butterfly(lo[0], hi[0]);
        for (std::size_t j = 1; j < m; ++j)
          butterfly<kDif, kNegated>(lo[j], hi[j], twiddle_(j * stride));
      }
    };
    if constexpr (kDif) {
      for (std::size_t m = len / 2; m >= 1; m /= 2) one_stage(m);
    } else {
      for (std::size_t m = 1; m < len; m *= 2) one_stage(m);
    }
  }

  // The stages of half-spans m_lo … m_lo·2^(g−1) on the columns
  // [j0, j0 + kNttGroupColumns) of the 2^g rows base + t·m_lo, in a copy
  // where they lie one after another; see detail::run_wide_stages.
  void group(std::size_t base, std::size_t j0, std::size_t m_lo, unsigned g) const {
    constexpr std::size_t kCols = detail::kNttGroupColumns;
    const std::size_t rows = std::size_t{1} << g;
    thread_local std::vector<Fr> copy(detail::kNttGroupSize);
    Fr* x = copy.data();
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(v_ + base + j0 + r * m_lo, kCols, x + r * kCols);
    }
    for (unsigned step = 0; step < g; ++step) {
      const unsigned s = kDif ? g - 1 - step : step;
      const std::size_t d = std::size_t{1} << s;  // rows between a butterfly's two values
      const std::size_t m = m_lo << s;
      const std::size_t stride = n_ / (2 * m);
      for (std::size_t r = 0; r < rows; ++r) {
        if ((r & d) != 0) continue;
        Fr* lo = x + r * kCols;
        Fr* hi = lo + d * kCols;
        const std::size_t j = j0 + (r & (d - 1)) * m_lo;  // butterfly index of column 0
        std::size_t c = 0;
        if (j == 0) {
          unit_butterfly(lo[0], hi[0]);
          c = 1;
        }
        for (; c < kCols; ++c) {
          butterfly<kDif, kNegated>(lo[c], hi[c], twiddle_((j + c) * stride));
        }
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(x + r * kCols, kCols, v_ + base + j0 + r * m_lo);
    }
  }

  [[nodiscard]] auto group_fn() const {
    return [this](std::size_t base, std::size_t j0, std::size_t m_lo, unsigned g) {
      group(base, j0, m_lo, g);
    };
  }

  [[nodiscard]] auto stage_fn() const {
    return [this](std::size_t m, std::size_t q_begin, std::size_t q_end) {
      stage(m, q_begin, q_end);
    };
  }
  [[nodiscard]] auto block_fn() const {
    return [this](std::size_t base, std::size_t len) {
      block_stages(base, len);
    };
  }

 private:
  Fr* v_;
  std::size_t n_;
  const Twiddle& twiddle_;
};

template <bool kDif, bool kNegated, class Twiddle>
Radix2<kDif, kNegated, Twiddle> radix2(std::span<Fr> values, const Twiddle& twiddle) {
  return Radix2<kDif, kNegated, Twiddle>(values, twiddle);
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
  // The 8-lane kernel makes its own tables, from ω.
  const std::size_t half = size() / 2;
  if (half == 0 || ifma_) return;
  twiddles_ = LargeArray<Fr>(half);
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
          std::make_unique<detail::IfmaNttTables>(omega_.inverse(), log_size_, threads);
    });
    return *inverse_tables_;
  }
  std::call_once(forward_once_, [&] {
    forward_tables_ = std::make_unique<detail::IfmaNttTables>(omega_, log_size_, threads);
  });
  return *forward_tables_;
}

template <bool kInverse>
void NttDomain::dif(std::span<Fr> values, unsigned threads) const {
  assert(values.size() == size());
  const auto factor = [this](std::size_t i) {
    return twiddle<kInverse>(i);
  };
  radix2<true, kInverse>(values, factor).run(threads);
}

template <bool kInverse>
void NttDomain::dit(std::span<Fr> values, unsigned threads) const {
  assert(values.size() == size());
  const auto factor = [this](std::size_t i) {
    return twiddle<kInverse>(i);
  };
  radix2<false, kInverse>(values, factor).run(threads);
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
  const unsigned t = threads_for(n, threads);
  // Between the transforms, coefficient i is multiplied by n⁻¹·shift^i. The
  // inverse DIF leaves coefficient rev(p) at position p (rev reversing log2(n)
  // bits): for p = b·block + q, rev(p) = rev(q)·blocks + rev(b), so the factor
  // is outer[b]·inner[q] with outer[b] = n⁻¹·shift^rev(b) and
  // inner[q] = (shift^blocks)^rev(q), each reversed over its own width. The
  // scaling goes inside the pass that runs the two transforms' narrow stages
  // block by block, while each block is in the processor's cache.
  const std::size_t block = std::min(n, detail::kNttBlockSize);
  const std::size_t blocks = n / block;
  LargeArray<Fr> outer(blocks), inner(block);
  bit_reversed_powers(outer.span(), size_inv_, shift, t);
  bit_reversed_powers(inner.span(), Fr::one(), shift.pow(Limbs{blocks, 0, 0, 0}), t);
  if (use_ifma()) {
    // The inverse transform as a forward one of the values in reversed
    // order (index i from −i mod n): only the forward factors are needed.
    const detail::IfmaNttTables& forward = ifma_tables(false, threads);
    detail::IfmaFrPoly inner_limbs(block);
    detail::ifma_load(inner.span(), inner_limbs, t);
    detail::IfmaFrPoly poly(n);
    for (const std::span<Fr> values : polys) {
      detail::ifma_load_reversed(values, poly, t);
      detail::ifma_coset_reevaluate(poly, forward, outer.span(), inner_limbs, t);
      detail::ifma_store(poly, values, t);
    }
    return;
  }
  const auto inverse_twiddle = [this](std::size_t i) {
    return twiddle<true>(i);
  };
  const auto forward_twiddle = [this](std::size_t i) {
    return twiddle<false>(i);
  };
  using Dif = Radix2<true, true, decltype(inverse_twiddle)>;
  using Dit = Radix2<false, false, decltype(forward_twiddle)>;
  std::vector<Dif> difs;
  std::vector<Dit> dits;
  for (const std::span<Fr> values : polys) {
    difs.emplace_back(values, inverse_twiddle);
    dits.emplace_back(values, forward_twiddle);
  }
  for (const Dif& dif : difs)
    detail::run_wide_stages<true>(n, block, t, dif.stage_fn(), dif.group_fn());
  // The narrow stages block by block, all polynomials' block b in turn, with
  // the block's factors computed once for all of them.
  LargeArray<Fr> factors(std::size_t{t} * block);
  parallel_for(blocks, t, [&](std::size_t b, unsigned worker) {
    Fr* f = factors.data() + std::size_t{worker} * block;
    for (std::size_t q = 0; q < block; ++q) f[q] = outer[b] * inner[q];
    const std::size_t base = b * block;
    for (std::size_t p = 0; p < polys.size(); ++p) {
      difs[p].block_stages(base, block);
      Fr* v = polys[p].data() + base;
      for (std::size_t q = 0; q < block; ++q) v[q] *= f[q];
      dits[p].block_stages(base, block);
    }
  });
  for (const Dit& dit : dits)
    detail::run_wide_stages<false>(n, block, t, dit.stage_fn(), dit.group_fn());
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
