#pragma once
// The Groth16 values that travel between the prover, the set-up and the
// verifier: a proof and a verification key over BN254.

#include <vector>

#include "ostrel/bn254/curve.hpp"

namespace ostrel::formats {

using ostrel::bn254::G1Affine;
using ostrel::bn254::G2Affine;

struct Proof {
  G1Affine pi_a;
  G2Affine pi_b;
  G1Affine pi_c;
};

// A Groth16 verifying key. When read from JSON by this library every point
// has been checked to lie on its curve (and, for G2, in the prime-order
// subgroup).
struct VerificationKey {
  G1Affine alpha_1;
  G2Affine beta_2;
  G2Affine gamma_2;
  G2Affine delta_2;
  std::vector<G1Affine> ic;  // one more than the number of public inputs
};

}  // namespace ostrel::formats
