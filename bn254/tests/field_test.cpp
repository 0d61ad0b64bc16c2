/*
 * Checks Fq and Fr against OpenSSL's big numbers, known decimal values and algebraic identities.
 * The templated helpers take the field type and read its modulus from F::Params, so both fields go
 * through the same comparisons: operands leave the field as canonical limbs, OpenSSL recomputes
 * the result, and the limbs must match. Further tests cover the lazy and assembly multiplication
 * paths, decimal and byte parsing, square roots, roots of unity and batch inversion. Random inputs
 * come from fixed seeds, with extreme values forced into the first rounds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/bn254/field.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using ostrel::bn254::Fq;
using ostrel::bn254::FqParams;
using ostrel::bn254::Fr;
using ostrel::bn254::FrParams;

// Owns the scratch context that OpenSSL's modular functions need and frees it at the end of the
// scope.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

template <class F>
Bn modulus_bn() {
  return bn_from_limbs(F::Params::kModulus);
}

// Derives the constants afresh from the modulus, after tying the modulus limbs to an independently
// written decimal string.
template <class F>
void check_montgomery_constants(const char* modulus_dec) {
  BnCtx c;
  const Bn m = modulus_bn<F>();
  EXPECT_EQ(bn_to_dec(m.get()), modulus_dec);
  // R = 2^256 mod m and R² mod m.
  Bn two256(BN_new());
  // Setting bit 256 of a fresh zero gives exactly 2^256, one bit more than four limbs can hold.
  BN_set_bit(two256.get(), 256);
  Bn r1(BN_new()), r2(BN_new());
  BN_mod(r1.get(), two256.get(), m.get(), c.ctx);
  BN_mod_mul(r2.get(), r1.get(), r1.get(), m.get(), c.ctx);
  EXPECT_EQ(limbs_from_bn(r1.get()), F::Params::kR1);
  EXPECT_EQ(limbs_from_bn(r2.get()), F::Params::kR2);
  // m·m′ ≡ −1 (mod 2^64).
  EXPECT_EQ(F::Params::kModulus[0] * F::Params::kInv, ~std::uint64_t{0});
}

TEST(Field, MontgomeryConstantsMatchOpenSsl) {
  check_montgomery_constants<Fq>(kP);
  check_montgomery_constants<Fr>(kR);
}

// Every operation on random elements against OpenSSL's modular arithmetic.
template <class F>
void check_arithmetic_against_openssl(std::uint64_t seed) {
  BnCtx c;
  const Bn m = modulus_bn<F>();
  Rng rng(seed);
  for (int i = 0; i < 300; ++i) {
    F a = rng.field<F>();
    F b = rng.field<F>();
    // The first rounds force edge cases: a zero operand, then b = m − 1, the largest element, then
    // equal operands so that a − b must be zero.
    if (i == 0) a = F::zero();
    if (i == 1) b = -F::one();
    if (i == 2) a = b;
    // to_limbs gives the plain value rather than the Montgomery form, so OpenSSL can use it
    // directly.
    const Bn ab = bn_from_limbs(a.to_limbs());
    const Bn bb = bn_from_limbs(b.to_limbs());
    Bn expect(BN_new());
    BN_mod_mul(expect.get(), ab.get(), bb.get(), m.get(), c.ctx);
    EXPECT_EQ((a * b).to_limbs(), limbs_from_bn(expect.get()));
    BN_mod_add(expect.get(), ab.get(), bb.get(), m.get(), c.ctx);
    EXPECT_EQ((a + b).to_limbs(), limbs_from_bn(expect.get()));
    BN_mod_sub(expect.get(), ab.get(), bb.get(), m.get(), c.ctx);
    EXPECT_EQ((a - b).to_limbs(), limbs_from_bn(expect.get()));
    BN_mod_sqr(expect.get(), ab.get(), m.get(), c.ctx);
    EXPECT_EQ(a.square().to_limbs(), limbs_from_bn(expect.get()));
    // Zero has no inverse and BN_mod_inverse would fail on it; PowAndReducedConversion covers what
    // the field returns in that case.
    if (!a.is_zero()) {
      ASSERT_NE(BN_mod_inverse(expect.get(), ab.get(), m.get(), c.ctx), nullptr);
      EXPECT_EQ(a.inverse().to_limbs(), limbs_from_bn(expect.get()));
    }
    EXPECT_EQ(a.to_decimal(), bn_to_dec(ab.get()));
    // Since m is odd, doubling is one-to-one, so this pins down half() completely. For an odd
    // value the half is (a + m)/2; for a = 1 that is (m + 1)/2.
    EXPECT_EQ(a.half().dbl(), a);
  }
}

// Products of unreduced sums (below 2p), as the tower code forms them.
TEST(Field, LazyOperandsMatchOpenSsl) {
  BnCtx c;
  const Bn m = modulus_bn<Fq>();
  Rng rng(6);
  for (int i = 0; i < 300; ++i) {
    Fq a = rng.field<Fq>(), b = rng.field<Fq>(), x = rng.field<Fq>(), y = rng.field<Fq>();
    // With every operand at p − 1 both sums reach 2p − 2, the largest unreduced value possible.
    if (i == 0) a = b = x = y = -Fq::one();
    // With b = y = 0 the sums are just a and x, so mul_of_sums must act as a plain product and
    // double_product must give zero.
    if (i == 1) b = y = Fq::zero();
    const Bn ab = bn_from_limbs(a.to_limbs()), bb = bn_from_limbs(b.to_limbs());
    const Bn xb = bn_from_limbs(x.to_limbs()), yb = bn_from_limbs(y.to_limbs());
    Bn s1(BN_new()), s2(BN_new()), expect(BN_new());
    BN_mod_add(s1.get(), ab.get(), bb.get(), m.get(), c.ctx);
    BN_mod_add(s2.get(), xb.get(), yb.get(), m.get(), c.ctx);
    BN_mod_mul(expect.get(), s1.get(), s2.get(), m.get(), c.ctx);
    EXPECT_EQ(Fq::mul_of_sums(a, b, x, y).to_limbs(), limbs_from_bn(expect.get()));
    // s1 still holds a + b; only s2 is replaced, so the next product is (a + b)(a − b).
    BN_mod_sub(s2.get(), ab.get(), bb.get(), m.get(), c.ctx);
    BN_mod_mul(expect.get(), s1.get(), s2.get(), m.get(), c.ctx);
    EXPECT_EQ(Fq::mul_sum_by_difference(a, b).to_limbs(), limbs_from_bn(expect.get()));
    BN_mod_mul(expect.get(), ab.get(), bb.get(), m.get(), c.ctx);
    // OpenSSL allows the result to be the same object as the operands, so this doubles a·b in
    // place.
    BN_mod_add(expect.get(), expect.get(), expect.get(), m.get(), c.ctx);
    EXPECT_EQ(Fq::double_product(a, b).to_limbs(), limbs_from_bn(expect.get()));
  }
}

TEST(Field, FqArithmeticMatchesOpenSsl) {
  check_arithmetic_against_openssl<Fq>(1);
}
TEST(Field, FrArithmeticMatchesOpenSsl) {
  check_arithmetic_against_openssl<Fr>(2);
}

// The assembly multiplication and the portable one agree, including on the
// largest inputs.
TEST(Field, MultiplicationPathsAgree) {
#if defined(__x86_64__)
  // Calling the assembly routine on a processor without these instructions would crash the test,
  // so it is skipped there.
  if (!ostrel::bn254::detail::kCpuHasAdx) GTEST_SKIP() << "processor without BMI2/ADX";
  Rng rng(3);
  Limbs pm1{};
  ostrel::bn254::detail::sub_limbs(pm1, FqParams::kModulus, Limbs{1, 0, 0, 0});
  for (int i = 0; i < 2000; ++i) {
    // Random limbs cover all 256 bits, while 2^256 is more than five times p, so they must be
    // reduced before they count as field elements.
    Limbs a = ostrel::bn254::detail::reduce_limbs(rng.limbs(), FqParams::kModulus);
    Limbs b = ostrel::bn254::detail::reduce_limbs(rng.limbs(), FqParams::kModulus);
    // p − 1 times itself is the largest reduced product; the next round tries a zero operand.
    if (i == 0) a = b = pm1;
    if (i == 1) a = Limbs{};
    EXPECT_EQ(ostrel::bn254::detail::mont_mul_adx<FqParams>(a, b),
              ostrel::bn254::detail::mont_mul_portable<FqParams>(a, b));
    // Unreduced operands below 2p (sums left unreduced by the tower code).
    Limbs a2 = ostrel::bn254::detail::lazy_add(a, b);
    // The assembly routine gets the raw sum and the portable one its reduced form. Equal limbs
    // show that the assembly path accepts such an operand and still returns the same reduced
    // result.
    EXPECT_EQ(ostrel::bn254::detail::mont_mul_adx<FqParams>(a2, b),
              ostrel::bn254::detail::mont_mul_portable<FqParams>(
                  ostrel::bn254::detail::reduce_limbs(a2, FqParams::kModulus), b));
    // The routine is a template over the parameters, so the scalar field's modulus is exercised
    // separately.
    Limbs ar = ostrel::bn254::detail::reduce_limbs(rng.limbs(), FrParams::kModulus);
    Limbs br = ostrel::bn254::detail::reduce_limbs(rng.limbs(), FrParams::kModulus);
    EXPECT_EQ(ostrel::bn254::detail::mont_mul_adx<FrParams>(ar, br),
              ostrel::bn254::detail::mont_mul_portable<FrParams>(ar, br));
  }
#else
  GTEST_SKIP() << "no assembly path on this architecture";
#endif
}

struct DecimalCase {
  // A string_view rather than a C string, so that a case can contain a NUL byte.
  std::string_view text;
  const char* expect;  // canonical decimal, or nullptr when refused
};

// Values wrap modulo p, signs included: p gives 0, p + 1 gives 1, and both −1 and −(p + 1) give p
// − 1. Refused are missing digits, double signs, whitespace, other notations and non-ASCII digits.
// The last case gives its length of 3 explicitly so that the text after the NUL is seen, and
// splits the literal so that the 2 does not join the octal escape.
const DecimalCase kFqDecimalCases[] = {
    {"0", "0"},
    {"1", "1"},
    {"+7", "7"},
    {"-0", "0"},
    {"-1", "21888242871839275222246405745257275088696311157297823662689037894645226208582"},
    {"0007", "7"},
    {"21888242871839275222246405745257275088696311157297823662689037894645226208582",
     "21888242871839275222246405745257275088696311157297823662689037894645226208582"},
    {"21888242871839275222246405745257275088696311157297823662689037894645226208583", "0"},
    {"21888242871839275222246405745257275088696311157297823662689037894645226208584", "1"},
    {"-21888242871839275222246405745257275088696311157297823662689037894645226208584",
     "21888242871839275222246405745257275088696311157297823662689037894645226208582"},
    // 2^256 − 1 and 10^100 (longer than any 256-bit number).
    {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
     "6350874878119819312338956282401532409788428879151445726012394534686998597020"},
    {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000",
     nullptr /* computed below */},
    {"", nullptr},
    {"-", nullptr},
    {"+", nullptr},
    {"+-1", nullptr},
    {"--1", nullptr},
    {"0x1", nullptr},
    {" 1", nullptr},
    {"1 ", nullptr},
    {"1\n", nullptr},
    {"1.0", nullptr},
    {"1e3", nullptr},
    {"12a", nullptr},
    {"\xd9\xa1", nullptr},  // ARABIC-INDIC DIGIT ONE
    {std::string_view("1\0"
                      "2",
                      3),
     nullptr},
};

