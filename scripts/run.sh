#!/usr/bin/env bash
# Builds everything and runs ostrel-server in the foreground on 0.0.0.0:8080
# with real proofs: installs packages, builds, installs the pinned circom and
# snarkjs, makes the circuit's development artifacts when missing (for the
# example circuit its native witness generator too: minutes the first time,
# then reused), makes a development token-signing key when none is configured,
# and puts the
# project's prover and verifier on PATH under the names the service calls
# (only where no real rapidsnark / rapidsnark-verify / circom is installed).
#
# The circuit is the login circuit (circom/login, artifacts in artifacts/login):
# its first set-up compiles for a few minutes and makes a 470 MB key; a proof
# then takes seconds. For the small example circuit instead (a plumbing example
# that proves nothing about the token; set-up about a minute):
#   OSTREL_TEMPLATES_ROOT=circom/templates OSTREL_ARTIFACTS_ROOT=artifacts ./scripts/run.sh
# Settings come from OSTREL_* variables (docs/operations.md).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '==> %s\n' "$*"; }

step "installing packages (scripts/bootstrap.sh)"
./scripts/bootstrap.sh
./scripts/npm-deps.sh

step "building (build/release)"
cmake --preset release >/dev/null
cmake --build --preset release

# The service runs circom, node, rapidsnark and rapidsnark-verify from PATH.
path_dir=$PWD/build/release/toolchain-path
rm -rf "$path_dir"
mkdir -p "$path_dir"
for program in circom rapidsnark rapidsnark-verify; do
  if command -v "$program" >/dev/null 2>&1; then
    step "using the installed $program: $(command -v "$program")"
  else
    ln -s "$PWD/build/release/toolchain/bin/$program" "$path_dir/$program"
  fi
done
export PATH="$path_dir:$PATH"

export OSTREL_TEMPLATES_ROOT=${OSTREL_TEMPLATES_ROOT:-circom/login}
export OSTREL_ARTIFACTS_ROOT=${OSTREL_ARTIFACTS_ROOT:-artifacts/login}
dry_run=$(printf '%s' "${OSTREL_DRY_RUN:-false}" | tr '[:upper:]' '[:lower:]')
if [[ $dry_run != true && $dry_run != 1 && $dry_run != yes ]]; then
  if [[ $OSTREL_TEMPLATES_ROOT == circom/templates ]]; then
    # The example circuit, with its native witness generator.
    step "preparing the example circuit's artifacts in $OSTREL_ARTIFACTS_ROOT (scripts/setup-example.sh)"
    ./scripts/setup-example.sh build/release
  else
    step "preparing the artifacts of $OSTREL_TEMPLATES_ROOT in $OSTREL_ARTIFACTS_ROOT (scripts/setup-circuit.sh)"
    ./scripts/setup-circuit.sh "$OSTREL_TEMPLATES_ROOT" "$OSTREL_ARTIFACTS_ROOT" build/release
  fi
fi

if [[ -z ${OSTREL_JWT_SIGNING_KEY_FILE:-} ]]; then
  step "no OSTREL_JWT_SIGNING_KEY_FILE: using the development key in .keys/"
  ./scripts/dev-signing-key.sh >/dev/null
  export OSTREL_JWT_SIGNING_KEY_FILE=$PWD/.keys/jwt-signing-key.pem
fi

step "starting ostrel-server on ${OSTREL_SERVER_BIND_ADDR:-0.0.0.0:8080}"
exec ./build/release/server/ostrel-server
