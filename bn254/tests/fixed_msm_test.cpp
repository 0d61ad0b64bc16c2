#include "ostrel/bn254/fixed_msm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels.hpp"
#include "ostrel/bn254/bn254.hpp"
#include "ostrel/bn254/glv.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

class FixedMsmByKernel : public ByKernel {};
INSTANTIATE_TEST_SUITE_P(Kernels, FixedMsmByKernel,
                         ::testing::Values(Kernel::kPortable, Kernel::kIfma), kernel_name);

Limbs minus(const Limbs& a, const Limbs& b) {
  Limbs out;
  detail::sub_limbs(out, a, b);
  return out;
}

// Edge scalars: 0, 1, r − 1, r and above (reduced mod r), powers of two at
// the halves' bounds, λ and values whose GLV halves reach 2^127.
std::vector<Limbs> edge_scalars() {
  const Limbs r = FrParams::kModulus;
  return {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      minus(r, {1, 0, 0, 0}),
      r,
      {~0ull, ~0ull, ~0ull, ~0ull},
      {0, 0x8000000000000000, 0, 0},                   // 2^127
      {~0ull, 0x7fffffffffffffff, 0, 0},               // 2^127 − 1
      {0, 0, 1, 0},                                    // 2^128
      {0x0be4e1541221250b, 0x6f4d8248eeb859fd, 0, 0},  // a2
      glv_lambda().to_limbs(),
      minus(r, glv_lambda().to_limbs()),
      limbs_from_hex("0x2cf135e7506a45d61dd248a416da6d0a00b12398f08caab790b8c602c1c50a17"),
      limbs_from_hex("0x6f4d8248eeb859fd0be4e1541221250bca0654d2a4d2127499491e75c"),
  };
}

struct Instance {
  std::vector<G1Affine> bases;
  std::vector<Limbs> scalars;
  std::vector<std::uint8_t> base_bytes, scalar_bytes;
};

// `count` bases (random multiples of the generator, one at infinity when
// count > 3) with the edge scalars first, then random ones.
Instance make_instance(std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  Instance in;
  const auto edges = edge_scalars();
  for (std::size_t i = 0; i < count; ++i) {
    in.bases.push_back(
        i == 2 && count > 3 ? G1Affine() : scalar_mul(G1Affine::generator(), rng.fr()).to_affine());
    in.scalars.push_back(i < edges.size() ? edges[i] : rng.limbs());
    const auto p = to_stored(in.bases.back());
    in.base_bytes.insert(in.base_bytes.end(), p.begin(), p.end());
    const auto* k = reinterpret_cast<const std::uint8_t*>(in.scalars.back().data());
    in.scalar_bytes.insert(in.scalar_bytes.end(), k, k + 32);
  }
  return in;
}

// Σ kᵢ·Pᵢ by plain double-and-add, term by term.
G1Affine plain_sum(const Instance& in) {
  G1Jacobian sum;
  for (std::size_t i = 0; i < in.bases.size(); ++i) sum += scalar_mul(in.bases[i], in.scalars[i]);
  return sum.to_affine();
}

TEST_P(FixedMsmByKernel, MatchesPlainScalarMultiplication) {
  // Counts around the layout's window changes and chunk edges.
  for (const std::size_t count : {1u, 2u, 13u, 64u, 700u, 5000u}) {
    const Instance in = make_instance(count, 0x5eed + count);
    const FixedBaseLayout layout = fixed_base_layout(count, msm_kernel());
    ASSERT_TRUE(layout.usable()) << count;
    EXPECT_EQ(layout.ifma, GetParam() == Kernel::kIfma);
    EXPECT_GE(layout.window * layout.windows, 129u);
    std::vector<std::uint8_t> table(layout.bytes());
    build_fixed_base_table(in.base_bytes, layout, table, 2);
    const G1Affine expected = plain_sum(in);
    for (const unsigned threads : {1u, 3u}) {
      EXPECT_EQ(msm_g1_fixed(table, layout, in.base_bytes, in.scalar_bytes, threads).to_affine(),
                expected)
          << "count " << count << ", threads " << threads;
    }
    // The same as the general MSM.
    EXPECT_EQ(msm_g1(in.base_bytes, in.scalar_bytes, 2, msm_kernel()).to_affine(), expected);
  }
}

