#include "ostrel/verifier/verifier.hpp"

#include <vector>

#include "ostrel/bn254/pairing.hpp"

namespace ostrel::verifier {

using ostrel::fail;
using ostrel::Result;
using ostrel::bn254::Fr;
using ostrel::bn254::G1Jacobian;
using ostrel::bn254::G2Prepared;
using ostrel::formats::Proof;
using ostrel::formats::VerificationKey;

Result<bool> verify(const VerificationKey& key, std::span<const Fr> inputs, const Proof& proof) {
  using ostrel::bn254::MillerTerm;
  if (inputs.size() + 1 != key.ic.size()) {
    return fail("verification failed: malformed verifying key");
  }
  // Key preparation, done afresh on every call: the line functions of beta_2
  // (for e(alpha_1, beta_2)), −gamma_2 and −delta_2; and those of pi_b.
  std::vector<G2Prepared> prepared;
  prepared.reserve(4);
  prepared.emplace_back(key.beta_2);
  prepared.emplace_back(-key.gamma_2);
  prepared.emplace_back(-key.delta_2);
  prepared.emplace_back(proof.pi_b);

  G1Jacobian acc(key.ic[0]);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    acc += ostrel::bn254::scalar_mul(key.ic[i + 1], inputs[i]);
  }
  // e(pi_a, pi_b)·e(acc, −gamma_2)·e(pi_c, −delta_2) = e(alpha_1, beta_2) holds
  // exactly when the product with e(−alpha_1, beta_2) is 1. The final
  // exponentiation is a homomorphism, so the four Miller loops share one
  // accumulator and one final exponentiation instead of paying for a second
  // one to form e(alpha_1, beta_2) on its own.
  const MillerTerm terms[4] = {{proof.pi_a, &prepared[3]},
                               {acc.to_affine(), &prepared[1]},
                               {proof.pi_c, &prepared[2]},
                               {-key.alpha_1, &prepared[0]}};
  return ostrel::bn254::final_exponentiation(ostrel::bn254::multi_miller_loop(terms)).is_one();
}

}  // namespace ostrel::verifier
