#include "msm_ifma.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "ifma_field.hpp"
#include "ostrel/bn254/parallel.hpp"

// Field elements in the 8-lane σ form of ifma_field.hpp. Bounds, tracked in
// the comments: stored coordinates < 16p; products < 2p for inputs whose
// bounds multiply to at most 64p².

namespace ostrel_bn254::detail {
namespace {

using FqV = Ifma<FqParams>;
constexpr const L52& kP = FqV::kP;
constexpr const L52& kP16 = FqV::kP16;
constexpr const L52& kP32 = FqV::kP32;
constexpr const L52& kToRho = FqV::kToRho;
constexpr const L52& kToSigma = FqV::kToSigma;
constexpr const L52& kOneSigma = FqV::kOneSigma;
constexpr Fq kInv16 = Fq::from_u64(16).inverse();

OSTREL_IFMA_INLINE V mul(const V& a, const V& b) {
  return detail::mul<FqV>(a, b);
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
  // Reduce modulo p by subtraction (the value is below 2^260 < 128p).
  const std::uint64_t* m = FqParams::kModulus.data();
  for (;;) {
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

void store_sigma(const Fq& x, std::uint64_t* out, std::size_t stride) {
  rho_to_sigma(x.montgomery(), out, stride);
}

}  // namespace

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
constexpr std::size_t kBatchVectors = 512;  // 4096 additions share one inversion
constexpr std::size_t round_up(std::size_t v, std::size_t m) {
  return (v + m - 1) / m * m;
}
}  // namespace

IfmaG1Buckets::Soa IfmaG1Buckets::make_soa(std::size_t capacity) {
  Soa s;
  s.capacity = round_up(capacity, 16);
  s.data = LargeArray<std::uint64_t>(10 * s.capacity);
  return s;
}

IfmaG1Buckets::IfmaG1Buckets(std::size_t buckets, std::size_t chunk)
    : buckets_(buckets),
      acc_(make_soa(buckets)),
      // Room for a chunk with its bucket sums and padding, and for the bit
      // segments of weighted_sum (each bucket in at most bit_width segments).
      in_(make_soa(
          std::max(chunk + 2 * buckets + 16, buckets * (std::bit_width(buckets) + 1) + 64))),
      out_(make_soa(in_.capacity / 2)),
      results_(make_soa(64)),
      prefix_(kBatchVectors * 40),
      dens_(kBatchVectors * 40),
      exotic_(kBatchVectors),
      seg_start_(buckets),
      seg_len_(buckets),
      active_(buckets) {}

void IfmaG1Buckets::clear(std::size_t count) noexcept {
  for (unsigned k = 0; k < 10; ++k) std::fill(acc_.limb(k), acc_.limb(k) + count, 0);
}

namespace {

void copy_item(const std::uint64_t* src, std::size_t src_cap, std::size_t from, std::uint64_t* dst,
               std::size_t dst_cap, std::size_t to) {
  for (unsigned k = 0; k < 10; ++k) dst[k * dst_cap + to] = src[k * src_cap + from];
}

void zero_item(std::uint64_t* dst, std::size_t cap, std::size_t at) {
  for (unsigned k = 0; k < 10; ++k) dst[k * cap + at] = 0;
}

bool item_is_infinity(const std::uint64_t* base, std::size_t cap, std::size_t at) {
  std::uint64_t o = 0;
  for (unsigned k = 5; k < 10; ++k) o |= base[k * cap + at];
  return o == 0;
}

// Item `ref` of the converted points (negated when bit 31 is set) → dst[at].
void load_item(const IfmaG1Points& points, std::uint32_t ref, std::uint64_t* dst, std::size_t cap,
               std::size_t at) {
  const std::uint64_t* p = points.item(ref & 0x7fffffffu);
  for (unsigned k = 0; k < 5; ++k) dst[k * cap + at] = p[k];
  if (ref >> 31) {
    // −y as 16p − y (y < 16p), limbs normalised.
    std::int64_t carry = 0;
    for (unsigned k = 0; k < 5; ++k) {
      const std::int64_t v =
          static_cast<std::int64_t>(kP16[k]) - static_cast<std::int64_t>(p[5 + k]) + carry;
      if (k < 4) {
        dst[(5 + k) * cap + at] = static_cast<std::uint64_t>(v) & kMask52;
        carry = v >> 52;
      } else {
        dst[(5 + k) * cap + at] = static_cast<std::uint64_t>(v);
      }
    }
  } else {
    for (unsigned k = 5; k < 10; ++k) dst[k * cap + at] = p[k];
  }
}

}  // namespace

IfmaG1Points::IfmaG1Points(const std::uint8_t* points, const std::uint32_t* order,
                           std::size_t count, unsigned threads)
    : data_(10 * count) {
  constexpr std::size_t kBlock = 4096;
  parallel_for((count + kBlock - 1) / kBlock, threads, [&](std::size_t blk, unsigned) {
    const std::size_t end = std::min(count, (blk + 1) * kBlock);
    for (std::size_t i = blk * kBlock; i < end; ++i) {
      Limbs x, y;
      const std::uint8_t* p = points + std::size_t{order[i]} * 64;
      std::memcpy(x.data(), p, 32);
      std::memcpy(y.data(), p + 32, 32);
      std::uint64_t* out = data_.data() + 10 * i;
      rho_to_sigma(x, out, 1);
      rho_to_sigma(y, out + 5, 1);
    }
  });
}

template <class Done>
void IfmaG1Buckets::reduce(std::size_t pos, std::size_t active, Done&& done) {
  std::uint64_t* in = in_.data.data();
  const std::uint64_t* out = out_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t out_cap = out_.capacity;
  while (active != 0) {
    const std::size_t padded = round_up(pos, 16);
    for (; pos < padded; ++pos) zero_item(in, in_cap, pos);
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
      for (std::uint32_t i = 0; i < len; ++i) copy_item(out, out_cap, start + i, in, in_cap, pos++);
      if (len % 2 == 1) zero_item(in, in_cap, pos++);
      active_[keep++] = id;
    }
    active = keep;
  }
}

void IfmaG1Buckets::add(const IfmaG1Points& points, const std::uint32_t* refs,
                        const std::uint32_t* offset, const std::uint32_t* count,
                        std::span<const std::uint32_t> touched) {
  std::uint64_t* in = in_.data.data();
  std::uint64_t* acc = acc_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t acc_cap = acc_.capacity;
  // Level 0: each bucket's sum so far and its points, as an even-length segment.
  std::size_t pos = 0;
  std::size_t active = 0;
  // The refs of the touched buckets are contiguous, and the points are read
  // in that (random) order: fetch them well ahead.
  constexpr std::uint32_t kAhead = 32;
  const std::uint32_t first = touched.empty() ? 0 : offset[touched.front()];
  const std::uint32_t total = touched.empty() ? 0 : offset[touched.back()] + count[touched.back()];
  auto prefetch = [&](std::uint32_t j) {
    const std::uint64_t* p = points.item(refs[j] & 0x7fffffffu);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 9);
  };
  for (std::uint32_t j = first; j < std::min(total, first + kAhead); ++j) prefetch(j);
  auto fetch = [&](std::uint32_t j, std::uint64_t* dst, std::size_t cap, std::size_t at) {
    if (j + kAhead < total) prefetch(j + kAhead);
    load_item(points, refs[j], dst, cap, at);
  };
  for (const std::uint32_t b : touched) {
    const bool has = !item_is_infinity(acc, acc_cap, b);
    const std::uint32_t len = count[b] + (has ? 1 : 0);
    if (len == 1) {
      fetch(offset[b], acc, acc_cap, b);
      continue;
    }
    seg_start_[b] = static_cast<std::uint32_t>(pos);
    seg_len_[b] = len;
    if (has) copy_item(acc, acc_cap, b, in, in_cap, pos++);
    for (std::uint32_t i = 0; i < count[b]; ++i) fetch(offset[b] + i, in, in_cap, pos++);
    if (len % 2 == 1) zero_item(in, in_cap, pos++);
    active_[active++] = b;
  }
  reduce(pos, active, [&](std::uint32_t b, std::size_t index) {
    copy_item(out_.data.data(), out_.capacity, index, acc, acc_cap, b);
  });
}

