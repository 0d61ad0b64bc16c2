#!/usr/bin/env bash
# Makes the Groth16 fixtures of this directory from chain.circom with the
# pinned circom and snarkjs of the repository (scripts/npm-deps.sh installs
# them), and checks them with snarkjs before replacing anything:
#
#   circuit.zkey             proving key: powers of tau 2^10 with one contribution,
#                            then two phase-2 contributions and a beacon (δ ≠ 1)
#   verification_key.json    `snarkjs zkey export verificationkey` of that key
#   witnessN.wtns            witnesses of inputN.json (N = 1, 2)
#   proofN.json, publicN.json  `snarkjs groth16 prove` of witnessN.wtns
#   proof1_pi_b_outside_g2.json  proof1.json with pi_b a point of the twist
#                            outside G2 (twist_point.cjs)
#
# Randomised: every run gives other keys and proofs. Takes a minute or two.
#
#   testdata/groth16/regenerate.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
snarkjs=$root/node_modules/.bin/snarkjs
circom=$root/toolchain/circom

for tool in "$snarkjs" "$root/node_modules/circom2/cli.js"; do
  if [[ ! -e $tool ]]; then
    echo "regenerate: $tool is missing; run scripts/npm-deps.sh" >&2
    exit 1
  fi
done

# circom opens only paths below its working directory: work inside this one.
work=$(mktemp -d "$here/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/last.log
quiet() { "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }; }
must_fail() {
  if "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "regenerate: expected a failure: $*" >&2
    exit 1
  fi
}
entropy() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

echo "regenerate: compiling chain.circom"
(cd "$here" && quiet "$circom" chain.circom --r1cs --wasm -o "$(basename "$work")")
"$snarkjs" r1cs info "$work/chain.r1cs" | sed 's/\x1b\[[0-9;]*m//g'

echo "regenerate: powers of tau"
quiet "$snarkjs" powersoftau new bn128 10 "$work/pot_0.ptau"
quiet "$snarkjs" powersoftau contribute "$work/pot_0.ptau" "$work/pot_1.ptau" \
  --name="testdata phase 1" -e="$(entropy)"
quiet "$snarkjs" powersoftau prepare phase2 "$work/pot_1.ptau" "$work/pot.ptau"

echo "regenerate: proving key"
quiet "$snarkjs" groth16 setup "$work/chain.r1cs" "$work/pot.ptau" "$work/key_0.zkey"
quiet "$snarkjs" zkey contribute "$work/key_0.zkey" "$work/key_1.zkey" \
  --name="testdata first contribution" -e="$(entropy)"
quiet "$snarkjs" zkey contribute "$work/key_1.zkey" "$work/key_2.zkey" \
  --name="testdata second contribution" -e="$(entropy)"
quiet "$snarkjs" zkey beacon "$work/key_2.zkey" "$work/circuit.zkey" \
  0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 10 \
  -n="testdata final beacon"
quiet "$snarkjs" zkey verify "$work/chain.r1cs" "$work/pot.ptau" "$work/circuit.zkey"
quiet "$snarkjs" zkey export verificationkey "$work/circuit.zkey" "$work/verification_key.json"

for n in 1 2; do
  echo "regenerate: witness and proof $n"
  quiet node "$work/chain_js/generate_witness.js" "$work/chain_js/chain.wasm" \
    "$here/input$n.json" "$work/witness$n.wtns"
  quiet "$snarkjs" wtns check "$work/chain.r1cs" "$work/witness$n.wtns"
  quiet "$snarkjs" groth16 prove "$work/circuit.zkey" "$work/witness$n.wtns" \
    "$work/proof$n.json" "$work/public$n.json"
  quiet "$snarkjs" groth16 verify "$work/verification_key.json" "$work/public$n.json" \
    "$work/proof$n.json"
done
# Each proof holds for its own public signal only.
must_fail "$snarkjs" groth16 verify "$work/verification_key.json" "$work/public2.json" \
  "$work/proof1.json"
must_fail "$snarkjs" groth16 verify "$work/verification_key.json" "$work/public1.json" \
  "$work/proof2.json"

echo "regenerate: proof with pi_b outside G2"
node "$here/twist_point.cjs" "$root/node_modules/snarkjs" "$work/proof1.json" \
  >"$work/proof1_pi_b_outside_g2.json"
must_fail "$snarkjs" groth16 verify "$work/verification_key.json" "$work/public1.json" \
  "$work/proof1_pi_b_outside_g2.json"

for f in circuit.zkey verification_key.json witness1.wtns witness2.wtns proof1.json public1.json \
  proof2.json public2.json proof1_pi_b_outside_g2.json; do
  cp "$work/$f" "$here/$f"
done
echo "regenerate: public signals $(tr -d ' \n' <"$here/public1.json") and" \
  "$(tr -d ' \n' <"$here/public2.json")"
echo "regenerate: done"
