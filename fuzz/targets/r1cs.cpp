// Fuzz target: the key-setup tool's constraint-system reader (.r1cs).
//
// Properties: a system that parses has a label for every wire, public and
// private inputs that fit in its wires (with the constant wire 0), and every
// term of every constraint on a wire that exists with a coefficient below r.

#include <cstdint>

#include "ostrel/formats/r1cs.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::formats;
  const auto r1cs = parse_r1cs({data, size});
  if (!r1cs) {
    FUZZ_CHECK(!r1cs.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  FUZZ_CHECK(r1cs->wire_labels.size() == r1cs->n_wires, "labels per wire");
  FUZZ_CHECK(std::uint64_t{r1cs->n_pub_out} + r1cs->n_pub_in + r1cs->n_prv_in + 1 <= r1cs->n_wires,
             "more inputs than wires");
  std::size_t terms = 0;
  for (std::size_t c = 0; c < r1cs->n_constraints; ++c) {
    for (const Matrix m : {Matrix::kA, Matrix::kB, Matrix::kC}) {
      for (const R1csTerm& term : r1cs->lc(c, m)) {
        FUZZ_CHECK(term.wire < r1cs->n_wires, "a term on a wire that does not exist");
        FUZZ_CHECK(ostrel::bn254::detail::limbs_less(term.coeff.to_limbs(),
                                                     ostrel::bn254::FrParams::kModulus),
                   "a coefficient not below r");
        ++terms;
      }
    }
  }
  FUZZ_CHECK(terms == r1cs->term_count(), "term count");
  return 0;
}
