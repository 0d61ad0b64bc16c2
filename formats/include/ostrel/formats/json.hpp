#pragma once
// The snarkjs JSON files of Groth16 over BN254: "verification_key.json",
// "proof.json" and "public.json". The readers accept what snarkjs writes (and
// the variants listed with each); the writers produce snarkjs's exact text
// (JSON.stringify with one-space indentation, no final newline).
//
// Every function is a pure function of its arguments (apart from reading the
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
#include "ostrel/formats/groth16.hpp"

namespace ostrel::formats {

using ostrel::bn254::Fq;
using ostrel::bn254::Fr;

// The error kinds of the JSON readers.
class VerifierError {
 public:
  enum class Kind {
    kInvalidCoordinate,  // "invalid coordinate array: " + text
    kMalformedJson,      // "malformed JSON structure: " + text
    kInvalidPoint,       // "point not on curve or wrong subgroup"
  };

  static VerifierError invalid_coordinate(std::string text) {
    return VerifierError(Kind::kInvalidCoordinate, std::move(text));
  }
  static VerifierError malformed_json(std::string text) {
    return VerifierError(Kind::kMalformedJson, std::move(text));
  }
  static VerifierError invalid_point() { return VerifierError(Kind::kInvalidPoint, {}); }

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
[[nodiscard]] ostrel::Result<Proof> proof_from_json_str(std::string_view text);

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

// The proof as snarkjs writes proof.json: members pi_a, pi_b, pi_c (affine
// points with the projective third coordinate, the point at infinity as
// 0/1/0), "protocol": "groth16", "curve": "bn128".
[[nodiscard]] std::string proof_to_json(const Proof& proof);

// The public signals as snarkjs writes public.json: an array of decimal strings.
[[nodiscard]] std::string public_signals_to_json(std::span<const Fr> signals);

// The verification key as snarkjs's `zkey export verificationkey` writes it:
// protocol, curve, nPublic (ic.size() - 1), vk_alpha_1, vk_beta_2,
// vk_gamma_2, vk_delta_2, vk_alphabeta_12 (e(α, β) to the power snarkjs uses)
// and IC.
[[nodiscard]] std::string verification_key_to_json(const VerificationKey& key);

}  // namespace ostrel::formats
