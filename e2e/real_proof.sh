#!/usr/bin/env bash
# End to end with real proofs: development artifacts for the example circuit,
# the real ostrel-server with the project's toolchain on PATH, a token issued
# and submitted by the example client, then independent checks of the result:
# the service's own verify step ran on the job's files, snarkjs and the
# in-process verifier accept the proof, the public output equals the commitment
# recomputed from input.json with circomlibjs, and the Prometheus page counts
# the jobs and their steps. Also: an input of the wrong shape for the circuit
# fails the job with the witness generator's message.
# All of it once with each witness generator (OSTREL_WITNESS_GENERATOR=wasm,
# then native), each run showing that its generator is the one that ran.
#
#   real_proof.sh <source dir> <build dir> <compiled example circuit dir>
#
# The compiled circuit directory comes with its native witness generator
# (main_cpp/, built by the fixture example_circuit.native).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
compiled=$3
work=$build/e2e/run
rm -rf "$work"
mkdir -p "$work/artifacts/circuits" "$work/keys"
fail() { echo "e2e: FAILED: $*" >&2; exit 1; }

# Compiled circuit from the fixture (same command line as the service); keys from
# ostrel-setup. The copy keeps the files' times: the native program must not
# look older than the circuit.
[[ -x $compiled/main_cpp/main ]] || fail "$compiled/main_cpp/main is missing (fixture example_circuit.native)"
cp -a "$compiled" "$work/artifacts/circuits/main"
start=$(date +%s%N)
OSTREL_ARTIFACTS_ROOT=$work/artifacts "$src/scripts/setup-example.sh" "$build" >"$work/setup.log" 2>&1 ||
  { cat "$work/setup.log" >&2; fail "artifact set-up"; }
echo "e2e: development keys made in $((($(date +%s%N) - start) / 1000000)) ms"

(umask 077 && openssl genrsa -out "$work/keys/signing.pem" 2048 2>/dev/null)
chmod 600 "$work/keys/signing.pem"
native_program=$work/artifacts/circuits/main/main_cpp/main

