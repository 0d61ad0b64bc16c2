#!/usr/bin/env bash
# End to end with real proofs: development artifacts for the example circuit,
# the real ostrel-server with the project's toolchain on PATH, a token issued
# and submitted by the example client, then independent checks of the result:
# the service's own verify step ran on the job's files, snarkjs and the
# in-process verifier accept the proof, and the public output equals the
# commitment recomputed from input.json with circomlibjs. Also: an input of the
# wrong shape for the circuit fails the job with the witness generator's message.
#
#   real_proof.sh <source dir> <build dir> <compiled example circuit dir>
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
compiled=$3
work=$build/e2e/run
rm -rf "$work"
mkdir -p "$work/artifacts/circuits" "$work/keys"
fail() { echo "e2e: FAILED: $*" >&2; exit 1; }

# Compiled circuit from the fixture (same command line as the service); keys from ostrel-setup.
cp -r "$compiled" "$work/artifacts/circuits/main"
start=$(date +%s%N)
OSTREL_ARTIFACTS_ROOT=$work/artifacts "$src/scripts/setup-example.sh" "$build" >"$work/setup.log" 2>&1 ||
  { cat "$work/setup.log" >&2; fail "artifact set-up"; }
echo "e2e: development keys made in $((($(date +%s%N) - start) / 1000000)) ms"

(umask 077 && openssl genrsa -out "$work/keys/signing.pem" 2048 2>/dev/null)
chmod 600 "$work/keys/signing.pem"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(
  cd "$work"
  exec env PATH="$build/toolchain/bin:$PATH" NO_COLOR=1 \
    OSTREL_SERVER_BIND_ADDR=127.0.0.1:$port OSTREL_ARTIFACTS_ROOT="$work/artifacts" \
    OSTREL_TEMPLATES_ROOT="$src/circom/templates" OSTREL_WORKSPACE_ROOT="$work/ws" \
    OSTREL_JWT_SIGNING_KEY_FILE="$work/keys/signing.pem" OSTREL_REQUEST_TIMEOUT_SECS=300 \
    "$build/server/ostrel-server" >"$work/server.log" 2>&1
) &
server=$!
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.05
done
url=http://127.0.0.1:$port

# The example client: issue, submit, poll until the job ends.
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
  fs.writeFileSync(process.argv[1] + "/input.json", s.result.files.input);
  fs.writeFileSync(process.argv[1] + "/verification_key.json", s.result.verification_key);
' "$work"

# The service's verify step ran rapidsnark-verify on this job's key, public inputs and proof.
verify_args=$(node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).result;
  console.log(JSON.stringify([r.verification_key_path, r.public_path, r.proof_path]).replaceAll(",", ", "));
' "$work/status.json")
grep -qF "prepared command program=\"rapidsnark-verify\" args=$verify_args work_dir=. execute=true" \
  "$work/server.log" || fail "no verify step with args=$verify_args in the server log"
echo "e2e: the verify step ran on the job's files"

node "$src/node_modules/snarkjs/build/cli.cjs" groth16 verify "$work/verification_key.json" \
  "$work/public.json" "$work/proof.json" | tee "$work/snarkjs.log"
grep -q "OK!" "$work/snarkjs.log" || fail "snarkjs rejects the proof"
"$build/circuit-runner/ostrel-circuit-runner" verify --in-process \
  --verification-key "$work/verification_key.json" --public "$work/public.json" \
  --proof "$work/proof.json" || fail "the in-process verifier rejects the proof"
expected=$(node "$src/circom/commitment.js" "$work/input.json")
actual=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[0])' \
  "$work/public.json")
[[ $expected == "$actual" ]] || fail "public output $actual, commitment of input.json $expected"
echo "e2e: public output equals the commitment $expected"

# Where the time went, from the job's record and the phase events.
curl -sf "$url/api/proof/jobs" | node -e '
  const job = JSON.parse(require("fs").readFileSync(0, "utf8")).jobs.find((j) => j.id === process.argv[1]);
  const t = (x) => Date.parse(x);
  console.log(`e2e: job ${job.id}: waited ${t(job.started_at) - t(job.created_at)} ms for a slot, ` +
              `ran ${job.result.duration_ms} ms, finished ${t(job.finished_at) - t(job.created_at)} ms after submission`);
' "$job"
grep -E "prepared command program=\"(node|rapidsnark|rapidsnark-verify)\"" "$work/server.log" |
  sed -E 's/^([^ ]+) .*program="([^"]+)".*/e2e:   \1 start \2/'

# An input of the wrong shape: a token with an empty signature part passes the
# service's input assembly, but input.json then holds one signature limb where
# the circuit declares 17, and the witness generator refuses it.
jwt=$(node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const t = s.result.files.metadata ? JSON.parse(s.result.files.metadata).jwt : "";
  console.log(t.slice(0, t.lastIndexOf(".") + 1));
' "$work/status.json")
body=$(node -e '
  const pk = Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256);
  console.log(JSON.stringify({ jwt: process.argv[1], ephemeral_pk: pk, user_rand: 1258295, expiry_time: 1756186040 }));
' "$jwt")
misshapen=$(curl -sf "$url/api/proof/generate" -H 'Content-Type: application/json' -d "$body" |
  node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).job_id)')
for _ in $(seq 600); do
  curl -sf "$url/api/proof/status/$misshapen" >"$work/misshapen.json"
  grep -q '"status":"failed"' "$work/misshapen.json" && break
  grep -q '"status":"completed"' "$work/misshapen.json" &&
    fail "a job whose input has the wrong shape completed"
  sleep 0.1
done
grep -q '"status":"failed"' "$work/misshapen.json" || fail "the job with the misshapen input did not end"
grep -q 'command failed: \\"node\\"' "$work/misshapen.json" ||
  fail "unexpected error: $(cat "$work/misshapen.json")"
grep -q 'Not enough values for input signal signature' "$work/misshapen.json" ||
  fail "the witness generator's message is missing: $(cat "$work/misshapen.json")"
node -e '
  const i = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  if (i.signature.length !== 1 || i.modulus.length !== 17) process.exit(1);
' "$work/ws/jobs/$misshapen/inputs/input.json" || fail "the misshapen input.json does not hold 1 signature limb"
echo "e2e: an input of the wrong shape fails the job with the witness generator's message"

# The Prometheus page counted both jobs and the real toolchain steps they ran:
# the circuit was compiled already; the misshapen job stopped at its witness.
curl -sf "$url/metrics/prometheus" >"$work/metrics.txt"
promtool check metrics <"$work/metrics.txt" || fail "promtool rejects the Prometheus page"
for line in 'ostrel_jobs_finished_total{status="completed"} 1' \
  'ostrel_jobs_finished_total{status="failed"} 1' \
  'ostrel_job_step_duration_seconds_count{step="slot_wait"} 2' \
  'ostrel_job_step_duration_seconds_count{step="compile"} 0' \
  'ostrel_job_step_duration_seconds_count{step="witness"} 2' \
  'ostrel_job_step_duration_seconds_count{step="prove"} 1' \
  'ostrel_job_step_duration_seconds_count{step="verify"} 1'; do
  grep -qxF "$line" "$work/metrics.txt" || fail "the Prometheus page lacks: $line"
done
sed -nE 's/^ostrel_job_step_duration_seconds_sum\{step="(witness|prove|verify)"\} (.*)/e2e:   \1 took \2 s in all/p' \
  "$work/metrics.txt"
echo "e2e: the Prometheus page counts the jobs and their steps"
echo "e2e: passed"
