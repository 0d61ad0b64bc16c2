#include <gtest/gtest.h>

#include <vector>

#include "kernels.hpp"
#include "ostrel/bn254/ntt.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

// The transforms run on each kernel against the definition (the 8-lane
// kernel takes sizes from 16 on; smaller ones use the portable code).
class NttByKernel : public ByKernel {};
INSTANTIATE_TEST_SUITE_P(Kernels, NttByKernel, ::testing::Values(Kernel::kPortable, Kernel::kIfma),
                         kernel_name);

std::vector<Fr> random_values(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<Fr> v(n);
  for (auto& x : v) x = rng.fr();
  return v;
}

// Σ_i coeffs[i]·x^i (Horner).
Fr evaluate(const std::vector<Fr>& coeffs, const Fr& x) {
  Fr acc;
  for (std::size_t i = coeffs.size(); i-- > 0;) acc = acc * x + coeffs[i];
  return acc;
}

// The transform by its definition: out[j] = Σ_i in[i]·(shift·ω^j)^i, with
// ω = 5^((r−1)/n) computed here from scratch (not from the library's tables).
std::vector<Fr> naive_dft(const std::vector<Fr>& in, const Fr& shift) {
  const std::size_t n = in.size();
  unsigned k = 0;
  while ((std::size_t{1} << k) < n) ++k;
  // (r − 1) / 2^k as limbs.
  Limbs e = FrParams::kModulus;
  e[0] -= 1;
  for (unsigned i = 0; i < k; ++i) {
    for (int l = 0; l < 3; ++l) e[l] = (e[l] >> 1) | (e[l + 1] << 63);
    e[3] >>= 1;
  }
  const Fr omega = Fr::from_u64(5).pow(e);
  std::vector<Fr> out(n);
  Fr x = shift;
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = evaluate(in, x);
    x *= omega;
  }
  return out;
}

TEST_P(NttByKernel, MatchesTheDefinitionForSmallSizes) {
  for (unsigned k = 0; k <= 6; ++k) {
    const std::size_t n = std::size_t{1} << k;
    const NttDomain domain(k, ntt_kernel());
    const auto input = random_values(n, 100 + k);
    auto values = input;
    domain.forward(values, 1);
    EXPECT_EQ(values, naive_dft(input, Fr::one())) << "n = " << n;
    domain.inverse(values, 1);
    EXPECT_EQ(values, input) << "n = " << n;
  }
}

TEST_P(NttByKernel, CosetTransformsMatchTheDefinition) {
  const Fr shift = *fr_root_of_unity(7);  // the coset the Groth16 prover uses for n = 64
  for (unsigned k : {0u, 1u, 3u, 4u, 6u}) {
    const NttDomain domain(k, ntt_kernel());
    const auto input = random_values(std::size_t{1} << k, 200 + k);
    auto values = input;
    domain.coset_forward(values, shift, 1);
    EXPECT_EQ(values, naive_dft(input, shift)) << "k = " << k;
    domain.coset_inverse(values, shift, 1);
    EXPECT_EQ(values, input) << "k = " << k;
  }
}

TEST_P(NttByKernel, ConstantAndMonomial) {
  const unsigned k = 5;
  const std::size_t n = 32;
  const NttDomain domain(k, ntt_kernel());
  const Fr c = Fr::from_u64(7);
  // The evaluations of the constant polynomial 7 are all 7; its transform as
  // a vector of coefficients (7, 0, ..., 0) is 7 everywhere too, and the
  // vector (7, 7, ..., 7) transforms to (7n, 0, ..., 0).
  std::vector<Fr> v(n, c);
  domain.forward(v, 1);
  EXPECT_EQ(v[0], c * Fr::from_u64(n));
  for (std::size_t j = 1; j < n; ++j) EXPECT_TRUE(v[j].is_zero()) << j;
  // X ↦ ω^j.
  std::vector<Fr> x(n);
  x[1] = Fr::one();
  domain.forward(x, 1);
  Fr w = Fr::one();
  for (std::size_t j = 0; j < n; ++j, w *= domain.omega()) EXPECT_EQ(x[j], w) << j;
  EXPECT_EQ(w, Fr::one());  // ω^n = 1
}