TEST(Field, FqDecimalParsingTable) {
  BnCtx c;
  const Bn m = modulus_bn<Fq>();
  for (const auto& tc : kFqDecimalCases) {
    const std::string_view text = tc.text;
    SCOPED_TRACE(std::string(text));
    const auto got = Fq::from_decimal(text);
    std::string expect;
    // An empty expect means the text must be refused. A nullptr entry is refused too, unless it is
    // a digit string longer than 80 characters, whose remainder OpenSSL computes here.
    if (tc.expect != nullptr) {
      expect = tc.expect;
    } else if (text.size() > 80 && text.find_first_not_of("0123456789") == std::string_view::npos) {
      Bn big = bn_from_dec(std::string(text));
      Bn rem(BN_new());
      BN_nnmod(rem.get(), big.get(), m.get(), c.ctx);
      expect = bn_to_dec(rem.get());
    }
    if (expect.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->to_decimal(), expect);
    }
  }
}

TEST(Field, FrDecimalWrapsAtTheScalarModulus) {
  // The same decimal text wraps differently in Fr: r becomes 0, −1 becomes r − 1, and p becomes p
  // − r because p is slightly larger than r.
  EXPECT_EQ(Fr::from_decimal(kR)->to_decimal(), "0");
  EXPECT_EQ(Fr::from_decimal("-1")->to_decimal(),
            "21888242871839275222246405745257275088548364400416034343698204186575808495616");
  EXPECT_EQ(Fr::from_decimal(kP)->to_decimal(), "147946756881789318990833708069417712966");
  EXPECT_FALSE(Fr::from_decimal("abc").has_value());
}

