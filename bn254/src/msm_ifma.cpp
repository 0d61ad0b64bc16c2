#include "msm_ifma.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "bucket_rounds.hpp"
#include "ifma_field.hpp"
#include "ostrel/bn254/parallel.hpp"

// Field elements in the 8-lane σ form of ifma_field.hpp; an element of Fq2 is
// two of them (c0, c1). Bounds, tracked in the comments, per component:
// stored coordinates (points, bucket sums, level items) below 2p; products
// of inputs below 2p and 4p (sums below 4p and 8p for the Karatsuba middle
// term) come out below 1.4p, and Fq2 products are reduced below 2p.
//
// Item layout (one column per limb, one row per item): x component c at
// columns 5c..5c+4, y component c at columns 5D + 5c..5D + 5c + 4.

namespace ostrel::bn254::detail {

bool ifma_available() noexcept {
#if defined(__x86_64__)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  }();
  return available;
#else
  return false;
#endif
}

namespace {

using FqV = Ifma<FqParams>;
constexpr std::size_t kBatchVectors = 512;  // 4096 additions share one inversion
static_assert(IfmaBuckets<1>::kRound == 8 * kBatchVectors);
constexpr Fq kInv16 = Fq::from_u64(16).inverse();
constexpr Fq kSixteen = Fq::from_u64(16);

constexpr std::size_t round_up(std::size_t v, std::size_t m) {
  return (v + m - 1) / m * m;
}

// --- scalar helpers (conversions, rare cases) --------------------------------

// The σ form of a canonical ρ, reduced below p: 16ρ minus the right multiple of p.
void canonical_sigma(const Limbs& rho, std::uint64_t* out, std::size_t stride) {
  static constexpr Wide kMultiples[4] = {shifted(FqParams::kModulus, 3),
                                         shifted(FqParams::kModulus, 2),
                                         shifted(FqParams::kModulus, 1), widen(FqParams::kModulus)};
  Wide v = shifted(rho, 4);
  // Subtract each multiple where it fits, without branches (whether it fits
  // is a coin toss for every point).
  for (const Wide& m : kMultiples) {
    Wide r;
    unsigned char borrow = 0;
    for (int i = 0; i < 5; ++i) {
      unsigned long long d;
      borrow = _subborrow_u64(borrow, v[i], m[i], &d);
      r[i] = d;
    }
    const std::uint64_t keep = std::uint64_t{0} - borrow;  // all ones: it did not fit
    for (int i = 0; i < 5; ++i) v[i] = (v[i] & keep) | (r[i] & ~keep);
  }
  const L52 l = to52(v);
  for (unsigned k = 0; k < 5; ++k) out[k * stride] = l[k];
}

// The element of Fq held by 52-bit limbs l (any value below 2^260). Slow; for
// rare cases only.
Fq sigma_value(const std::uint64_t* l, std::size_t stride) {
  std::uint64_t words[5] = {};
  for (unsigned k = 0; k < 5; ++k) {
    const unsigned bit = 52 * k;
    const unsigned word = bit / 64;
    const unsigned off = bit % 64;
    const std::uint64_t v = l[k * stride] & kMask52;
    words[word] |= v << off;
    if (off > 12) words[word + 1] |= v >> (64 - off);
  }
  const std::uint64_t* m = FqParams::kModulus.data();
  for (;;) {  // the value is below 2^260 < 128p
    bool ge = words[4] != 0;
    if (!ge) {
      ge = true;
      for (int i = 3; i >= 0; --i) {
        if (words[i] != m[i]) {
          ge = words[i] > m[i];
          break;
        }
      }
    }
    if (!ge) break;
    unsigned char borrow = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned long long r;
      borrow = _subborrow_u64(borrow, words[i], m[i], &r);
      words[i] = r;
    }
    words[4] -= borrow;
  }
  return Fq::from_montgomery(Limbs{words[0], words[1], words[2], words[3]}) * kInv16;
}

void store_value(const Fq& x, std::uint64_t* out, std::size_t stride) {
  const L52 l = to52(widen((kSixteen * x).montgomery()));  // σ(x) = ρ(16x), canonical
  for (unsigned k = 0; k < 5; ++k) out[k * stride] = l[k];
}

template <unsigned D>
typename IfmaGroup<D>::Field field_value(const std::uint64_t* base, std::size_t stride) {
  if constexpr (D == 1) {
    return sigma_value(base, stride);
  } else {
    return Fq2{sigma_value(base, stride), sigma_value(base + 5 * stride, stride)};
  }
}

template <unsigned D>
void store_field(const typename IfmaGroup<D>::Field& x, std::uint64_t* out, std::size_t stride) {
  if constexpr (D == 1) {
    store_value(x, out, stride);
  } else {
    store_value(x.c0, out, stride);
    store_value(x.c1, out + 5 * stride, stride);
  }
}

template <unsigned D>
void copy_item(const std::uint64_t* src, std::size_t src_cap, std::size_t from, std::uint64_t* dst,
               std::size_t dst_cap, std::size_t to) {
  for (unsigned k = 0; k < 10 * D; ++k) dst[k * dst_cap + to] = src[k * src_cap + from];
}

template <unsigned D>
void zero_item(std::uint64_t* dst, std::size_t cap, std::size_t at) {
  for (unsigned k = 0; k < 10 * D; ++k) dst[k * cap + at] = 0;
}

// The point at infinity is stored as zeros. A finite point never has y ≡ 0
// (neither group has points of order 2), so its stored y is never all zeros.
template <unsigned D>
bool item_is_infinity(const std::uint64_t* base, std::size_t cap, std::size_t at) {
  std::uint64_t o = 0;
  for (unsigned k = 5 * D; k < 10 * D; ++k) o |= base[k * cap + at];
  return o == 0;
}

// Item `ref` of the converted points (negated when bit 31 is set) → dst[at].
template <unsigned D>
void load_item(const IfmaPoints<D>& points, std::uint32_t ref, std::uint64_t* dst, std::size_t cap,
               std::size_t at) {
  const std::uint64_t* p = points.item(ref & 0x7fffffffu);
  for (unsigned k = 0; k < 5 * D; ++k) dst[k * cap + at] = p[k];
  if ((ref >> 31) == 0) {
    for (unsigned k = 5 * D; k < 10 * D; ++k) dst[k * cap + at] = p[k];
    return;
  }
  // −y as p − y per component (components canonical, so the result is in (0, p]).
  for (unsigned c = 0; c < D; ++c) {
    std::int64_t carry = 0;
    for (unsigned k = 0; k < 5; ++k) {
      const unsigned col = 5 * D + 5 * c + k;
      const std::int64_t v =
          static_cast<std::int64_t>(FqV::kP[k]) - static_cast<std::int64_t>(p[col]) + carry;
      if (k < 4) {
        dst[col * cap + at] = static_cast<std::uint64_t>(v) & kMask52;
        carry = v >> 52;
      } else {
        dst[col * cap + at] = static_cast<std::uint64_t>(v);
      }
    }
  }
}

// --- 8-lane arithmetic over Fq and Fq2 -------------------------------------

template <unsigned D>
struct E {
  V c[D];
};

OSTREL_IFMA_INLINE V mulq(const V& a, const V& b) {
  return mul<FqV>(a, b);
}

// a·b for components of a below 2p and of b below 4p; result below 2p.
template <unsigned D>
OSTREL_IFMA_INLINE E<D> emul(const E<D>& a, const E<D>& b) {
  if constexpr (D == 1) {
    return E<D>{{mulq(a.c[0], b.c[0])}};  // < 1.1p
  } else {
    const V v0 = mulq(a.c[0], b.c[0]);                            // < 1.1p
    const V v1 = mulq(a.c[1], b.c[1]);                            // < 1.1p
    const V v2 = mulq(add(a.c[0], a.c[1]), add(b.c[0], b.c[1]));  // (4p·8p) < 1.4p
    E<D> r;
    r.c[0] = cond_sub(add_sub(v0, FqV::kP2, v1), FqV::kP2);  // v0 − v1 + 2p < 3.1p → < 2p
    r.c[1] = cond_sub(cond_sub(add_sub2(v2, FqV::kP4, v0, v1), FqV::kP4), FqV::kP2);  // < 2p
    return r;
  }
}

// a² for components below 2p; result below 2p.
template <unsigned D>
OSTREL_IFMA_INLINE E<D> esq(const E<D>& a) {
  if constexpr (D == 1) {
    return E<D>{{mulq(a.c[0], a.c[0])}};
  } else {
    E<D> r;
    r.c[0] = mulq(add(a.c[0], a.c[1]), add_sub(a.c[0], FqV::kP2, a.c[1]));  // (4p·4p) < 1.2p
    r.c[1] = mulq(add(a.c[0], a.c[0]), a.c[1]);                             // (4p·2p) < 1.1p
    return r;
  }
}

// a + c − b per component (normalised).
template <unsigned D>
OSTREL_IFMA_INLINE E<D> esub(const E<D>& a, const L52& c, const E<D>& b) {
  E<D> r;
  for (unsigned i = 0; i < D; ++i) r.c[i] = add_sub(a.c[i], c, b.c[i]);
  return r;
}

template <unsigned D>
OSTREL_IFMA_INLINE E<D> ecsub(const E<D>& a, const L52& c) {
  E<D> r;
  for (unsigned i = 0; i < D; ++i) r.c[i] = cond_sub(a.c[i], c);
  return r;
}

template <unsigned D>
OSTREL_IFMA_INLINE __mmask8 ezero(const E<D>& a) {
  __mmask8 m = 0xff;
  for (unsigned i = 0; i < D; ++i) m &= is_zero(a.c[i]);
  return m;
}

template <unsigned D>
OSTREL_IFMA_INLINE E<D> eblend(__mmask8 m, const E<D>& a, const E<D>& b) {
  E<D> r;
  for (unsigned i = 0; i < D; ++i) r.c[i] = blend(m, a.c[i], b.c[i]);
  return r;
}

template <unsigned D>
OSTREL_IFMA_INLINE E<D> eone() {
  E<D> r;
  r.c[0] = splat(FqV::kOneSigma);
  for (unsigned i = 1; i < D; ++i) r.c[i] = splat(L52{});
  return r;
}

template <unsigned D>
OSTREL_IFMA_INLINE E<D> eload(const std::uint64_t* base) {
  E<D> r;
  for (unsigned i = 0; i < D; ++i) r.c[i] = load_vec(base + 40 * i);
  return r;
}

template <unsigned D>
OSTREL_IFMA_INLINE void estore(std::uint64_t* base, const E<D>& v) {
  for (unsigned i = 0; i < D; ++i) store_vec(base + 40 * i, v.c[i]);
}

// Items 16v..16v+15 of a level: x and y of the even (left) and odd (right) ones.
template <unsigned D>
OSTREL_IFMA_INLINE void load_pairs(const std::uint64_t* soa, std::size_t cap, std::size_t v,
                                   E<D>& x1, E<D>& y1, E<D>& x2, E<D>& y2) {
  const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  for (unsigned i = 0; i < D; ++i) {
#pragma GCC unroll 5
    for (unsigned k = 0; k < 5; ++k) {
      const std::uint64_t* xb = soa + (5 * i + k) * cap + 16 * v;
      const std::uint64_t* yb = soa + (5 * D + 5 * i + k) * cap + 16 * v;
      const __m512i xlo = _mm512_load_si512(xb);
      const __m512i xhi = _mm512_load_si512(xb + 8);
      const __m512i ylo = _mm512_load_si512(yb);
      const __m512i yhi = _mm512_load_si512(yb + 8);
      x1.c[i].l[k] = _mm512_permutex2var_epi64(xlo, even, xhi);
      x2.c[i].l[k] = _mm512_permutex2var_epi64(xlo, odd, xhi);
      y1.c[i].l[k] = _mm512_permutex2var_epi64(ylo, even, yhi);
      y2.c[i].l[k] = _mm512_permutex2var_epi64(ylo, odd, yhi);
    }
  }
}

// Forward pass over vectors [vb, ve): prefix products of the denominators
// x2 − x1 (1 for lanes with a point at infinity or marked exotic). Returns
// the lane products.
template <unsigned D>
OSTREL_IFMA E<D> forward_pass(const std::uint64_t* in, std::size_t cap, std::size_t vb,
                              std::size_t ve, const std::uint8_t* exotic, std::uint64_t* prefix,
                              std::uint64_t* dens) {
  const E<D> one = eone<D>();
  E<D> acc = one;
  for (std::size_t v = vb; v < ve; ++v) {
    E<D> x1, y1, x2, y2;
    load_pairs<D>(in, cap, v, x1, y1, x2, y2);
    const __mmask8 special = ezero<D>(y1) | ezero<D>(y2) | exotic[v - vb];
    E<D> den = esub<D>(x2, FqV::kP2, x1);  // < 4p
    den = eblend<D>(special, den, one);
    estore<D>(dens + (v - vb) * 40 * D, den);
    estore<D>(prefix + (v - vb) * 40 * D, acc);
    acc = emul<D>(acc, den);  // < 2p
  }
  return acc;
}

// The lanes of v (components below 2p) as field elements.
template <unsigned D>
OSTREL_IFMA void lanes_to_field(const E<D>& v, typename IfmaGroup<D>::Field* out) {
  alignas(64) std::uint64_t l[D][5][8];
  for (unsigned i = 0; i < D; ++i) {
    const V r = cond_sub(mulq(v.c[i], splat(FqV::kToRho)), FqV::kP);  // canonical ρ
    for (unsigned k = 0; k < 5; ++k) _mm512_store_si512(l[i][k], r.l[k]);
  }
  for (unsigned lane = 0; lane < 8; ++lane) {
    Fq c[D];
    for (unsigned i = 0; i < D; ++i) {
      const std::uint64_t limbs[5] = {l[i][0][lane], l[i][1][lane], l[i][2][lane], l[i][3][lane],
                                      l[i][4][lane]};
      c[i] = Fq::from_montgomery(from52(limbs));
    }
    if constexpr (D == 1) {
      out[lane] = c[0];
    } else {
      out[lane] = Fq2{c[0], c[1]};
    }
  }
}

// Field elements (one per lane) → σ form below 1.1p.
template <unsigned D>
OSTREL_IFMA E<D> field_to_lanes(const typename IfmaGroup<D>::Field* in) {
  alignas(64) std::uint64_t l[D][5][8];
  for (unsigned lane = 0; lane < 8; ++lane) {
    for (unsigned i = 0; i < D; ++i) {
      Fq c;
      if constexpr (D == 1) {
        c = in[lane];
      } else {
        c = i == 0 ? in[lane].c0 : in[lane].c1;
      }
      std::uint64_t limbs[5];
      plain_to52(c.montgomery(), limbs);
      for (unsigned k = 0; k < 5; ++k) l[i][k][lane] = limbs[k];
    }
  }
  E<D> v;
  for (unsigned i = 0; i < D; ++i) {
    V r;
    for (unsigned k = 0; k < 5; ++k) r.l[k] = _mm512_load_si512(l[i][k]);
    v.c[i] = mulq(r, splat(FqV::kToSigma));
  }
  return v;
}

template <unsigned D>
OSTREL_IFMA void backward_pass(E<D> inv, std::size_t count, std::uint64_t* prefix,
                               const std::uint64_t* dens) {
  for (std::size_t i = count; i-- > 0;) {
    const E<D> t = emul<D>(inv, eload<D>(prefix + i * 40 * D));  // < 2p
    inv = emul<D>(inv, eload<D>(dens + i * 40 * D));             // < 2p
    estore<D>(prefix + i * 40 * D, t);
  }
}

// x3 = λ² − x1 − x2, y3 = λ(x1 − x3) − y1 with λ = (y2 − y1)·inv; lanes with a
// point at infinity take the other point.
template <unsigned D>
OSTREL_IFMA void apply_pass(const std::uint64_t* in, std::size_t in_cap, std::size_t vb,
                            std::size_t ve, const std::uint64_t* inverses, std::uint64_t* out,
                            std::size_t out_cap) {
  for (std::size_t v = vb; v < ve; ++v) {
    E<D> x1, y1, x2, y2;
    load_pairs<D>(in, in_cap, v, x1, y1, x2, y2);
    const __mmask8 inf1 = ezero<D>(y1);
    const __mmask8 inf2 = ezero<D>(y2);
    const E<D> t = eload<D>(inverses + (v - vb) * 40 * D);
    const E<D> lambda = emul<D>(t, esub<D>(y2, FqV::kP2, y1));  // < 2p
    const E<D> l2 = esq<D>(lambda);                             // < 2p
    E<D> x3;
    for (unsigned i = 0; i < D; ++i) {
      x3.c[i] = add_sub2(l2.c[i], FqV::kP4, x1.c[i], x2.c[i]);  // < 6p
    }
    x3 = ecsub<D>(ecsub<D>(x3, FqV::kP4), FqV::kP2);            // < 2p
    const E<D> m = emul<D>(lambda, esub<D>(x1, FqV::kP2, x3));  // < 2p
    E<D> y3 = ecsub<D>(esub<D>(m, FqV::kP2, y1), FqV::kP2);     // < 2p
    x3 = eblend<D>(inf1, eblend<D>(inf2, x3, x1), x2);
    y3 = eblend<D>(inf1, eblend<D>(inf2, y3, y1), y2);
    for (unsigned i = 0; i < D; ++i) {
#pragma GCC unroll 5
      for (unsigned k = 0; k < 5; ++k) {
        _mm512_store_si512(out + (5 * i + k) * out_cap + 8 * v, x3.c[i].l[k]);
        _mm512_store_si512(out + (5 * D + 5 * i + k) * out_cap + 8 * v, y3.c[i].l[k]);
      }
    }
  }
}

// in[2g] + in[2g+1] for two finite points with equal x (a doubling or the
// point at infinity), with the portable field arithmetic.
template <unsigned D>
void exotic_pair(const std::uint64_t* in, std::size_t in_cap, std::size_t g, std::uint64_t* out,
                 std::size_t out_cap) {
  using F = typename IfmaGroup<D>::Field;
  const F x1 = field_value<D>(in + 2 * g, in_cap);
  const F y1 = field_value<D>(in + 5 * D * in_cap + 2 * g, in_cap);
  const F y2 = field_value<D>(in + 5 * D * in_cap + 2 * g + 1, in_cap);
  if (!(y1 == y2) || y1.is_zero()) {
    zero_item<D>(out, out_cap, g);
    return;
  }
  const F xx = x1.square();
  const F lambda = (xx.dbl() + xx) * y1.dbl().inverse();
  const F x3 = lambda.square() - x1.dbl();
  const F y3 = lambda * (x1 - x3) - y1;
  store_field<D>(x3, out + g, out_cap);
  store_field<D>(y3, out + 5 * D * out_cap + g, out_cap);
}

template <unsigned D>
OSTREL_IFMA void export_group(const std::uint64_t* src, std::size_t cap, std::size_t at,
                              typename IfmaGroup<D>::Field* dst) {
  E<D> v;
  for (unsigned i = 0; i < D; ++i) {
    for (unsigned k = 0; k < 5; ++k) v.c[i].l[k] = _mm512_load_si512(src + (5 * i + k) * cap + at);
  }
  lanes_to_field<D>(v, dst);
}

}  // namespace

