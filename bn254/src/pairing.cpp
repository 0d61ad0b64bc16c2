/*
 * Computes the ate pairing on BN254, alone or as a product over many pairs. The digits of 6u + 2
 * are recoded at compile time and steer two walks: the G2Prepared constructor steps a point
 * through them and stores the line of each step, and the Miller loop replays those lines at the G1
 * points. Each walk counts lines with its own index, so their orders must stay identical. The
 * final exponentiation turns the accumulated product into the pairing value.
 */
#include "ostrel/bn254/pairing.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel::bn254 {

namespace {

using detail::u128;

template <std::size_t N>
struct Naf {
  std::array<std::int8_t, N> digits{};
  std::size_t length = 0;
};

// Non-adjacent form of n, least significant digit first.
template <std::size_t N>
constexpr Naf<N> naf_of(u128 n) {
  Naf<N> out;
  while (n != 0) {
    std::int8_t d = 0;
    if (n & 1) {
      // n mod 4 picks the digit: 1 gives 1 and 3 gives −1, so what remains is divisible by 4 and
      // the next digit is zero. For 7 the digits are −1, 0, 0, 1, that is 8 − 1.
      d = static_cast<std::int8_t>(2 - static_cast<int>(n & 3));
      if (d == 1) {
        n -= 1;
      } else {
        n += 1;
      }
    }
    out.digits[out.length++] = d;
    n >>= 1;
  }
  return out;
}

// Width-w NAF of n: odd digits in (−2^(w−1), 2^(w−1)), at most one non-zero
// digit in any w consecutive ones; least significant first.
template <std::size_t N>
constexpr Naf<N> wnaf_of(u128 n, unsigned w) {
  Naf<N> out;
  const int window = 1 << w;
  while (n != 0) {
    int d = 0;
    if (n & 1) {
      d = static_cast<int>(n & static_cast<u128>(window - 1));
      // Residues in the upper half become negative: with w = 4, 13 gives −3 and n becomes 16, so
      // three zero digits follow.
      if (d >= window / 2) d -= window;
      if (d > 0) {
        n -= static_cast<u128>(d);
      } else {
        n += static_cast<u128>(-d);
      }
    }
    out.digits[out.length++] = static_cast<std::int8_t>(d);
    n >>= 1;
  }
  return out;
}

constexpr auto kAteNaf = naf_of<70>(static_cast<u128>(kBnU) * 6 + 2);
// u in width-4 NAF: 14 non-zero digits in {±1, ±3, ±5, ±7}.
constexpr auto kUWnaf = wnaf_of<70>(kBnU, 4);

constexpr u128 naf_value(const Naf<70>& n) {
  u128 v = 0;
  for (std::size_t i = n.length; i-- > 0;) {
    v *= 2;
    if (n.digits[i] > 0) v += static_cast<u128>(n.digits[i]);
    if (n.digits[i] < 0) v -= static_cast<u128>(-n.digits[i]);
  }
  return v;
}
static_assert(naf_value(kUWnaf) == kBnU);
static_assert(naf_value(kAteNaf) == static_cast<u128>(kBnU) * 6 + 2);

constexpr std::size_t count_nonzero(const Naf<70>& n) {
  std::size_t c = 0;
  for (std::size_t i = 0; i < n.length; ++i) c += n.digits[i] != 0;
  return c;
}

// Both walks start below the top digit, with the point itself and f = 1, which is right only while
// that digit is 1.
static_assert(kAteNaf.length == 66);
static_assert(kAteNaf.digits[65] == 1);
// 65 doubling lines, one addition line per non-zero digit below the top one,
// and two for the Frobenius additions.
static_assert(65 + (count_nonzero(kAteNaf) - 1) + 2 == kMillerLines);

constexpr Fq2 kThreeB = G2Curve::kB + G2Curve::kB + G2Curve::kB;

struct Projective {
  Fq2 x, y, z;
};

// Doubles t in homogeneous coordinates (x/z, y/z) without an inversion and returns the tangent at
// the old t. h is 2yz, got from one square and the squares already at hand.
LineCoeffs double_step(Projective& t) noexcept {
  const Fq2 xy = t.x * t.y;
  const Fq2 a{xy.c0.half(), xy.c1.half()};
  const Fq2 b = t.y.square();
  const Fq2 c = t.z.square();
  const Fq2 e = kThreeB * c;
  const Fq2 f = e.dbl() + e;
  const Fq2 g = Fq2{(b + f).c0.half(), (b + f).c1.half()};
  const Fq2 h = (t.y + t.z).square() - b - c;
  const Fq2 x2 = t.x.square();
  const Fq2 e2 = e.square();
  t.x = a * (b - f);
  t.y = g.square() - (e2.dbl() + e2);
  t.z = b * h;
  return LineCoeffs{-h, x2.dbl() + x2, e - b};
}

// Adds the affine point (xr, yr) to t and returns the line through both. theta and lambda are the
// differences in y and x, scaled by t.z. The two points must differ in x, since lambda = 0 would
// make the new z zero.
LineCoeffs add_step(Projective& t, const Fq2& xr, const Fq2& yr) noexcept {
  const Fq2 theta = t.y - yr * t.z;
  const Fq2 lambda = t.x - xr * t.z;
  const Fq2 c = theta.square();
  const Fq2 d = lambda.square();
  const Fq2 e = lambda * d;
  const Fq2 f = t.z * c;
  const Fq2 g = t.x * d;
  const Fq2 h = e + f - g.dbl();
  t.x = lambda * h;
  t.y = theta * (g - h) - e * t.y;
  t.z = t.z * e;
  // The constant term makes lambda·y − theta·x + c vanish at (xr, yr).
  return LineCoeffs{lambda, -theta, theta * xr - lambda * yr};
}

inline Fq12 mul_by_line(const Fq12& f, const LineCoeffs& l, const G1Affine& p) noexcept {
  return f.mul_by_034(l.a.mul_by_fq(p.y()), l.b.mul_by_fq(p.x()), l.c);
}

}  // namespace

