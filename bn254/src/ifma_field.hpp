#pragma once
// Eight field elements at a time with AVX-512 IFMA: each element in five
// 52-bit limbs (one 64-bit lane per element per limb), held in Montgomery
// form for R = 2^260 ("σ form": x·2^260 mod m), which the 52-bit
// multiply-add instructions compute natively. The storage form of this
// library (Montgomery for R = 2^256, ρ = x·2^256 mod m) becomes σ = 16ρ by a
// shift of its bits.
//
// Values are reduced lazily: a product is below a·b/2^260 + m for inputs a, b,
// so inputs whose bounds multiply to at most 64m² give a result below 1.8m
// (m < 2^254). Limbs are "normalised" when limbs 0–3 are in [0, 2^52) and the
// value is non-negative; products take normalised inputs only.
//
// Every function that uses AVX-512 carries the target attribute and may run
// only after ifma_available() said yes. Internal to this library.

// GCC 12's AVX-512 shift intrinsics start from an undefined vector, which
// -Wuninitialized and -Wmaybe-uninitialized report inside the intrinsic
// headers. (Only the translation units of the 8-lane code include this.)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "ostrel/bn254/field.hpp"

namespace ostrel::bn254::detail {

#define OSTREL_IFMA __attribute__((target("avx512f,avx512ifma")))
#define OSTREL_IFMA_INLINE __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

// True when the processor has AVX-512F and AVX-512 IFMA (checked once).
[[nodiscard]] bool ifma_available() noexcept;

constexpr std::uint64_t kMask52 = (std::uint64_t{1} << 52) - 1;
using Wide = std::array<std::uint64_t, 5>;  // a number below 2^320, little-endian words
using L52 = std::array<std::uint64_t, 5>;   // the same in 52-bit limbs (below 2^260)

constexpr L52 to52(const Wide& w) {
  L52 out{};
  for (unsigned k = 0; k < 5; ++k) {
    const unsigned bit = 52 * k;
    const unsigned word = bit / 64;
    const unsigned off = bit % 64;
    std::uint64_t v = w[word] >> off;
    if (off > 12 && word + 1 < 5) v |= w[word + 1] << (64 - off);
    out[k] = v & kMask52;
  }
  return out;
}

constexpr Wide widen(const Limbs& v) {
  return Wide{v[0], v[1], v[2], v[3], 0};
}

constexpr Wide shifted(const Limbs& v, unsigned s) {
  Wide out{};
  for (unsigned k = 0; k < 5; ++k) {
    const std::uint64_t lo = k < 4 ? v[k] << s : 0;
    const std::uint64_t hi = k > 0 ? v[k - 1] >> (64 - s) : 0;
    out[k] = lo | hi;
  }
  return out;
}

// Canonical ρ (below p) → 16ρ in 52-bit limbs.
inline void rho_to_sigma(const Limbs& r, std::uint64_t* out, std::size_t stride) {
  out[0 * stride] = (r[0] << 4) & kMask52;
  out[1 * stride] = ((r[0] >> 48) | (r[1] << 16)) & kMask52;
  out[2 * stride] = ((r[1] >> 36) | (r[2] << 28)) & kMask52;
  out[3 * stride] = ((r[2] >> 24) | (r[3] << 40)) & kMask52;
  out[4 * stride] = r[3] >> 12;
}

// 52-bit limbs of a value below 2^256 → 64-bit words.
inline Limbs from52(const std::uint64_t* l) {
  return Limbs{l[0] | (l[1] << 52), (l[1] >> 12) | (l[2] << 40), (l[2] >> 24) | (l[3] << 28),
               (l[3] >> 36) | (l[4] << 16)};
}

inline void plain_to52(const Limbs& v, std::uint64_t* out) {
  const L52 l = to52(widen(v));
  std::copy(l.begin(), l.end(), out);
}

// The constants of one modulus for the 8-lane product.
template <class Params>
struct Ifma {
  static constexpr L52 kP = to52(widen(Params::kModulus));
  static constexpr std::uint64_t kInv = Params::kInv & kMask52;  // −m⁻¹ mod 2^52
  static constexpr L52 kP2 = to52(shifted(Params::kModulus, 1));
  static constexpr L52 kP4 = to52(shifted(Params::kModulus, 2));
  static constexpr L52 kP16 = to52(shifted(Params::kModulus, 4));
  static constexpr L52 kP32 = to52(shifted(Params::kModulus, 5));
  // ×(2^256 mod m) turns σ into ρ; ×(2^264 mod m) turns ρ into σ; ×1 turns σ
  // into the plain value.
  static constexpr L52 kToRho = to52(widen(Params::kR1));
  static constexpr L52 kToSigma = to52(widen(MontField<Params>::from_u64(256).montgomery()));
  static constexpr L52 kOneSigma = to52(widen(MontField<Params>::from_u64(16).montgomery()));
  static constexpr L52 kPlainOne = {1, 0, 0, 0, 0};
};

struct V {
  __m512i l[5];
};

OSTREL_IFMA_INLINE __m512i bcast(std::uint64_t v) {
  return _mm512_set1_epi64(static_cast<long long>(v));
}

OSTREL_IFMA_INLINE V splat(const L52& c) {
  V v;
  for (unsigned k = 0; k < 5; ++k) v.l[k] = bcast(c[k]);
  return v;
}

// Eight 4-word values, lane l's at base + idx[l] (in words), as 52-bit limbs.
OSTREL_IFMA_INLINE V gather_limbs(const long long* base, __m512i idx) {
  const __m512i mask = bcast(kMask52);
  const __m512i w0 = _mm512_i64gather_epi64(idx, base + 0, 8);
  const __m512i w1 = _mm512_i64gather_epi64(idx, base + 1, 8);
  const __m512i w2 = _mm512_i64gather_epi64(idx, base + 2, 8);
  const __m512i w3 = _mm512_i64gather_epi64(idx, base + 3, 8);
  V v;
  v.l[0] = _mm512_and_si512(w0, mask);
  v.l[1] =
      _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w0, 52), _mm512_slli_epi64(w1, 12)), mask);
  v.l[2] =
      _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w1, 40), _mm512_slli_epi64(w2, 24)), mask);
  v.l[3] =
      _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w2, 28), _mm512_slli_epi64(w3, 36)), mask);
  v.l[4] = _mm512_srli_epi64(w3, 16);
  return v;
}

