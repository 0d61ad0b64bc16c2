// Benchmarks of the prover's building blocks on one thread: multi-scalar
// multiplication of 2^16 points in G1 and in G2 (random full-size scalars, and
// a witness-like mix of 0, 1, bytes and full-size values), and NTTs of 2^16
// forward and inverse; each with the 8-lane kernel where the processor has it,
// and with the portable one.
// Run pinned to one core: taskset -c 0 ostrel_prover_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "ostrel/bn254/msm.hpp"
#include "ostrel/bn254/ntt.hpp"

namespace {

using namespace ostrel::bn254;

constexpr std::size_t kTerms = std::size_t{1} << 16;

Fr random_fr(std::mt19937_64& rng) {
  return Fr::from_limbs_reduced({rng(), rng(), rng(), rng()});
}

// kTerms distinct points in storage form: t·G, (t+s)·G, (t+2s)·G, ...
template <class C>
std::vector<std::uint8_t> make_points(std::uint64_t seed) {
  using A = AffinePoint<C>;
  std::mt19937_64 rng(seed);
  const A step = scalar_mul(A::generator(), random_fr(rng)).to_affine();
  JacobianPoint<C> cur = scalar_mul(A::generator(), random_fr(rng));
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < kTerms; ++i) {
    const auto b = to_stored(cur.to_affine());
    out.insert(out.end(), b.begin(), b.end());
    cur += step;
  }
  return out;
}

std::vector<std::uint8_t> make_scalars(bool witness_like, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(kTerms * kScalarSize);
  for (std::size_t i = 0; i < kTerms; ++i) {
    Fr k = random_fr(rng);
    if (witness_like) {
      const auto r = rng() % 10;
      k = r < 4 ? Fr::zero() : r < 7 ? Fr::one() : r < 9 ? Fr::from_u64(rng() % 256) : k;
    }
    const auto b = to_scalar_bytes(k);
    std::memcpy(&out[i * kScalarSize], b.data(), kScalarSize);
  }
  return out;
}

const std::vector<std::uint8_t>& g1_points() {
  static const auto p = make_points<G1Curve>(1);
  return p;
}
const std::vector<std::uint8_t>& g2_points() {
  static const auto p = make_points<G2Curve>(2);
  return p;
}
const std::vector<std::uint8_t>& scalars(bool witness_like) {
  static const auto random = make_scalars(false, 3);
  static const auto witness = make_scalars(true, 4);
  return witness_like ? witness : random;
}

// Arguments: witness-like scalars (0 or 1), portable kernel (0 or 1).
void BM_MsmG1(benchmark::State& state) {
  const auto& p = g1_points();
  const auto& k = scalars(state.range(0) != 0);
  const auto kernel = state.range(1) != 0 ? MsmKernel::kPortable : MsmKernel::kAuto;
  for (auto _ : state) benchmark::DoNotOptimize(msm_g1(p, k, 1, kernel));
}
BENCHMARK(BM_MsmG1)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"witness_like", "portable"})
    ->Unit(benchmark::kMillisecond);

void BM_MsmG2(benchmark::State& state) {
  const auto& p = g2_points();
  const auto& k = scalars(state.range(0) != 0);
  const auto kernel = state.range(1) != 0 ? MsmKernel::kPortable : MsmKernel::kAuto;
  for (auto _ : state) benchmark::DoNotOptimize(msm_g2(p, k, 1, kernel));
}
BENCHMARK(BM_MsmG2)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"witness_like", "portable"})
    ->Unit(benchmark::kMillisecond);

void run_ntt(benchmark::State& state, NttKernel kernel, bool inverse) {
  const NttDomain domain(16, kernel);
  std::mt19937_64 rng(5);
  std::vector<Fr> v(kTerms);
  for (auto& x : v) x = random_fr(rng);
  for (auto _ : state) {
    if (inverse) {
      domain.inverse(v, 1);
    } else {
      domain.forward(v, 1);
    }
    benchmark::DoNotOptimize(v.data());
  }
}
void BM_Ntt(benchmark::State& state) {
  run_ntt(state, NttKernel::kAuto, false);
}
BENCHMARK(BM_Ntt)->Unit(benchmark::kMillisecond);
void BM_NttInverse(benchmark::State& state) {
  run_ntt(state, NttKernel::kAuto, true);
}
BENCHMARK(BM_NttInverse)->Unit(benchmark::kMillisecond);
// The same with the portable kernel (what runs where AVX-512 IFMA is missing).
void BM_NttPortable(benchmark::State& state) {
  run_ntt(state, NttKernel::kPortable, false);
}
BENCHMARK(BM_NttPortable)->Unit(benchmark::kMillisecond);
void BM_NttPortableInverse(benchmark::State& state) {
  run_ntt(state, NttKernel::kPortable, true);
}
BENCHMARK(BM_NttPortableInverse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
