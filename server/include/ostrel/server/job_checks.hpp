#pragma once
// The checks a proof job makes before any toolchain program runs.

#include "ostrel/core/error.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

// What the circuit in the templates root declares it checks
// (ostrel/login/token_check.hpp), checked here first: the token's RS256
// signature under the key whose modulus the input carries, and the nonce's
// derivation. A job that fails one cannot succeed; its error names the cause.
// Dry-run jobs are checked too, so that a trial run reports what a real one
// would.
[[nodiscard]] ostrel::Status check_job_inputs(const ServerState& state,
                                              const ostrel::login::ProofArtifacts& payload);

}  // namespace ostrel::server
