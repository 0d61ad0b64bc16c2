#pragma once
// Prime fields of BN254: the base field Fq and the scalar field Fr.
//
// Elements are kept in Montgomery form (a·2^256 mod m) on four 64-bit limbs,
// always fully reduced. The arithmetic never allocates and is usable in constant
// expressions (curve constants are computed at compile time). At run time the
// product is a fixed 4-limb Montgomery routine in x86-64 assembly (mulx and
// adcx/adox, chosen once at start-up when the processor has BMI2 and ADX) or
// the portable C++ one. Elements are plain values; every operation is pure and
// safe on any thread. Nothing here is constant-time: fine for the verifier's
// public data; callers with secret values (a prover's witness and blinding
// factors) must not rely on constant-time behaviour.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "ostrel/bn254/detail/field_asm.hpp"

namespace ostrel::bn254 {

// A 256-bit unsigned integer, least significant limb first.
using Limbs = std::array<std::uint64_t, 4>;

namespace detail {

__extension__ typedef unsigned __int128 u128;

constexpr bool limbs_less(const Limbs& a, const Limbs& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// out = a - b; returns the borrow (0 or 1).
constexpr std::uint64_t sub_limbs(Limbs& out, const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long r0, r1, r2, r3;
    unsigned char c = _subborrow_u64(0, a[0], b[0], &r0);
    c = _subborrow_u64(c, a[1], b[1], &r1);
    c = _subborrow_u64(c, a[2], b[2], &r2);
    c = _subborrow_u64(c, a[3], b[3], &r3);
    out = Limbs{r0, r1, r2, r3};
    return c;
  }
#endif
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// out = a + b; returns the carry (0 or 1).
constexpr std::uint64_t add_limbs(Limbs& out, const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long r0, r1, r2, r3;
    unsigned char c = _addcarry_u64(0, a[0], b[0], &r0);
    c = _addcarry_u64(c, a[1], b[1], &r1);
    c = _addcarry_u64(c, a[2], b[2], &r2);
    c = _addcarry_u64(c, a[3], b[3], &r3);
    out = Limbs{r0, r1, r2, r3};
    return c;
  }
#endif
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    out[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return carry;
}

// mask ? a : b for mask all ones or all zeros, without a branch.
constexpr Limbs select_limbs(std::uint64_t mask, const Limbs& a, const Limbs& b) noexcept {
  return Limbs{(a[0] & mask) | (b[0] & ~mask), (a[1] & mask) | (b[1] & ~mask),
               (a[2] & mask) | (b[2] & ~mask), (a[3] & mask) | (b[3] & ~mask)};
}

// Reduces a value below 2^256 modulo m (which is above 2^253) by subtraction.
constexpr Limbs reduce_limbs(Limbs v, const Limbs& m) noexcept {
  while (!limbs_less(v, m)) sub_limbs(v, v, m);
  return v;
}

// Montgomery multiplication a·b·2^-256 mod m for a, b < m, with m below 2^254
// (the top limb leaves room, so the accumulator needs no fifth word).
template <class P>
constexpr Limbs mont_mul_portable(const Limbs& a, const Limbs& b) noexcept {
  constexpr const Limbs& m = P::kModulus;
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
#define OSTREL_BN254_MONT_ROUND(ai)                           \
  {                                                           \
    u128 p = static_cast<u128>(ai) * b[0] + t0;               \
    std::uint64_t hi_a = static_cast<std::uint64_t>(p >> 64); \
    t0 = static_cast<std::uint64_t>(p);                       \
    const std::uint64_t q = t0 * P::kInv;                     \
    p = static_cast<u128>(q) * m[0] + t0;                     \
    std::uint64_t hi_c = static_cast<std::uint64_t>(p >> 64); \
    p = static_cast<u128>(ai) * b[1] + t1 + hi_a;             \
    hi_a = static_cast<std::uint64_t>(p >> 64);               \
    t1 = static_cast<std::uint64_t>(p);                       \
    p = static_cast<u128>(q) * m[1] + t1 + hi_c;              \
    hi_c = static_cast<std::uint64_t>(p >> 64);               \
    t0 = static_cast<std::uint64_t>(p);                       \
    p = static_cast<u128>(ai) * b[2] + t2 + hi_a;             \
    hi_a = static_cast<std::uint64_t>(p >> 64);               \
    t2 = static_cast<std::uint64_t>(p);                       \
    p = static_cast<u128>(q) * m[2] + t2 + hi_c;              \
    hi_c = static_cast<std::uint64_t>(p >> 64);               \
    t1 = static_cast<std::uint64_t>(p);                       \
    p = static_cast<u128>(ai) * b[3] + t3 + hi_a;             \
    hi_a = static_cast<std::uint64_t>(p >> 64);               \
    t3 = static_cast<std::uint64_t>(p);                       \
    p = static_cast<u128>(q) * m[3] + t3 + hi_c;              \
    hi_c = static_cast<std::uint64_t>(p >> 64);               \
    t2 = static_cast<std::uint64_t>(p);                       \
    t3 = hi_c + hi_a;                                         \
  }
  OSTREL_BN254_MONT_ROUND(a[0])
  OSTREL_BN254_MONT_ROUND(a[1])
  OSTREL_BN254_MONT_ROUND(a[2])
  OSTREL_BN254_MONT_ROUND(a[3])
#undef OSTREL_BN254_MONT_ROUND
  // t < 2m: one conditional subtraction.
  const Limbs t{t0, t1, t2, t3};
  Limbs d{};
  const std::uint64_t borrow = sub_limbs(d, t, m);
  return select_limbs(0 - borrow, t, d);
}

#if defined(__x86_64__)
// True when the processor has the BMI2 (mulx) and ADX (adcx/adox) instructions
// (every x86-64 server processor since about 2015).
inline const bool kCpuHasAdx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}();
#endif

// The portable product out of line, so that callers stay small.
template <class P>
[[gnu::noinline]] inline Limbs mont_mul_out_of_line(const Limbs& a, const Limbs& b) noexcept {
  return mont_mul_portable<P>(a, b);
}

#if defined(OSTREL_BN254_COUNT_MULS)
// Instrumented builds only: counts base-field and scalar-field multiplications.
inline thread_local std::uint64_t g_mul_count = 0;
#endif

template <class P>
constexpr Limbs mont_mul(const Limbs& a, const Limbs& b) noexcept {
#if defined(OSTREL_BN254_COUNT_MULS)
  if (!std::is_constant_evaluated()) ++g_mul_count;
#endif
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    if (kCpuHasAdx) return mont_mul_adx<P>(a, b);
    return mont_mul_out_of_line<P>(a, b);
  }
#endif
  return mont_mul_portable<P>(a, b);
}

template <class P>
constexpr Limbs mod_add(const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) return mod_add_asm<P>(a, b);
#endif
  Limbs s{};
  add_limbs(s, a, b);  // no carry out: both below 2^254
  Limbs d{};
  const std::uint64_t borrow = sub_limbs(d, s, P::kModulus);
  return select_limbs(0 - borrow, s, d);
}