namespace {

OSTREL_IFMA_INLINE void load_pairs(const std::uint64_t* soa, std::size_t cap, std::size_t v, V& x1,
                                   V& y1, V& x2, V& y2) {
  const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
#pragma GCC unroll 5
  for (unsigned k = 0; k < 5; ++k) {
    const std::uint64_t* xb = soa + k * cap + 16 * v;
    const std::uint64_t* yb = soa + (5 + k) * cap + 16 * v;
    const __m512i xlo = _mm512_load_si512(xb);
    const __m512i xhi = _mm512_load_si512(xb + 8);
    const __m512i ylo = _mm512_load_si512(yb);
    const __m512i yhi = _mm512_load_si512(yb + 8);
    x1.l[k] = _mm512_permutex2var_epi64(xlo, even, xhi);
    x2.l[k] = _mm512_permutex2var_epi64(xlo, odd, xhi);
    y1.l[k] = _mm512_permutex2var_epi64(ylo, even, yhi);
    y2.l[k] = _mm512_permutex2var_epi64(ylo, odd, yhi);
  }
}

// Forward pass over vectors [vb, ve): prefix products of the denominators
// x2 − x1 (1 for lanes with a point at infinity or marked exotic). Returns
// the lane products.
OSTREL_IFMA V forward_pass(const std::uint64_t* in, std::size_t cap, std::size_t vb, std::size_t ve,
                           const std::uint8_t* exotic, std::uint64_t* prefix, std::uint64_t* dens) {
  const V one = splat(kOneSigma);
  V acc = one;
  for (std::size_t v = vb; v < ve; ++v) {
    V x1, y1, x2, y2;
    load_pairs(in, cap, v, x1, y1, x2, y2);
    const __mmask8 special = is_zero(y1) | is_zero(y2) | exotic[v - vb];
    V den = add_sub(x2, kP16, x1);  // < 32p
    den = blend(special, den, one);
    store_vec(dens + (v - vb) * 40, den);
    store_vec(prefix + (v - vb) * 40, acc);
    acc = mul(acc, den);  // < 1.77p
  }
  return acc;
}

// The lanes of v (σ form, below 2p) as canonical ρ words.
OSTREL_IFMA void lanes_to_rho(const V& v, Limbs* out) {
  V r = mul(v, splat(kToRho));  // < 1.1p
  r = cond_sub(r, kP);
  alignas(64) std::uint64_t l[5][8];
  for (unsigned k = 0; k < 5; ++k) _mm512_store_si512(l[k], r.l[k]);
  for (unsigned lane = 0; lane < 8; ++lane) {
    const std::uint64_t limbs[5] = {l[0][lane], l[1][lane], l[2][lane], l[3][lane], l[4][lane]};
    out[lane] = from52(limbs);
  }
}

// Canonical ρ words (one per lane) → σ form below 2p.
OSTREL_IFMA V rho_to_lanes(const Limbs* in) {
  alignas(64) std::uint64_t l[5][8];
  for (unsigned lane = 0; lane < 8; ++lane) {
    std::uint64_t limbs[5];
    plain_to52(in[lane], limbs);
    for (unsigned k = 0; k < 5; ++k) l[k][lane] = limbs[k];
  }
  V v;
  for (unsigned k = 0; k < 5; ++k) v.l[k] = _mm512_load_si512(l[k]);
  return mul(v, splat(kToSigma));
}

OSTREL_IFMA void backward_pass(V inv, std::size_t count, std::uint64_t* prefix,
                               const std::uint64_t* dens) {
  for (std::size_t i = count; i-- > 0;) {
    const V t = mul(inv, load_vec(prefix + i * 40));  // < 1.1p
    inv = mul(inv, load_vec(dens + i * 40));          // < 1.77p
    store_vec(prefix + i * 40, t);
  }
}

// x3 = λ² − x1 − x2, y3 = λ(x1 − x3) − y1 with λ = (y2 − y1)·inv; lanes with a
// point at infinity take the other point.
OSTREL_IFMA void apply_pass(const std::uint64_t* in, std::size_t in_cap, std::size_t vb,
                            std::size_t ve, const std::uint64_t* inverses, std::uint64_t* out,
                            std::size_t out_cap) {
  for (std::size_t v = vb; v < ve; ++v) {
    V x1, y1, x2, y2;
    load_pairs(in, in_cap, v, x1, y1, x2, y2);
    const __mmask8 inf1 = is_zero(y1);
    const __mmask8 inf2 = is_zero(y2);
    const V t = load_vec(inverses + (v - vb) * 40);
    const V dy = add_sub(y2, kP16, y1);       // < 32p
    const V lambda = mul(dy, t);              // < 1.5p
    const V l2 = mul(lambda, lambda);         // < 1.03p
    V x3 = add_sub2(l2, kP32, x1, x2);        // < 33.1p
    x3 = cond_sub(cond_sub(x3, kP16), kP16);  // < 16p
    const V d = add_sub(x1, kP16, x3);        // < 32p
    const V m = mul(lambda, d);               // < 1.6p
    V y3 = add_sub(m, kP16, y1);              // < 17.6p
    y3 = cond_sub(y3, kP16);                  // < 16p
    x3 = blend(inf1, blend(inf2, x3, x1), x2);
    y3 = blend(inf1, blend(inf2, y3, y1), y2);
#pragma GCC unroll 5
    for (unsigned k = 0; k < 5; ++k) {
      _mm512_store_si512(out + k * out_cap + 8 * v, x3.l[k]);
      _mm512_store_si512(out + (5 + k) * out_cap + 8 * v, y3.l[k]);
    }
  }
}

// in[2g] + in[2g+1] for two finite points with equal x (a doubling or the
// point at infinity), with the portable field arithmetic.
void exotic_pair(const std::uint64_t* in, std::size_t in_cap, std::size_t g, std::uint64_t* out,
                 std::size_t out_cap) {
  const Fq x1 = sigma_value(in + 2 * g, in_cap);
  const Fq y1 = sigma_value(in + 5 * in_cap + 2 * g, in_cap);
  const Fq y2 = sigma_value(in + 5 * in_cap + 2 * g + 1, in_cap);
  if (!(y1 == y2) || y1.is_zero()) {
    zero_item(out, out_cap, g);
    return;
  }
  const Fq xx = x1.square();
  const Fq lambda = (xx.dbl() + xx) * y1.dbl().inverse();
  const Fq x3 = lambda.square() - x1.dbl();
  const Fq y3 = lambda * (x1 - x3) - y1;
  store_sigma(x3, out + g, out_cap);
  store_sigma(y3, out + 5 * out_cap + g, out_cap);
}

}  // namespace

