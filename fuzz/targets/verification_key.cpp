// Fuzz target: the verifier's verification-key file (verification_key.json).
//
// Properties: a key that loads has only points on their curves (G2 points in
// G2) and at least one IC point; it verifies nothing it should not: the
// fixture's proofs verify under it only when it is the fixture's key (point
// for point), and a proof never verifies with the other proof's signals.

#include <cstdint>

#include "groth16_fixture.hpp"

namespace {

using namespace ostrel::formats;
using ostrel::verifier::verify;

bool same_key(const VerificationKey& a, const VerificationKey& b) {
  return a.alpha_1 == b.alpha_1 && a.beta_2 == b.beta_2 && a.gamma_2 == b.gamma_2 &&
         a.delta_2 == b.delta_2 && a.ic == b.ic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& fixture = ostrel::fuzz::groth16_fixture();
  const auto key = verification_key_from_json_str(ostrel::fuzz::as_text(data, size));
  if (!key) {
    FUZZ_CHECK(!key.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  FUZZ_CHECK(!key->ic.empty(), "a key without IC points");
  FUZZ_CHECK(key->alpha_1.is_on_curve(), "alpha_1 off the curve");
  for (const G2Affine& p : {key->beta_2, key->gamma_2, key->delta_2}) {
    FUZZ_CHECK(validate_g2(p).has_value(), "a G2 point outside G2");
  }
  for (const G1Affine& p : key->ic) FUZZ_CHECK(p.is_on_curve(), "an IC point off the curve");

  if (key->ic.size() != fixture.public1.size() + 1) {
    FUZZ_CHECK(!verify(*key, fixture.public1, fixture.proof1).has_value(),
               "verified with the wrong number of inputs");
    return 0;
  }
  const bool own = same_key(*key, fixture.key);
  FUZZ_CHECK(verify(*key, fixture.public1, fixture.proof1).value() == own,
             "proof 1 verdict under a fuzzed key");
  FUZZ_CHECK(!verify(*key, fixture.public2, fixture.proof1).value(),
             "proof 1 verified with the signals of proof 2");
  return 0;
}
