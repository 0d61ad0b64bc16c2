// Fuzz target: the verifier's public-signals file (public.json).
//
// Properties: the signals that load verify the fixture's proof 1 only when
// they are its signals (as field elements, so that values reduced modulo r
// count as the same), and never verify proof 2 unless they are its own.

#include <cstdint>

#include "groth16_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::formats;
  using ostrel::verifier::verify;
  const auto& fixture = ostrel::fuzz::groth16_fixture();
  const auto signals = public_inputs_from_json_str(ostrel::fuzz::as_text(data, size));
  if (!signals) {
    FUZZ_CHECK(!signals.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  if (signals->size() + 1 != fixture.key.ic.size()) {
    FUZZ_CHECK(!verify(fixture.key, *signals, fixture.proof1).has_value(),
               "verified with the wrong number of signals");
    return 0;
  }
  FUZZ_CHECK(verify(fixture.key, *signals, fixture.proof1).value() == (*signals == fixture.public1),
             "verdict for proof 1");
  FUZZ_CHECK(verify(fixture.key, *signals, fixture.proof2).value() == (*signals == fixture.public2),
             "verdict for proof 2");
  return 0;
}
