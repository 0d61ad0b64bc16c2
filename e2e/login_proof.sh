#!/usr/bin/env bash
# End to end with the login circuit: development artifacts for circom/login,
# the real ostrel-server with the project's toolchain on PATH, a token issued
# and submitted by the example client, then independent checks of the result:
# snarkjs and the in-process verifier accept the proof, and its public signals
# are the values recomputed here from the signing key (openssl), the client's
# login inputs and the token's claims (node's crypto for the address), and
# examples/expected-public.mjs agrees with them. The service runs with its
# default witness generator (auto), which must pick the circuit's native
# generator from the fixture login_circuit.native. Then a forged token (the
# payload re-encoded with another audience, the signature kept) fails its job
# before the witness step with the signature check's message.
#
#   login_proof.sh <source dir> <build dir> <compiled login circuit dir>
set -euo pipefail
tag=e2e-login
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
compiled=$3
work=$build/e2e/login

# Compiled circuit and native witness generator from the fixtures (same command
# line as the service); keys from ostrel-setup.
[[ -x $compiled/main_cpp/main ]] || fail "$compiled/main_cpp/main is missing (fixture login_circuit.native)"
e2e_prepare "$work" "$compiled" "$src/scripts/setup-login.sh"
grep -q "compiling" "$work/setup.log" && fail "the set-up compiled again instead of using the fixture's circuit"
native_program=$work/artifacts/circuits/main/main_cpp/main

trap service_stop_all EXIT
e2e_start login "$work" "$src/circom/login" "$work"
url=${service_url[login]}
curl -sf "$url/health" | node -e '
  const h = JSON.parse(require("fs").readFileSync(0, "utf8")).witness_generator;
  if (h.setting !== "auto" || h.in_use !== "native" || h.native_state !== "ready") {
    console.error(`e2e-login: /health reports ${JSON.stringify(h)}`);
    process.exit(1);
  }' || fail "/health does not report the native witness generator in use"

# The example client: issue (component mode), submit, poll until the job ends.
job=$(e2e_client_job "$url" "$work" "")
e2e_verify "$work" ""

# The public signals, recomputed: modulus limbs of the signing key, expiry,
# ephemeral key, audience, authority account and address bytes 2..31.
modulus=$(openssl rsa -in "$work/keys/signing.pem" -noout -modulus 2>/dev/null | sed 's/^Modulus=//')
node -e '
  const fs = require("fs");
  const crypto = require("crypto");
  const [work, modulusHex] = process.argv.slice(1);
  const jwt = JSON.parse(fs.readFileSync(work + "/metadata.json", "utf8")).jwt;
  const payload = JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString("utf8"));
  const limbs = (v, bits, count) => {
    const out = [];
    for (let i = 0; count ? i < count : v > 0n; i++) {
      out.push((v & ((1n << BigInt(bits)) - 1n)).toString());
      v >>= BigInt(bits);
    }
    return out;
  };
  const le = (bytes) => bytes.reduceRight((acc, b) => (acc << 8n) | BigInt(b), 0n);
  const packed = (bytes) => limbs(le(bytes), 248, Math.ceil(bytes.length / 31));
  // The login inputs of examples/client.mjs, and the default salt and account.
  const epk = Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256);
  const account = Buffer.alloc(32, 0xff), salt = Buffer.alloc(8, 0);
  const aud = Buffer.alloc(155, 0);
  Buffer.from(payload.aud, "utf8").copy(aud);
  const sub = Buffer.alloc(64, 0);
  Buffer.from(payload.sub, "utf8").copy(sub, 0, 0, 64);
  const address = crypto.createHash("sha256").update(Buffer.concat([account, sub, salt])).digest();
  const expected = [
    ...limbs(BigInt("0x" + modulusHex), 121, 0), "1756186040", ...packed(epk), ...packed([...aud]),
    ...packed([...account]), ...packed([...address.subarray(2)]),
  ];
  const actual = JSON.parse(fs.readFileSync(work + "/public.json", "utf8"));
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    console.error("public.json:", JSON.stringify(actual), "\nexpected:", JSON.stringify(expected));
    process.exit(1);
  }
' "$work" "$modulus" || fail "public signals differ from the recomputed values"
echo "e2e-login: public signals equal the values recomputed from the key, the login and the token"
read -r aud epk address < <(node -e '
  const m = JSON.parse(require("fs").readFileSync(process.argv[1] + "/metadata.json", "utf8"));
  const epk = Buffer.from(Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256)).toString("hex");
  console.log(m.payload.aud, epk, m.derived_address_hex);
' "$work")
expected_public() {
  node "$src/examples/expected-public.mjs" --key "$work/keys/signing.pem" --ephemeral-pk "$epk" \
    --expiry 1756186040 --authority-account "$(printf 'ff%.0s' {1..32})" --address "$address" \
    --public "$work/public.json" "$@"
}
expected_public --aud "$aud" || fail "examples/expected-public.mjs disagrees with the proof"
expected_public --aud "x$aud" 2>/dev/null && fail "examples/expected-public.mjs agrees with another audience"

# Where the time went, from the job's record and the phase events.
e2e_timing "$url" "$job" ""
grep -F "prepared command program=\"$native_program\"" "$work/server.log" >/dev/null ||
  fail "the native witness generator did not run"
grep -E "prepared command program=\"(node|[^\"]*/main_cpp/main|rapidsnark|rapidsnark-verify)\"" "$work/server.log" |
  sed -E 's/^([^ ]+) .*program="([^"]+)".*/e2e-login:   \1 start \2/'

# A forged token: the genuine token's payload with another audience, the
# genuine signature kept. The service assembles its input, and the job checks
# the signature before the witness step, as circom/login/circuit-checks.txt asks.
body=$(node -e '
  const fs = require("fs");
  const jwt = JSON.parse(fs.readFileSync(process.argv[1] + "/metadata.json", "utf8")).jwt;
  const [h, p, s] = jwt.split(".");
  const payload = JSON.parse(Buffer.from(p, "base64url").toString("utf8"));
  payload.aud = "x".repeat(payload.aud.length);
  const forged = [h, Buffer.from(JSON.stringify(payload)).toString("base64url"), s].join(".");
  const epk = Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256);
  console.log(JSON.stringify({ jwt: forged, ephemeral_pk: epk, user_rand: 1258295, expiry_time: 1756186040 }));
' "$work")
e2e_submit_failing "$url" "$body" "$work/forged.json" "forged token: " >/dev/null
grep -q '"error":"token signature does not verify under the signing key"' "$work/forged.json" ||
  fail "unexpected error: $(cat "$work/forged.json")"
echo "e2e-login: a forged token fails its job before the witness step"
e2e_stop login
echo "e2e-login: passed"
