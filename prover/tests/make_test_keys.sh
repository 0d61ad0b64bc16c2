#!/usr/bin/env bash
# Builds the small circuits of the prover tests and makes their Groth16 keys
# with snarkjs (powers of tau 2^8, one contribution to each phase), into a
# cache directory that later runs reuse while the inputs stay the same.
#
#   make_test_keys.sh <repository root> <output dir>
#
# For each circuit NAME in circuits/: NAME.zkey, NAME.vkey.json, NAME.wtns.
set -euo pipefail

root=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$root/prover/tests
snarkjs=$root/node_modules/.bin/snarkjs
circom=$root/toolchain/circom
circuits=(several_public no_public)

for tool in "$snarkjs" "$root/node_modules/circom2/cli.js"; do
  if [[ ! -e $tool ]]; then
    echo "make_test_keys: $tool is missing; run scripts/npm-deps.sh" >&2
    exit 1
  fi
done

key=$(cat "$here"/circuits/* "$0" "$root/node_modules/snarkjs/package.json" \
  "$root/node_modules/circom2/package.json" | sha256sum | cut -d' ' -f1)
stamp=$out/.inputs-sha256
if [[ -f $stamp && $(<"$stamp") == "$key" ]]; then
  echo "make_test_keys: $out is up to date"
  exit 0
fi

start=$(date +%s)
rm -rf "${out:?}"/*
rm -f "$stamp"
quiet() { "$@" >"$out/last.log" 2>&1 || { cat "$out/last.log" >&2; exit 1; }; }

quiet "$snarkjs" powersoftau new bn128 8 "$out/pot8_0.ptau"
quiet "$snarkjs" powersoftau contribute "$out/pot8_0.ptau" "$out/pot8_1.ptau" --name=test \
  -e=prover-test-phase-1
quiet "$snarkjs" powersoftau prepare phase2 "$out/pot8_1.ptau" "$out/pot8.ptau"

# circom can only open paths below its working directory, hence relative paths from the root.
rel_out=$(realpath --relative-to="$root" "$out")
for c in "${circuits[@]}"; do
  (cd "$root" && quiet "$circom" "prover/tests/circuits/$c.circom" --r1cs --wasm -o "$rel_out")
  quiet "$snarkjs" groth16 setup "$out/$c.r1cs" "$out/pot8.ptau" "$out/${c}_0.zkey"
  quiet "$snarkjs" zkey contribute "$out/${c}_0.zkey" "$out/$c.zkey" --name=test -e="prover-test-$c"
  quiet "$snarkjs" zkey export verificationkey "$out/$c.zkey" "$out/$c.vkey.json"
  quiet node "$out/${c}_js/generate_witness.js" "$out/${c}_js/$c.wasm" \
    "$here/circuits/$c.input.json" "$out/$c.wtns"
done
rm -f "$out"/pot8_0.ptau "$out"/pot8_1.ptau "$out"/*_0.zkey "$out/last.log"
printf '%s' "$key" >"$stamp"
echo "make_test_keys: keys made in $(($(date +%s) - start)) s"