// --- the classes ------------------------------------------------------------

// Items [begin, end) of IfmaPoints: points[order[i]] into out + kLimbs·i,
// eight points at a time: each coordinate's words gathered from the eight
// points, cut into 52-bit limbs, taken to the σ form by one product
// (ρ·2^264·2^−260 = 16ρ) and reduced below p, then scattered into the items.
template <unsigned D>
OSTREL_IFMA void convert_points(const std::uint8_t* points, const std::uint32_t* order,
                                std::size_t begin, std::size_t end, std::uint64_t* out) {
  constexpr unsigned kLimbs = 10 * D;
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const V to_sigma = splat(FqV::kToSigma);
  const auto* words = reinterpret_cast<const long long*>(points);
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    // Word offsets of the eight points, and of their items (products of
    // 32-bit values).
    const __m512i from = _mm512_mul_epu32(
        _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(order + i))),
        bcast(8 * D));
    const __m512i to = _mm512_mul_epu32(_mm512_add_epi64(lanes, bcast(i)), bcast(kLimbs));
    for (unsigned c = 0; c < 2 * D; ++c) {  // x.c0 (x.c1) y.c0 (y.c1)
      const V v = gather_limbs(words, _mm512_add_epi64(from, bcast(4 * c)));
      const V sigma = cond_sub(mul<FqV>(v, to_sigma), FqV::kP);
      for (unsigned k = 0; k < 5; ++k) {
        _mm512_i64scatter_epi64(out, _mm512_add_epi64(to, bcast(5 * c + k)), sigma.l[k], 8);
      }
    }
  }
  for (; i < end; ++i) {
    const std::uint8_t* p = points + std::size_t{order[i]} * 64 * D;
    for (unsigned c = 0; c < 2 * D; ++c) {
      Limbs rho;
      std::memcpy(rho.data(), p + 32 * c, 32);
      canonical_sigma(rho, out + std::size_t{kLimbs} * i + 5 * c, 1);
    }
  }
}

