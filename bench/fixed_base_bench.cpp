// Benchmarks of the set-up's fixed-base multiplication, the bulk of
// ostrel-setup's work: per-point cost of k·G for many random k in G1 and G2
// (table built once, window chosen for the count), the table build itself,
// and the double-and-add it replaces. One thread unless the argument says
// otherwise. Run pinned to one core: taskset -c 0 ostrel_setup_bench

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ostrel/bn254/bn254.hpp"
#include "ostrel/setup/fixed_base.hpp"

namespace {

using namespace ostrel::bn254;

std::vector<Fr> random_scalars(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Fr> out(n);
  for (auto& s : out) s = Fr::from_limbs_reduced({rng(), rng(), rng(), rng() & 0x3fffffffffffffff});
  return out;
}

template <class C>
void BM_FixedBaseMul(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  using Table = ostrel::setup::FixedBaseTable<C>;
  const Table table(AffinePoint<C>::generator(), Table::best_window(count), threads);
  const std::vector<Fr> scalars = random_scalars(count);
  std::vector<AffinePoint<C>> out(count);
  for (auto _ : state) {
    table.mul(scalars, out, threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["window"] = table.window_bits();
}
BENCHMARK(BM_FixedBaseMul<G1Curve>)
    ->Args({1 << 14, 1})
    ->Args({1 << 18, 1})
    ->Args({1 << 18, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedBaseMul<G2Curve>)
    ->Args({1 << 14, 1})
    ->Args({1 << 16, 1})
    ->Unit(benchmark::kMillisecond);

template <class C>
void BM_FixedBaseTable(benchmark::State& state) {
  const auto bits = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    ostrel::setup::FixedBaseTable<C> table(AffinePoint<C>::generator(), bits, 1);
    benchmark::DoNotOptimize(&table);
  }
}
BENCHMARK(BM_FixedBaseTable<G1Curve>)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedBaseTable<G2Curve>)->Arg(12)->Arg(14)->Unit(benchmark::kMillisecond);

template <class C>
void BM_DoubleAndAdd(benchmark::State& state) {
  const std::vector<Fr> scalars = random_scalars(64);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        scalar_mul(AffinePoint<C>::generator(), scalars[i++ % 64]).to_affine());
  }
}
BENCHMARK(BM_DoubleAndAdd<G1Curve>);
BENCHMARK(BM_DoubleAndAdd<G2Curve>);

}  // namespace

BENCHMARK_MAIN();
