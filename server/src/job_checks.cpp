/*
 * Runs on a job's decoded inputs just those token checks that the circuit under the configured
 * templates root is reported to make, and stops at the first that fails.
 */
#include "ostrel/server/job_checks.hpp"

#include "ostrel/login/issuer_keys.hpp"
#include "ostrel/login/token_check.hpp"

namespace ostrel::server {

ostrel::Status check_job_inputs(const ServerState& state,
                                const ostrel::login::ProofArtifacts& payload) {
  OSTREL_ASSIGN_OR_RETURN(const ostrel::login::CircuitChecks checks,
                          ostrel::login::read_circuit_checks(state.config().templates_root));
  if (checks.signature) {
    // The same choice as at submission: the issuer key the header's kid
    // names, else the signing key.
    const std::shared_ptr<const ostrel::login::IssuerKeys> issuers = state.issuer_keys();
    // `issuers` holds a share of the key set until the signature check is over, so the raw pointer
    // passed here stays valid even if the state is given a new set meanwhile.
    OSTREL_ASSIGN_OR_RETURN(const ostrel::login::SelectedKey key,
                            ostrel::login::select_token_key({state.signing_key(), issuers.get()},
                                                            payload.metadata.header.compact()));
    OSTREL_RETURN_IF_ERROR(ostrel::login::check_token_signature(payload.circuit_input, key.label));
  }
  if (checks.nonce) OSTREL_RETURN_IF_ERROR(ostrel::login::check_nonce_derivation(payload.metadata));
  return {};
}

}  // namespace ostrel::server
