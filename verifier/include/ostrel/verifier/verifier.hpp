#pragma once
// Groth16 verification over BN254 for the proving toolchain's JSON files:
// "verification_key.json", "proof.json" and "public.json" in the snarkjs forms.
//
// Every operation is a pure function of its arguments (apart from reading the
// named file) and may run on any thread, any number at once. Failures are
// ostrel::Error values; a VerifierError travels as the innermost message of
// such an error.

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"

namespace ostrel_verifier {

using ostrel_bn254::Fq;
using ostrel_bn254::Fr;
using ostrel_bn254::G1Affine;
using ostrel_bn254::G2Affine;

// The error kinds of this library.
class VerifierError {
 public:
  enum class Kind {
    InvalidCoordinate,  // "invalid coordinate array: " + text
    MalformedJson,      // "malformed JSON structure: " + text
    InvalidPoint,       // "point not on curve or wrong subgroup"
  };

  static VerifierError invalid_coordinate(std::string text) {
    return VerifierError(Kind::InvalidCoordinate, std::move(text));
  }
  static VerifierError malformed_json(std::string text) {
    return VerifierError(Kind::MalformedJson, std::move(text));
  }
  static VerifierError invalid_point() { return VerifierError(Kind::InvalidPoint, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The fixed text carried by InvalidCoordinate and MalformedJson (empty otherwise).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The display text listed with each kind above.
  [[nodiscard]] std::string display() const;
  // An error whose message is display().
  [[nodiscard]] ostrel::Error to_error() const { return ostrel::Error(display()); }

 private:
  VerifierError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A Groth16 verifying key. Every point has been checked to lie on its curve
// (and, for G2, in the prime-order subgroup) when read by this library.
struct VerificationKey {
  G1Affine alpha_1;
  G2Affine beta_2;
  G2Affine gamma_2;
  G2Affine delta_2;
  std::vector<G1Affine> ic;  // one more than the number of public inputs
};

struct Groth16Proof {
  G1Affine pi_a;
  G2Affine pi_b;
  G1Affine pi_c;
};

// The file's text without trailing NUL bytes and trailing Unicode white space
// (leading white space stays). Errors: the file-system error unchanged; a
// UTF-8 error when the bytes before the trailing NULs are not valid UTF-8.
[[nodiscard]] ostrel::Result<std::string> read_json_trimmed(const std::filesystem::path& path);

// read_json_trimmed then verification_key_from_json_str; failures unchanged.
[[nodiscard]] ostrel::Result<VerificationKey> load_verification_key(
    const std::filesystem::path& path);

// A verification key from its JSON text: `nPublic` (or `n_public`), `vk_alpha_1`,
// `vk_beta_2`, `vk_gamma_2`, `vk_delta_2` and `IC` (or `vk_gamma_abc_1`); other
// members are ignored. The first failure is returned, in that order.
[[nodiscard]] ostrel::Result<VerificationKey> verification_key_from_json_str(std::string_view text);

// A proof from its JSON text (members `pi_a`, `pi_b`, `pi_c`).
[[nodiscard]] ostrel::Result<Groth16Proof> proof_from_json_str(std::string_view text);

// The public inputs: a JSON array of decimal strings, each reduced modulo r.
[[nodiscard]] ostrel::Result<std::vector<Fr>> public_inputs_from_json_str(std::string_view text);

// A G1 point from [x, y, ...] (decimal strings; further elements ignored);
// `value` may be null (absent). The point must lie on the curve.
[[nodiscard]] ostrel::Result<G1Affine> parse_g1(const boost::json::value* value);

// A G2 point from [[x.c0, x.c1, ...], [y.c0, y.c1, ...], ...]; `value` may be
// null (absent). The point must lie on the twist and in G2.
[[nodiscard]] ostrel::Result<G2Affine> parse_g2(const boost::json::value* value);

// Success when `point` lies on the twist and in the prime-order subgroup G2,
// else the InvalidPoint error.
[[nodiscard]] ostrel::Status validate_g2(const G2Affine& point);

// A base-field element from decimal text (optional sign; values at or above p
// and negative values wrap). Error: "invalid Fq element: " + the text.
[[nodiscard]] ostrel::Result<Fq> decimal_to_fq(std::string_view text);

// The Groth16 check e(pi_a, pi_b) = e(alpha_1, beta_2)·e(acc, gamma_2)·e(pi_c, delta_2)
// with acc = ic[0] + Σ inputs[i]·ic[i+1]: true for a valid proof, false for an
// invalid one. Error "verification failed: malformed verifying key" when
// inputs.size() + 1 != key.ic.size(). Nothing is cached between calls.
[[nodiscard]] ostrel::Result<bool> verify(const VerificationKey& key, std::span<const Fr> inputs,
                                          const Groth16Proof& proof);

}  // namespace ostrel_verifier
