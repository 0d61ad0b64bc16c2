// Fuzz target: the verifier's proof file (proof.json).
//
// Properties: a proof that loads has its points on their curves (pi_b in
// G2); it verifies under the fixture's key and signals only when it is the
// fixture's proof for them.

#include <cstdint>

#include "groth16_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::formats;
  using ostrel::verifier::verify;
  const auto& fixture = ostrel::fuzz::groth16_fixture();
  const auto proof = proof_from_json_str(ostrel::fuzz::as_text(data, size));
  if (!proof) {
    FUZZ_CHECK(!proof.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  FUZZ_CHECK(proof->pi_a.is_on_curve() && proof->pi_c.is_on_curve(), "a G1 point off the curve");
  FUZZ_CHECK(validate_g2(proof->pi_b).has_value(), "pi_b outside G2");
  FUZZ_CHECK(verify(fixture.key, fixture.public1, *proof).value() ==
                 ostrel::fuzz::same_proof(*proof, fixture.proof1),
             "verdict for signals 1");
  FUZZ_CHECK(verify(fixture.key, fixture.public2, *proof).value() ==
                 ostrel::fuzz::same_proof(*proof, fixture.proof2),
             "verdict for signals 2");
  return 0;
}