template <class P>
constexpr Limbs mod_sub(const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) return mod_sub_asm<P>(a, b);
#endif
  Limbs d{};
  const std::uint64_t borrow = sub_limbs(d, a, b);
  const std::uint64_t mask = 0 - borrow;
  const Limbs m{P::kModulus[0] & mask, P::kModulus[1] & mask, P::kModulus[2] & mask,
                P::kModulus[3] & mask};
  add_limbs(d, d, m);
  return d;
}

// Unreduced a + b (below 2m) and a − b + m (below 2m): operands for mont_mul only.
constexpr Limbs lazy_add(const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) return lazy_add_asm(a, b);
#endif
  Limbs s{};
  add_limbs(s, a, b);
  return s;
}
template <class P>
constexpr Limbs lazy_sub(const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) return lazy_sub_asm<P>(a, b);
#endif
  Limbs s{};
  add_limbs(s, a, P::kModulus);
  sub_limbs(s, s, b);
  return s;
}

}  // namespace detail

// An element of the prime field described by P (modulus, Montgomery constants).
template <class P>
class MontField {
 public:
  using Params = P;

  // Zero.
  constexpr MontField() noexcept : m_{0, 0, 0, 0} {}

  static constexpr MontField zero() noexcept { return MontField(); }
  static constexpr MontField one() noexcept { return from_montgomery(P::kR1); }

