#!/usr/bin/env bash
# DEVELOPMENT set-up of the example circuit (circom/templates, a plumbing
# example that does not check the token) into artifacts/: compiled circuit,
# proving key and verification key from ostrel-setup (scripts/setup-circuit.sh
# says what is made and why the keys are for development only), and its native
# witness generator in ARTIFACTS/circuits/main/main_cpp/ (ostrel-circuit-runner
# build-witness; minutes the first time, then kept while the circuit and the
# tools stay the same).
#
# Usage: scripts/setup-example.sh [build-dir]   (default build/release; needs the build)
# Honours OSTREL_ARTIFACTS_ROOT and OSTREL_TEMPLATES_ROOT like the service, and
# OSTREL_WITNESS_GENERATOR: with wasm the native generator is not built; with
# auto (the default) a failed native build is reported and the service uses the
# WebAssembly generator; with native it stops the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
templates=${OSTREL_TEMPLATES_ROOT:-circom/templates}
artifacts=${OSTREL_ARTIFACTS_ROOT:-artifacts}
./scripts/setup-circuit.sh "$templates" "$artifacts" "$build"

runner=$build/circuit-runner/ostrel-circuit-runner
main_dir=$artifacts/circuits/main
generator=$(printf '%s' "${OSTREL_WITNESS_GENERATOR:-auto}" | tr '[:upper:]' '[:lower:]')
if [[ $generator != wasm ]]; then
  echo "setup-example: native witness generator in $main_dir/main_cpp (built once per circuit; minutes)"
  if ! PATH="$PWD/$build/toolchain/bin:$PATH" "$runner" build-witness --templates "$templates" \
    --artifacts "$artifacts" --circuit "$main_dir"; then
    if [[ $generator == native ]]; then
      echo "setup-example: the native witness generator could not be built" >&2
      exit 1
    fi
    echo "setup-example: WARNING: the native witness generator could not be built (above);" \
      "jobs use the WebAssembly generator" >&2
  fi
fi
