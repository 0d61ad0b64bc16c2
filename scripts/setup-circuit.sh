#!/usr/bin/env bash
# DEVELOPMENT set-up of a circuit's artifacts in the layout the service reads:
#   ARTIFACTS/circuits/main/           compiled circuit (circom, the service's command line)
#   ARTIFACTS/proving/main_0001.zkey   Groth16 proving key
#   ARTIFACTS/proving/main_0001.zkey.tables  the key's table for ostrel-prove's H MSM
#                                      (ostrel-prove --precompute --if-faster; made again
#                                      when the key is newer; only on processors with
#                                      AVX-512 IFMA where it makes the H MSM faster, not
#                                      with OSTREL_PROVER_TABLES=off or
#                                      OSTREL_PROVER_KERNEL=portable)
#   ARTIFACTS/verifying/verification_key.json
#   ARTIFACTS/circuits/main/main_cpp/  native witness generator (ostrel-circuit-runner
#                                      build-witness; minutes the first time, then kept
#                                      while the circuit and the tools stay the same)
#
# The keys come from ostrel-setup, which draws the set-up secrets itself: whoever
# runs it could forge proofs, so these keys are for development and tests only.
# For production, install the keys of a multi-party ceremony instead (see
# docs/operations.md). Idempotent: every step is skipped when its output exists,
# except that a circuit compiled here from other sources (the .circom files of
# TEMPLATES or circom/package-lock.json changed since) is compiled again and
# gets new keys.
#
# Usage: scripts/setup-circuit.sh TEMPLATES ARTIFACTS [build-dir]
#   (build-dir default build/release; needs the build). scripts/setup-example.sh
#   and scripts/setup-login.sh call this for the two circuits of the repository.
# Honours OSTREL_WITNESS_GENERATOR like the service: with wasm the native
# generator is not built; with auto (the default) a failed native build is
# reported and the service uses the WebAssembly generator; with native it stops
# the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

[[ $# -ge 2 ]] || { sed -n '2,29p' "$0" >&2; exit 2; }
templates=$1
artifacts=$2
build=${3:-build/release}
runner=$build/circuit-runner/ostrel-circuit-runner
setup=$build/setup/ostrel-setup
prove=$build/prover/ostrel-prove
name=$(basename "$0" .sh)
for program in "$runner" "$setup" "$prove"; do
  [[ -x $program ]] || { echo "$name: $program is missing; build first" >&2; exit 1; }
done
[[ -e $build/toolchain/bin/circom ]] || { echo "$name: $build/toolchain/bin is missing; build first" >&2; exit 1; }
[[ -f $templates/main.circom ]] || { echo "$name: $templates/main.circom is missing" >&2; exit 1; }

toolchain_bin=$(cd "$build/toolchain/bin" && pwd)  # absolute, whether build is or not
main_dir=$artifacts/circuits/main
zkey=$artifacts/proving/main_0001.zkey
vkey=$artifacts/verifying/verification_key.json
stamp=$main_dir/.setup-source-sha256
sources=$(cat "$templates"/*.circom circom/package-lock.json | sha256sum | cut -d' ' -f1)

if [[ -f $stamp && $(<"$stamp") != "$sources" ]]; then
  echo "$name: $main_dir was compiled from other sources; compiling again and making new keys"
  rm -rf "$main_dir"
  rm -f "$zkey" "$zkey.tables" "$zkey.tables-not-kept" "$vkey"
fi
if [[ ! -f $main_dir/main_js/main.wasm || ! -f $main_dir/main.r1cs ]]; then
  echo "$name: compiling $templates/main.circom into $main_dir"
  rm -f "$zkey" "$zkey.tables" "$zkey.tables-not-kept" "$vkey"
  PATH="$toolchain_bin:$PATH" "$runner" compile --templates "$templates" \
    --artifacts "$artifacts" --output "$main_dir"
  printf '%s' "$sources" >"$stamp"
fi

if [[ ! -f $zkey || ! -f $vkey ]]; then
  echo "$name: making a DEVELOPMENT proving key with ostrel-setup"
  mkdir -p "$(dirname "$zkey")" "$(dirname "$vkey")"
  "$setup" "$main_dir/main.r1cs" "$zkey" "$vkey"
fi

# The table pays with the 8-lane arithmetic only (measured on the login key: the
# portable H MSM takes as long with it as without), so it is made where that
# arithmetic is used, and kept only when it makes the H MSM faster here (some
# processors with that arithmetic gain nothing from it).
tables=$(printf '%s' "${OSTREL_PROVER_TABLES:-auto}" | tr '[:upper:]' '[:lower:]')
kernel=$(printf '%s' "${OSTREL_PROVER_KERNEL:-auto}" | tr '[:upper:]' '[:lower:]')
if [[ $kernel == portable ]] || ! grep -qw avx512ifma /proc/cpuinfo 2>/dev/null; then
  tables=off
fi
# A table found not to pay is not measured again for this key on this
# processor model: $zkey.tables-not-kept names the model it was measured on.
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
skip=$zkey.tables-not-kept
if [[ -f $skip && ( $zkey -nt $skip || $(<"$skip") != "$cpu_model" ) ]]; then
  rm -f "$skip"
fi
if [[ $tables != off && ! -f $skip && ( ! -f $zkey.tables || $zkey -nt $zkey.tables ) ]]; then
  echo "$name: the key's table for the prover's H MSM (ostrel-prove --precompute --if-faster)"
  "$prove" --precompute --if-faster "$zkey"
  [[ -f $zkey.tables ]] || printf '%s\n' "$cpu_model" >"$skip"
fi

generator=$(printf '%s' "${OSTREL_WITNESS_GENERATOR:-auto}" | tr '[:upper:]' '[:lower:]')
if [[ $generator != wasm ]]; then
  echo "$name: native witness generator in $main_dir/main_cpp (built once per circuit; minutes)"
  if ! PATH="$toolchain_bin:$PATH" "$runner" build-witness --templates "$templates" \
    --artifacts "$artifacts" --circuit "$main_dir"; then
    if [[ $generator == native ]]; then
      echo "$name: the native witness generator could not be built" >&2
      exit 1
    fi
    echo "$name: WARNING: the native witness generator could not be built (above);" \
      "jobs use the WebAssembly generator" >&2
  fi
fi
# The service refuses an artifact tree that group or others may write to; what
# the compilers made here followed the caller's umask.
chmod -R go-w "$artifacts"
echo "$name: artifacts ready in $artifacts"
