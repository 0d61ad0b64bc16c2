#!/usr/bin/env bash
# Regenerates the seed inputs that come from fixtures rather than being
# written by hand: the small circuits' proving keys, witnesses, constraint
# systems and verification keys (made by the prover tests' key script with
# circom and snarkjs), the Groth16 files of testdata/groth16, and a throwaway
# RSA-2048 key in each form the signing-key reader takes. The hand-written
# seeds (HTTP requests, bodies, tokens, paths) are kept as they are.
#
#   fuzz/make_seeds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corpus=$root/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

./prover/tests/make_test_keys.sh "$root" "${OSTREL_SEED_KEYS:-$work/keys}" >/dev/null
keys=${OSTREL_SEED_KEYS:-$work/keys}
for c in no_public several_public; do
  cp "$keys/$c.zkey" "$corpus/zkey/seed-$c"
  cp "$keys/$c.wtns" "$corpus/wtns/seed-$c"
  cp "$keys/$c.r1cs" "$corpus/r1cs/seed-$c"
  cp "$keys/$c.vkey.json" "$corpus/verification_key/seed-$c"
done
cp testdata/groth16/verification_key.json "$corpus/verification_key/seed-testdata"
for f in proof1 proof2 proof1_pi_b_outside_g2; do
  cp "testdata/groth16/$f.json" "$corpus/proof/seed-$f"
done
for f in public1 public2; do
  cp "testdata/groth16/$f.json" "$corpus/public_signals/seed-$f"
done

# A key that exists only to seed the reader: never used to sign anything.
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
cp "$work/key.pem" "$corpus/signing_key/seed-pkcs1"
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -out "$corpus/signing_key/seed-pkcs8"
openssl rsa -in "$work/key.pem" -text -noout 2>/dev/null | python3 -c '
import re, sys
text = sys.stdin.read()
def field(name):
    block = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text).group(1)
    return int(re.sub(r"[\s:]", "", block), 16)
print(field("privateExponent")); print(field("prime1")); print(field("prime2"))
' >"$corpus/signing_key/seed-decimal"
echo "seeds written under $corpus"