void IfmaG1Buckets::add_pairs(std::size_t pairs) {
  const std::uint64_t* in = in_.data.data();
  std::uint64_t* out = out_.data.data();
  const std::size_t vectors = pairs / 8;
  for (std::size_t vb = 0; vb < vectors; vb += kBatchVectors) {
    const std::size_t ve = std::min(vectors, vb + kBatchVectors);
    std::uint8_t* exotic = exotic_.data();
    std::fill(exotic, exotic + (ve - vb), 0);
    Limbs products[8];
    for (int attempt = 0;; ++attempt) {
      const V acc = forward_pass(in, in_.capacity, vb, ve, exotic, prefix_.data(), dens_.data());
      lanes_to_rho(acc, products);
      bool zero = false;
      for (unsigned lane = 0; lane < 8; ++lane) {
        if (products[lane] != Limbs{0, 0, 0, 0}) continue;
        zero = true;
        // Some addition in this lane has x1 = x2: find it by its denominator.
        for (std::size_t i = 0; i < ve - vb; ++i) {
          if (sigma_value(dens_.data() + i * 40 + lane, 8).is_zero()) {
            exotic[i] |= static_cast<std::uint8_t>(1u << lane);
          }
        }
      }
      if (!zero || attempt > 0) break;
    }
    // Invert the eight lane products with one field inversion.
    Fq values[8], scratch[8];
    for (unsigned lane = 0; lane < 8; ++lane) values[lane] = Fq::from_montgomery(products[lane]);
    batch_inverse<Fq>(values, scratch);
    Limbs inv_rho[8];
    for (unsigned lane = 0; lane < 8; ++lane) inv_rho[lane] = values[lane].montgomery();
    backward_pass(rho_to_lanes(inv_rho), ve - vb, prefix_.data(), dens_.data());
    apply_pass(in, in_.capacity, vb, ve, prefix_.data(), out, out_.capacity);
    for (std::size_t i = 0; i < ve - vb; ++i) {
      for (unsigned lane = 0; lane < 8; ++lane) {
        if ((exotic[i] >> lane) & 1)
          exotic_pair(in, in_.capacity, 8 * (vb + i) + lane, out, out_.capacity);
      }
    }
  }
}