# One service with OSTREL_WITNESS_GENERATOR=$1: a real job, its checks, and a
# job whose input has the wrong shape.
run_with_generator() {
  local generator=$1
  local dir=$work/$generator
  mkdir -p "$dir"
  local port
  port=$(free_port)
  (
    cd "$work"
    exec env PATH="$build/toolchain/bin:$PATH" NO_COLOR=1 \
      OSTREL_SERVER_BIND_ADDR=127.0.0.1:$port OSTREL_ARTIFACTS_ROOT="$work/artifacts" \
      OSTREL_TEMPLATES_ROOT="$src/circom/templates" OSTREL_WORKSPACE_ROOT="$dir/ws" \
      OSTREL_JWT_SIGNING_KEY_FILE="$work/keys/signing.pem" OSTREL_REQUEST_TIMEOUT_SECS=300 \
      OSTREL_WITNESS_GENERATOR="$generator" "$build/server/ostrel-server" >"$dir/server.log" 2>&1
  ) &
  server=$!
  wait_for_health "http://127.0.0.1:$port" || true
  local url=http://127.0.0.1:$port
  curl -sf "$url/health" | node -e '
    const h = JSON.parse(require("fs").readFileSync(0, "utf8")).witness_generator;
    if (h.setting !== process.argv[1] || h.in_use !== process.argv[1] || h.native_state !== "ready") {
      console.error(`e2e: /health reports ${JSON.stringify(h)}`);
      process.exit(1);
    }' "$generator" || fail "[$generator] /health does not report the generator in use"

  # The example client: issue, submit, poll until the job ends.
  node "$src/examples/client.mjs" "$url" | tee "$dir/client.log" || {
    cat "$dir/server.log" >&2
    fail "[$generator] the example client's job did not complete"
  }
  local job
  job=$(sed -n 's/^submitted job //p' "$dir/client.log")
  curl -sf "$url/api/proof/status/$job?include_files=true&include_input=true&include_verification_key=true" \
    >"$dir/status.json"
  node -e '
    const fs = require("fs");
    const s = JSON.parse(fs.readFileSync(process.argv[1] + "/status.json", "utf8"));
    fs.writeFileSync(process.argv[1] + "/proof.json", s.result.files.proof);
    fs.writeFileSync(process.argv[1] + "/public.json", s.result.files.public);
    fs.writeFileSync(process.argv[1] + "/input.json", s.result.files.input);
    fs.writeFileSync(process.argv[1] + "/verification_key.json", s.result.verification_key);
    fs.copyFileSync(s.result.witness_path, process.argv[1] + "/witness.wtns");
  ' "$dir"

  # The service's verify step ran rapidsnark-verify on this job's key, public inputs and proof.
  local verify_args
  verify_args=$(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).result;
    console.log(JSON.stringify([r.verification_key_path, r.public_path, r.proof_path]).replaceAll(",", ", "));
  ' "$dir/status.json")
  grep -qF "prepared command program=\"rapidsnark-verify\" args=$verify_args work_dir=. execute=true" \
    "$dir/server.log" || fail "[$generator] no verify step with args=$verify_args in the server log"
  echo "e2e: [$generator] the verify step ran on the job's files"

  node "$src/node_modules/snarkjs/build/cli.cjs" groth16 verify "$dir/verification_key.json" \
    "$dir/public.json" "$dir/proof.json" | tee "$dir/snarkjs.log"
  grep -q "OK!" "$dir/snarkjs.log" || fail "[$generator] snarkjs rejects the proof"
  "$build/circuit-runner/ostrel-circuit-runner" verify --in-process \
    --verification-key "$dir/verification_key.json" --public "$dir/public.json" \
    --proof "$dir/proof.json" || fail "[$generator] the in-process verifier rejects the proof"
  local expected actual
  expected=$(node "$src/circom/commitment.js" "$dir/input.json")
  actual=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[0])' \
    "$dir/public.json")
  [[ $expected == "$actual" ]] || fail "[$generator] public output $actual, commitment of input.json $expected"
  echo "e2e: [$generator] public output equals the commitment $expected"

  # The witness came from the generator asked for, and no other.
  local ran expected_program
  if [[ $generator == native ]]; then expected_program=$native_program; else expected_program=node; fi
  ran=$(grep -cF "prepared command program=\"$expected_program\"" "$dir/server.log" || true)
  [[ $ran == 1 ]] || fail "[$generator] the witness program $expected_program ran $ran times"
  if [[ $generator == native ]]; then
    ! grep -qF 'prepared command program="node"' "$dir/server.log" || fail "[native] node ran"
  else
    ! grep -qF "prepared command program=\"$native_program\"" "$dir/server.log" ||
      fail "[wasm] the native program ran"
  fi

  # Where the time went, from the job's record and the step events.
  curl -sf "$url/api/proof/jobs" | node -e '
    const job = JSON.parse(require("fs").readFileSync(0, "utf8")).jobs.find((j) => j.id === process.argv[1]);
    const t = (x) => Date.parse(x);
    console.log(`e2e: [${process.argv[2]}] job ${job.id}: waited ${t(job.started_at) - t(job.created_at)} ms for a slot, ` +
                `ran ${job.result.duration_ms} ms, finished ${t(job.finished_at) - t(job.created_at)} ms after submission`);
  ' "$job" "$generator"
  grep -E "prepared command program=\"([^\"]*/main_cpp/main|node|rapidsnark|rapidsnark-verify)\"" "$dir/server.log" |
    sed -E 's/^([^ ]+) .*program="([^"]+)".*/e2e:   \1 start \2/'

  # An input of the wrong shape: a token with an empty signature part passes the
  # service's input assembly, but input.json then holds one signature limb where
  # the circuit declares 17, and the witness generator refuses it.
  local jwt body misshapen
  jwt=$(node -e '
    const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const t = s.result.files.metadata ? JSON.parse(s.result.files.metadata).jwt : "";
    console.log(t.slice(0, t.lastIndexOf(".") + 1));
  ' "$dir/status.json")
  body=$(node -e '
    const pk = Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256);
    console.log(JSON.stringify({ jwt: process.argv[1], ephemeral_pk: pk, user_rand: 1258295, expiry_time: 1756186040 }));
  ' "$jwt")
  misshapen=$(curl -sf "$url/api/proof/generate" -H 'Content-Type: application/json' -d "$body" |
    node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).job_id)')
  for _ in $(seq 600); do
    curl -sf "$url/api/proof/status/$misshapen" >"$dir/misshapen.json"
    grep -q '"status":"failed"' "$dir/misshapen.json" && break
    grep -q '"status":"completed"' "$dir/misshapen.json" && fail "[$generator] a job whose input has the wrong shape completed"
    sleep 0.1
  done
  grep -q '"status":"failed"' "$dir/misshapen.json" || fail "[$generator] the job with the misshapen input did not end"
  # The stored error is the failed program's own report, whole.
  node -e '
    const [file, generator, program] = process.argv.slice(1);
    const error = JSON.parse(require("fs").readFileSync(file, "utf8")).error;
    const expected = generator === "native"
      ? { head: `command failed: "${program}"\nstdout: `, says: "Error loading signal signature: Not enough values" }
      : { head: "command failed: \"node\"\nstdout: ", says: "Not enough values for input signal signature" };
    if (!error.startsWith(expected.head) || !error.includes("\nstderr: ") || !error.includes(expected.says)) {
      console.error(`e2e: unexpected error: ${JSON.stringify(error)}`);
      process.exit(1);
    }' "$dir/misshapen.json" "$generator" "$native_program" ||
    fail "[$generator] the witness generator's message is missing"
  node -e '
    const i = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    if (i.signature.length !== 1 || i.modulus.length !== 17) process.exit(1);
  ' "$dir/ws/jobs/$misshapen/inputs/input.json" ||
    fail "[$generator] the misshapen input.json does not hold 1 signature limb"
  echo "e2e: [$generator] an input of the wrong shape fails the job with the generator's message"

  # The Prometheus page counted both jobs and the real toolchain steps they ran:
  # the circuit was compiled already; the misshapen job stopped at its witness.
  curl -sf "$url/metrics/prometheus" >"$dir/metrics.txt"
  promtool check metrics <"$dir/metrics.txt" || fail "[$generator] promtool rejects the Prometheus page"
  local line
  for line in 'ostrel_jobs_finished_total{status="completed"} 1' \
    'ostrel_jobs_finished_total{status="failed"} 1' \
    'ostrel_job_step_duration_seconds_count{step="slot_wait"} 2' \
    'ostrel_job_step_duration_seconds_count{step="compile"} 0' \
    'ostrel_job_step_duration_seconds_count{step="witness"} 2' \
    'ostrel_job_step_duration_seconds_count{step="prove"} 1' \
    'ostrel_job_step_duration_seconds_count{step="verify"} 1'; do
    grep -qxF "$line" "$dir/metrics.txt" || fail "[$generator] the Prometheus page lacks: $line"
  done
  sed -nE 's/^ostrel_job_step_duration_seconds_sum\{step="(witness|prove|verify)"\} (.*)/e2e:   \1 took \2 s in all/p' \
    "$dir/metrics.txt"
  echo "e2e: [$generator] the Prometheus page counts the jobs and their steps"



  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}

server=
trap '[[ -n $server ]] && kill -TERM $server 2>/dev/null; wait 2>/dev/null || true' EXIT
run_with_generator wasm
run_with_generator native
# The client's inputs are fixed and the signing key is the same, so both jobs
# had the same input.json: their witnesses must be the same bytes.
cmp -s "$work/wasm/input.json" "$work/native/input.json" || fail "the two jobs had different inputs"
cmp -s "$work/wasm/witness.wtns" "$work/native/witness.wtns" ||
  fail "the native and the WebAssembly witnesses of the same input differ"
echo "e2e: both generators wrote the same witness for the same input.json"
echo "e2e: passed"