TEST_P(NttByKernel, DifThenDitNeedsNoPermutation) {
  const NttDomain domain(8, ntt_kernel());
  const auto input = random_values(256, 7);
  auto v = input;
  domain.dif_inverse(v, 1);  // bit-reversed, unscaled
  domain.dit_forward(v, 1);  // back to natural order, times n
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], input[i] * Fr::from_u64(256)) << i;
  auto w = input;
  domain.dif_forward(w, 1);
  bit_reverse_permute(w, 1);
  auto expected = input;
  domain.forward(expected, 1);
  EXPECT_EQ(w, expected);
  // The inverse building blocks: DIT with ω⁻¹ undoes DIF with ω up to n.
  auto u = input;
  domain.dif_forward(u, 1);
  domain.dit_inverse(u, 1);
  for (std::size_t i = 0; i < u.size(); ++i) EXPECT_EQ(u[i], input[i] * Fr::from_u64(256)) << i;
}

// Evaluations on ⟨ω⟩ re-evaluated on shift·⟨ω⟩, against the definition, for
// several polynomials at once; sizes where the threaded stages run too.
TEST_P(NttByKernel, CosetReevaluation) {
  for (unsigned k : {4u, 6u}) {
    const std::size_t n = std::size_t{1} << k;
    const NttDomain domain(k, ntt_kernel());
    const Fr shift = *fr_root_of_unity(k + 1);
    const auto c1 = random_values(n, 400 + k);
    const auto c2 = random_values(n, 500 + k);
    auto e1 = naive_dft(c1, Fr::one());
    auto e2 = naive_dft(c2, Fr::one());
    const std::span<Fr> polys[] = {e1, e2};
    domain.coset_reevaluate(polys, shift, 1);
    EXPECT_EQ(e1, naive_dft(c1, shift)) << k;
    EXPECT_EQ(e2, naive_dft(c2, shift)) << k;
  }
  // Several blocks of the narrow stages, the factors' last levels on several
  // threads, and three polynomials at once against each one alone.
  const unsigned k = 16;
  const std::size_t n = std::size_t{1} << k;
  const NttDomain domain(k, ntt_kernel());
  const Fr shift = *fr_root_of_unity(k + 1);
  std::vector<std::vector<Fr>> coeffs, evals, serial;
  for (unsigned p = 0; p < 3; ++p) {
    coeffs.push_back(random_values(n, 600 + p));
    evals.push_back(coeffs.back());
    domain.forward(evals.back(), 2);
    serial.push_back(evals.back());
    const std::span<Fr> one[] = {serial.back()};
    domain.coset_reevaluate(one, shift, 1);
  }
  const std::span<Fr> many[] = {evals[0], evals[1], evals[2]};
  domain.coset_reevaluate(many, shift, 3);
  for (unsigned p = 0; p < 3; ++p) {
    EXPECT_EQ(evals[p], serial[p]) << p;
    for (std::size_t j : {std::size_t{0}, std::size_t{77}, std::size_t{4099}, n - 1}) {
      EXPECT_EQ(evals[p][j], evaluate(coeffs[p], shift * domain.omega().pow(Limbs{j, 0, 0, 0})))
          << p << " " << j;
    }
  }
}

