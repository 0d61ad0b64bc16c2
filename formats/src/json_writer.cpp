/*
 * Writes proofs, public signals and verification keys as JSON in the layout of snarkjs. Small
 * helpers turn points and Fq2 values into arrays of decimal strings, the exported functions
 * assemble these into objects, and snarkjs_text formats the result. Member order in the output
 * follows the order in which the objects are built.
 */
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "ostrel/bn254/pairing.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/formats/json.hpp"

namespace ostrel::formats {

namespace {

using ostrel::bn254::Fq12;
using ostrel::bn254::Fq2;
using ostrel::bn254::Limbs;

// Affine points with the projective third coordinate; infinity as 0/1/0.
boost::json::array g1_json(const G1Affine& p) {
  if (p.is_identity()) return {"0", "1", "0"};
  return {p.x().to_decimal(), p.y().to_decimal(), "1"};
}

boost::json::array fq2_json(const Fq2& v) {
  return {v.c0.to_decimal(), v.c1.to_decimal()};
}

boost::json::array g2_json(const G2Affine& p) {
  // Infinity and one are written as pairs here, because each projective coordinate of a G2 point
  // is an Fq2 value.
  if (p.is_identity()) return {fq2_json(Fq2::zero()), fq2_json(Fq2::one()), fq2_json(Fq2::zero())};
  return {fq2_json(p.x()), fq2_json(p.y()), fq2_json(Fq2::one())};
}

// snarkjs's layout (JSON.stringify with one-space indentation).
std::string snarkjs_text(const boost::json::value& value) {
  return ostrel::core::to_pretty(value, 1);
}

// m = 2u(6u² + 3u + 1): snarkjs's `vk_alphabeta_12` is e(α, β)^m.
Limbs alphabeta_exponent() noexcept {
  // Field arithmetic stands in for big-integer arithmetic. With BN254's 63-bit u, the leading term
  // 12u³ stays below 2^193, far under the 254-bit r, so nothing wraps.
  const Fr u = Fr::from_u64(ostrel::bn254::kBnU);
  const Fr six = Fr::from_u64(6), three = Fr::from_u64(3), two = Fr::from_u64(2);
  const Fr m = two * u * (six * u * u + three * u + Fr::one());
  return m.to_limbs();  // m < r, so the reduction left it unchanged
}

}  // namespace

std::string proof_to_json(const Proof& proof) {
  return snarkjs_text(boost::json::object{{"pi_a", g1_json(proof.pi_a)},
                                          {"pi_b", g2_json(proof.pi_b)},
                                          {"pi_c", g1_json(proof.pi_c)},
                                          {"protocol", "groth16"},
                                          {"curve", "bn128"}});
}

std::string public_signals_to_json(std::span<const Fr> signals) {
  boost::json::array json;
  // Decimal strings keep full precision, which JavaScript numbers lose above 2^53, and
  // public_inputs_from_json_str accepts only strings.
  for (const Fr& signal : signals) json.emplace_back(signal.to_decimal());
  return snarkjs_text(json);
}

std::string verification_key_to_json(const VerificationKey& key) {
  // The pairing value is derived from the key on each call. Its two halves of three Fq2 values
  // give 2 · 3 · 2 = 12 decimal strings.
  const Fq12 alphabeta = ostrel::bn254::pairing(key.alpha_1, key.beta_2).pow(alphabeta_exponent());
  boost::json::array alphabeta_json;
  for (const auto* half : {&alphabeta.c0, &alphabeta.c1}) {
    alphabeta_json.push_back(
        boost::json::array{fq2_json(half->c0), fq2_json(half->c1), fq2_json(half->c2)});
  }
  boost::json::array ic;
  for (const G1Affine& p : key.ic) ic.push_back(g1_json(p));
  // The key must hold at least one IC entry, the one for the constant term; nPublic is the count
  // without it, so 3 entries give 2.
  return snarkjs_text(boost::json::object{{"protocol", "groth16"},
                                          {"curve", "bn128"},
                                          {"nPublic", key.ic.size() - 1},
                                          {"vk_alpha_1", g1_json(key.alpha_1)},
                                          {"vk_beta_2", g2_json(key.beta_2)},
                                          {"vk_gamma_2", g2_json(key.gamma_2)},
                                          {"vk_delta_2", g2_json(key.delta_2)},
                                          {"vk_alphabeta_12", std::move(alphabeta_json)},
                                          {"IC", std::move(ic)}});
}

}  // namespace ostrel::formats
