#include "in_process_verifier.hpp"

#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace ostrel_circuit_runner::commands::detail {

ostrel::Result<bool> check_proof_in_process(const std::filesystem::path& key,
                                            const std::filesystem::path& public_inputs,
                                            const std::filesystem::path& proof) {
  auto vk = ostrel_formats::load_verification_key(key);
  if (!vk) return ostrel::fail("failed to load verification key from " + key.string(), vk.error());
  auto proof_text = ostrel_formats::read_json_trimmed(proof);
  if (!proof_text) return ostrel::fail(proof_text.error());
  auto parsed_proof = ostrel_formats::proof_from_json_str(*proof_text);
  if (!parsed_proof) return ostrel::fail(parsed_proof.error());
  auto inputs_text = ostrel_formats::read_json_trimmed(public_inputs);
  if (!inputs_text) return ostrel::fail(inputs_text.error());
  auto inputs = ostrel_formats::public_inputs_from_json_str(*inputs_text);
  if (!inputs) return ostrel::fail(inputs.error());
  return ostrel_verifier::verify(*vk, *inputs, *parsed_proof);
}

}  // namespace ostrel_circuit_runner::commands::detail
