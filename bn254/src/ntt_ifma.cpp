#include "ntt_ifma.hpp"

#include <algorithm>

#include "ifma_field.hpp"
#include "ntt_stages.hpp"
#include "ostrel/bn254/parallel.hpp"

// Values stay below 2r throughout (Harvey's lazy butterflies): a DIF
// butterfly takes a, b < 2r to a + b (reduced below 2r by one conditional
// subtraction) and (a − b + 2r)·w (a product of bounds 4r·1.1r, below 1.1r);
// a DIT butterfly takes b·w < 1.1r and then a ± that, each reduced below 2r.

namespace ostrel::bn254::detail {
namespace {

using FrV = Ifma<FrParams>;

unsigned threads_for(std::size_t n, unsigned threads) {
  return ntt_threads(n, threads);
}

std::size_t stage_offset(std::size_t m) {
  if (m < 8) return m == 1 ? 0 : m == 2 ? 40 : 80;
  return 120 + 5 * (m - 8);
}

// The σ form (x·2^260 mod r, canonical) of x: the ρ form of 16x.
void sigma_limbs(const Fr& x, std::uint64_t* out, std::size_t stride) {
  const L52 l = to52(widen((Fr::from_u64(16) * x).montgomery()));
  for (unsigned k = 0; k < 5; ++k) out[k * stride] = l[k];
}

OSTREL_IFMA_INLINE V load5(const std::uint64_t* x, std::size_t n, std::size_t i) {
  V v;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) v.l[k] = _mm512_load_si512(x + k * n + i);
  return v;
}

OSTREL_IFMA_INLINE void store5(std::uint64_t* x, std::size_t n, std::size_t i, const V& v) {
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) _mm512_store_si512(x + k * n + i, v.l[k]);
}

OSTREL_IFMA_INLINE V perm(const V& a, __m512i idx, const V& b) {
  V r;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) r.l[k] = _mm512_permutex2var_epi64(a.l[k], idx, b.l[k]);
  return r;
}

OSTREL_IFMA_INLINE void dif_bf(V& a, V& b, const V& w) {
  const V s = cond_sub(add(a, b), FrV::kP2);
  b = mul<FrV>(add_sub(a, FrV::kP2, b), w);
  a = s;
}

OSTREL_IFMA_INLINE void dit_bf(V& a, V& b, const V& w) {
  const V t = mul<FrV>(b, w);
  b = cond_sub(add_sub(a, FrV::kP2, t), FrV::kP2);
  a = cond_sub(add(a, t), FrV::kP2);
}

// The butterfly with w = 1 (either direction).
OSTREL_IFMA_INLINE void unit_bf(V& a, V& b) {
  const V d = cond_sub(add_sub(a, FrV::kP2, b), FrV::kP2);
  a = cond_sub(add(a, b), FrV::kP2);
  b = d;
}

// The stages of half-span m < 8 on groups of 16 consecutive elements.
struct SmallStages {
  __m512i lo4, hi4, back4a, back4b, lo2, hi2, back2a, back2b, lo1, hi1, back1a, back1b;
};

OSTREL_IFMA_INLINE SmallStages small_stages() {
  return SmallStages{
      _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0),  _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4),
      _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0),  _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4),
      _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0),  _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2),
      _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0),  _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4),
      _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1),
      _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0),  _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4)};
}

template <bool kDif>
OSTREL_IFMA_INLINE void bf(V& a, V& b, const V& w) {
  if constexpr (kDif) {
    dif_bf(a, b, w);
  } else {
    dit_bf(a, b, w);
  }
}

