/*
 * Checks the extension fields Fq2, Fq6 and Fq12 through algebraic identities: a specialised
 * operation is compared with a slower route to the same value, such as a written-out product, a
 * full multiplication or a generic power. The fields build on one another, so a fault in Fq2 tends
 * to show in the later tests too. Tests with random operands seed their own generator and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "ostrel/bn254/bn254.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

// Hides the decimal string of the same name that the using-directive brings in from bn254_test;
// pow needs the modulus as limbs.
const Limbs kP = FqParams::kModulus;

TEST(Tower, Fq2MatchesSchoolbookFormulas) {
  Rng rng(10);
  for (int i = 0; i < 100; ++i) {
    const Fq2 a = rng.fq2();
    const Fq2 b = rng.fq2();
    // (a0 + a1 u)(b0 + b1 u) with u² = −1.
    const Fq2 expect{a.c0 * b.c0 - a.c1 * b.c1, a.c0 * b.c1 + a.c1 * b.c0};
    EXPECT_EQ(a * b, expect);
    EXPECT_EQ(a.square(), a * a);
    const Fq2 xi{Fq::from_u64(9), Fq::one()};
    // With ξ = 9 + u the product is (9·a0 − a1) + (a0 + 9·a1)u, which needs no general Fq2
    // multiplication.
    EXPECT_EQ(a.mul_by_xi(), a * xi);
    EXPECT_EQ(a * a.inverse(), Fq2::one());
    EXPECT_EQ(a.conjugate(), a.pow(kP));  // conjugation is the p-power map
  }
  // Zero has no inverse; the convention kept here is that inverse() returns zero for it.
  EXPECT_TRUE(Fq2::zero().inverse().is_zero());
}

TEST(Tower, Fq2SquareRoots) {
  Rng rng(11);
  int without_root = 0;
  for (int i = 0; i < 40; ++i) {
    const Fq2 a = rng.fq2();
    // Squaring first guarantees that a root exists. It may come back as a or −a, so the squares
    // are compared, not the roots.
    const auto r = ostrel::bn254::sqrt(a.square());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->square(), a.square());
    if (!ostrel::bn254::sqrt(rng.fq2()).has_value()) ++without_root;
  }
  // About half of all elements are non-squares.
  EXPECT_GT(without_root, 5);
  // A square whose root needs the u·x0 branch: −1 = u².
  EXPECT_EQ(ostrel::bn254::sqrt(-Fq2::one())->square(), -Fq2::one());
}

TEST(Tower, Fq6AndFq12Inverses) {
  Rng rng(12);
  for (int i = 0; i < 20; ++i) {
    const Fq6 a = rng.fq6();
    EXPECT_EQ(a * a.inverse(), Fq6::one());
    EXPECT_EQ(a.square(), a * a);
    const Fq12 f = rng.fq12();
    EXPECT_TRUE((f * f.inverse()).is_one());
    EXPECT_EQ(f.square(), f * f);
  }
}

TEST(Tower, Fq6MatchesPolynomialProduct) {
  // (a0 + a1 v + a2 v²)(b0 + b1 v + b2 v²) with v³ = ξ, written out.
  Rng rng(13);
  const Fq6 a = rng.fq6();
  const Fq6 b = rng.fq6();
  const Fq2 xi{Fq::from_u64(9), Fq::one()};
  // Terms of degree 3 and 4 wrap around: a1·b2·v³ becomes ξ·a1·b2 in c0, and a2·b2·v⁴ becomes
  // ξ·a2·b2 in c1.
  const Fq6 expect{a.c0 * b.c0 + xi * (a.c1 * b.c2 + a.c2 * b.c1),
                   a.c0 * b.c1 + a.c1 * b.c0 + xi * (a.c2 * b.c2),
                   a.c0 * b.c2 + a.c1 * b.c1 + a.c2 * b.c0};
  EXPECT_EQ(a * b, expect);
  const Fq6 b01{b.c0, b.c1, Fq2::zero()};
  EXPECT_EQ(a.mul_by_01(b.c0, b.c1), a * b01);
}

TEST(Tower, FrobeniusEqualsPowerOfP) {
  Rng rng(14);
  const Fq12 f = rng.fq12();
  // The generic power is the reference for frobenius(1); the higher maps are then tied to it by
  // chaining.
  const Fq12 fp = f.pow(kP);
  EXPECT_EQ(f.frobenius(1), fp);
  EXPECT_EQ(f.frobenius(2), fp.frobenius(1));
  EXPECT_EQ(f.frobenius(3), f.frobenius(2).frobenius(1));
  // Six applications of the p-power map are the identity; p⁶ is conjugation.
  EXPECT_EQ(f.frobenius(3).frobenius(3), f.conjugate());
}

TEST(Tower, FrobeniusCoefficientsAreTheRightPowersOfXi) {
  // γ₁,ᵢ = ξ^(i(p−1)/6) is checked indirectly by FrobeniusEqualsPowerOfP; here
  // the first one directly: ξ^((p−1)/6).
  const Fq2 xi{Fq::from_u64(9), Fq::one()};
  Limbs e{};
  ostrel::bn254::detail::sub_limbs(e, kP, Limbs{1, 0, 0, 0});
  // divide by 6
  detail::u128 rem = 0;
  // Long division from the top limb down. rem stays below 6, so cur is below 6·2^64 and each
  // quotient fits in one limb.
  for (int i = 3; i >= 0; --i) {
    const detail::u128 cur = (rem << 64) | e[i];
    e[i] = static_cast<std::uint64_t>(cur / 6);
    rem = cur % 6;
  }
  // p leaves remainder 1 modulo 6, so the division is exact and e is a true exponent.
  ASSERT_EQ(rem, 0);
  const Fq2 g11 = xi.pow(e);
  EXPECT_EQ(g11.c0.to_decimal(),
            "8376118865763821496583973867626364092589906065868298776909617916018768340080");
  EXPECT_EQ(g11.c1.to_decimal(),
            "16469823323077808223889137241176536799009286646108169935659301613961712198316");
}

TEST(Tower, SparseLineProductMatchesFullProduct) {
  Rng rng(15);
  const Fq12 f = rng.fq12();
  const Fq2 a = rng.fq2(), b = rng.fq2(), c = rng.fq2();
  // Counting the six Fq2 coefficients from c0.c0 to c1.c2 as 0 to 5, a line fills only 0, 3 and 4.
  const Fq12 line{{a, Fq2::zero(), Fq2::zero()}, {b, c, Fq2::zero()}};
  EXPECT_EQ(f.mul_by_034(a, b, c), f * line);
}

TEST(Tower, ProductOfTwoLinesMatchesFullProducts) {
  Rng rng(17);
  const Fq12 f = rng.fq12();
  const Fq2 a = rng.fq2(), b = rng.fq2(), c = rng.fq2();
  const Fq2 a2 = rng.fq2(), b2 = rng.fq2(), c2 = rng.fq2();
  const Fq12 l1{{a, Fq2::zero(), Fq2::zero()}, {b, c, Fq2::zero()}};
  const Fq12 l2{{a2, Fq2::zero(), Fq2::zero()}, {b2, c2, Fq2::zero()}};
  const Fq12 both = Fq12::mul_034_by_034(a, b, c, a2, b2, c2);
  EXPECT_EQ(both, l1 * l2);
  // The c1 half is a·(b2 + c2·v) + a2·(b + c·v), which has no v² term; mul_by_01234 relies on that
  // gap.
  EXPECT_TRUE(both.c1.c2.is_zero());
  EXPECT_EQ(f.mul_by_01234(both), f * both);
}

TEST(Tower, CyclotomicSquareMatchesSquareAfterEasyPart) {
  Rng rng(16);
  for (int i = 0; i < 5; ++i) {
    Fq12 f = rng.fq12();
    // These two steps raise f to (p⁶ − 1)(p² + 1), which moves it into the cyclotomic subgroup.
    // The shortcuts below hold only there and would fail for the random f itself.
    f = f.conjugate() * f.inverse();
    f = f.frobenius(2) * f;
    EXPECT_EQ(f.cyclotomic_square(), f.square());
    // In the cyclotomic subgroup the conjugate is the inverse.
    EXPECT_TRUE((f * f.conjugate()).is_one());
    EXPECT_EQ(cyclotomic_exp_by_u(f), f.pow(Limbs{kBnU, 0, 0, 0}));
  }
}

}  // namespace