// The building blocks of the two kernels step by step, at sizes on both sides
// of the 8-lane kernel's smallest.
TEST(Ntt, KernelsAgree) {
  if (!msm_uses_ifma()) {
    GTEST_SKIP() << "this processor has no AVX-512 IFMA, so there is no second kernel to compare";
  }
  for (unsigned k : {4u, 5u, 12u, 13u}) {
    const std::size_t n = std::size_t{1} << k;
    const NttDomain fast(k, NttKernel::kAuto);
    const NttDomain portable(k, NttKernel::kPortable);
    const auto input = random_values(n, 700 + k);
    for (unsigned threads : {1u, 2u}) {
      auto a = input, b = input;
      fast.dif_inverse(a, threads);
      portable.dif_inverse(b, threads);
      ASSERT_EQ(a, b) << k;
      fast.dit_forward(a, threads);
      portable.dit_forward(b, threads);
      ASSERT_EQ(a, b) << k;
    }
  }
}

// Large sizes take the multi-threaded path (stages split across tasks, the
// wide ones in groups: one stage at 2^13, a group of three at 2^15, of five at
// 2^17); the result must not depend on the thread count, and spot values must
// match the definition.
TEST_P(NttByKernel, ThreadedLargeTransformsAgree) {
  for (unsigned k : {13u, 15u, 17u}) {
    const std::size_t n = std::size_t{1} << k;
    const NttDomain domain(k, ntt_kernel());
    const auto input = random_values(n, 300 + k);
    auto one = input;
    domain.forward(one, 1);
    for (unsigned threads : {2u, 3u, 8u}) {
      auto many = input;
      domain.forward(many, threads);
      ASSERT_EQ(many, one) << "k = " << k << ", threads = " << threads;
    }
    for (std::size_t j : {std::size_t{0}, std::size_t{1}, n / 2 + 3, n - 1}) {
      EXPECT_EQ(one[j], evaluate(input, domain.omega().pow(Limbs{j, 0, 0, 0}))) << j;
    }
    const Fr shift = *fr_root_of_unity(k + 1);
    auto coset = input;
    domain.coset_forward(coset, shift, 2);
    EXPECT_EQ(coset[5], evaluate(input, shift * domain.omega().pow(Limbs{5, 0, 0, 0})));
    domain.coset_inverse(coset, shift, 2);
    EXPECT_EQ(coset, input);
    domain.inverse(one, 2);
    EXPECT_EQ(one, input);
  }
}

// At 2^20 the wide stages make one full group of eight.
TEST_P(NttByKernel, FullGroupOfWideStages) {
  const unsigned k = 20;
  const std::size_t n = std::size_t{1} << k;
  const NttDomain domain(k, ntt_kernel());
  const auto input = random_values(n, 321);
  auto one = input;
  domain.forward(one, 1);
  auto two = input;
  domain.forward(two, 2);
  ASSERT_EQ(two, one);
  EXPECT_EQ(one[n / 2 + 3], evaluate(input, domain.omega().pow(Limbs{n / 2 + 3, 0, 0, 0})));
  domain.inverse(two, 2);
  EXPECT_EQ(two, input);
}

TEST(Ntt, BitReverse) {
  EXPECT_EQ(bit_reverse(1, 3), 4u);
  EXPECT_EQ(bit_reverse(6, 3), 3u);
  EXPECT_EQ(bit_reverse(0b10110, 5), 0b01101u);
  std::vector<Fr> v(16);
  for (std::size_t i = 0; i < 16; ++i) v[i] = Fr::from_u64(i);
  bit_reverse_permute(v, 1);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(v[i], Fr::from_u64(bit_reverse(i, 4)));
}

TEST(Ntt, ScaleByPowers) {
  std::vector<Fr> v(10000, Fr::one());
  const Fr first = Fr::from_u64(3);
  const Fr ratio = Fr::from_u64(11);
  scale_by_powers(v, first, ratio, 2);
  EXPECT_EQ(v[0], first);
  EXPECT_EQ(v[9999], first * ratio.pow(Limbs{9999, 0, 0, 0}));
  EXPECT_EQ(v[4096], first * ratio.pow(Limbs{4096, 0, 0, 0}));
}

}  // namespace
