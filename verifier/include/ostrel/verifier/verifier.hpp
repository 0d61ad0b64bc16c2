#pragma once
// Groth16 verification over BN254. The key, proof and public inputs are read
// from the toolchain's JSON files with ostrel/formats/json.hpp.
//
// verify is a pure function of its arguments and may run on any thread, any
// number at once.

#include <span>

#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/groth16.hpp"

namespace ostrel::verifier {

// The Groth16 check e(pi_a, pi_b) = e(alpha_1, beta_2)·e(acc, gamma_2)·e(pi_c, delta_2)
// with acc = ic[0] + Σ inputs[i]·ic[i+1]: true for a valid proof, false for an
// invalid one. Error "verification failed: malformed verifying key" when
// inputs.size() + 1 != key.ic.size(). Nothing is cached between calls.
[[nodiscard]] ostrel::Result<bool> verify(const ostrel::formats::VerificationKey& key,
                                          std::span<const ostrel::bn254::Fr> inputs,
                                          const ostrel::formats::Proof& proof);

}  // namespace ostrel::verifier
