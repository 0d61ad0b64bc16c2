#pragma once
// The Groth16 fixture of testdata/groth16 (key, two proofs, their public
// signals) loaded once, for the verifier's fuzz targets.

#include <vector>

#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"
#include "support.hpp"

namespace ostrel::fuzz {

struct Groth16Fixture {
  ostrel::formats::VerificationKey key;
  ostrel::formats::Proof proof1, proof2;
  std::vector<ostrel::bn254::Fr> public1, public2;
};

// Loads the fixture and checks it: each proof verifies with its own signals
// and not with the other's.
inline const Groth16Fixture& groth16_fixture() {
  static const Groth16Fixture fixture = [] {
    Groth16Fixture f;
    const auto key = ostrel::formats::verification_key_from_json_str(
        testdata_file("groth16/verification_key.json"));
    const auto p1 = ostrel::formats::proof_from_json_str(testdata_file("groth16/proof1.json"));
    const auto p2 = ostrel::formats::proof_from_json_str(testdata_file("groth16/proof2.json"));
    const auto s1 =
        ostrel::formats::public_inputs_from_json_str(testdata_file("groth16/public1.json"));
    const auto s2 =
        ostrel::formats::public_inputs_from_json_str(testdata_file("groth16/public2.json"));
    FUZZ_CHECK(key && p1 && p2 && s1 && s2, "the Groth16 fixture does not load");
    f = {*key, *p1, *p2, *s1, *s2};
    FUZZ_CHECK(ostrel::verifier::verify(f.key, f.public1, f.proof1).value_or(false) &&
                   ostrel::verifier::verify(f.key, f.public2, f.proof2).value_or(false) &&
                   !ostrel::verifier::verify(f.key, f.public1, f.proof2).value_or(true),
               "the Groth16 fixture does not verify as expected");
    return f;
  }();
  return fixture;
}

// Whether a verdict is acceptable: a proof may verify only when it is the
// fixture's own proof for those signals (or the same with pi_a and pi_b both
// negated, which leaves the pairing unchanged).
inline bool same_proof(const ostrel::formats::Proof& a, const ostrel::formats::Proof& b) {
  if (!(a.pi_c == b.pi_c)) return false;
  return (a.pi_a == b.pi_a && a.pi_b == b.pi_b) || (a.pi_a == -b.pi_a && a.pi_b == -b.pi_b);
}

}  // namespace ostrel::fuzz