// One stage of half-span m < 8 on the pair (a, b) of 8-lane vectors holding 16
// consecutive elements: the lanes are regrouped into butterfly halves by the
// permutations lo and hi, transformed (w null: the unit butterfly), and put back.
template <bool kDif>
OSTREL_IFMA_INLINE void small_stage(V& a, V& b, __m512i lo_idx, __m512i hi_idx, __m512i back_a,
                                    __m512i back_b, const V* w) {
  V lo = perm(a, lo_idx, b);
  V hi = perm(a, hi_idx, b);
  if (w == nullptr) {
    unit_bf(lo, hi);
  } else {
    bf<kDif>(lo, hi, *w);
  }
  a = perm(lo, back_a, hi);
  b = perm(lo, back_b, hi);
}

// Butterflies [q_begin, q_end) (multiples of 8) of the stage of half-span m ≥ 8.
template <bool kDif>
OSTREL_IFMA void stage_range(std::uint64_t* x, std::size_t n, std::size_t m, std::size_t q_begin,
                             std::size_t q_end, const IfmaNttTables& t) {
  const std::uint64_t* w = t.stage(m);
  for (std::size_t q = q_begin; q < q_end; q += 8) {
    const std::size_t j = q & (m - 1);  // m is a power of two
    const std::size_t block = 2 * (q - j);
    V a = load5(x, n, block + j);
    V b = load5(x, n, block + m + j);
    bf<kDif>(a, b, load5(w, m, j));
    store5(x, n, block + j, a);
    store5(x, n, block + m + j, b);
  }
}

// The stages of half-spans m_lo … m_lo·2^(g−1) on the columns
// [j0, j0 + kNttGroupColumns) of the 2^g rows base + t·m_lo, in a copy where
// they lie one after another (limb k of row r, column c at
// k·kNttGroupSize + r·kNttGroupColumns + c); see run_wide_stages.
template <bool kDif>
OSTREL_IFMA void group_stages(std::uint64_t* x, std::size_t n, std::size_t base, std::size_t j0,
                              std::size_t m_lo, unsigned g, const IfmaNttTables& t) {
  constexpr std::size_t kCols = kNttGroupColumns;
  constexpr std::size_t kSize = kNttGroupSize;
  thread_local LargeArray<std::uint64_t> copy(5 * kSize);  // page-aligned
  std::uint64_t* local = copy.data();
  const std::size_t rows = std::size_t{1} << g;
  for (unsigned k = 0; k < 5; ++k) {
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(x + k * n + base + j0 + r * m_lo, kCols, local + k * kSize + r * kCols);
    }
  }
  for (unsigned step = 0; step < g; ++step) {
    const unsigned s = kDif ? g - 1 - step : step;
    const std::size_t d = std::size_t{1} << s;  // rows between a butterfly's two values
    const std::size_t m = m_lo << s;
    const std::uint64_t* w = t.stage(m);
    for (std::size_t r = 0; r < rows; ++r) {
      if ((r & d) != 0) continue;
      const std::size_t j = j0 + (r & (d - 1)) * m_lo;  // butterfly index of column 0
      for (std::size_t c = 0; c < kCols; c += 8) {
        V a = load5(local, kSize, r * kCols + c);
        V b = load5(local, kSize, (r + d) * kCols + c);
        bf<kDif>(a, b, load5(w, m, j + c));
        store5(local, kSize, r * kCols + c, a);
        store5(local, kSize, (r + d) * kCols + c, b);
      }
    }
  }
  for (unsigned k = 0; k < 5; ++k) {
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(local + k * kSize + r * kCols, kCols, x + k * n + base + j0 + r * m_lo);
    }
  }
}

