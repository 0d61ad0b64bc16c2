// Benchmarks of the BN254 arithmetic and the Groth16 verifier:
//   one Fq multiplication (dependent chain, and four independent chains),
//   one pairing, a 3-pair multi-pairing, the G2 subgroup test, and `verify`
//   on the example key (alone, and with the three files' texts parsed first).
// Run pinned to one core: taskset -c 0 ostrel_verifier_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/bn254/bn254.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace {

using namespace ostrel::bn254;

// A file of testdata/groth16: the example key and proofs.
std::string read_example(const std::string& name) {
  const std::string path = std::string(OSTREL_TESTDATA_DIR) + "/groth16/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Example {
  std::string key_text = read_example("verification_key.json");
  std::string proof_text = read_example("proof1.json");
  std::string public_text = read_example("public1.json");
  ostrel::formats::VerificationKey key = *ostrel::formats::verification_key_from_json_str(key_text);
  ostrel::formats::Proof proof = *ostrel::formats::proof_from_json_str(proof_text);
  std::vector<Fr> inputs = *ostrel::formats::public_inputs_from_json_str(public_text);
};

const Example& example() {
  static const Example e;
  return e;
}

Fr random_fr(std::mt19937_64& rng) {
  return Fr::from_limbs_reduced({rng(), rng(), rng(), rng()});
}

void BM_FqMul(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Fq x = Fq::from_limbs_reduced({rng(), rng(), rng(), rng()});
  const Fq y = Fq::from_limbs_reduced({rng(), rng(), rng(), rng()});
  for (auto _ : state) {
    x = x * y;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_FqMul);

// Four independent products per iteration: the cost of one when the
// processor can overlap them, as in the tower arithmetic. Time per product.
void BM_FqMulThroughput(benchmark::State& state) {
  std::mt19937_64 rng(2);
  Fq x[4];
  for (auto& v : x) v = Fq::from_limbs_reduced({rng(), rng(), rng(), rng()});
  const Fq y = Fq::from_limbs_reduced({rng(), rng(), rng(), rng()});
  for (auto _ : state) {
    for (auto& v : x) v = v * y;
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_FqMulThroughput);

void BM_Pairing(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const G1Affine p = scalar_mul(G1Affine::generator(), random_fr(rng)).to_affine();
  const G2Affine q = scalar_mul(G2Affine::generator(), random_fr(rng)).to_affine();
  for (auto _ : state) benchmark::DoNotOptimize(pairing(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_MultiPairing3(benchmark::State& state) {
  std::mt19937_64 rng(4);
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  for (int i = 0; i < 3; ++i) {
    ps.push_back(scalar_mul(G1Affine::generator(), random_fr(rng)).to_affine());
    qs.push_back(scalar_mul(G2Affine::generator(), random_fr(rng)).to_affine());
  }
  for (auto _ : state) benchmark::DoNotOptimize(multi_pairing(ps, qs));
}
BENCHMARK(BM_MultiPairing3)->Unit(benchmark::kMicrosecond);

void BM_G2SubgroupCheck(benchmark::State& state) {
  const G2Affine q = example().proof.pi_b;
  for (auto _ : state) benchmark::DoNotOptimize(is_in_g2_subgroup(q));
}
BENCHMARK(BM_G2SubgroupCheck)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const Example& e = example();
  for (auto _ : state) {
    const auto ok = ostrel::verifier::verify(e.key, e.inputs, e.proof);
    if (!ok || !*ok) state.SkipWithError("example proof did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

// The whole check from the three texts: parsing (with point validation) and verify.
void BM_VerifyFromText(benchmark::State& state) {
  const Example& e = example();
  for (auto _ : state) {
    const auto key = ostrel::formats::verification_key_from_json_str(e.key_text);
    const auto proof = ostrel::formats::proof_from_json_str(e.proof_text);
    const auto inputs = ostrel::formats::public_inputs_from_json_str(e.public_text);
    const auto ok = ostrel::verifier::verify(*key, *inputs, *proof);
    if (!ok || !*ok) state.SkipWithError("example proof did not verify");
  }
}
BENCHMARK(BM_VerifyFromText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
