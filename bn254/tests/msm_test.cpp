#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <vector>

#include "kernels.hpp"
#include "ostrel/bn254/msm.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

// Points with known discrete logarithms: P_i = (t + i·s)·G, built with one
// addition each, so that Σ k_i·P_i = (Σ k_i·(t + i·s))·G can be checked with
// scalar arithmetic and a single scalar multiplication.
template <class C>
struct KnownPoints {
  std::vector<AffinePoint<C>> points;
  std::vector<Fr> logs;
};

template <class C>
KnownPoints<C> known_points(std::size_t n, std::uint64_t seed) {
  using A = AffinePoint<C>;
  using J = JacobianPoint<C>;
  Rng rng(seed);
  const Fr t = rng.fr();
  const Fr s = rng.fr();
  const A step = scalar_mul(A::generator(), s).to_affine();
  J cur = scalar_mul(A::generator(), t);
  KnownPoints<C> out;
  Fr log = t;
  for (std::size_t i = 0; i < n; ++i) {
    out.points.push_back(cur.to_affine());
    out.logs.push_back(log);
    cur += step;
    log += s;
  }
  return out;
}

template <class C>
JacobianPoint<C> by_logs(const KnownPoints<C>& kp, const std::vector<Fr>& scalars) {
  Fr sum;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (!kp.points[i].is_identity()) sum += scalars[i] * kp.logs[i];
  }
  return scalar_mul(AffinePoint<C>::generator(), sum);
}

// Σ k_i·P_i one scalar multiplication at a time (the library's scalar_mul,
// itself checked against public vectors).
template <class C>
JacobianPoint<C> naive(std::span<const AffinePoint<C>> points, std::span<const Limbs> scalars) {
  JacobianPoint<C> acc;
  for (std::size_t i = 0; i < points.size(); ++i) acc += scalar_mul(points[i], scalars[i]);
  return acc;
}

std::vector<std::uint8_t> scalar_bytes(std::span<const Limbs> scalars) {
  std::vector<std::uint8_t> out(scalars.size() * 32);
  for (std::size_t i = 0; i < scalars.size(); ++i) std::memcpy(&out[32 * i], scalars[i].data(), 32);
  return out;
}