template <unsigned D>
IfmaPoints<D>::IfmaPoints(const std::uint8_t* points, const std::uint32_t* order, std::size_t count,
                          unsigned threads)
    : data_(std::size_t{kLimbs} * count), base_(data_.data()) {
  constexpr std::size_t kBlock = 4096;
  parallel_for((count + kBlock - 1) / kBlock, threads, [&](std::size_t blk, unsigned) {
    convert_points<D>(points, order, blk * kBlock, std::min(count, (blk + 1) * kBlock),
                      data_.data());
  });
}

void ifma_convert_g1(const std::uint8_t* points, std::size_t count, std::uint64_t* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned c = 0; c < 2; ++c) {
      Limbs rho;
      std::memcpy(rho.data(), points + 64 * i + 32 * c, 32);
      canonical_sigma(rho, out + 10 * i + 5 * c, 1);
    }
  }
}

template <unsigned D>
typename IfmaBuckets<D>::Soa IfmaBuckets<D>::make_soa(std::size_t capacity) {
  Soa s;
  s.capacity = round_up(capacity, 16);
  s.data = LargeArray<std::uint64_t>(std::size_t{kLimbs} * s.capacity);
  return s;
}

template <unsigned D>
IfmaBuckets<D>::IfmaBuckets(std::size_t buckets, std::size_t chunk)
    : in_use_(buckets),
      acc_(make_soa(buckets)),
      // Room for a chunk with its bucket sums and padding, and for the bit
      // segments of weighted_sum (each bucket in at most bit_width segments).
      in_(make_soa(
          std::max(chunk + 2 * buckets + 16, buckets * (std::bit_width(buckets) + 1) + 64))),
      out_(make_soa(in_.capacity / 2)),
      results_(make_soa(64)),
      prefix_(kBatchVectors * 40 * D),
      dens_(kBatchVectors * 40 * D),
      exotic_(kBatchVectors),
      seg_start_(buckets),
      seg_len_(buckets),
      active_(buckets),
      acc_items_(std::size_t{kLimbs} * buckets),
      deferred_(chunk),
      round_buckets_(kRound),
      busy_(buckets) {}