TEST(Field, DecimalParsingIsAvailableAtCompileTime) {
  // Dereferencing an empty optional is not a constant expression, so a parser that refused "7"
  // would stop the build.
  constexpr Fq kSeven = *Fq::from_decimal("7");
  static_assert(kSeven == Fq::from_u64(7));
  EXPECT_EQ(kSeven.to_decimal(), "7");
}

TEST(Field, ByteEncodings) {
  std::uint8_t be[32] = {};
  be[31] = 2;
  be[0] = 0x01;
  const auto v = Fq::from_bytes_be(be);
  ASSERT_TRUE(v.has_value());
  // The last big-endian byte is the lowest of limb 0, and the first is the highest of limb 3, so
  // the value is 2^248 + 2, which is below p.
  EXPECT_EQ(v->to_limbs(), (Limbs{2, 0, 0, 0x0100000000000000}));
  std::uint8_t le[32] = {};
  le[0] = 2;
  le[31] = 0x01;
  EXPECT_EQ(*Fq::from_bytes_le(le), *v);
  // The modulus itself and anything above are refused.
  std::uint8_t pbytes[32];
  // Writes the modulus in little-endian order: byte 9, for instance, is bits 8 to 15 of limb 1.
  for (int i = 0; i < 32; ++i)
    pbytes[i] = static_cast<std::uint8_t>(FqParams::kModulus[i / 8] >> (8 * (i % 8)));
  EXPECT_FALSE(Fq::from_bytes_le(pbytes).has_value());
  // p is odd, so its lowest byte is not zero and the subtraction needs no borrow. The result, p −
  // 1, is the largest encoding accepted.
  pbytes[0] -= 1;
  EXPECT_EQ(Fq::from_bytes_le(pbytes), -Fq::one());
  std::uint8_t ones[32];
  for (auto& b : ones) b = 0xff;
  EXPECT_FALSE(Fq::from_bytes_be(ones).has_value());
  EXPECT_FALSE(Fq::from_canonical(FqParams::kModulus).has_value());
}

