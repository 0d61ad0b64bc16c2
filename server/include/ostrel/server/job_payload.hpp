#pragma once
// The stored form of what a proof job carries (ostrel::login::ProofArtifacts:
// the circuit input and metadata to write), which lets any replica of a fleet
// run a job that another one accepted.

#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"
#include "ostrel/login/circuit_input.hpp"

namespace ostrel::server {

// The payload as texts: input.json's and metadata.json's content as compact
// JSON. Both hold the user's login token.
struct StoredInputs {
  std::string input;
  std::string metadata;
};

[[nodiscard]] StoredInputs encode_inputs(const ostrel::login::ProofArtifacts& payload);

// The payload back from its texts; decoding what encode_inputs wrote gives a
// payload whose files are byte for byte those of the original. Error: "stored
// job inputs are unreadable: {what}".
[[nodiscard]] ostrel::Result<ostrel::login::ProofArtifacts> decode_inputs(
    std::string_view input, std::string_view metadata);

}  // namespace ostrel::server