template <unsigned D>
void IfmaBuckets<D>::to_items() {
  if (in_items_) return;
  const std::uint64_t* acc = acc_.data.data();
  for (std::size_t b = 0; b < in_use_; ++b) copy_item<D>(acc, acc_.capacity, b, item(b), 1, 0);
  in_items_ = true;
}

template <unsigned D>
void IfmaBuckets<D>::to_columns() {
  if (!in_items_) return;
  std::uint64_t* acc = acc_.data.data();
  for (std::size_t b = 0; b < in_use_; ++b) copy_item<D>(item(b), 1, 0, acc, acc_.capacity, b);
  in_items_ = false;
}

template <unsigned D>
void IfmaBuckets<D>::clear(std::size_t count) noexcept {
  in_use_ = count;
  in_items_ = false;
  std::uint64_t* acc = acc_.data.data();
  for (unsigned k = 0; k < kLimbs; ++k) {
    std::fill(acc + k * acc_.capacity, acc + k * acc_.capacity + count, 0);
  }
}

template <unsigned D>
template <class Done>
void IfmaBuckets<D>::reduce(std::size_t pos, std::size_t active, Done&& done) {
  std::uint64_t* in = in_.data.data();
  const std::uint64_t* out = out_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t out_cap = out_.capacity;
  while (active != 0) {
    const std::size_t padded = round_up(pos, 16);
    for (; pos < padded; ++pos) zero_item<D>(in, in_cap, pos);
    add_pairs(padded / 2);
    // The next level: segments of half the length, again padded to even.
    pos = 0;
    std::size_t keep = 0;
    for (std::size_t a = 0; a < active; ++a) {
      const std::uint32_t id = active_[a];
      const std::size_t start = seg_start_[id] / 2;
      const std::uint32_t len = (seg_len_[id] + 1) / 2;
      if (len == 1) {
        done(id, start);
        continue;
      }
      seg_start_[id] = static_cast<std::uint32_t>(pos);
      seg_len_[id] = len;
      for (std::uint32_t i = 0; i < len; ++i)
        copy_item<D>(out, out_cap, start + i, in, in_cap, pos++);
      if (len % 2 == 1) zero_item<D>(in, in_cap, pos++);
      active_[keep++] = id;
    }
    active = keep;
  }
}