TEST_P(FixedMsmByKernel, ManyBasesInSeveralPassesAgreeWithTheGeneralMsm) {
  // 2·windows·count table entries exceed one gathering pass of 2^18 terms on
  // one thread; the general MSM (checked against plain sums in msm_test) is
  // the reference here.
  constexpr std::size_t kCount = 20000;
  Rng rng(99);
  std::vector<std::uint8_t> bases, scalars;
  G1Jacobian p = scalar_mul(G1Affine::generator(), rng.fr());
  const G1Affine step = scalar_mul(G1Affine::generator(), rng.fr()).to_affine();
  for (std::size_t i = 0; i < kCount; ++i) {
    p += step;  // distinct points, cheaper than a scalar multiplication each
    const auto stored = to_stored(p.to_affine());
    bases.insert(bases.end(), stored.begin(), stored.end());
    const Limbs k = rng.limbs();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(k.data());
    scalars.insert(scalars.end(), bytes, bytes + 32);
  }
  const FixedBaseLayout layout = fixed_base_layout(kCount, msm_kernel());
  ASSERT_GT(layout.entries(), std::size_t{1} << 18);
  std::vector<std::uint8_t> table(layout.bytes());
  build_fixed_base_table(bases, layout, table, 2);
  const G1Affine expected = msm_g1(bases, scalars, 2, msm_kernel()).to_affine();
  for (const unsigned threads : {1u, 2u}) {
    EXPECT_EQ(msm_g1_fixed(table, layout, bases, scalars, threads).to_affine(), expected)
        << threads;
  }
}

TEST_P(FixedMsmByKernel, EachScalarAloneOnOneBase) {
  // One base, every edge scalar and random ones: k·P against double-and-add.
  Rng rng(77);
  const G1Affine p = scalar_mul(G1Affine::generator(), rng.fr()).to_affine();
  const auto stored = to_stored(p);
  const FixedBaseLayout layout = fixed_base_layout(1, msm_kernel());
  std::vector<std::uint8_t> table(layout.bytes());
  build_fixed_base_table(stored, layout, table, 1);
  auto scalars = edge_scalars();
  for (int i = 0; i < 40; ++i) scalars.push_back(rng.limbs());
  for (const Limbs& k : scalars) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(k.data());
    EXPECT_EQ(msm_g1_fixed(table, layout, stored, {bytes, 32}, 1).to_affine(),
              scalar_mul(p, k).to_affine())
        << k[3] << " " << k[2] << " " << k[1] << " " << k[0];
  }
}

TEST(FixedMsm, TableEntriesAreTheShiftedBasesAndTheirImages) {
  // Storage-form entries decoded against 2^(cj)·P and 2^(cj)·λ·P computed with
  // scalar multiplication (λ, not β: an independent route to φ(P)).
  const Instance in = make_instance(9, 3);
  const FixedBaseLayout layout = fixed_base_layout(in.bases.size(), MsmKernel::kPortable);
  ASSERT_FALSE(layout.ifma);
  std::vector<std::uint8_t> table(layout.bytes());
  build_fixed_base_table(in.base_bytes, layout, table, 2);
  for (unsigned j = 0; j < layout.windows; ++j) {
    Limbs shift{};
    shift[j * layout.window / 64] = std::uint64_t{1} << (j * layout.window % 64);
    const Fr factor = *Fr::from_canonical(shift);
    for (unsigned half = 0; half < 2; ++half) {
      for (std::size_t i = 0; i < in.bases.size(); ++i) {
        const std::size_t index = (2 * std::size_t{j} + half) * layout.count + i;
        const auto entry = g1_from_stored(
            std::span<const std::uint8_t, kG1StoredSize>(table.data() + index * 64, 64));
        ASSERT_TRUE(entry.has_value());
        const Fr k = half == 0 ? factor : factor * glv_lambda();
        EXPECT_EQ(*entry, scalar_mul(in.bases[i], k).to_affine())
            << "window " << j << " half " << half << " base " << i;
      }
    }
  }
}

TEST(FixedMsm, LayoutLimits) {
  const FixedBaseLayout big = fixed_base_layout(std::size_t{1} << 20, MsmKernel::kPortable);
  EXPECT_EQ(big.window, 16u);
  EXPECT_EQ(big.windows, 9u);
  EXPECT_EQ(big.bytes(), std::size_t{18} << 26);  // 18 copies of 64 MiB
  FixedBaseLayout bad = big;
  bad.windows = 8;  // 128 bits: too few for a half's carry
  EXPECT_FALSE(bad.usable());
  bad = big;
  bad.window = 1;
  EXPECT_FALSE(bad.usable());
  bad = big;
  bad.count = 0;
  EXPECT_FALSE(bad.usable());
}

}  // namespace
