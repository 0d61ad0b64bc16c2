/*
 * Builds the vector paths from OSTREL_SHARED_DIR, a macro the build must define, when the test
 * program starts. Errors become plain string vectors, so a test can compare a whole chain at once,
 * and json_object with to_text allows a parse, edit and serialize round trip.
 */
#pragma once
// Shared fixtures of the verifier tests: the example key and proofs from the
// public vectors, error-chain rendering and JSON editing helpers.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/testing/process.hpp"

namespace verifier_test {

inline std::string vectors_path(const std::string& rel) {
  return std::string(OSTREL_SHARED_DIR) + "/vectors/" + rel;
}

inline const std::string kKeyPath =
    vectors_path("groth16-rapidsnark-testdata/verification_key.json");
inline const std::string kProofPath =
    vectors_path("derived/rapidsnark-zkey-rapidsnark-witness/proof.json");
inline const std::string kPublicPath =
    vectors_path("derived/rapidsnark-zkey-rapidsnark-witness/public.json");
// This proof belongs with kPublic2Path; paired with kPublicPath it is well formed but invalid.
inline const std::string kProof2Path =
    vectors_path("derived/rapidsnark-zkey-snarkjs-witness/proof.json");
inline const std::string kPublic2Path =
    vectors_path("derived/rapidsnark-zkey-snarkjs-witness/public.json");
inline const std::string kBadSubgroupProofPath =
    vectors_path("derived/proof_pi_b_on_twist_not_in_subgroup.json");

inline std::string text_of(const std::string& path) {
  return ostrel::testing::read_file(path);
}

// The messages of an error, outermost first.
inline std::vector<std::string> chain(const ostrel::Error& e) {
  std::vector<std::string> out{e.message()};
  for (const auto& c : e.causes()) out.push_back(c);
  return out;
}

// A success gives an empty vector, so comparing it with an expected chain fails cleanly.
template <class T>
std::vector<std::string> chain_of(const ostrel::Result<T>& r) {
  if (r) return {};
  return chain(r.error());
}

// Throws when the text is not JSON or its root is not an object.
inline boost::json::object json_object(const std::string& text) {
  return boost::json::parse(text).as_object();
}

inline std::string to_text(const boost::json::value& v) {
  return boost::json::serialize(v);
}

}  // namespace verifier_test