template <unsigned D>
void IfmaBuckets<D>::add(const IfmaPoints<D>& points, const std::uint32_t* refs,
                         const std::uint32_t* offset, const std::uint32_t* count,
                         std::span<const std::uint32_t> touched) {
  to_columns();
  std::uint64_t* in = in_.data.data();
  std::uint64_t* acc = acc_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t acc_cap = acc_.capacity;
  // Level 0: each bucket's sum so far and its points, as an even-length
  // segment. The refs of the touched buckets are contiguous, and the points
  // are read in that (random) order: fetch them well ahead.
  constexpr std::uint32_t kAhead = 32;
  const std::uint32_t first = touched.empty() ? 0 : offset[touched.front()];
  const std::uint32_t total = touched.empty() ? 0 : offset[touched.back()] + count[touched.back()];
  auto prefetch = [&](std::uint32_t j) {
    const std::uint64_t* p = points.item(refs[j] & 0x7fffffffu);
    for (unsigned line = 0; line < kLimbs; line += 8) __builtin_prefetch(p + line);
    __builtin_prefetch(p + kLimbs - 1);
  };
  for (std::uint32_t j = first; j < std::min(total, first + kAhead); ++j) prefetch(j);
  auto fetch = [&](std::uint32_t j, std::uint64_t* dst, std::size_t cap, std::size_t at) {
    if (j + kAhead < total) prefetch(j + kAhead);
    load_item<D>(points, refs[j], dst, cap, at);
  };
  std::size_t pos = 0;
  std::size_t active = 0;
  for (const std::uint32_t b : touched) {
    const bool has = !item_is_infinity<D>(acc, acc_cap, b);
    const std::uint32_t len = count[b] + (has ? 1 : 0);
    if (len == 1) {
      fetch(offset[b], acc, acc_cap, b);
      continue;
    }
    seg_start_[b] = static_cast<std::uint32_t>(pos);
    seg_len_[b] = len;
    if (has) copy_item<D>(acc, acc_cap, b, in, in_cap, pos++);
    for (std::uint32_t i = 0; i < count[b]; ++i) fetch(offset[b] + i, in, in_cap, pos++);
    if (len % 2 == 1) zero_item<D>(in, in_cap, pos++);
    active_[active++] = b;
  }
  reduce(pos, active, [&](std::uint32_t b, std::size_t index) {
    copy_item<D>(out_.data.data(), out_.capacity, index, acc, acc_cap, b);
  });
}

