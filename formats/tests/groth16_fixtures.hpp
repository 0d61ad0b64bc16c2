#pragma once
// Shared fixtures of the JSON reader and verifier tests: the example key and proofs of
// testdata/groth16, error-chain rendering and JSON editing helpers.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/testing/process.hpp"

namespace verifier_test {

// A file of testdata/groth16 (see testdata/README.md).
inline std::string groth16_path(const std::string& name) {
  return std::string(OSTREL_TESTDATA_DIR) + "/groth16/" + name;
}

inline const std::string kKeyPath = groth16_path("verification_key.json");
inline const std::string kProofPath = groth16_path("proof1.json");
inline const std::string kPublicPath = groth16_path("public1.json");
inline const std::string kProof2Path = groth16_path("proof2.json");
inline const std::string kPublic2Path = groth16_path("public2.json");
inline const std::string kBadSubgroupProofPath = groth16_path("proof1_pi_b_outside_g2.json");

inline std::string text_of(const std::string& path) {
  return ostrel::testkit::read_file(path);
}

// The messages of an error, outermost first.
inline std::vector<std::string> chain(const ostrel::Error& e) {
  std::vector<std::string> out{e.message()};
  for (const auto& c : e.causes()) out.push_back(c);
  return out;
}

template <class T>
std::vector<std::string> chain_of(const ostrel::Result<T>& r) {
  if (r) return {};
  return chain(r.error());
}

inline boost::json::object json_object(const std::string& text) {
  return boost::json::parse(text).as_object();
}

inline std::string to_text(const boost::json::value& v) {
  return boost::json::serialize(v);
}

}  // namespace verifier_test