// The stages of half-span 4, 2 and 1 (in that order for a DIF, the reverse
// for a DIT) on the block [base, base + len).
template <bool kDif>
OSTREL_IFMA void block_small_stages(std::uint64_t* x, std::size_t n, std::size_t base,
                                    std::size_t len, const IfmaNttTables& t) {
  const SmallStages s = small_stages();
  const V w4 = load5(t.stage(4), 8, 0);
  const V w2 = load5(t.stage(2), 8, 0);
  for (std::size_t g = base; g < base + len; g += 16) {
    V a = load5(x, n, g);
    V b = load5(x, n, g + 8);
    if constexpr (kDif) {
      small_stage<true>(a, b, s.lo4, s.hi4, s.back4a, s.back4b, &w4);
      small_stage<true>(a, b, s.lo2, s.hi2, s.back2a, s.back2b, &w2);
      small_stage<true>(a, b, s.lo1, s.hi1, s.back1a, s.back1b, nullptr);
    } else {
      small_stage<false>(a, b, s.lo1, s.hi1, s.back1a, s.back1b, nullptr);
      small_stage<false>(a, b, s.lo2, s.hi2, s.back2a, s.back2b, &w2);
      small_stage<false>(a, b, s.lo4, s.hi4, s.back4a, s.back4b, &w4);
    }
    store5(x, n, g, a);
    store5(x, n, g + 8, b);
  }
}

// All stages of the block [base, base + len) (len ≥ 16): those of half-span
// m ≥ 8 are its butterflies [base/2, (base + len)/2) of each stage.
template <bool kDif>
OSTREL_IFMA void block_stages(std::uint64_t* x, std::size_t n, std::size_t base, std::size_t len,
                              const IfmaNttTables& t) {
  if constexpr (kDif) {
    for (std::size_t m = len / 2; m >= 8; m /= 2)
      stage_range<true>(x, n, m, base / 2, (base + len) / 2, t);
    block_small_stages<true>(x, n, base, len, t);
  } else {
    block_small_stages<false>(x, n, base, len, t);
    for (std::size_t m = 8; m < len; m *= 2)
      stage_range<false>(x, n, m, base / 2, (base + len) / 2, t);
  }
}

// The stages of half-span m ≥ block; see run_wide_stages.
template <bool kDif>
void wide_stages(std::uint64_t* x, std::size_t n, std::size_t block, unsigned threads,
                 const IfmaNttTables& t) {
  run_wide_stages<kDif>(
      n, block, threads,
      [&](std::size_t m, std::size_t q_begin, std::size_t q_end) {
        stage_range<kDif>(x, n, m, q_begin, q_end, t);
      },
      [&](std::size_t base, std::size_t j0, std::size_t m_lo, unsigned g) {
        group_stages<kDif>(x, n, base, j0, m_lo, g, t);
      });
}

template <bool kDif>
void transform(IfmaFrPoly& poly, const IfmaNttTables& tables, unsigned threads) {
  const std::size_t n = poly.size();
  const std::size_t block = std::min(n, kNttBlockSize);
  const unsigned t = threads_for(n, threads);
  std::uint64_t* x = poly.limbs();
  const auto blocks = [&] {
    run_blocks(n, block, t, [&](std::size_t base, std::size_t len) {
      block_stages<kDif>(x, n, base, len, tables);
    });
  };
  if constexpr (kDif) {
    wide_stages<true>(x, n, block, t, tables);
    blocks();
  } else {
    blocks();
    wide_stages<false>(x, n, block, t, tables);
  }
}

// x[i] ← values[i], or with kReversed values[−i mod n], for i in [begin, end).
template <bool kReversed>
OSTREL_IFMA void load_range(const Fr* values, std::uint64_t* x, std::size_t n, std::size_t begin,
                            std::size_t end) {
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const V to_sigma = splat(FrV::kToSigma);
  for (std::size_t i = begin; i < end; i += 8) {
    // Word offsets (four words an element) of the eight elements from base.
    const long long* base;
    __m512i idx;
    if constexpr (kReversed) {
      base = reinterpret_cast<const long long*>(values);
      idx = _mm512_slli_epi64(_mm512_and_si512(_mm512_sub_epi64(bcast(n - i), lanes), bcast(n - 1)),
                              2);
    } else {
      base = reinterpret_cast<const long long*>(values + i);
      idx = _mm512_slli_epi64(lanes, 2);
    }
    const V v = gather_limbs(base, idx);
    store5(x, n, i, mul<FrV>(v, to_sigma));  // ρ·2^264/2^260 = 16ρ: σ, below 1.1r
  }
}

