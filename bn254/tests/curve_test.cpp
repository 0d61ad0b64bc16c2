/*
 * Checks the G1 and G2 point arithmetic by algebraic identities and against slower reference
 * computations. One template runs the group laws on both curves; later tests compare scalar_mul
 * with plain double-and-add, psi with multiplication by p, and the G2 subgroup test with
 * multiplication by r. Fixed seeds make the random inputs repeatable.
 */
#include <gtest/gtest.h>

#include "ostrel/bn254/bn254.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

const Limbs kR = FrParams::kModulus;
// Cofactor of G2 on the twist, equal to 2p − r; multiplying a twist point by it gives a point
// whose order divides r.
const Limbs kH2 =
    limbs_from_hex("0x30644e72e131a029b85045b68181585e06ceecda572a2489345f2299c0f9fa8d");

Limbs plus_one(Limbs v) {
  // The sum is not reduced mod r, so scalar_mul receives r + 1 itself.
  detail::add_limbs(v, v, Limbs{1, 0, 0, 0});
  return v;
}

// A random point of the twist curve (almost surely outside G2).
G2Affine random_twist_point(Rng& rng) {
  // About half of all x give a square on the right-hand side, so a few tries normally suffice.
  while (true) {
    const Fq2 x = rng.fq2();
    const auto y = ostrel::bn254::sqrt(x.square() * x + G2Curve::kB);
    if (y) return G2Affine(x, *y);
  }
}

// Returns void because the ASSERT macros leave a function with a plain return. J() and A() stand
// for the identity, which addition formulas often have to treat separately, as they do P + P and P
// + (−P).
template <class C>
void check_group_laws(std::uint64_t seed) {
  using A = AffinePoint<C>;
  using J = JacobianPoint<C>;
  Rng rng(seed);
  const A g = A::generator();
  ASSERT_TRUE(g.is_on_curve());
  for (int i = 0; i < 10; ++i) {
    const A p = scalar_mul(g, rng.fr()).to_affine();
    const A q = scalar_mul(g, rng.fr()).to_affine();
    const A s = scalar_mul(g, rng.fr()).to_affine();
    ASSERT_TRUE(p.is_on_curve());
    const J pj(p), qj(q), sj(s);
    EXPECT_EQ(pj + qj, qj + pj);
    EXPECT_EQ((pj + qj) + sj, pj + (qj + sj));
    EXPECT_EQ(pj + q, pj + qj);   // mixed addition
    EXPECT_EQ(pj + p, pj.dbl());  // doubling through addition
    EXPECT_EQ(pj.add_mixed(p), pj.dbl());
    EXPECT_TRUE((pj + (-pj)).is_identity());  // P + (−P) = O
    EXPECT_TRUE(pj.add_mixed(-p).is_identity());
    EXPECT_EQ(pj + J(), pj);
    EXPECT_EQ(J() + pj, pj);
    EXPECT_EQ(J().add_mixed(p), pj);
    EXPECT_EQ(pj.add_mixed(A()), pj);
    EXPECT_EQ((pj + q).to_affine(), (qj + p).to_affine());
    EXPECT_TRUE((pj + qj).to_affine().is_on_curve());
    // Scaled coordinates represent the same point.
    const auto z = rng.template field<Fq>();
    // Jacobian (X, Y, Z) stands for (X/Z², Y/Z³), so x·z², y·z³ and z give p again. z is drawn
    // from Fq, so the check runs only where the coordinates are in Fq too.
    if constexpr (std::is_same_v<typename C::Field, Fq>) {
      const J scaled(p.x() * z.square(), p.y() * z.square() * z, z);
      EXPECT_EQ(scaled, pj);
      EXPECT_EQ(scaled.to_affine(), p);
    }
  }
  EXPECT_TRUE(scalar_mul(g, kR).is_identity());
  EXPECT_EQ(scalar_mul(g, plus_one(kR)).to_affine(), g);
  EXPECT_TRUE(scalar_mul(g, Limbs{}).is_identity());
  EXPECT_TRUE(J().dbl().is_identity());
  EXPECT_TRUE(J().to_affine().is_identity());
  EXPECT_TRUE(A().is_on_curve());
}

TEST(Curve, G1GroupLaws) {
  check_group_laws<G1Curve>(20);
}
TEST(Curve, G2GroupLaws) {
  check_group_laws<G2Curve>(21);
}

