#include "in_process_verifier.hpp"

namespace ostrel_circuit_runner::commands::detail {

// NOT CONNECTED YET: the verifier library (ostrel_verifier) is not part of
// this build. Until it is linked here, the in-process backend reports an error
// instead of a verdict; it must never report a proof as valid without
// checking it.
ostrel::Result<bool> check_proof_in_process(const std::filesystem::path& /*key*/,
                                            const std::filesystem::path& /*public_inputs*/,
                                            const std::filesystem::path& /*proof*/) {
  return ostrel::fail("in-process verifier is not available in this build");
}

}  // namespace ostrel_circuit_runner::commands::detail