OSTREL_IFMA void store_range(const std::uint64_t* x, std::size_t n, Fr* values, std::size_t begin,
                             std::size_t end) {
  const __m512i idx = _mm512_set_epi64(28, 24, 20, 16, 12, 8, 4, 0);
  const V to_rho = splat(FrV::kToRho);
  for (std::size_t i = begin; i < end; i += 8) {
    const V v = cond_sub(mul<FrV>(load5(x, n, i), to_rho), FrV::kP);  // canonical ρ
    const __m512i w0 = _mm512_or_si512(v.l[0], _mm512_slli_epi64(v.l[1], 52));
    const __m512i w1 =
        _mm512_or_si512(_mm512_srli_epi64(v.l[1], 12), _mm512_slli_epi64(v.l[2], 40));
    const __m512i w2 =
        _mm512_or_si512(_mm512_srli_epi64(v.l[2], 24), _mm512_slli_epi64(v.l[3], 28));
    const __m512i w3 =
        _mm512_or_si512(_mm512_srli_epi64(v.l[3], 36), _mm512_slli_epi64(v.l[4], 16));
    auto* base = reinterpret_cast<long long*>(values + i);
    _mm512_i64scatter_epi64(base + 0, idx, w0, 8);
    _mm512_i64scatter_epi64(base + 1, idx, w1, 8);
    _mm512_i64scatter_epi64(base + 2, idx, w2, 8);
    _mm512_i64scatter_epi64(base + 3, idx, w3, 8);
  }
}

// x[base + i] ← x[base + i]·c·inner[i] for i < len.
OSTREL_IFMA void scale_block(std::uint64_t* x, std::size_t n, std::size_t base, std::size_t len,
                             const Fr& c, const IfmaFrPoly& inner) {
  std::uint64_t limbs[5];
  sigma_limbs(c, limbs, 1);
  const V cv = splat(L52{limbs[0], limbs[1], limbs[2], limbs[3], limbs[4]});
  for (std::size_t i = 0; i < len; i += 8) {
    const V f = mul<FrV>(cv, load5(inner.limbs(), len, i));
    store5(x, n, base + i, mul<FrV>(load5(x, n, base + i), f));
  }
}

// out[k·m + j] (limb k) ← σ(root^j) for j in [begin, end) (multiples of 8),
// canonical: eight lanes at a time, each vector the one before times root^8.
OSTREL_IFMA void fill_powers_range(std::uint64_t* out, std::size_t m, const Fr& root,
                                   std::size_t begin, std::size_t end) {
  std::uint64_t step[5];
  sigma_limbs(root.pow(Limbs{8, 0, 0, 0}), step, 1);
  const V by = splat(L52{step[0], step[1], step[2], step[3], step[4]});
  alignas(64) std::uint64_t first[5 * 8];
  Fr w = root.pow(Limbs{begin, 0, 0, 0});
  for (std::size_t lane = 0; lane < 8; ++lane, w *= root) sigma_limbs(w, first + lane, 8);
  V v = load5(first, 8, 0);
  for (std::size_t j = begin; j < end; j += 8) {
    store5(out, m, j, v);
    v = cond_sub(mul<FrV>(v, by), FrV::kP);
  }
}

// The same for all j < m, in chunks that start from an exact power.
void fill_powers(std::uint64_t* out, std::size_t m, const Fr& root, unsigned threads) {
  constexpr std::size_t kChunk = 1 << 12;
  parallel_for((m + kChunk - 1) / kChunk, threads, [&](std::size_t c, unsigned) {
    fill_powers_range(out, m, root, c * kChunk, std::min(m, (c + 1) * kChunk));
  });
}

