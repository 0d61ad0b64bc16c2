/*
 * Checks a proof held in files by loading the key, the proof and the public inputs in turn and
 * handing them to the verifier, where the first step that fails ends the check with its error.
 */
#include "in_process_verifier.hpp"

#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace ostrel::runner::detail {

ostrel::Result<bool> check_proof_in_process(const std::filesystem::path& key,
                                            const std::filesystem::path& public_inputs,
                                            const std::filesystem::path& proof) {
  OSTREL_ASSIGN_OR_RETURN(const auto vk, ostrel::formats::load_verification_key(key),
                          "failed to load verification key from " + key.string());
  // Read before the public inputs, so if both files are bad the proof's error is the one reported.
  OSTREL_ASSIGN_OR_RETURN(const auto proof_text, ostrel::formats::read_json_trimmed(proof));
  OSTREL_ASSIGN_OR_RETURN(const auto parsed_proof,
                          ostrel::formats::proof_from_json_str(proof_text));
  OSTREL_ASSIGN_OR_RETURN(const auto inputs_text,
                          ostrel::formats::read_json_trimmed(public_inputs));
  OSTREL_ASSIGN_OR_RETURN(const auto inputs,
                          ostrel::formats::public_inputs_from_json_str(inputs_text));
  // A false verdict is a successful result, so callers must test the value as well as the error
  // state.
  return ostrel::verifier::verify(vk, inputs, parsed_proof);
}

}  // namespace ostrel::runner::detail