template <unsigned D>
void IfmaBuckets<D>::add_direct(const IfmaPoints<D>& points, const std::uint32_t* refs,
                                const std::uint32_t* buckets, std::size_t count) {
  to_items();
  std::uint64_t* in = in_.data.data();
  const std::uint64_t* out = out_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t out_cap = out_.capacity;
  std::uint32_t* round = round_buckets_.data();
  std::uint8_t* busy = busy_.data();
  // The points and the bucket sums are read in random order: fetch them well
  // ahead.
  auto prefetch = [&](std::size_t j) {
    const std::uint64_t* lines[] = {points.item(refs[j] & 0x7fffffffu), item(buckets[j])};
    for (const std::uint64_t* p : lines) {
      for (unsigned line = 0; line < kLimbs; line += 8) __builtin_prefetch(p + line);
      __builtin_prefetch(p + kLimbs - 1);
    }
  };
  // Point j into the round (n its size); into an empty bucket at once.
  auto stage = [&](std::size_t j, std::size_t& n) {
    const std::uint32_t b = buckets[j];
    if (busy[b] != 0) return false;
    std::uint64_t* sum = item(b);
    if (item_is_infinity<D>(sum, 1, 0)) {
      load_item<D>(points, refs[j], sum, 1, 0);
      return true;
    }
    busy[b] = 1;
    copy_item<D>(sum, 1, 0, in, in_cap, 2 * n);
    load_item<D>(points, refs[j], in, in_cap, 2 * n + 1);
    round[n++] = b;
    return true;
  };
  auto flush = [&](std::size_t n) {
    const std::size_t pairs = round_up(n, 8);
    for (std::size_t g = 2 * n; g < 2 * pairs; ++g) zero_item<D>(in, in_cap, g);
    add_pairs(pairs);
    for (std::size_t g = 0; g < n; ++g) {
      copy_item<D>(out, out_cap, g, item(round[g]), 1, 0);
      busy[round[g]] = 0;
    }
  };
  run_bucket_rounds(count, kRound, deferred_.data(), 24, prefetch, stage, flush);
}

