// Fixed-base multiplication against the library's plain double-and-add, for
// both groups, every window width worth using, edge scalars, scalars that
// drive the affine chord formula into its doubling case, and several threads.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

#include "ostrel/setup/fixed_base.hpp"

namespace {

using ostrel::bn254::Fr;
using ostrel::bn254::FrParams;
using ostrel::bn254::G1Affine;
using ostrel::bn254::G1Curve;
using ostrel::bn254::G2Affine;
using ostrel::bn254::G2Curve;
using ostrel::bn254::Limbs;
using ostrel::setup::FixedBaseTable;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_limbs(const Limbs& v) {
  unsigned char be[32];
  for (int i = 0; i < 32; ++i) be[31 - i] = static_cast<unsigned char>(v[i / 8] >> (8 * (i % 8)));
  return Bn(BN_bin2bn(be, 32, nullptr));
}

Fr fr_from_bn(const BIGNUM* b) {
  unsigned char be[32];
  BN_bn2binpad(b, be, 32);
  Limbs v{};
  for (int i = 0; i < 32; ++i) v[i / 8] |= static_cast<std::uint64_t>(be[31 - i]) << (8 * (i % 8));
  return *Fr::from_canonical(v);
}

Fr random_fr(std::mt19937_64& rng) {
  for (;;) {
    Limbs v{rng(), rng(), rng(), rng() & 0x3fffffffffffffff};
    if (auto f = Fr::from_canonical(v)) return *f;
  }
}

// Scalars k for which the sum of the windows below the top digit d equals
// d·2^(c·w)·P itself (a doubling for the chord formula): k_low = d·2^(c·w) − r
// must be a small signed remainder and k = k_low + d·2^(c·w) a valid scalar.
std::vector<Fr> doubling_scalars(unsigned c) {
  std::vector<Fr> out;
  Bn r = bn_from_limbs(FrParams::kModulus);
  BN_CTX* ctx = BN_CTX_new();
  for (unsigned pos = 0; pos < 256; pos += c) {
    for (unsigned d = 1; d <= (1u << (c - 1)); ++d) {
      Bn top(BN_new()), low(BN_new()), k(BN_new()), limit(BN_new());
      BN_set_word(top.get(), d);
      BN_lshift(top.get(), top.get(), static_cast<int>(pos));
      BN_sub(low.get(), top.get(), r.get());
      // |k_low| below 2^(pos−1): the signed recoding of the low windows.
      if (pos == 0) continue;
      BN_one(limit.get());
      BN_lshift(limit.get(), limit.get(), static_cast<int>(pos - 1));
      if (BN_ucmp(low.get(), limit.get()) >= 0) continue;
      BN_add(k.get(), low.get(), top.get());
      if (BN_is_negative(k.get()) || BN_cmp(k.get(), r.get()) >= 0) continue;
      out.push_back(fr_from_bn(k.get()));
    }
  }
  BN_CTX_free(ctx);
  return out;
}

template <class C>
class SetupFixedBase : public ::testing::Test {};
using Curves = ::testing::Types<G1Curve, G2Curve>;
TYPED_TEST_SUITE(SetupFixedBase, Curves);

TYPED_TEST(SetupFixedBase, MatchesDoubleAndAddForEveryWindowWidth) {
  using C = TypeParam;
  using Affine = ostrel::bn254::AffinePoint<C>;
  std::mt19937_64 rng(7);
  // A base other than the generator, so nothing depends on its coordinates.
  const Affine base = ostrel::bn254::scalar_mul(Affine::generator(), random_fr(rng)).to_affine();
  Limbs r_minus_1 = FrParams::kModulus;
  r_minus_1[0] -= 1;
  Limbs r_minus_2 = FrParams::kModulus;
  r_minus_2[0] -= 2;
  for (unsigned c : {1u, 2u, 3u, 5u, 8u, 11u}) {
    SCOPED_TRACE("window " + std::to_string(c));
    std::vector<Fr> scalars = {Fr::zero(),
                               Fr::one(),
                               Fr::from_u64(2),
                               Fr::from_u64((1u << (c - 1))),
                               Fr::from_u64((1u << (c - 1)) + 1),
                               Fr::from_u64((1u << c) - 1),
                               Fr::from_u64(1u << c),
                               *Fr::from_canonical(r_minus_1),
                               *Fr::from_canonical(r_minus_2),
                               -Fr::from_u64(1u << c)};
    for (int i = 0; i < 40; ++i) scalars.push_back(random_fr(rng));
    const FixedBaseTable<C> table(base, c, 2);
    std::vector<Affine> out(scalars.size());
    table.mul(scalars, out, 2);
    for (std::size_t i = 0; i < scalars.size(); ++i) {
      EXPECT_EQ(out[i], ostrel::bn254::scalar_mul(base, scalars[i]).to_affine()) << "scalar " << i;
      EXPECT_TRUE(out[i].is_on_curve());
    }
    EXPECT_TRUE(out[0].is_identity());
  }
}

TYPED_TEST(SetupFixedBase, DoublingCasesFallBackAndStayCorrect) {
  using C = TypeParam;
  using Affine = ostrel::bn254::AffinePoint<C>;
  for (unsigned c : {4u, 7u}) {
    SCOPED_TRACE("window " + std::to_string(c));
    std::vector<Fr> scalars = doubling_scalars(c);
    ASSERT_FALSE(scalars.empty());
    scalars.push_back(Fr::from_u64(12345));  // an ordinary neighbour in the same chunk
    const FixedBaseTable<C> table(Affine::generator(), c, 1);
    std::vector<Affine> out(scalars.size());
    const std::size_t fallbacks = table.mul(scalars, out, 1);
    EXPECT_GE(fallbacks, 1u);
    for (std::size_t i = 0; i < scalars.size(); ++i) {
      EXPECT_EQ(out[i], ostrel::bn254::scalar_mul(Affine::generator(), scalars[i]).to_affine())
          << "scalar " << i;
    }
  }
}

TEST(SetupFixedBaseMany, ThreadsAndChunksGiveTheSameResults) {
  std::mt19937_64 rng(11);
  std::vector<Fr> scalars(5000);
  for (auto& s : scalars) s = random_fr(rng);
  scalars[1234] = Fr::zero();
  const ostrel::setup::G1FixedBase table(
      G1Affine::generator(), ostrel::setup::G1FixedBase::best_window(scalars.size()), 3);
  std::vector<G1Affine> one(scalars.size()), three(scalars.size());
  table.mul(scalars, one, 1);
  table.mul(scalars, three, 3);
  EXPECT_EQ(one, three);
  EXPECT_TRUE(one[1234].is_identity());
  // Spot checks across chunk boundaries (chunks hold 1024 scalars).
  for (std::size_t i : {0u, 1023u, 1024u, 2047u, 4999u}) {
    EXPECT_EQ(one[i], ostrel::bn254::scalar_mul(G1Affine::generator(), scalars[i]).to_affine())
        << i;
  }
}

TEST(SetupFixedBaseMany, WindowGrowsWithTheNumberOfScalars) {
  unsigned last = 0;
  for (std::size_t count : {1u, 100u, 10'000u, 1'000'000u}) {
    const unsigned c = ostrel::setup::G1FixedBase::best_window(count);
    EXPECT_GE(c, last) << count;
    EXPECT_LE(c, 20u);
    last = c;
  }
  EXPECT_GE(last, 14u);
}

}  // namespace
