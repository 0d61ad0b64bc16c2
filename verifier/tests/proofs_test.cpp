// Verification of real proofs: those made with snarkjs from the example key
// (stored in testdata/groth16, and made afresh in this run), and altered ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "groth16_fixtures.hpp"
#include "ostrel/bn254/pairing.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/testing/process.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace {

using namespace verifier_test;
using namespace ostrel::verifier;
using namespace ostrel::formats;
using Chain = std::vector<std::string>;

// The order r of the BN254 scalar field, kept as text because it is too large for a built-in
// integer.
const char* kR = "21888242871839275222246405745257275088548364400416034343698204186575808495617";

// Sum of two non-negative decimal numbers.
std::string add_decimal(const std::string& a, const std::string& b) {
  // Works from the last digits to the first, and the carry in the loop condition adds a final
  // digit when needed. For "95" and "7" the steps give 2 carry 1, 0 carry 1, then 1: "102".
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.insert(out.begin(), static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  return out;
}

struct Loaded {
  VerificationKey key;
  Proof proof;
  std::vector<Fr> inputs;
};

// The checks are EXPECT, so a failure is recorded without ending the test.
Loaded load(const std::string& key_path, const std::string& public_path,
            const std::string& proof_path) {
  Loaded out;
  auto key = load_verification_key(key_path);
  // The message is evaluated only when the check fails. That matters because chain_of gives an
  // empty vector for a success, which has no element 0.
  EXPECT_TRUE(key.has_value()) << chain_of(key)[0];
  auto proof_text = read_json_trimmed(proof_path);
  EXPECT_TRUE(proof_text.has_value());
  auto proof = proof_from_json_str(*proof_text);
  EXPECT_TRUE(proof.has_value()) << chain_of(proof)[0];
  auto public_text = read_json_trimmed(public_path);
  EXPECT_TRUE(public_text.has_value());
  auto inputs = public_inputs_from_json_str(*public_text);
  EXPECT_TRUE(inputs.has_value());
  if (key && proof && inputs) out = Loaded{*key, *proof, *inputs};
  return out;
}

struct ProofFiles {
  const char* name;
  std::string public_path;
  std::string proof_path;
};

class StoredProofs : public ::testing::TestWithParam<ProofFiles> {};

TEST_P(StoredProofs, VerifyAndRejectChangedInputs) {
  const Loaded l = load(kKeyPath, GetParam().public_path, GetParam().proof_path);
  // ASSERT ends the test here if loading failed, before inputs[0] is used below.
  ASSERT_EQ(l.inputs.size(), 1u);
  EXPECT_EQ(verify(l.key, l.inputs, l.proof), true);

  // One public input changed by one.
  std::vector<Fr> changed = l.inputs;
  changed[0] += Fr::one();
  EXPECT_EQ(verify(l.key, changed, l.proof), false);
  // The same input written with r added reads as the same value.
  const std::string wrapped = "[\"" + add_decimal(l.inputs[0].to_decimal(), kR) + "\"]";
  EXPECT_EQ(verify(l.key, *public_inputs_from_json_str(wrapped), l.proof), true);

  // Points of the proof swapped or replaced.
  Proof swapped = l.proof;
  // Both are still points of G1, so what rejects them is the pairing equation and not a check on
  // the points. The same goes for the generator used as pi_b below.
  std::swap(swapped.pi_a, swapped.pi_c);
  EXPECT_EQ(verify(l.key, l.inputs, swapped), false);
  Proof other_b = l.proof;
  other_b.pi_b = G2Affine::generator();
  EXPECT_EQ(verify(l.key, l.inputs, other_b), false);
  Proof neg_a = l.proof;
  // This inverts the factor e(pi_a, pi_b). Negating pi_b as well would cancel the change and the
  // equation would hold again.
  neg_a.pi_a = -neg_a.pi_a;
  EXPECT_EQ(verify(l.key, l.inputs, neg_a), false);
  // A key with another delta.
  VerificationKey other_key = l.key;
  // The IC length is unchanged, so the key still fits the inputs and the result is false, not an
  // error.
  other_key.delta_2 = other_key.gamma_2;
  EXPECT_EQ(verify(other_key, l.inputs, l.proof), false);
}

// The lambda puts the name at the end of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Testdata, StoredProofs,
                         ::testing::Values(ProofFiles{"witness1", kPublicPath, kProofPath},
                                           ProofFiles{"witness2", kPublic2Path, kProof2Path}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both proofs are valid for their own input under the same key, so the failure comes from crossing
// them alone.
TEST(StoredProofs, InputsOfTheOtherProofAreRejected) {
  const Loaded a = load(kKeyPath, kPublicPath, kProofPath);
  const Loaded b = load(kKeyPath, kPublic2Path, kProof2Path);
  EXPECT_EQ(verify(a.key, b.inputs, a.proof), false);
  EXPECT_EQ(verify(a.key, a.inputs, b.proof), false);
}

// The equation in its three-pair form: the product after the final
// exponentiation equals e(alpha_1, beta_2) for the valid proof only.
TEST(StoredProofs, ThreePairProductEqualsAlphaBeta) {
  using namespace ostrel::bn254;
  const Loaded l = load(kKeyPath, kPublicPath, kProofPath);
  const auto product_for = [&](const Fr& input) {
    // The sum that verify builds in its loop, written out for a single input.
    const G1Affine acc = (G1Jacobian(l.key.ic[0]) + scalar_mul(l.key.ic[1], input)).to_affine();
    // ps[i] is paired with qs[i], so both arrays must keep the same order. Negating gamma_2 and
    // delta_2 moves their pairings to the other side of the equation, which leaves e(alpha_1,
    // beta_2).
    const G1Affine ps[] = {l.proof.pi_a, acc, l.proof.pi_c};
    const G2Affine qs[] = {l.proof.pi_b, -l.key.gamma_2, -l.key.delta_2};
    return multi_pairing(ps, qs);
  };
  const Fq12 alpha_beta = pairing(l.key.alpha_1, l.key.beta_2);
  EXPECT_EQ(product_for(l.inputs[0]), alpha_beta);
  EXPECT_NE(product_for(l.inputs[0] + Fr::one()), alpha_beta);
}

// The key has two IC entries, for one input. Two inputs ask for 3 entries and none asks for 1, so
// both are refused. An empty ic is refused as well, since 0 + 1 is not 0, and this happens before
// ic[0] is read.
TEST(StoredProofs, MalformedKeyForTheNumberOfInputs) {
  const Loaded l = load(kKeyPath, kPublicPath, kProofPath);
  std::vector<Fr> two = {l.inputs[0], l.inputs[0]};
  EXPECT_EQ(chain_of(verify(l.key, two, l.proof)),
            Chain{"verification failed: malformed verifying key"});
  EXPECT_EQ(chain_of(verify(l.key, std::vector<Fr>{}, l.proof)),
            Chain{"verification failed: malformed verifying key"});
  VerificationKey empty = l.key;
  empty.ic.clear();
  EXPECT_EQ(chain_of(verify(empty, std::vector<Fr>{}, l.proof)),
            Chain{"verification failed: malformed verifying key"});
}

// The parser refuses this point, so such a proof never gets as far as verify. The member name is
// the outer message and the reason is its cause.
TEST(StoredProofs, PiBOutsideTheSubgroupIsAnInvalidPoint) {
  const auto text = read_json_trimmed(kBadSubgroupProofPath);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(chain_of(proof_from_json_str(*text)),
            (Chain{"pi_b", "point not on curve or wrong subgroup"}));
}

TEST(StoredProofs, ConcurrentCallsAgree) {
  const Loaded l = load(kKeyPath, kPublicPath, kProofPath);
  // Sized before the threads start, so each one writes to its own element without a lock. int is
  // used because neighbouring elements of a vector<bool> share storage. -1 marks a thread that
  // stored nothing and -2 an error from verify.
  std::vector<int> results(4, -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<Fr> inputs = l.inputs;
      // Odd threads use a changed input in their own copy, so valid and invalid checks run side by
      // side on the shared key and proof. The expected results are 1, 0, 1, 0.
      if (t % 2 == 1) inputs[0] += Fr::one();
      const auto r = verify(l.key, inputs, l.proof);
      results[t] = r ? static_cast<int>(*r) : -2;
    });
  }
  // The joins must come before results is read, or the comparison would race with the threads.
  for (auto& th : threads) th.join();
  EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 0}));
}