TEST(Field, SquareRoots) {
  Rng rng(4);
  for (int i = 0; i < 50; ++i) {
    const Fq a = rng.field<Fq>();
    const auto s = ostrel::bn254::sqrt(a.square());
    ASSERT_TRUE(s.has_value());
    // The root may be a or −a, so the squares are compared rather than the roots.
    EXPECT_EQ(s->square(), a.square());
  }
  // p ≡ 3 (mod 4): −1 is not a square.
  EXPECT_FALSE(ostrel::bn254::sqrt(-Fq::one()).has_value());
  EXPECT_EQ(ostrel::bn254::sqrt(Fq::zero()), Fq::zero());
}

TEST(Field, RootsOfUnityFollowTheSnarkjsConvention) {
  using ostrel::bn254::fr_root_of_unity;
  const auto w28 = fr_root_of_unity(28);
  ASSERT_TRUE(w28.has_value());
  // g^((r−1)/2^28) with g = 5, computed independently.
  Limbs e = FrParams::kModulus;
  // r is odd, so subtracting 1 cannot borrow from the next limb.
  e[0] -= 1;
  for (int i = 0; i < 28; ++i) {
    // Each pass shifts the 256-bit number right by one. Limbs go from low to high because each
    // takes the bottom bit of its upper neighbour before that neighbour is shifted.
    for (int j = 0; j < 3; ++j) e[j] = (e[j] >> 1) | (e[j + 1] << 63);
    e[3] >>= 1;
  }
  EXPECT_EQ(*w28, Fr::from_u64(5).pow(e));
  const std::pair<unsigned, const char*> known[] = {
      {10, "3161067157621608152362653341354432744960400845131437947728257924963983317266"},
      {11, "1120550406532664055539694724667294622065367841900378087843176726913374367458"},
      {20, "17220337697351015657950521176323262483320249231368149235373741788599650842711"},
      {21, "13536764371732269273912573961853310557438878140379554347802702086337840854307"},
      {28, "19103219067921713944291392827692070036145651957329286315305642004821462161904"},
      {1, "21888242871839275222246405745257275088548364400416034343698204186575808495616"},
      {0, "1"},
  };
  for (const auto& [k, dec] : known) EXPECT_EQ(fr_root_of_unity(k)->to_decimal(), dec) << k;
  for (unsigned k = 1; k <= 28; ++k) {
    Fr w = *fr_root_of_unity(k);
    // Squaring k − 1 times must give −1, so the order is exactly 2^k. For k = 3, two squarings
    // give w⁴ = −1 and hence order 8.
    for (unsigned i = 1; i < k; ++i) w = w.square();
    EXPECT_EQ(w, -Fr::one()) << k;  // primitive: w^(2^(k−1)) = −1
  }
  // 2^28 is the largest power of two dividing r − 1, so no element of order 2^29 exists.
  EXPECT_FALSE(fr_root_of_unity(29).has_value());
}

