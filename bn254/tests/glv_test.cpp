/*
 * Checks that a scalar k splits into two halves of at most 128 bits with k = k1 + k2·λ in Fr, and
 * that the split can stand in for a plain scalar multiplication. The first test ties the constants
 * β and λ to the endomorphism φ, the second checks the split as scalar arithmetic, and the third
 * carries it over to curve points. The last two draw on one shared list of scalars, and the third
 * relies on φ(P) = λ·P from the first.
 */
#include "ostrel/bn254/glv.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ostrel/bn254/bn254.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

// The result carries no sign or borrow, so a must be at least b.
Limbs minus(const Limbs& a, const Limbs& b) {
  Limbs out;
  detail::sub_limbs(out, a, b);
  return out;
}

// Puts the magnitude in the two low limbs and drops the sign, which the caller has to apply
// itself.
Limbs widen(const GlvHalf& h) {
  return Limbs{h.magnitude[0], h.magnitude[1], 0, 0};
}

// The value of a half in Fr.
Fr value(const GlvHalf& h) {
  // Two limbs stay below 2^128, far under r, so the magnitude is already canonical and the
  // optional holds a value.
  const Fr v = *Fr::from_canonical(widen(h));
  return h.negative ? -v : v;
}

// The scalars of the tests: edge values, the steps of the rounding (where the
// split's quotients change by one), and random ones.
std::vector<Limbs> test_scalars() {
  const Limbs r = FrParams::kModulus;
  const Limbs lambda = glv_lambda().to_limbs();
  std::vector<Limbs> out = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {2, 0, 0, 0},
      minus(r, {1, 0, 0, 0}),
      minus(r, {2, 0, 0, 0}),
      lambda,
      minus(r, lambda),
      {0, 0, 0, 0x1000000000000000},                   // 2^252
      {0, 0, 1, 0},                                    // 2^128
      {0, 0x8000000000000000, 0, 0},                   // 2^127
      {0x0be4e1541221250b, 0x6f4d8248eeb859fd, 0, 0},  // a2: k1 = a2, k2 = 0
      {0x0be4e1541221250c, 0x6f4d8248eeb859fd, 0, 0},
      limbs_from_hex("0x59e26bcea0d48bac3ba491482db4da1401624731e119556f"),
      limbs_from_hex("0x59e26bcea0d48bac3ba491482db4da1401624731e1195570"),
      limbs_from_hex("0x2cf135e7506a45d61dd248a416da6d0a00b12398f08caab790b8c602c1c50a17"),
      limbs_from_hex("0x2cf135e7506a45d61dd248a416da6d0a00b12398f08caab790b8c602c1c50a18"),
      limbs_from_hex("0x6f4d8248eeb859fd0be4e1541221250bca0654d2a4d2127499491e75b"),
      limbs_from_hex("0x6f4d8248eeb859fd0be4e1541221250bca0654d2a4d2127499491e75c"),
  };
  Rng rng(0x61f);
  for (int i = 0; i < 300; ++i) out.push_back(rng.fr().to_limbs());
  return out;
}

TEST(Glv, ConstantsAreCubeRootsThatMatch) {
  const Fq beta = glv_beta();
  const Fr lambda = glv_lambda();
  // 1 is a cube root of itself, so the cube check alone would accept it.
  EXPECT_NE(beta, Fq::one());
  EXPECT_EQ(beta * beta * beta, Fq::one());
  EXPECT_NE(lambda, Fr::one());
  EXPECT_EQ(lambda * lambda * lambda, Fr::one());
  // φ(P) = λ·P on the generator and on random points.
  Rng rng(3);
  std::vector<G1Affine> points = {G1Affine::generator()};
  for (int i = 0; i < 5; ++i)
    points.push_back(scalar_mul(G1Affine::generator(), rng.fr()).to_affine());
  for (const G1Affine& p : points) {
    // Either nontrivial root passes the checks above; this one fails if β is paired with λ²
    // instead of λ.
    EXPECT_EQ(glv_endomorphism(p), scalar_mul(p, lambda).to_affine());
  }
  EXPECT_TRUE(glv_endomorphism(G1Affine()).is_identity());
}

TEST(Glv, SplitRecombinesWithShortHalves) {
  // Both halves stay below 1.25·(a1 + a2) and 1.25·|b1| (a bound of the
  // rounding); k1 is never negative.
  const Limbs bound1 = limbs_from_hex("0x8b20e2db2a66707cfb26086bd0b0072a");
  const Limbs bound2 = limbs_from_hex("0x8b20e2db2a66707ba2962ae65ca2d573");
  for (const Limbs& k : test_scalars()) {
    const GlvSplit s = glv_split(k);
    const Fr expected = *Fr::from_canonical(k);
    EXPECT_EQ(value(s.k1) + value(s.k2) * glv_lambda(), expected)
        << Fr::from_canonical(k)->to_decimal();
    EXPECT_FALSE(s.k1.negative);
    EXPECT_TRUE(detail::limbs_less(widen(s.k1), bound1));
    EXPECT_TRUE(detail::limbs_less(widen(s.k2), bound2));
  }
}

TEST(Glv, SplitScalarMultiplicationEqualsThePlainOne) {
  Rng rng(11);
  const G1Affine p = scalar_mul(G1Affine::generator(), rng.fr()).to_affine();
  const G1Affine phi = glv_endomorphism(p);
  const auto scalars = test_scalars();
  // The first 40 entries are the 18 fixed scalars and 22 random ones.
  for (std::size_t i = 0; i < 40; ++i) {
    const Limbs& k = scalars[i];
    const GlvSplit s = glv_split(k);
    // The sign moves to the point, because widen passes on the magnitude alone.
    const G1Affine q1 = s.k1.negative ? -p : p;
    const G1Affine q2 = s.k2.negative ? -phi : phi;
    const G1Jacobian sum = scalar_mul(q1, widen(s.k1)) + scalar_mul(q2, widen(s.k2));
    EXPECT_EQ(sum.to_affine(), scalar_mul(p, k).to_affine()) << i;
  }
}

}  // namespace