std::span<const std::int8_t> ate_loop_naf() noexcept {
  return {kAteNaf.digits.data(), kAteNaf.length};
}

G2Prepared::G2Prepared(const G2Affine& q) noexcept {
  // Returns before identity_ is cleared and writes no lines; the Miller loop skips such a point
  // before reading any.
  if (q.is_identity()) return;
  identity_ = false;
  Projective t{q.x(), q.y(), Fq2::one()};
  const G2Affine neg_q = -q;
  std::size_t idx = 0;
  for (std::size_t i = kAteNaf.length - 1; i-- > 0;) {
    lines_[idx++] = double_step(t);
    if (kAteNaf.digits[i] == 1) {
      lines_[idx++] = add_step(t, q.x(), q.y());
    } else if (kAteNaf.digits[i] == -1) {
      lines_[idx++] = add_step(t, neg_q.x(), neg_q.y());
    }
  }
  // The two closing additions use ψ(q) and −ψ²(q). Their lines come last, where the Miller loop
  // applies them with no squaring in between.
  const G2Affine q1 = psi(q);
  const G2Affine q2 = -psi(q1);
  lines_[idx++] = add_step(t, q1.x(), q1.y());
  lines_[idx++] = add_step(t, q2.x(), q2.y());
}

// Pairs are taken in batches of up to 16 that share one accumulator, so a batch costs one chain of
// squarings however many pairs it holds. Skipped pairs contribute a factor of one, and an empty
// span gives one.
Fq12 multi_miller_loop(std::span<const MillerTerm> terms) noexcept {
  // Only pairs without the point at infinity contribute.
  constexpr std::size_t kBatch = 16;
  const MillerTerm* active[kBatch];
  std::size_t n = 0;
  Fq12 result = Fq12::one();
  for (std::size_t start = 0; start < terms.size(); start += kBatch) {
    n = 0;
    for (std::size_t i = start; i < terms.size() && i < start + kBatch; ++i) {
      const MillerTerm& t = terms[i];
      if (!t.p.is_identity() && t.q != nullptr && !t.q->is_identity()) active[n++] = &t;
    }
    if (n == 0) continue;
    Fq12 f = Fq12::one();
    // Lines of two pairs are multiplied together first (cheaper than two
    // sparse products with f).
    const auto apply = [&](std::size_t line) {
      std::size_t k = 0;
      for (; k + 1 < n; k += 2) {
        const LineCoeffs& l1 = active[k]->q->lines()[line];
        const LineCoeffs& l2 = active[k + 1]->q->lines()[line];
        const G1Affine& p1 = active[k]->p;
        const G1Affine& p2 = active[k + 1]->p;
        f = f.mul_by_01234(Fq12::mul_034_by_034(l1.a.mul_by_fq(p1.y()), l1.b.mul_by_fq(p1.x()),
                                                l1.c, l2.a.mul_by_fq(p2.y()),
                                                l2.b.mul_by_fq(p2.x()), l2.c));
      }
      if (k < n) f = mul_by_line(f, active[k]->q->lines()[line], active[k]->p);
    };
    std::size_t idx = 0;
    bool first = true;
    for (std::size_t i = kAteNaf.length - 1; i-- > 0;) {
      if (!first) f = f.square();
      first = false;
      apply(idx++);
      // A non-zero digit has a second line stored right after the doubling line, whatever its
      // sign: the negation was done when the lines were made.
      if (kAteNaf.digits[i] != 0) apply(idx++);
    }
    apply(idx++);
    apply(idx++);
    result *= f;
  }
  return result;
}

