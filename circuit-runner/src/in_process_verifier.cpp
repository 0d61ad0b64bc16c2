#include "in_process_verifier.hpp"

#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace ostrel::runner::detail {

ostrel::Result<bool> check_proof_in_process(const std::filesystem::path& key,
                                            const std::filesystem::path& public_inputs,
                                            const std::filesystem::path& proof) {
  auto vk = ostrel::formats::load_verification_key(key);
  if (!vk) return ostrel::fail("failed to load verification key from " + key.string(), vk.error());
  auto proof_text = ostrel::formats::read_json_trimmed(proof);
  if (!proof_text) return ostrel::fail(proof_text.error());
  auto parsed_proof = ostrel::formats::proof_from_json_str(*proof_text);
  if (!parsed_proof) return ostrel::fail(parsed_proof.error());
  auto inputs_text = ostrel::formats::read_json_trimmed(public_inputs);
  if (!inputs_text) return ostrel::fail(inputs_text.error());
  auto inputs = ostrel::formats::public_inputs_from_json_str(*inputs_text);
  if (!inputs) return ostrel::fail(inputs.error());
  return ostrel::verifier::verify(*vk, *inputs, *parsed_proof);
}

}  // namespace ostrel::runner::detail
