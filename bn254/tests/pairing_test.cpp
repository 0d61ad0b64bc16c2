/*
 * Checks the pairing from its loop digits up to whole products, mostly through algebraic laws and
 * once against a value stored by snarkjs. The laws compare results reached by different routes:
 * scalars moved between the two arguments, many pairs against a product of single ones, and a
 * prepared Miller loop followed by the final exponentiation against the direct call. Points are
 * built from the generators by scalar multiplication, so those tests also depend on the curve
 * arithmetic being right.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "ostrel/bn254/bn254.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

Limbs limbs_of(const Fr& k) {
  return k.to_limbs();
}

TEST(Pairing, LoopScalarDigits) {
  // The signed digits of 6u + 2, most significant first, as published.
  const char* kPublished =
      "1 0 -1 0 1 0 0 0 -1 0 -1 0 0 0 -1 0 1 0 -1 0 0 -1 0 0 0 0 0 1 0 0 -1 0 1 0 0 -1 0 0 0 0 -1 "
      "0 1 0 0 0 -1 0 -1 0 0 1 0 0 0 -1 0 0 -1 0 1 0 1 0 0 0";
  std::vector<int> published;
  std::istringstream in(kPublished);
  for (int d; in >> d;) published.push_back(d);
  const auto naf = ate_loop_naf();
  // Stops here on a length mismatch, since the loop indexes both sequences by the same i.
  ASSERT_EQ(naf.size(), published.size());
  detail::u128 value = 0;
  for (std::size_t i = 0; i < naf.size(); ++i) {
    // naf is stored least significant digit first, the published list the other way round, hence
    // the mirrored index.
    EXPECT_EQ(naf[naf.size() - 1 - i], published[i]) << i;
    // Horner's rule in base 2: the leading digits 1 0 -1 0 1 give 1, 2, 3, 6, 13.
    value *= 2;
    if (published[i] == 1) value += 1;
    if (published[i] == -1) value -= 1;
  }
  // The cast comes before the multiplication because 6u + 2 needs 65 bits.
  EXPECT_EQ(value, static_cast<detail::u128>(kBnU) * 6 + 2);
  // 29793968203157093288 = 0x19d797039be763ba8
  EXPECT_EQ(value, (static_cast<detail::u128>(1) << 64) + 0x9d797039be763ba8ULL);
}

TEST(Pairing, IsBilinearAndNonDegenerate) {
  Rng rng(30);
  const G1Affine p = G1Affine::generator();
  const G2Affine q = G2Affine::generator();
  const Fq12 e = pairing(p, q);
  // A pairing that is 1 everywhere would pass all the bilinearity checks below.
  EXPECT_FALSE(e.is_one());
  // As r is prime and e is not 1, this shows that e has order exactly r. That is also why the
  // exponent a·b may be reduced mod r.
  EXPECT_TRUE(e.pow(FrParams::kModulus).is_one());
  for (int i = 0; i < 3; ++i) {
    const Fr a = rng.fr();
    const Fr b = rng.fr();
    const Fq12 lhs = pairing(scalar_mul(p, a).to_affine(), scalar_mul(q, b).to_affine());
    EXPECT_EQ(lhs, e.pow(limbs_of(a * b)));
    // Moves b from the G2 side to the G1 side; the value must not change.
    EXPECT_EQ(pairing(scalar_mul(p, a * b).to_affine(), q), lhs);
  }
}

TEST(Pairing, MultiPairingIsTheProductOfPairings) {
  Rng rng(31);
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  Fq12 product = Fq12::one();
  for (int i = 0; i < 4; ++i) {
    ps.push_back(scalar_mul(G1Affine::generator(), rng.fr()).to_affine());
    qs.push_back(scalar_mul(G2Affine::generator(), rng.fr()).to_affine());
    product *= pairing(ps.back(), qs.back());
  }
  EXPECT_EQ(multi_pairing(ps, qs), product);
  // Pairs with the point at infinity contribute 1.
  ps.push_back(G1Affine());
  qs.push_back(G2Affine::generator());
  ps.push_back(G1Affine::generator());
  qs.push_back(G2Affine());
  EXPECT_EQ(multi_pairing(ps, qs), product);
  EXPECT_TRUE(pairing(G1Affine(), G2Affine::generator()).is_one());
  // An empty list gives the empty product.
  EXPECT_TRUE(multi_pairing({}, {}).is_one());
  // e(P, Q)·e(−P, Q) = 1.
  const G1Affine neg[] = {ps[0], -ps[0]};
  const G2Affine same[] = {qs[0], qs[0]};
  EXPECT_TRUE(multi_pairing(neg, same).is_one());
}

TEST(Pairing, ManyPairsInOneProduct) {
  // Σ kᵢ·P paired with Q equals e(P, Q)^(Σ kᵢ), across more pairs than one
  // accumulator batch holds; odd and even counts.
  Rng rng(33);
  // All pairs share this Q, which lets the product collapse into one pairing with the summed
  // scalar.
  const G2Affine q = scalar_mul(G2Affine::generator(), rng.fr()).to_affine();
  for (int n : {1, 2, 3, 5, 16, 17, 21}) {
    SCOPED_TRACE(n);
    std::vector<G1Affine> ps;
    std::vector<G2Affine> qs;
    Fr sum = Fr::zero();
    for (int i = 0; i < n; ++i) {
      const Fr k = rng.fr();
      sum += k;
      ps.push_back(scalar_mul(G1Affine::generator(), k).to_affine());
      qs.push_back(q);
    }
    EXPECT_EQ(multi_pairing(ps, qs),
              pairing(scalar_mul(G1Affine::generator(), sum).to_affine(), q));
  }
}

TEST(Pairing, MatchesSnarkjsAlphaBetaUpToItsExponent) {
  // snarkjs stores e(α, β)^m with m = 2u(6u² + 3u + 1) (a different final
  // exponentiation); raising our exact pairing to m must give its value.
  const auto vk = read_json(testdata_path("groth16/verification_key.json"));
  const auto& o = vk.as_object();
  // The fixture must hold decimal strings that parse as elements of Fq.
  const auto fq = [](const boost::json::value& v) {
    return *Fq::from_decimal(v.as_string().c_str());
  };
  const auto& a = o.at("vk_alpha_1").as_array();
  const auto& b = o.at("vk_beta_2").as_array();
  const G1Affine alpha(fq(a[0]), fq(a[1]));
  const G2Affine beta(Fq2{fq(b[0].as_array()[0]), fq(b[0].as_array()[1])},
                      Fq2{fq(b[1].as_array()[0]), fq(b[1].as_array()[1])});
  // Off the curve the pairing has no meaning, so a misread key ends the test here.
  ASSERT_TRUE(alpha.is_on_curve());
  ASSERT_TRUE(beta.is_on_curve());
  const auto& ab = o.at("vk_alphabeta_12").as_array();
  const auto fq6 = [&](const boost::json::value& v) {
    const auto& arr = v.as_array();
    Fq6 out;
    // Maps the array index to the coefficient, so the nested arrays fill c0, c1 and c2 in order.
    Fq2* slots[3] = {&out.c0, &out.c1, &out.c2};
    for (int i = 0; i < 3; ++i) {
      *slots[i] = Fq2{fq(arr[i].as_array()[0]), fq(arr[i].as_array()[1])};
    }
    return out;
  };
  const Fq12 expect{fq6(ab[0]), fq6(ab[1])};

  BN_CTX* ctx = BN_CTX_new();
  // m is close to 12u³, about 190 bits: too wide for built-in integers, yet it fits the four limbs
  // that pow takes.
  Bn u(BN_new()), t(BN_new()), m(BN_new());
  BN_set_word(u.get(), kBnU);
  BN_sqr(t.get(), u.get(), ctx);  // u²
  BN_mul_word(t.get(), 6);        // 6u²
  // BN_mul_word works in place, and u itself is still needed for the last product.
  Bn three_u(BN_dup(u.get()));
  BN_mul_word(three_u.get(), 3);
  BN_add(t.get(), t.get(), three_u.get());  // 6u² + 3u
  BN_add_word(t.get(), 1);
  BN_mul(m.get(), t.get(), u.get(), ctx);
  BN_mul_word(m.get(), 2);
  BN_CTX_free(ctx);

  const Fq12 e = pairing(alpha, beta);
  EXPECT_EQ(e.pow(limbs_from_bn(m.get())), expect);
  // Shows that the exponent matters: the two conventions give different values for this key.
  EXPECT_NE(e, expect);
}

TEST(Pairing, PreparedPointsGiveTheSameMillerLoop) {
  Rng rng(32);
  const G1Affine p = scalar_mul(G1Affine::generator(), rng.fr()).to_affine();
  const G2Affine q = scalar_mul(G2Affine::generator(), rng.fr()).to_affine();
  const G2Prepared prepared(q);
  // The terms hold pointers, so prepared has to outlive them; both can share it.
  const MillerTerm terms[] = {{p, &prepared}, {p, &prepared}};
  const Fq12 f = multi_miller_loop(terms);
  // Two equal terms square the Miller value, and the final exponentiation keeps products, so the
  // result is the square of the pairing.
  EXPECT_EQ(final_exponentiation(f), pairing(p, q).square());
  // Zero has no inverse, yet it must come out as zero.
  EXPECT_TRUE(final_exponentiation(Fq12::zero()).is_zero());
  // A term with a null prepared point contributes 1, whatever its G1 point.
  const MillerTerm none[] = {{p, nullptr}};
  EXPECT_TRUE(multi_miller_loop(none).is_one());
}

}  // namespace