namespace {

OSTREL_IFMA void export_group(const std::uint64_t* src, std::size_t cap, std::size_t at, Fq* dst) {
  V v;
  for (unsigned k = 0; k < 5; ++k) v.l[k] = _mm512_load_si512(src + k * cap + at);
  Limbs rho[8];
  lanes_to_rho(v, rho);  // the bound 16p · p is within 64p²
  for (unsigned lane = 0; lane < 8; ++lane) dst[lane] = Fq::from_montgomery(rho[lane]);
}

}  // namespace

G1Jacobian IfmaG1Buckets::weighted_sum(std::size_t count) {
  std::uint64_t* in = in_.data.data();
  const std::uint64_t* acc = acc_.data.data();
  std::uint64_t* results = results_.data.data();
  const std::size_t in_cap = in_.capacity;
  const std::size_t res_cap = results_.capacity;
  const unsigned bits = static_cast<unsigned>(std::bit_width(count));  // weights 1..count
  for (unsigned j = 0; j < bits; ++j) zero_item(results, res_cap, j);
  std::size_t pos = 0;
  std::size_t active = 0;
  for (unsigned j = 0; j < bits; ++j) {
    const std::size_t start = pos;
    std::uint32_t len = 0;
    const std::size_t run = std::size_t{1} << j;  // weights with bit j come in runs of 2^j
    for (std::size_t base = run; base <= count; base += 2 * run) {
      for (std::size_t weight = base; weight < base + run && weight <= count; ++weight) {
        if (item_is_infinity(acc, acc_.capacity, weight - 1)) continue;
        copy_item(acc, acc_.capacity, weight - 1, in, in_cap, pos++);
        ++len;
      }
    }
    if (len <= 1) {
      if (len == 1) copy_item(in, in_cap, start, results, res_cap, j);
      pos = start;
      continue;
    }
    if (len % 2 == 1) zero_item(in, in_cap, pos++);
    seg_start_[j] = static_cast<std::uint32_t>(start);
    seg_len_[j] = len;
    active_[active++] = j;
  }
  reduce(pos, active, [&](std::uint32_t j, std::size_t index) {
    copy_item(out_.data.data(), out_.capacity, index, results, res_cap, j);
  });
  // Σ_j 2^j·S_j from the top bit down.
  Fq x[8], y[8];
  std::pair<Fq, Fq> sums[64];
  G1Jacobian total;
  for (unsigned g = 0; g < bits; g += 8) {
    export_group(results, res_cap, g, x);
    export_group(results + 5 * res_cap, res_cap, g, y);
    for (unsigned lane = 0; lane < 8 && g + lane < bits; ++lane) {
      sums[g + lane] = {x[lane], y[lane]};
    }
  }
  for (unsigned j = bits; j-- > 0;) {
    total = total.dbl();
    const auto& [sx, sy] = sums[j];
    if (!(sx.is_zero() && sy.is_zero())) total = total.add_mixed(G1Affine(sx, sy));
  }
  return total;
}

}  // namespace ostrel_bn254::detail