template <unsigned D>
void IfmaBuckets<D>::add_pairs(std::size_t pairs) {
  using F = typename IfmaGroup<D>::Field;
  const std::uint64_t* in = in_.data.data();
  std::uint64_t* out = out_.data.data();
  const std::size_t vectors = pairs / 8;
  for (std::size_t vb = 0; vb < vectors; vb += kBatchVectors) {
    const std::size_t ve = std::min(vectors, vb + kBatchVectors);
    std::uint8_t* exotic = exotic_.data();
    std::fill(exotic, exotic + (ve - vb), 0);
    F products[8];
    for (int attempt = 0;; ++attempt) {
      const E<D> acc =
          forward_pass<D>(in, in_.capacity, vb, ve, exotic, prefix_.data(), dens_.data());
      lanes_to_field<D>(acc, products);
      bool zero = false;
      for (unsigned lane = 0; lane < 8; ++lane) {
        if (!products[lane].is_zero()) continue;
        zero = true;
        // Some addition in this lane has x1 = x2: find it by its denominator.
        for (std::size_t i = 0; i < ve - vb; ++i) {
          if (field_value<D>(dens_.data() + i * 40 * D + lane, 8).is_zero()) {
            exotic[i] |= static_cast<std::uint8_t>(1u << lane);
          }
        }
      }
      if (!zero || attempt > 0) break;
    }
    // Invert the eight lane products with one field inversion.
    F scratch[8];
    batch_inverse<F>(products, scratch);
    backward_pass<D>(field_to_lanes<D>(products), ve - vb, prefix_.data(), dens_.data());
    apply_pass<D>(in, in_.capacity, vb, ve, prefix_.data(), out, out_.capacity);
    for (std::size_t i = 0; i < ve - vb; ++i) {
      for (unsigned lane = 0; lane < 8; ++lane) {
        if ((exotic[i] >> lane) & 1) {
          exotic_pair<D>(in, in_.capacity, 8 * (vb + i) + lane, out, out_.capacity);
        }
      }
    }
  }
}

