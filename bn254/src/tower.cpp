/*
 * Computes square roots in Fq2 and does the arithmetic of Fq6 = Fq2[v]/(v³ − ξ) and Fq12 =
 * Fq6[w]/(w² − v). Fq12 operations break down into Fq6 ones and those into Fq2 products, with
 * mul_by_xi and mul_by_v folding powers that overflow back into range. The sparse products leave
 * out coefficients known to be zero, and cyclotomic_square works only in a subgroup.
 */
#include "ostrel/bn254/tower.hpp"

#include "frobenius.hpp"

namespace ostrel::bn254 {

std::optional<Fq2> sqrt(const Fq2& a) noexcept {
  // Adj and Rodríguez-Henríquez, "Square root computation over even extension
  // fields", algorithm 9 (p ≡ 3 mod 4).
  constexpr Limbs kPMinus3Over4{0x4f082305b61f3f51, 0x65e05aa45a1c72a3, 0x6e14116da0605617,
                                0x0c19139cb84c680a};
  constexpr Limbs kPMinus1Over2{0x9e10460b6c3e7ea3, 0xcbc0b548b438e546, 0xdc2822db40c0ac2e,
                                0x183227397098d014};
  if (a.is_zero()) return Fq2::zero();
  // a1 = a^((p−3)/4), so alpha = a^((p−1)/2), x0 = a^((p+1)/4) and x0² = alpha·a. When alpha is
  // −1, multiplying x0 by u, with u² = −1, corrects the sign.
  const Fq2 a1 = a.pow(kPMinus3Over4);
  const Fq2 alpha = a1.square() * a;
  const Fq2 x0 = a1 * a;
  Fq2 x;
  if (alpha == -Fq2::one()) {
    x = Fq2{-x0.c1, x0.c0};  // u·x0
  } else {
    x = (Fq2::one() + alpha).pow(kPMinus1Over2) * x0;
  }
  // The steps above yield some x for a non-square too; only this check rejects it.
  if (!(x.square() == a)) return std::nullopt;
  return x;
}

// Karatsuba with six Fq2 products instead of nine. Terms in v³ and v⁴ return as ξ and ξ·v, hence
// mul_by_xi in the first two coefficients.
Fq6 operator*(const Fq6& a, const Fq6& b) noexcept {
  const Fq2 t0 = a.c0 * b.c0;
  const Fq2 t1 = a.c1 * b.c1;
  const Fq2 t2 = a.c2 * b.c2;
  return {t0 + ((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2).mul_by_xi(),
          (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + t2.mul_by_xi(),
          (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
}

Fq6 Fq6::square() const noexcept {
  // Chung–Hasan SQR2.
  const Fq2 s0 = c0.square();
  const Fq2 s1 = (c0 * c1).dbl();
  const Fq2 s2 = (c0 - c1 + c2).square();
  const Fq2 s3 = (c1 * c2).dbl();
  const Fq2 s4 = c2.square();
  // In the last coefficient everything cancels except c1² + 2·c0·c2.
  return {s3.mul_by_xi() + s0, s4.mul_by_xi() + s1, s1 + s2 + s3 - s0 - s4};
}

Fq6 Fq6::mul_by_01(const Fq2& b0, const Fq2& b1) const noexcept {
  const Fq2 t0 = c0 * b0;
  const Fq2 t1 = c1 * b1;
  return {((c1 + c2) * b1 - t1).mul_by_xi() + t0, (c0 + c1) * (b0 + b1) - t0 - t1,
          (c0 + c2) * b0 - t0 + t1};
}

// This element times a + b·v + c·v² equals n, which lies in Fq2, so a single Fq2 inversion is
// enough.
Fq6 Fq6::inverse() const noexcept {
  const Fq2 a = c0.square() - (c1 * c2).mul_by_xi();
  const Fq2 b = c2.square().mul_by_xi() - c0 * c1;
  const Fq2 c = c1.square() - c0 * c2;
  const Fq2 n = c0 * a + (c2 * b + c1 * c).mul_by_xi();
  const Fq2 ni = n.inverse();
  return {a * ni, b * ni, c * ni};
}

Fq12 operator*(const Fq12& a, const Fq12& b) noexcept {
  const Fq6 t0 = a.c0 * b.c0;
  const Fq6 t1 = a.c1 * b.c1;
  return {t0 + t1.mul_by_v(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}

Fq12 Fq12::square() const noexcept {
  const Fq6 ab = c0 * c1;
  // The product expands to c0² + v·c1² + ab + v·ab; removing the last two terms leaves the first
  // coefficient.
  return {(c0 + c1) * (c0 + c1.mul_by_v()) - ab - ab.mul_by_v(), ab + ab};
}

Fq12 Fq12::inverse() const noexcept {
  // Multiplying by c0 − c1·w brings the denominator c0² − v·c1² down to Fq6.
  const Fq6 t = (c0.square() - c1.square().mul_by_v()).inverse();
  return {c0 * t, -(c1 * t)};
}

// Raises to the power p^k for k = 1, 2 or 3; any other k returns the element unchanged. Odd k
// conjugates the Fq2 coordinates, while p² leaves them fixed.
Fq12 Fq12::frobenius(int k) const noexcept {
  using detail::kFrobeniusCoeffs1;
  using detail::kFrobeniusCoeffs2;
  using detail::kFrobeniusCoeffs3;
  // Coordinates g0..g5 of Σ gᵢ·wⁱ.
  Fq2 g[6] = {c0.c0, c1.c0, c0.c1, c1.c1, c0.c2, c1.c2};
  switch (k) {
    case 1:
      g[0] = g[0].conjugate();
      for (int i = 1; i < 6; ++i) g[i] = g[i].conjugate() * kFrobeniusCoeffs1[i - 1];
      break;
    case 2:
      for (int i = 1; i < 6; ++i) g[i] = g[i].mul_by_fq(kFrobeniusCoeffs2[i - 1]);
      break;
    case 3:
      g[0] = g[0].conjugate();
      for (int i = 1; i < 6; ++i) g[i] = g[i].conjugate() * kFrobeniusCoeffs3[i - 1];
      break;
    default:
      return *this;
  }
  return {{g[0], g[2], g[4]}, {g[1], g[3], g[5]}};
}

// Multiplies by a + b·w + c·w³; as w³ = v·w, b and c are the two low coefficients of the w half.
Fq12 Fq12::mul_by_034(const Fq2& a, const Fq2& b, const Fq2& c) const noexcept {
  const Fq6 t0 = c0.mul_by_fq2(a);
  const Fq6 t1 = c1.mul_by_01(b, c);
  return {t0 + t1.mul_by_v(), (c0 + c1).mul_by_01(a + b, c) - t0 - t1};
}

Fq12 Fq12::mul_034_by_034(const Fq2& a, const Fq2& b, const Fq2& c, const Fq2& a2, const Fq2& b2,
                          const Fq2& c2) noexcept {
  // (a + b·w + c·w³)(a2 + b2·w + c2·w³) with w⁶ = ξ, by Karatsuba.
  const Fq2 aa = a * a2;
  const Fq2 bb = b * b2;
  const Fq2 cc = c * c2;
  const Fq2 w0 = aa + cc.mul_by_xi();
  const Fq2 w1 = (a + b) * (a2 + b2) - aa - bb;
  const Fq2 w3 = (a + c) * (a2 + c2) - aa - cc;
  const Fq2 w4 = (b + c) * (b2 + c2) - bb - cc;
  // Exponents 0, 1 and 3 never add up to 5, so the last coefficient is zero, as mul_by_01234
  // needs.
  return {{w0, bb, w4}, {w1, w3, Fq2::zero()}};
}

// Requires g.c1.c2 to be zero, because t1 leaves it out.
Fq12 Fq12::mul_by_01234(const Fq12& g) const noexcept {
  const Fq6 t0 = c0 * g.c0;
  const Fq6 t1 = c1.mul_by_01(g.c1.c0, g.c1.c1);
  return {t0 + t1.mul_by_v(), (c0 + c1) * (g.c0 + g.c1) - t0 - t1};
}

namespace {

// (x + y·s)² in Fq4 = Fq2[s]/(s² − ξ): (x² + ξy², 2xy).
inline void fq4_square(const Fq2& x, const Fq2& y, Fq2& out0, Fq2& out1) noexcept {
  const Fq2 x2 = x.square();
  const Fq2 y2 = y.square();
  out0 = y2.mul_by_xi() + x2;
  out1 = (x + y).square() - x2 - y2;
}

}  // namespace

// Correct only for elements of the cyclotomic subgroup; others need square(). It takes nine Fq2
// squarings, three per fq4_square call.
Fq12 Fq12::cyclotomic_square() const noexcept {
  // Granger–Scott, "Faster squaring in the cyclotomic subgroup of sixth degree
  // extensions" (PKC 2010).
  const Fq2& z0 = c0.c0;
  const Fq2& z4 = c0.c1;
  const Fq2& z3 = c0.c2;
  const Fq2& z2 = c1.c0;
  const Fq2& z1 = c1.c1;
  const Fq2& z5 = c1.c2;
  Fq2 t0, t1, t2, t3, t4, t5;
  fq4_square(z0, z1, t0, t1);
  fq4_square(z2, z3, t2, t3);
  fq4_square(z4, z5, t4, t5);
  // z' = 3t ∓ 2z, written as 2(t ∓ z) + t.
  const Fq2 n0 = (t0 - z0).dbl() + t0;
  const Fq2 n1 = (t1 + z1).dbl() + t1;
  const Fq2 t5x = t5.mul_by_xi();
  const Fq2 n2 = (t5x + z2).dbl() + t5x;
  const Fq2 n3 = (t4 - z3).dbl() + t4;
  const Fq2 n4 = (t2 - z4).dbl() + t2;
  const Fq2 n5 = (t3 + z5).dbl() + t3;
  return {{n0, n4, n3}, {n2, n1, n5}};
}

Fq12 Fq12::pow(const Limbs& e) const noexcept {
  Fq12 r = one();
  // Runs from the top bit down with limb 0 least significant, so i = 70 reads bit 6 of e[1]. A
  // zero exponent gives one.
  for (int i = 255; i >= 0; --i) {
    r = r.square();
    if ((e[i / 64] >> (i % 64)) & 1) r = r * *this;
  }
  return r;
}

}  // namespace ostrel::bn254
