#!/usr/bin/env bash
# End to end with issuer keys: the login circuit's development artifacts, the
# real ostrel-server with a JWKS of two RSA keys (made here with openssl) and
# no signing key of its own. A token signed by each key (node's crypto) is
# proved; each proof verifies with snarkjs and ostrel-verify, and
# examples/expected-public.mjs finds its public values equal to those expected
# from its own key and different from those of the other key. /ready answers
# 200 without a signing key.
#
#   issuer_proof.sh <source dir> <build dir> <compiled login circuit dir>
set -euo pipefail
tag=e2e-issuer
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
compiled=$3
work=$build/e2e/issuer

# Compiled circuit and native witness generator from the fixtures; keys from
# ostrel-setup. The signing key e2e_prepare makes is not given to the service.
e2e_prepare "$work" "$compiled" "$src/scripts/setup-login.sh"

openssl genrsa -out "$work/a.pem" 2048 2>/dev/null
openssl genrsa -out "$work/b.pem" 2048 2>/dev/null
# The JWKS and one request body per key, with a nonce derived from the login inputs.
(cd "$work" && node --input-type=module -e '
  import { createPrivateKey, createPublicKey, createSign, createHash } from "node:crypto";
  import { readFileSync, writeFileSync } from "node:fs";
  const keys = [["a.pem", "issuer-a"], ["b.pem", "issuer-b"]];
  const jwk = ([file, kid]) => ({ ...createPublicKey(readFileSync(file)).export({ format: "jwk" }), kid, alg: "RS256" });
  writeFileSync("jwks.json", JSON.stringify({ keys: keys.map(jwk) }));
  const epk = Buffer.alloc(32, 9), exp = Buffer.from("0000000068AD45B8", "hex"), rand = Buffer.from("0000000000000007", "hex");
  const nonce = createHash("sha256").update(Buffer.concat([epk, exp, rand])).digest("base64url");
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  for (const [file, kid] of keys) {
    const input = b64({ alg: "RS256", kid, typ: "JWT" }) + "." +
      b64({ iss: "https://issuer.example", aud: "client-1", sub: "user-7", nonce, exp: 1756186040 });
    const sig = createSign("RSA-SHA256").update(input).sign(createPrivateKey(readFileSync(file))).toString("base64url");
    writeFileSync(kid + ".body", JSON.stringify({ jwt: input + "." + sig, ephemeral_pk: [...epk], user_rand: 7, expiry_time: 1756186040 }));
  }')

trap service_stop_all EXIT
unset OSTREL_JWT_SIGNING_KEY_FILE
service_start issuer "$build/server/ostrel-server" "$work/server.log" -C "$work" \
  PATH="$build/toolchain/bin:$PATH" \
  OSTREL_ARTIFACTS_ROOT="$work/artifacts" OSTREL_TEMPLATES_ROOT="$src/circom/login" \
  OSTREL_WORKSPACE_ROOT="$work/ws" OSTREL_ISSUER_JWKS="$work/jwks.json" \
  OSTREL_REQUEST_TIMEOUT_SECS=300 || fail "the service did not start"
url=${service_url[issuer]}
[[ $(curl -s -o /dev/null -w '%{http_code}' "$url/ready") == 200 ]] || fail "not ready: $(curl -s "$url/ready")"

for kid in issuer-a issuer-b; do
  job=$(curl -sf "$url/api/proof/generate" -H 'Content-Type: application/json' -d @"$work/$kid.body" |
    node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).job_id)')
  for _ in $(seq 3000); do
    curl -sf "$url/api/proof/status/$job?include_files=true&include_input=true&include_verification_key=true" \
      >"$work/$kid.status"
    grep -q '"status":"\(completed\|failed\)"' "$work/$kid.status" && break
    sleep 0.1
  done
  grep -q '"status":"completed"' "$work/$kid.status" || fail "the job of $kid did not complete: $(head -c 400 "$work/$kid.status")"
  node -e '
    const fs = require("fs");
    const [dir, kid] = process.argv.slice(1);
    const s = JSON.parse(fs.readFileSync(`${dir}/${kid}.status`, "utf8"));
    fs.writeFileSync(`${dir}/${kid}.proof.json`, s.result.files.proof);
    fs.writeFileSync(`${dir}/${kid}.public.json`, s.result.files.public);
    fs.writeFileSync(`${dir}/vk.json`, s.result.verification_key);
    fs.writeFileSync(`${dir}/${kid}.address`, JSON.parse(s.result.files.metadata).derived_address_hex);
  ' "$work" "$kid"
  node "$src/node_modules/snarkjs/build/cli.cjs" groth16 verify "$work/vk.json" "$work/$kid.public.json" \
    "$work/$kid.proof.json" | grep -q "OK!" || fail "snarkjs rejects the proof of $kid"
  "$build/verifier/ostrel-verify" "$work/vk.json" "$work/$kid.public.json" "$work/$kid.proof.json" ||
    fail "ostrel-verify rejects the proof of $kid"
  for key in issuer-a issuer-b; do
    status=0
    node "$src/examples/expected-public.mjs" --key "$work/jwks.json" --kid "$key" --aud client-1 \
      --ephemeral-pk "$(printf '09%.0s' {1..32})" --expiry 1756186040 \
      --authority-account "$(printf 'ff%.0s' {1..32})" --address "$(<"$work/$kid.address")" \
      --public "$work/$kid.public.json" >/dev/null 2>&1 || status=$?
    if [[ $key == "$kid" && $status != 0 ]]; then fail "the proof of $kid does not carry its key's values"; fi
    if [[ $key != "$kid" && $status != 1 ]]; then fail "the proof of $kid matches the values of $key"; fi
  done
  echo "e2e-issuer: a token of $kid proved and verified; its public values are those of its key"
done
e2e_stop issuer
echo "e2e-issuer: passed"
