#!/usr/bin/env bash
# End to end with the login circuit: development artifacts for circom/login,
# the real ostrel-server with the project's toolchain on PATH, a token issued
# and submitted by the example client, then independent checks of the result:
# snarkjs and the in-process verifier accept the proof, and its public signals
# are the values recomputed here from the signing key (openssl), the client's
# login inputs and the token's claims (node's crypto for the address), and
# examples/expected-public.mjs agrees with them. Then a forged token (the
# payload re-encoded with another audience, the signature kept) fails its job
# before the witness step with the signature check's message.
#
#   login_proof.sh <source dir> <build dir> <compiled login circuit dir>
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
compiled=$3
work=$build/e2e/login
rm -rf "$work"
mkdir -p "$work/artifacts/circuits" "$work/keys"
fail() { echo "e2e-login: FAILED: $*" >&2; exit 1; }

# Compiled circuit from the fixture (same command line as the service); keys from ostrel-setup.
cp -r "$compiled" "$work/artifacts/circuits/main"
start=$(date +%s%N)
OSTREL_ARTIFACTS_ROOT=$work/artifacts "$src/scripts/setup-login.sh" "$build" >"$work/setup.log" 2>&1 ||
  { cat "$work/setup.log" >&2; fail "artifact set-up"; }
echo "e2e-login: development keys made in $((($(date +%s%N) - start) / 1000000)) ms"
grep -q "compiling" "$work/setup.log" && fail "the set-up compiled again instead of using the fixture's circuit"

openssl genrsa -out "$work/keys/signing.pem" 2048 2>/dev/null
port=$(free_port)
(
  cd "$work"
  exec env PATH="$build/toolchain/bin:$PATH" NO_COLOR=1 \
    OSTREL_SERVER_BIND_ADDR=127.0.0.1:$port OSTREL_ARTIFACTS_ROOT="$work/artifacts" \
    OSTREL_TEMPLATES_ROOT="$src/circom/login" OSTREL_WORKSPACE_ROOT="$work/ws" \
    OSTREL_JWT_SIGNING_KEY_FILE="$work/keys/signing.pem" OSTREL_REQUEST_TIMEOUT_SECS=300 \
    "$build/server/ostrel-server" >"$work/server.log" 2>&1
) &
server=$!
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
wait_for_health "http://127.0.0.1:$port" || true
url=http://127.0.0.1:$port

# The example client: issue (component mode), submit, poll until the job ends.
node "$src/examples/client.mjs" "$url" | tee "$work/client.log" || {
  cat "$work/server.log" >&2
  fail "the example client's job did not complete"
}
job=$(sed -n 's/^submitted job //p' "$work/client.log")
curl -sf "$url/api/proof/status/$job?include_files=true&include_input=true&include_verification_key=true" \
  >"$work/status.json"
node -e '
  const fs = require("fs");
  const s = JSON.parse(fs.readFileSync(process.argv[1] + "/status.json", "utf8"));
  fs.writeFileSync(process.argv[1] + "/proof.json", s.result.files.proof);
  fs.writeFileSync(process.argv[1] + "/public.json", s.result.files.public);
  fs.writeFileSync(process.argv[1] + "/metadata.json", s.result.files.metadata);
  fs.writeFileSync(process.argv[1] + "/verification_key.json", s.result.verification_key);
' "$work"

node "$src/node_modules/snarkjs/build/cli.cjs" groth16 verify "$work/verification_key.json" \
  "$work/public.json" "$work/proof.json" | tee "$work/snarkjs.log"
grep -q "OK!" "$work/snarkjs.log" || fail "snarkjs rejects the proof"
"$build/circuit-runner/ostrel-circuit-runner" verify --in-process \
  --verification-key "$work/verification_key.json" --public "$work/public.json" \
  --proof "$work/proof.json" || fail "the in-process verifier rejects the proof"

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
curl -sf "$url/api/proof/jobs" | node -e '
  const job = JSON.parse(require("fs").readFileSync(0, "utf8")).jobs.find((j) => j.id === process.argv[1]);
  const t = (x) => Date.parse(x);
  console.log(`e2e-login: job ${job.id}: ran ${job.result.duration_ms} ms, ` +
              `finished ${t(job.finished_at) - t(job.created_at)} ms after submission`);
' "$job"
grep -E "prepared command program=\"(node|rapidsnark|rapidsnark-verify)\"" "$work/server.log" |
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
forged=$(curl -sf "$url/api/proof/generate" -H 'Content-Type: application/json' -d "$body" |
  node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).job_id)')
for _ in $(seq 600); do
  curl -sf "$url/api/proof/status/$forged" >"$work/forged.json"
  grep -q '"status":"failed"' "$work/forged.json" && break
  grep -q '"status":"completed"' "$work/forged.json" && fail "the job of a forged token completed"
  sleep 0.1
done
grep -q '"status":"failed"' "$work/forged.json" || fail "the job of the forged token did not end"
grep -q '"error":"token signature does not verify under the signing key"' "$work/forged.json" ||
  fail "unexpected error: $(cat "$work/forged.json")"
echo "e2e-login: a forged token fails its job before the witness step"
echo "e2e-login: passed"
