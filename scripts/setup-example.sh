#!/usr/bin/env bash
# DEVELOPMENT set-up of the example circuit's artifacts:
#   ARTIFACTS/circuits/main/           compiled circuit (circom, the service's command line)
#   ARTIFACTS/circuits/main/main_cpp/  its native witness generator (ostrel-circuit-runner
#                                      build-witness; minutes the first time, then kept
#                                      while the circuit and the tools stay the same)
#   ARTIFACTS/proving/main_0001.zkey   Groth16 proving key
#   ARTIFACTS/verifying/verification_key.json
#
# The keys come from ostrel-setup, which draws the set-up secrets itself: whoever
# runs it could forge proofs, so these keys are for development and tests only.
# For production, install the keys of a multi-party ceremony instead (see
# docs/operations.md). Idempotent: every step is skipped when its output exists.
#
# Usage: scripts/setup-example.sh [build-dir]   (default build/release; needs the build)
# Honours OSTREL_ARTIFACTS_ROOT and OSTREL_TEMPLATES_ROOT like the service, and
# OSTREL_WITNESS_GENERATOR: with wasm the native generator is not built; with
# auto (the default) a failed native build is reported and the service uses the
# WebAssembly generator; with native it stops the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
artifacts=${OSTREL_ARTIFACTS_ROOT:-artifacts}
templates=${OSTREL_TEMPLATES_ROOT:-circom/templates}
runner=$build/circuit-runner/ostrel-circuit-runner
setup=$build/setup/ostrel-setup
for program in "$runner" "$setup"; do
  [[ -x $program ]] || { echo "setup-example: $program is missing; build first" >&2; exit 1; }
done
[[ -e $build/toolchain/bin/circom ]] || { echo "setup-example: $build/toolchain/bin is missing; build first" >&2; exit 1; }

main_dir=$artifacts/circuits/main
if [[ ! -f $main_dir/main_js/main.wasm || ! -f $main_dir/main.r1cs ]]; then
  echo "setup-example: compiling $templates/main.circom into $main_dir (about a minute)"
  PATH="$PWD/$build/toolchain/bin:$PATH" "$runner" compile --templates "$templates" \
    --artifacts "$artifacts" --output "$main_dir"
fi

zkey=$artifacts/proving/main_0001.zkey
vkey=$artifacts/verifying/verification_key.json
if [[ ! -f $zkey || ! -f $vkey ]]; then
  echo "setup-example: making a DEVELOPMENT proving key with ostrel-setup"
  mkdir -p "$(dirname "$zkey")" "$(dirname "$vkey")"
  "$setup" "$main_dir/main.r1cs" "$zkey" "$vkey"
fi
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
echo "setup-example: artifacts ready in $artifacts"