TEST(Field, BatchInverseKeepsZeros) {
  Rng rng(5);
  std::vector<Fr> values;
  // Zeros fall at indices 0, 5, 10 and 15, the very first position included. In a batch that
  // shares one running product, an unskipped zero would spoil the other inverses.
  for (int i = 0; i < 17; ++i) values.push_back(i % 5 == 0 ? Fr::zero() : rng.fr());
  std::vector<Fr> inverted = values;
  std::vector<Fr> scratch(values.size());
  // Inverts in place, so values keeps the originals for the comparison; scratch has one slot per
  // element.
  ostrel::bn254::batch_inverse<Fr>(inverted, scratch);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_zero()) {
      EXPECT_TRUE(inverted[i].is_zero());
    } else {
      EXPECT_EQ(inverted[i] * values[i], Fr::one());
    }
  }
  // An empty batch must be accepted as well, even with a larger scratch buffer.
  std::vector<Fr> empty;
  ostrel::bn254::batch_inverse<Fr>(empty, scratch);
}

TEST(Field, PowAndReducedConversion) {
  EXPECT_EQ(Fq::from_u64(3).pow(Limbs{5, 0, 0, 0}), Fq::from_u64(243));
  EXPECT_EQ(Fq::from_u64(3).pow(Limbs{}), Fq::one());
  // 2^256 − 1 is far above p; the expected remainder is the one the decimal table lists for the
  // same number.
  Limbs max{~0ULL, ~0ULL, ~0ULL, ~0ULL};
  EXPECT_EQ(Fq::from_limbs_reduced(max).to_decimal(),
            "6350874878119819312338956282401532409788428879151445726012394534686998597020");
  // Inverting zero gives zero instead of failing, so callers who need a true inverse must test for
  // zero themselves.
  EXPECT_TRUE(Fq::zero().inverse().is_zero());
}

}  // namespace