// Plain double-and-add, as a reference for the windowed multiplication.
template <class C>
JacobianPoint<C> reference_mul(const AffinePoint<C>& p, const Limbs& k) {
  // Starts at the identity, so leading zero bits change nothing. For k = 5 the accumulator goes P,
  // 2P, 4P, 5P.
  JacobianPoint<C> acc;
  for (int i = 255; i >= 0; --i) {
    acc = acc.dbl();
    if ((k[i / 64] >> (i % 64)) & 1) acc = acc.add_mixed(p);
  }
  return acc;
}

TEST(Curve, WindowedScalarMultiplicationMatchesDoubleAndAdd) {
  Rng rng(24);
  // Zero, small values around 16, r, and values above r up to 2^256 − 1. The multiplication must
  // accept any 256-bit scalar, not just reduced ones.
  const Limbs fixed[] = {Limbs{},
                         Limbs{1, 0, 0, 0},
                         Limbs{15, 0, 0, 0},
                         Limbs{16, 0, 0, 0},
                         Limbs{31, 0, 0, 0},
                         Limbs{~0ULL, ~0ULL, ~0ULL, ~0ULL},
                         Limbs{~0ULL, 0, 0, 0x8000000000000000ULL},
                         Limbs{0xfffffffffffffff7ULL, ~0ULL, ~0ULL, ~0ULL},
                         kR};
  const G1Affine g1 = scalar_mul(G1Affine::generator(), rng.fr()).to_affine();
  const G2Affine g2 = scalar_mul(G2Affine::generator(), rng.fr()).to_affine();
  std::vector<Limbs> scalars(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 20; ++i) scalars.push_back(rng.limbs());
  for (const Limbs& k : scalars) {
    EXPECT_EQ(scalar_mul(g1, k), reference_mul(g1, k));
    EXPECT_EQ(scalar_mul(g2, k), reference_mul(g2, k));
  }
  EXPECT_TRUE(scalar_mul(G1Affine(), Limbs{5, 0, 0, 0}).is_identity());
}

TEST(Curve, OnCurveChecks) {
  // The curve is y² = x³ + 3: for x = 1 the right side is 4, so y = 2 fits and y = 3 does not.
  EXPECT_TRUE(G1Affine(Fq::from_u64(1), Fq::from_u64(2)).is_on_curve());
  EXPECT_FALSE(G1Affine(Fq::from_u64(1), Fq::from_u64(3)).is_on_curve());
  // (0, 0) is an ordinary pair off the curve here, unlike the default-constructed point at
  // infinity.
  EXPECT_FALSE(G1Affine(Fq::zero(), Fq::zero()).is_on_curve());
  EXPECT_FALSE(G1Affine(Fq::zero(), Fq::one()).is_on_curve());
  EXPECT_TRUE(G2Affine::generator().is_on_curve());
  EXPECT_FALSE(G2Affine(Fq2::zero(), Fq2::zero()).is_on_curve());
  EXPECT_FALSE(G2Affine(G2Curve::kGeneratorX, G2Curve::kGeneratorX).is_on_curve());
}

TEST(Curve, PsiActsAsMultiplicationByP) {
  Rng rng(22);
  const G2Affine q = scalar_mul(G2Affine::generator(), rng.fr()).to_affine();
  // p exceeds r, so this also passes an unreduced scalar.
  EXPECT_EQ(psi(q), scalar_mul(q, FqParams::kModulus).to_affine());
  EXPECT_EQ(psi(G2Jacobian(q)).to_affine(), psi(q));
}

TEST(Curve, G2SubgroupTestAgreesWithMultiplicationByR) {
  Rng rng(23);
  EXPECT_TRUE(is_in_g2_subgroup(G2Affine::generator()));
  EXPECT_TRUE(is_in_g2_subgroup(G2Affine()));
  for (int i = 0; i < 12; ++i) {
    const G2Affine q = random_twist_point(rng);
    ASSERT_TRUE(q.is_on_curve());
    const bool naive = scalar_mul(q, kR).is_identity();
    // Makes sure the sample really lies outside G2; otherwise the comparison below would only
    // exercise the accepting side.
    EXPECT_FALSE(naive);
    EXPECT_EQ(is_in_g2_subgroup(q), naive);
    // Clearing the cofactor lands in G2.
    const G2Affine cleared = scalar_mul(q, kH2).to_affine();
    // Membership is first established by multiplying by r, independently of the test being
    // checked.
    ASSERT_TRUE(scalar_mul(cleared, kR).is_identity());
    EXPECT_TRUE(is_in_g2_subgroup(cleared));
    // A G2 point plus a point outside is outside.
    EXPECT_FALSE(is_in_g2_subgroup((G2Jacobian(cleared) + q).to_affine()));
  }
}

}  // namespace
