// ostrel-verify <verification_key.json> <public.json> <proof.json>
//
// Checks a Groth16 proof with the in-process verifier, with the command line
// of the toolchain's external verifier. Exit status: 0 for a valid proof (one
// line on standard output), 1 for an invalid proof, 2 for a usage error or a
// file that cannot be read or parsed (the reason on standard error).

#include <cstdio>
#include <string>

#include "ostrel/core/error.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace {

int report(const ostrel::Error& error) {
  std::fputs(ostrel::fatal_report(error).c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <verification_key.json> <public.json> <proof.json>\n",
                 argc > 0 ? argv[0] : "ostrel-verify");
    return 2;
  }
  using namespace ostrel::formats;
  using ostrel::verifier::verify;
  const std::string key_path = argv[1];
  const std::string public_path = argv[2];
  const std::string proof_path = argv[3];

  auto key = load_verification_key(key_path);
  if (!key) return report(key.error().context("failed to load verification key from " + key_path));
  auto proof_text = read_json_trimmed(proof_path);
  if (!proof_text) return report(proof_text.error().context("failed to read proof " + proof_path));
  auto proof = proof_from_json_str(*proof_text);
  if (!proof) return report(proof.error().context("failed to parse proof " + proof_path));
  auto public_text = read_json_trimmed(public_path);
  if (!public_text) {
    return report(public_text.error().context("failed to read public inputs " + public_path));
  }
  auto inputs = public_inputs_from_json_str(*public_text);
  if (!inputs) {
    return report(inputs.error().context("failed to parse public inputs " + public_path));
  }
  auto valid = verify(*key, *inputs, *proof);
  if (!valid) return report(valid.error());
  if (!*valid) {
    std::fputs("Result: Invalid proof\n", stderr);
    return 1;
  }
  std::puts("Result: Valid proof");
  return 0;
}