Fq12 cyclotomic_exp_by_u(const Fq12& x) noexcept {
  // Odd powers x, x³, x⁵, x⁷; negative digits use the conjugate (the inverse
  // in the cyclotomic subgroup).
  Fq12 odd[4];
  odd[0] = x;
  const Fq12 x2 = x.cyclotomic_square();
  for (int i = 1; i < 4; ++i) odd[i] = odd[i - 1] * x2;
  std::size_t i = kUWnaf.length - 1;
  // Digit d uses entry (|d| − 1)/2, so 7 reads odd[3] and −5 the conjugate of odd[2].
  Fq12 r = odd[(kUWnaf.digits[i] - 1) / 2];  // the top digit is positive
  while (i-- > 0) {
    r = r.cyclotomic_square();
    const int d = kUWnaf.digits[i];
    if (d > 0) {
      r = r * odd[(d - 1) / 2];
    } else if (d < 0) {
      r = r * odd[(-d - 1) / 2].conjugate();
    }
  }
  return r;
}

Fq12 final_exponentiation(const Fq12& f_in) noexcept {
  // Zero has no inverse, so it is handed back unchanged.
  if (f_in.is_zero()) return f_in;
  // Easy part: f^((p⁶ − 1)(p² + 1)).
  Fq12 f = f_in.conjugate() * f_in.inverse();
  // From here f lies in the cyclotomic subgroup, which the conjugates used as inverses and the
  // cyclotomic squarings below depend on.
  f = f.frobenius(2) * f;
  // Hard part: f^((p⁴ − p² + 1)/r) (Scott, Benger, Charlemagne, Dominguez
  // Perez, Kachisa, "On the final exponentiation for calculating pairings on
  // ordinary elliptic curves", 2009).
  const Fq12 a = cyclotomic_exp_by_u(f);
  const Fq12 b = cyclotomic_exp_by_u(a);
  const Fq12 c = cyclotomic_exp_by_u(b);
  const Fq12 y0 = f.frobenius(1) * f.frobenius(2) * f.frobenius(3);
  const Fq12 y1 = f.conjugate();
  const Fq12 y2 = b.frobenius(2);
  const Fq12 y3 = a.frobenius(1).conjugate();
  const Fq12 y4 = (a * b.frobenius(1)).conjugate();
  const Fq12 y5 = b.conjugate();
  const Fq12 y6 = (c * c.frobenius(1)).conjugate();
  // The chain yields y0·y1²·y2⁶·y3¹²·y4¹⁸·y5³⁰·y6³⁶. t0 and t1 are overwritten on the way, so the
  // order of the statements matters.
  Fq12 t0 = y6.cyclotomic_square() * y4 * y5;
  Fq12 t1 = y3 * y5 * t0;
  t0 = t0 * y2;
  t1 = (t1.cyclotomic_square() * t0).cyclotomic_square();
  t0 = t1 * y1;
  t1 = t1 * y0;
  return t0.cyclotomic_square() * t1;
}

Fq12 pairing(const G1Affine& p, const G2Affine& q) noexcept {
  const G2Prepared prepared(q);
  const MillerTerm term{p, &prepared};
  return final_exponentiation(multi_miller_loop({&term, 1}));
}

Fq12 multi_pairing(std::span<const G1Affine> ps, std::span<const G2Affine> qs) noexcept {
  const std::size_t n = ps.size() < qs.size() ? ps.size() : qs.size();
  std::vector<G2Prepared> prepared;
  // terms keeps pointers into prepared, so prepared must not reallocate while it grows.
  prepared.reserve(n);
  std::vector<MillerTerm> terms;
  terms.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    prepared.emplace_back(qs[i]);
    terms.push_back(MillerTerm{ps[i], &prepared.back()});
  }
  return final_exponentiation(multi_miller_loop(terms));
}

}  // namespace ostrel::bn254