template <unsigned D>
typename IfmaBuckets<D>::Jacobian IfmaBuckets<D>::weighted_sum(std::size_t count) {
  to_columns();
  using F = typename IfmaGroup<D>::Field;
  using Affine = AffinePoint<typename IfmaGroup<D>::Curve>;
  std::uint64_t* in = in_.data.data();
  const std::uint64_t* acc = acc_.data.data();
  std::uint64_t* results = results_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t acc_cap = acc_.capacity;
  const std::size_t res_cap = results_.capacity;
  const unsigned bits = static_cast<unsigned>(std::bit_width(count));  // weights 1..count
  for (unsigned j = 0; j < bits; ++j) zero_item<D>(results, res_cap, j);
  std::size_t pos = 0;
  std::size_t active = 0;
  for (unsigned j = 0; j < bits; ++j) {
    const std::size_t start = pos;
    std::uint32_t len = 0;
    const std::size_t run = std::size_t{1} << j;  // weights with bit j come in runs of 2^j
    for (std::size_t base = run; base <= count; base += 2 * run) {
      for (std::size_t weight = base; weight < base + run && weight <= count; ++weight) {
        if (item_is_infinity<D>(acc, acc_cap, weight - 1)) continue;
        copy_item<D>(acc, acc_cap, weight - 1, in, in_cap, pos++);
        ++len;
      }
    }
    if (len <= 1) {
      if (len == 1) copy_item<D>(in, in_cap, start, results, res_cap, j);
      pos = start;
      continue;
    }
    if (len % 2 == 1) zero_item<D>(in, in_cap, pos++);
    seg_start_[j] = static_cast<std::uint32_t>(start);
    seg_len_[j] = len;
    active_[active++] = j;
  }
  reduce(pos, active, [&](std::uint32_t j, std::size_t index) {
    copy_item<D>(out_.data.data(), out_.capacity, index, results, res_cap, j);
  });
  // Σ_j 2^j·S_j from the top bit down.
  F x[8], y[8];
  std::pair<F, F> sums[64];
  for (unsigned g = 0; g < bits; g += 8) {
    export_group<D>(results, res_cap, g, x);
    export_group<D>(results + 5 * D * res_cap, res_cap, g, y);
    for (unsigned lane = 0; lane < 8 && g + lane < bits; ++lane)
      sums[g + lane] = {x[lane], y[lane]};
  }
  Jacobian total;
  for (unsigned j = bits; j-- > 0;) {
    total = total.dbl();
    const auto& [sx, sy] = sums[j];
    if (!(sx.is_zero() && sy.is_zero())) total = total.add_mixed(Affine(sx, sy));
  }
  return total;
}

template class IfmaPoints<1>;
template class IfmaPoints<2>;
template class IfmaBuckets<1>;
template class IfmaBuckets<2>;

}  // namespace ostrel::bn254::detail