// a·b·2^−260 mod p, limbs normalised; < a·b/2^260 + p. Inputs normalised
// (limbs below 2^52).
template <class M>
OSTREL_IFMA_INLINE V mul(const V& a, const V& b) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i t[10];
#pragma GCC unroll 10
  for (unsigned k = 0; k < 10; ++k) t[k] = zero;
#pragma GCC unroll 5
  for (unsigned i = 0; i < 5; ++i) {
#pragma GCC unroll 5
    for (unsigned j = 0; j < 5; ++j) {
      t[i + j] = _mm512_madd52lo_epu64(t[i + j], a.l[i], b.l[j]);
      t[i + j + 1] = _mm512_madd52hi_epu64(t[i + j + 1], a.l[i], b.l[j]);
    }
  }
  const __m512i inv = bcast(M::kInv);
#pragma GCC unroll 5
  for (unsigned i = 0; i < 5; ++i) {
    const __m512i q = _mm512_madd52lo_epu64(zero, t[i], inv);
#pragma GCC unroll 5
    for (unsigned j = 0; j < 5; ++j) {
      t[i + j] = _mm512_madd52lo_epu64(t[i + j], q, bcast(M::kP[j]));
      t[i + j + 1] = _mm512_madd52hi_epu64(t[i + j + 1], q, bcast(M::kP[j]));
    }
    t[i + 1] = _mm512_add_epi64(t[i + 1], _mm512_srli_epi64(t[i], 52));
  }
  const __m512i mask = bcast(kMask52);
  V r;
  __m512i carry = zero;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) {
    const __m512i v = _mm512_add_epi64(t[5 + k], carry);
    r.l[k] = k < 4 ? _mm512_and_si512(v, mask) : v;
    carry = _mm512_srli_epi64(v, 52);
  }
  return r;
}

// Carries of a limb-wise sum or difference (limbs may be negative), so that
// limbs 0–3 are in [0, 2^52); the value must be non-negative.
OSTREL_IFMA_INLINE void normalize(V& v) {
  const __m512i mask = bcast(kMask52);
#pragma GCC unroll 4
  for (unsigned k = 0; k < 4; ++k) {
    const __m512i c = _mm512_srai_epi64(v.l[k], 52);
    v.l[k] = _mm512_and_si512(v.l[k], mask);
    v.l[k + 1] = _mm512_add_epi64(v.l[k + 1], c);
  }
}

// a + c − b, normalised (c a constant large enough to keep it positive).
OSTREL_IFMA_INLINE V add_sub(const V& a, const L52& c, const V& b) {
  V r;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) {
    r.l[k] = _mm512_sub_epi64(_mm512_add_epi64(a.l[k], bcast(c[k])), b.l[k]);
  }
  normalize(r);
  return r;
}

// a + b, normalised.
OSTREL_IFMA_INLINE V add(const V& a, const V& b) {
  V r;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) r.l[k] = _mm512_add_epi64(a.l[k], b.l[k]);
  normalize(r);
  return r;
}

// a + c − b − d, normalised.
OSTREL_IFMA_INLINE V add_sub2(const V& a, const L52& c, const V& b, const V& d) {
  V r;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) {
    r.l[k] =
        _mm512_sub_epi64(_mm512_sub_epi64(_mm512_add_epi64(a.l[k], bcast(c[k])), b.l[k]), d.l[k]);
  }
  normalize(r);
  return r;
}

// a − c when that is non-negative, else a (a normalised).
OSTREL_IFMA_INLINE V cond_sub(const V& a, const L52& c) {
  V t;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) t.l[k] = _mm512_sub_epi64(a.l[k], bcast(c[k]));
  normalize(t);
  const __mmask8 keep = _mm512_cmpge_epi64_mask(t.l[4], _mm512_setzero_si512());
  V r;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) r.l[k] = _mm512_mask_blend_epi64(keep, a.l[k], t.l[k]);
  return r;
}

OSTREL_IFMA_INLINE __mmask8 is_zero(const V& a) {
  const __m512i o = _mm512_or_si512(_mm512_or_si512(a.l[0], a.l[1]),
                                    _mm512_or_si512(_mm512_or_si512(a.l[2], a.l[3]), a.l[4]));
  return _mm512_cmpeq_epi64_mask(o, _mm512_setzero_si512());
}

OSTREL_IFMA_INLINE V blend(__mmask8 m, const V& a, const V& b) {
  V r;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) r.l[k] = _mm512_mask_blend_epi64(m, a.l[k], b.l[k]);
  return r;
}

OSTREL_IFMA_INLINE V load_vec(const std::uint64_t* base) {
  V v;
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) v.l[k] = _mm512_load_si512(base + 8 * k);
  return v;
}

OSTREL_IFMA_INLINE void store_vec(std::uint64_t* base, const V& v) {
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) _mm512_store_si512(base + 8 * k, v.l[k]);
}

}  // namespace ostrel::bn254::detail