template <class C>
std::vector<std::uint8_t> point_bytes(std::span<const AffinePoint<C>> points) {
  std::vector<std::uint8_t> out;
  for (const auto& p : points) {
    const auto b = to_stored(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// The byte-level entry points on one kernel.
template <class C>
JacobianPoint<C> msm_bytes(std::span<const AffinePoint<C>> points, std::span<const Limbs> scalars,
                           unsigned threads, MsmKernel kernel) {
  const auto p = point_bytes<C>(points);
  const auto k = scalar_bytes(scalars);
  if constexpr (std::is_same_v<C, G1Curve>) {
    return msm_g1(p, k, threads, kernel);
  } else {
    return msm_g2(p, k, threads, kernel);
  }
}

// The library picks the 8-lane kernel exactly when the operating system
// reports AVX-512 F and IFMA for this processor.
TEST(Msm, ReportsTheKernel) {
  const auto flags = cpu_flags();
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  const bool ifma = flags.contains("avx512f") && flags.contains("avx512ifma");
  std::cout << "[          ] AVX-512 IFMA: processor " << (ifma ? "yes" : "no") << ", kernel "
            << (msm_uses_ifma() ? "yes" : "no") << "\n";
  EXPECT_EQ(msm_uses_ifma(), ifma);
}

// Every test below runs on each kernel against an independent sum.
class MsmByKernel : public ByKernel {};
INSTANTIATE_TEST_SUITE_P(Kernels, MsmByKernel, ::testing::Values(Kernel::kPortable, Kernel::kIfma),
                         kernel_name);

Limbs pow2(unsigned k) {
  Limbs v{};
  v[k / 64] = std::uint64_t{1} << (k % 64);
  return v;
}
Limbs add_small(Limbs v, std::int64_t d) {
  if (d >= 0) {
    detail::add_limbs(v, v, Limbs{static_cast<std::uint64_t>(d), 0, 0, 0});
  } else {
    detail::sub_limbs(v, v, Limbs{static_cast<std::uint64_t>(-d), 0, 0, 0});
  }
  return v;
}

// Scalars that sit on the edges of the signed-digit recoding for every window
// width the planner may pick, and the edges of the scalar range.
std::vector<Limbs> edge_scalars() {
  std::vector<Limbs> out = {Limbs{0, 0, 0, 0},
                            Limbs{1, 0, 0, 0},
                            Limbs{2, 0, 0, 0},
                            add_small(FrParams::kModulus, -1),
                            FrParams::kModulus,
                            add_small(FrParams::kModulus, 1),
                            Limbs{~0ull, ~0ull, ~0ull, ~0ull},  // 2^256 − 1, not reduced
                            Limbs{~0ull, ~0ull, ~0ull, ~0ull >> 2}};
  for (unsigned k = 1; k < 256; k += 1) {
    if (k % 7 != 0 && k % 11 != 0 && k % 12 != 0 && k % 13 != 0 && k % 16 != 0 && k < 250) {
      continue;
    }
    out.push_back(pow2(k));
    out.push_back(add_small(pow2(k), -1));
    out.push_back(add_small(pow2(k), 1));
  }
  return out;
}

template <class C>
void check_edges(unsigned threads, MsmKernel kernel) {
  const auto scalars = edge_scalars();
  const auto kp = known_points<C>(scalars.size(), 11);
  const auto expected = naive<C>(kp.points, scalars);
  EXPECT_EQ(msm_bytes<C>(kp.points, scalars, threads, kernel), expected) << "threads " << threads;
}

TEST_P(MsmByKernel, EdgeScalarsG1) {
  for (unsigned threads : {1u, 2u, 5u}) check_edges<G1Curve>(threads, msm_kernel());
}
TEST_P(MsmByKernel, EdgeScalarsG2) {
  check_edges<G2Curve>(2, msm_kernel());
}

// Random full-size scalars across the sizes where the planner changes the
// window width, against the naive sum.
TEST_P(MsmByKernel, RandomScalarsMatchNaiveSums) {
  for (std::size_t n : {0, 1, 2, 31, 32, 33, 100, 700}) {
    const auto kp = known_points<G1Curve>(n, 20 + n);
    Rng rng(n);
    std::vector<Limbs> k(n);
    for (auto& v : k) v = rng.fr().to_limbs();
    const auto expected = naive<G1Curve>(kp.points, k);
    EXPECT_EQ(msm_bytes<G1Curve>(kp.points, k, 1, msm_kernel()), expected) << n;
    EXPECT_EQ(msm_bytes<G1Curve>(kp.points, k, 3, msm_kernel()), expected) << n;
  }
  for (std::size_t n : {1, 40, 300}) {
    const auto kp = known_points<G2Curve>(n, 40 + n);
    Rng rng(n);
    std::vector<Limbs> k(n);
    for (auto& v : k) v = rng.fr().to_limbs();
    EXPECT_EQ(msm_bytes<G2Curve>(kp.points, k, 2, msm_kernel()), naive<G2Curve>(kp.points, k)) << n;
  }
}

// Repeated points (doublings inside a bucket), a point next to its negation
// (sums that vanish), points at infinity, and scalars that all land in one
// bucket.
template <class C>
void check_special_points(MsmKernel kernel) {
  using A = AffinePoint<C>;
  const auto base = known_points<C>(50, 77);
  std::vector<A> points;
  std::vector<Limbs> k;
  Rng rng(5);
  for (std::size_t i = 0; i < 50; ++i) {
    const A& p = base.points[i];
    points.insert(points.end(), {p, p, -p, p, A(), p});
    const Limbs s = rng.fr().to_limbs();
    const Limbs small{i % 3 + 1, 0, 0, 0};
    k.insert(k.end(), {small, small, small, s, s, add_small(FrParams::kModulus, -3)});
  }
  EXPECT_EQ(msm_bytes<C>(points, k, 2, kernel), naive<C>(points, k));
  // P, −P with equal scalars throughout: the sum is the point at infinity.
  std::vector<A> pairs;
  std::vector<Limbs> same;
  for (std::size_t i = 0; i < 50; ++i) {
    pairs.insert(pairs.end(), {base.points[i], -base.points[i]});
    same.insert(same.end(), 2, Limbs{i + 1, 0, 0, 0});
  }
  EXPECT_TRUE(msm_bytes<C>(pairs, same, 1, kernel).is_identity());
  // One point a thousand times in one bucket: every pairwise sum is a
  // doubling. Then P and −P alternating, plus one more P: sums that vanish
  // level after level.
  const A& p0 = base.points[7];
  EXPECT_EQ(msm_bytes<C>(std::vector<A>(1000, p0), std::vector<Limbs>(1000, Limbs{1, 0, 0, 0}), 1,
                         kernel),
            scalar_mul(p0, Limbs{1000, 0, 0, 0}));
  std::vector<A> alternating;
  for (int i = 0; i < 500; ++i) alternating.insert(alternating.end(), {p0, -p0});
  alternating.push_back(p0);
  EXPECT_EQ(msm_bytes<C>(alternating, std::vector<Limbs>(1001, Limbs{3, 0, 0, 0}), 2, kernel),
            scalar_mul(p0, Limbs{3, 0, 0, 0}));
}

TEST_P(MsmByKernel, SpecialPointsG1) {
  check_special_points<G1Curve>(msm_kernel());
}
TEST_P(MsmByKernel, SpecialPointsG2) {
  check_special_points<G2Curve>(msm_kernel());
}

// More terms than one gathering pass holds, so bucket sums carry over from one
// pass to the next: random scalars, a witness-like mix (mostly 0 and 1, some
// bytes, some full-size values), and one value everywhere.
template <class C>
void check_many_terms(std::size_t n, std::uint64_t seed, MsmKernel kernel) {
  const auto kp = known_points<C>(n, seed);
  Rng rng(seed);
  std::vector<Fr> random(n), witness(n), constant(n, Fr::from_u64(5));
  for (std::size_t i = 0; i < n; ++i) {
    random[i] = rng.fr();
    const std::uint64_t r = rng.u64() % 10;
    witness[i] = r < 4   ? Fr::zero()
                 : r < 7 ? Fr::one()
                 : r < 9 ? Fr::from_u64(rng.u64() % 256)
                         : rng.fr();
  }
  for (const auto* scalars : {&random, &witness, &constant}) {
    EXPECT_EQ(msm(std::span<const AffinePoint<C>>(kp.points), *scalars, 2, kernel),
              by_logs(kp, *scalars));
  }
  EXPECT_EQ(msm(std::span<const AffinePoint<C>>(kp.points), witness, 1, kernel),
            by_logs(kp, witness));
}

// Windows wide enough (4096 buckets and more, on both kernels) that terms go
// straight into the bucket sums in batches: groups P, −P, P, P, −P with one
// random scalar each, so that a group meeting an empty bucket makes a sum
// that vanishes, then a doubling, then an ordinary addition. Then small
// scalars, which crowd a few buckets: the last gathering passes of the lowest
// window sum them pairwise, on top of the sums the first passes made.
TEST_P(MsmByKernel, RepeatedPointsAmongManyRandomScalars) {
  const std::size_t groups = 32000;
  const std::size_t small = 60000;
  const auto base = known_points<G1Curve>(groups + small, 3);
  KnownPoints<G1Curve> kp;
  std::vector<Fr> k;
  Rng rng(3);
  for (std::size_t i = 0; i < groups; ++i) {
    const Fr s = rng.fr();
    for (const int sign : {1, -1, 1, 1, -1}) {
      kp.points.push_back(sign > 0 ? base.points[i] : -base.points[i]);
      kp.logs.push_back(sign > 0 ? base.logs[i] : -base.logs[i]);
      k.push_back(s);
    }
  }
  for (std::size_t i = groups; i < groups + small; ++i) {
    kp.points.push_back(base.points[i]);
    kp.logs.push_back(base.logs[i]);
    k.push_back(Fr::from_u64(i % 3 + 1));
  }
  EXPECT_EQ(msm(std::span<const AffinePoint<G1Curve>>(kp.points), k, 2, msm_kernel()),
            by_logs(kp, k));
}

// One point, G or −G, for every term: the bucket sums are small multiples of
// G, and so are the running sums of the final weighted sum, which meet the
// same x over and over (doublings, sums that vanish). Enough terms for windows
// of 2^12 buckets and more, whose weighted sums run in segments side by side.
TEST_P(MsmByKernel, OneBaseForManyTerms) {
  const std::size_t n = 75000;
  KnownPoints<G1Curve> kp;
  std::vector<Fr> k;
  Rng rng(4);
  for (std::size_t i = 0; i < n; ++i) {
    const bool negated = i % 7 == 3;
    kp.points.push_back(negated ? -G1Affine::generator() : G1Affine::generator());
    kp.logs.push_back(negated ? -Fr::one() : Fr::one());
    k.push_back(rng.fr());
  }
  EXPECT_EQ(msm(std::span<const G1Affine>(kp.points), k, 2, msm_kernel()), by_logs(kp, k));
}

TEST_P(MsmByKernel, ManyTermsG1) {
  check_many_terms<G1Curve>(70000, 1, msm_kernel());
}
TEST_P(MsmByKernel, ManyTermsG2) {
  check_many_terms<G2Curve>(34000, 2, msm_kernel());
}

TEST_P(MsmByKernel, TypedFormAgreesWithBytes) {
  const auto kp = known_points<G1Curve>(200, 9);
  Rng rng(9);
  std::vector<Fr> k(200);
  std::vector<Limbs> limbs(200);
  for (std::size_t i = 0; i < 200; ++i) {
    k[i] = rng.fr();
    limbs[i] = k[i].to_limbs();
  }
  EXPECT_EQ(msm(std::span<const G1Affine>(kp.points), k, 0, msm_kernel()), by_logs(kp, k));
  EXPECT_EQ(msm_bytes<G1Curve>(kp.points, limbs, 0, msm_kernel()), by_logs(kp, k));
  // Fewer scalars than points: the extra points do not count.
  EXPECT_EQ(
      msm(std::span<const G1Affine>(kp.points), std::span<const Fr>(k).first(100), 1, msm_kernel()),
      by_logs(kp, std::vector<Fr>(k.begin(), k.begin() + 100)));
}

TEST_P(MsmByKernel, PointsDoneIsCalledOnce) {
  const auto kp = known_points<G1Curve>(300, 12);
  Rng rng(12);
  std::vector<Limbs> k(300);
  for (auto& v : k) v = rng.fr().to_limbs();
  const auto p = point_bytes<G1Curve>(kp.points);
  const auto s = scalar_bytes(k);
  int calls = 0;
  const auto r = msm_g1(p, s, 2, msm_kernel(), [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r, naive<G1Curve>(kp.points, k));
  calls = 0;
  (void)msm_g1(p, std::span<const std::uint8_t>(s).first(0), 1, msm_kernel(), [&] { ++calls; });
  EXPECT_EQ(calls, 1);  // also with nothing to add
}

TEST(Msm, StoredFormRoundTripsAndRejectsLargeCoordinates) {
  const auto kp = known_points<G2Curve>(3, 4);
  for (const auto& p : kp.points) {
    const auto b = to_stored(p);
    EXPECT_EQ(*g2_from_stored(b), p);
  }
  EXPECT_TRUE(g1_from_stored(to_stored(G1Affine()))->is_identity());
  EXPECT_TRUE(g2_from_stored(to_stored(G2Affine()))->is_identity());
  auto b = to_stored(G1Affine::generator());
  // x = p (not reduced) must be refused.
  std::memcpy(b.data(), FqParams::kModulus.data(), 32);
  EXPECT_FALSE(g1_from_stored(b).has_value());
  // The generator (1, 2) in Montgomery form: 1 is stored as R mod p.
  const auto g = to_stored(G1Affine::generator());
  Limbs x;
  std::memcpy(x.data(), g.data(), 32);
  EXPECT_EQ(x, FqParams::kR1);
}

}  // namespace