  // The element whose Montgomery representation is `mont` (required to be
  // below the modulus; `.zkey` files store coordinates this way).
  static constexpr MontField from_montgomery(const Limbs& mont) noexcept {
    MontField f;
    f.m_ = mont;
    return f;
  }
  static constexpr MontField from_u64(std::uint64_t v) noexcept {
    return from_montgomery(detail::mont_mul<P>(Limbs{v, 0, 0, 0}, P::kR2));
  }
  // The element `v` when v is below the modulus, else nullopt.
  static constexpr std::optional<MontField> from_canonical(const Limbs& v) noexcept {
    if (!detail::limbs_less(v, P::kModulus)) return std::nullopt;
    return from_montgomery(detail::mont_mul<P>(v, P::kR2));
  }
  // Any 256-bit integer, reduced modulo the modulus.
  static constexpr MontField from_limbs_reduced(const Limbs& v) noexcept {
    return from_montgomery(detail::mont_mul<P>(detail::reduce_limbs(v, P::kModulus), P::kR2));
  }
  // Decimal text with an optional leading '+' or '-' and at least one ASCII
  // digit, nothing else (no white space). Any number of digits; the value is
  // reduced modulo the modulus, and a negative value wraps around (-1 is the
  // modulus minus one). nullopt for any other text.
  static constexpr std::optional<MontField> from_decimal(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    constexpr std::size_t kChunk = 19;  // 10^19 < 2^64
    const MontField ten19 = from_u64(10'000'000'000'000'000'000ULL);
    MontField acc;
    std::size_t pos = 0;
    std::size_t first = text.size() % kChunk;
    if (first == 0) first = kChunk;
    bool started = false;
    while (pos < text.size()) {
      const std::size_t len = started ? kChunk : first;
      std::uint64_t chunk = 0;
      for (std::size_t i = pos; i < pos + len; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        chunk = chunk * 10 + static_cast<std::uint64_t>(c - '0');
      }
      acc = started ? acc * ten19 + from_u64(chunk) : from_u64(chunk);
      started = true;
      pos += len;
    }
    return negative ? -acc : acc;
  }

