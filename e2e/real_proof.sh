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
tag=e2e
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
compiled=$3
work=$build/e2e/run

# Compiled circuit from the fixture (same command line as the service); keys from
# ostrel-setup.
[[ -x $compiled/main_cpp/main ]] || fail "$compiled/main_cpp/main is missing (fixture example_circuit.native)"
e2e_prepare "$work" "$compiled" "$src/scripts/setup-example.sh"
native_program=$work/artifacts/circuits/main/main_cpp/main

# One service with OSTREL_WITNESS_GENERATOR=$1: a real job, its checks, and a
# job whose input has the wrong shape.
run_with_generator() {
  local generator=$1
  local dir=$work/$generator
  e2e_start "$generator" "$dir" "$src/circom/templates" "$work" OSTREL_WITNESS_GENERATOR="$generator"
  local url=${service_url[$generator]}
  curl -sf "$url/health" | node -e '
    const h = JSON.parse(require("fs").readFileSync(0, "utf8")).witness_generator;
    if (h.setting !== process.argv[1] || h.in_use !== process.argv[1] || h.native_state !== "ready") {
      console.error(`e2e: /health reports ${JSON.stringify(h)}`);
      process.exit(1);
    }' "$generator" || fail "[$generator] /health does not report the generator in use"

  # The example client: issue, submit, poll until the job ends.
  local job
  job=$(e2e_client_job "$url" "$dir" "[$generator] ")
  node -e '
    const s = JSON.parse(require("fs").readFileSync(process.argv[1] + "/status.json", "utf8"));
    require("fs").copyFileSync(s.result.witness_path, process.argv[1] + "/witness.wtns");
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

  e2e_verify "$dir" "[$generator] "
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
  e2e_timing "$url" "$job" "[$generator] "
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
  misshapen=$(e2e_submit_failing "$url" "$body" "$dir/misshapen.json" "[$generator] misshapen input: ")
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

  e2e_stop "$generator"
}

trap service_stop_all EXIT
run_with_generator wasm
run_with_generator native
# The client's inputs are fixed and the signing key is the same, so both jobs
# had the same input.json: their witnesses must be the same bytes.
cmp -s "$work/wasm/input.json" "$work/native/input.json" || fail "the two jobs had different inputs"
cmp -s "$work/wasm/witness.wtns" "$work/native/witness.wtns" ||
  fail "the native and the WebAssembly witnesses of the same input differ"
echo "e2e: both generators wrote the same witness for the same input.json"
echo "e2e: passed"