// The limb arrays of stage m from those of stage 2m: w_m[j] = w_2m[2j].
OSTREL_IFMA void take_even(const std::uint64_t* in, std::uint64_t* out, std::size_t m) {
  const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  for (unsigned k = 0; k < 5; ++k) {
    const std::uint64_t* from = in + k * 2 * m;
    std::uint64_t* to = out + k * m;
    for (std::size_t j = 0; j < m; j += 8) {
      const __m512i lo = _mm512_load_si512(from + 2 * j);
      const __m512i hi = _mm512_load_si512(from + 2 * j + 8);
      _mm512_store_si512(to + j, _mm512_permutex2var_epi64(lo, even, hi));
    }
  }
}

template <class Body>
void for_blocks(std::size_t n, unsigned threads, Body&& body) {
  constexpr std::size_t kBlock = 1 << 12;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  parallel_for(blocks, threads_for(n, threads),
               [&](std::size_t b, unsigned) { body(b * kBlock, std::min(n, (b + 1) * kBlock)); });
}

}  // namespace

IfmaNttTables::IfmaNttTables(const Fr& root, unsigned log_size, unsigned threads)
    : data_(5 * (std::size_t{1} << log_size) + 80) {
  const std::size_t n = std::size_t{1} << log_size;
  const std::size_t half = n / 2;
  // w_m[j] = root^(j·n/2m).
  for (std::size_t m : {1, 2, 4}) {
    std::uint64_t* out = data_.data() + stage_offset(m);
    for (std::size_t lane = 0; lane < 8; ++lane) {
      sigma_limbs(root.pow(Limbs{lane % m * (n / (2 * m)), 0, 0, 0}), out + lane, 8);
    }
  }
  if (half < 8) return;
  fill_powers(data_.data() + stage_offset(half), half, root, threads_for(half, threads));
  // w_m[j] = w_2m[2j]: the even entries of the stage above.
  for (std::size_t m = half / 2; m >= 8; m /= 2) {
    take_even(data_.data() + stage_offset(2 * m), data_.data() + stage_offset(m), m);
  }
}

const std::uint64_t* IfmaNttTables::stage(std::size_t m) const noexcept {
  return data_.data() + stage_offset(m);
}

void ifma_load(std::span<const Fr> values, IfmaFrPoly& poly, unsigned threads) {
  const std::size_t n = poly.size();
  for_blocks(n, threads, [&](std::size_t b, std::size_t e) {
    load_range<false>(values.data(), poly.limbs(), n, b, e);
  });
}

void ifma_load_reversed(std::span<const Fr> values, IfmaFrPoly& poly, unsigned threads) {
  const std::size_t n = poly.size();
  for_blocks(n, threads, [&](std::size_t b, std::size_t e) {
    load_range<true>(values.data(), poly.limbs(), n, b, e);
  });
}

void ifma_store(const IfmaFrPoly& poly, std::span<Fr> values, unsigned threads) {
  const std::size_t n = poly.size();
  for_blocks(n, threads, [&](std::size_t b, std::size_t e) {
    store_range(poly.limbs(), n, values.data(), b, e);
  });
}

void ifma_dif(IfmaFrPoly& poly, const IfmaNttTables& tables, unsigned threads) {
  transform<true>(poly, tables, threads);
}

void ifma_dit(IfmaFrPoly& poly, const IfmaNttTables& tables, unsigned threads) {
  transform<false>(poly, tables, threads);
}

void ifma_coset_reevaluate(IfmaFrPoly& poly, const IfmaNttTables& forward,
                           std::span<const Fr> outer, const IfmaFrPoly& inner, unsigned threads) {
  const std::size_t n = poly.size();
  const std::size_t block = inner.size();
  const unsigned t = threads_for(n, threads);
  std::uint64_t* x = poly.limbs();
  wide_stages<true>(x, n, block, t, forward);
  run_blocks(n, block, t, [&](std::size_t base, std::size_t len) {
    block_stages<true>(x, n, base, len, forward);
    scale_block(x, n, base, len, outer[base / block], inner);
    block_stages<false>(x, n, base, len, forward);
  });
  wide_stages<false>(x, n, block, t, forward);
}

}  // namespace ostrel::bn254::detail