// Proofs made now by `snarkjs groth16 prove` from the example proving key and
// its two witnesses: randomised, so never seen before.
TEST(FreshSnarkjsProofs, Verify) {
  const std::filesystem::path snarkjs =
      std::filesystem::path(OSTREL_SOURCE_DIR) / "node_modules" / ".bin" / "snarkjs";
  // A missing snarkjs fails the test instead of skipping it.
  ASSERT_TRUE(std::filesystem::exists(snarkjs))
      << snarkjs << " is missing; run scripts/npm-deps.sh";
  const std::string zkey = groth16_path("circuit.zkey");
  const std::string witnesses[] = {groth16_path("witness1.wtns"), groth16_path("witness2.wtns")};
  // The public signals follow from the witness alone, so the new public files must match the
  // stored ones exactly, although the proofs differ.
  const std::string expected_public[] = {text_of(kPublicPath), text_of(kPublic2Path)};
  ostrel::testkit::TempDir dir;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(witnesses[i]);
    const auto proof_path = dir.path() / ("proof" + std::to_string(i) + ".json");
    const auto public_path = dir.path() / ("public" + std::to_string(i) + ".json");
    const auto out =
        ostrel::testkit::run_process({snarkjs.string(), "groth16", "prove", zkey, witnesses[i],
                                      proof_path.string(), public_path.string()},
                                     {}, std::chrono::seconds(300));
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const Loaded l = load(kKeyPath, public_path.string(), proof_path.string());
    EXPECT_EQ(text_of(public_path.string()), expected_public[i]);
    EXPECT_EQ(verify(l.key, l.inputs, l.proof), true);
    std::vector<Fr> changed = l.inputs;
    changed[0] -= Fr::one();
    EXPECT_EQ(verify(l.key, changed, l.proof), false);
  }
  // Two proofs of the same statement differ (they are randomised) and both verify.
  EXPECT_NE(text_of((dir.path() / "proof0.json").string()), text_of(kProofPath));
}

}  // namespace