  // Little-endian / big-endian 32-byte encodings of the canonical value;
  // nullopt when the value is not below the modulus.
  static std::optional<MontField> from_bytes_le(std::span<const std::uint8_t, 32> bytes) noexcept {
    Limbs v{};
    for (int i = 0; i < 32; ++i) v[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
    return from_canonical(v);
  }
  static std::optional<MontField> from_bytes_be(std::span<const std::uint8_t, 32> bytes) noexcept {
    Limbs v{};
    for (int i = 0; i < 32; ++i) {
      v[(31 - i) / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * ((31 - i) % 8));
    }
    return from_canonical(v);
  }

  // The Montgomery representation.
  [[nodiscard]] constexpr const Limbs& montgomery() const noexcept { return m_; }
  // The canonical value (below the modulus).
  [[nodiscard]] constexpr Limbs to_limbs() const noexcept {
    return detail::mont_mul<P>(m_, Limbs{1, 0, 0, 0});
  }
  // The canonical value as decimal text without sign or leading zeros.
  [[nodiscard]] std::string to_decimal() const;

  [[nodiscard]] constexpr bool is_zero() const noexcept {
    return (m_[0] | m_[1] | m_[2] | m_[3]) == 0;
  }
  // Word by word, not std::array's ==, which becomes a call to memcmp.
  friend constexpr bool operator==(const MontField& a, const MontField& b) noexcept {
    return ((a.m_[0] ^ b.m_[0]) | (a.m_[1] ^ b.m_[1]) | (a.m_[2] ^ b.m_[2]) |
            (a.m_[3] ^ b.m_[3])) == 0;
  }

  friend constexpr MontField operator+(const MontField& a, const MontField& b) noexcept {
    return from_montgomery(detail::mod_add<P>(a.m_, b.m_));
  }
  friend constexpr MontField operator-(const MontField& a, const MontField& b) noexcept {
    return from_montgomery(detail::mod_sub<P>(a.m_, b.m_));
  }
  friend constexpr MontField operator*(const MontField& a, const MontField& b) noexcept {
    return from_montgomery(detail::mont_mul<P>(a.m_, b.m_));
  }
  constexpr MontField operator-() const noexcept {
    return from_montgomery(detail::mod_sub<P>(Limbs{0, 0, 0, 0}, m_));
  }
  constexpr MontField& operator+=(const MontField& o) noexcept { return *this = *this + o; }
  constexpr MontField& operator-=(const MontField& o) noexcept { return *this = *this - o; }
  constexpr MontField& operator*=(const MontField& o) noexcept { return *this = *this * o; }

  [[nodiscard]] constexpr MontField dbl() const noexcept { return *this + *this; }
  // (a + b)·(c + d) with the sums left unreduced (saves two reductions).
  static constexpr MontField mul_of_sums(const MontField& a, const MontField& b, const MontField& c,
                                         const MontField& d) noexcept {
    return from_montgomery(
        detail::mont_mul<P>(detail::lazy_add(a.m_, b.m_), detail::lazy_add(c.m_, d.m_)));
  }
  // (a + b)·(a − b) with both factors left unreduced.
  static constexpr MontField mul_sum_by_difference(const MontField& a,
                                                   const MontField& b) noexcept {
    return from_montgomery(
        detail::mont_mul<P>(detail::lazy_add(a.m_, b.m_), detail::lazy_sub<P>(a.m_, b.m_)));
  }
  // 2ab with the doubling left unreduced.
  static constexpr MontField double_product(const MontField& a, const MontField& b) noexcept {
    return from_montgomery(detail::mont_mul<P>(detail::lazy_add(a.m_, a.m_), b.m_));
  }
  [[nodiscard]] constexpr MontField square() const noexcept { return *this * *this; }
  // Half of this element: (a + m)/2 when a is odd.
  [[nodiscard]] constexpr MontField half() const noexcept {
    Limbs v = m_;
    std::uint64_t top = 0;
    if (v[0] & 1) top = detail::add_limbs(v, v, P::kModulus);
    for (int i = 0; i < 3; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
    v[3] = (v[3] >> 1) | (top << 63);
    return from_montgomery(v);
  }

  // this^e for a 256-bit exponent e (plain integer); 0^0 = 1.
  [[nodiscard]] constexpr MontField pow(const Limbs& e) const noexcept {
    MontField r = one();
    for (int i = 255; i >= 0; --i) {
      r = r.square();
      if ((e[i / 64] >> (i % 64)) & 1) r = r * *this;
    }
    return r;
  }
  // The multiplicative inverse; zero for zero.
  [[nodiscard]] constexpr MontField inverse() const noexcept {
    Limbs e{};
    detail::sub_limbs(e, P::kModulus, Limbs{2, 0, 0, 0});
    return pow(e);
  }

 private:
  Limbs m_;
};

struct FqParams {
  // p = 21888242871839275222246405745257275088696311157297823662689037894645226208583
  static constexpr Limbs kModulus{0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                                  0x30644e72e131a029};
  static constexpr std::uint64_t kInv = 0x87d20782e4866389;  // -p^-1 mod 2^64
  static constexpr Limbs kR1{0xd35d438dc58f0d9d, 0x0a78eb28f5c70b3d, 0x666ea36f7879462c,
                             0x0e0a77c19a07df2f};
  static constexpr Limbs kR2{0xf32cfc5b538afa89, 0xb5e71911d44501fb, 0x47ab1eff0a417ff6,
                             0x06d89f71cab8351f};
};

struct FrParams {
  // r = 21888242871839275222246405745257275088548364400416034343698204186575808495617
  static constexpr Limbs kModulus{0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d,
                                  0x30644e72e131a029};
  static constexpr std::uint64_t kInv = 0xc2e1f593efffffff;  // -r^-1 mod 2^64
  static constexpr Limbs kR1{0xac96341c4ffffffb, 0x36fc76959f60cd29, 0x666ea36f7879462e,
                             0x0e0a77c19a07df2f};
  static constexpr Limbs kR2{0x1bb8e645ae216da7, 0x53fe3ab1e35c59e3, 0x8c49833d53bb8085,
                             0x0216d0b17f4e44a5};
};

// The base field, p = 36u⁴+36u³+24u²+6u+1.
using Fq = MontField<FqParams>;
// The scalar field (group order), r = 36u⁴+36u³+18u²+6u+1.
using Fr = MontField<FrParams>;

extern template class MontField<FqParams>;
extern template class MontField<FrParams>;

// A square root of `a` in Fq (p ≡ 3 mod 4), or nullopt when `a` is not a square.
[[nodiscard]] std::optional<Fq> sqrt(const Fq& a) noexcept;

// r − 1 = 2^28 · odd.
inline constexpr unsigned kFrTwoAdicity = 28;
// The primitive 2^k-th root of unity g^((r−1)/2^k) with g = 5 (the convention
// of snarkjs and ffiasm, which `.zkey` files depend on), for k ≤ 28; nullopt
// for larger k. k = 0 gives 1.
[[nodiscard]] std::optional<Fr> fr_root_of_unity(unsigned k) noexcept;

// Replaces every element of `values` by its inverse with one field inversion
// and three multiplications per element (Montgomery's trick). Zeros stay zero.
// `scratch` must hold at least values.size() elements; its contents are
// overwritten.
template <class F>
void batch_inverse(std::span<F> values, std::span<F> scratch) noexcept {
  F acc = F::one();
  for (std::size_t i = 0; i < values.size(); ++i) {
    scratch[i] = acc;
    if (!values[i].is_zero()) acc *= values[i];
  }
  F inv = acc.inverse();
  for (std::size_t i = values.size(); i-- > 0;) {
    if (values[i].is_zero()) continue;
    const F v = values[i];
    values[i] = inv * scratch[i];
    inv *= v;
  }
}

}  // namespace ostrel::bn254
