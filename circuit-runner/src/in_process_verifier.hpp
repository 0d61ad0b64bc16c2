#pragma once
// The bridge from the `verify` step to the in-process Groth16 verifier.

#include <filesystem>

#include "ostrel/core/error.hpp"

namespace ostrel::runner::detail {

// Loads the verification key at `key`, reads and parses the proof and then
// the public inputs, and checks the proof. Returns the verdict (true: valid).
// Errors: "failed to load verification key from {key}" with the verifier's
// error as cause; the verifier's reading and parsing errors and its
// verification error unchanged.
[[nodiscard]] ostrel::Result<bool> check_proof_in_process(
    const std::filesystem::path& key, const std::filesystem::path& public_inputs,
    const std::filesystem::path& proof);

}  // namespace ostrel::runner::detail
