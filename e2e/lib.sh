# What the end-to-end scripts share: their work directory, artifacts and
# signing key, the service (scripts/lib/service.sh), the example client's job
# and the checks of its proof. Source it after setting `tag` (the prefix of
# every line printed); it defines functions only.
#
# Each function takes what it needs as arguments; `src` and `build` (the
# source and build directories) must be set.

. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"

fail() {
  echo "$tag: FAILED: $*" >&2
  exit 1
}

# e2e_prepare WORK COMPILED SETUP_SCRIPT: a fresh WORK with the compiled
# circuit (copied with its files' times, so that a native program does not
# look older than the circuit) as artifacts/circuits/main, development keys
# from SETUP_SCRIPT, and a token-signing key in WORK/keys/signing.pem.
e2e_prepare() {
  local work=$1 compiled=$2 setup=$3
  rm -rf "$work"
  mkdir -p "$work/artifacts/circuits" "$work/keys"
  cp -a "$compiled" "$work/artifacts/circuits/main"
  local start
  start=$(date +%s%N)
  OSTREL_ARTIFACTS_ROOT=$work/artifacts "$setup" "$build" >"$work/setup.log" 2>&1 ||
    { cat "$work/setup.log" >&2; fail "artifact set-up"; }
  echo "$tag: development keys made in $((($(date +%s%N) - start) / 1000000)) ms"
  (umask 077 && openssl genrsa -out "$work/keys/signing.pem" 2048 2>/dev/null)
}

# e2e_start NAME DIR TEMPLATES WORK [VAR=VALUE ...]: the service with the
# project's toolchain on PATH, WORK's artifacts and signing key, its
# workspace in DIR/ws and its log in DIR/server.log. Its URL is
# ${service_url[NAME]}.
e2e_start() {
  local name=$1 dir=$2 templates=$3 work=$4
  shift 4
  mkdir -p "$dir"
  service_start "$name" "$build/server/ostrel-server" "$dir/server.log" -C "$work" \
    PATH="$build/toolchain/bin:$PATH" OSTREL_ARTIFACTS_ROOT="$work/artifacts" \
    OSTREL_TEMPLATES_ROOT="$templates" OSTREL_WORKSPACE_ROOT="$dir/ws" \
    OSTREL_JWT_SIGNING_KEY_FILE="$work/keys/signing.pem" OSTREL_REQUEST_TIMEOUT_SECS=300 "$@" ||
    fail "the service did not start"
}

# e2e_stop NAME: SIGTERM; fails unless the service exits with status 0.
e2e_stop() {
  service_stop "$1" || fail "the service did not shut down cleanly"
}

# e2e_client_job URL DIR LABEL: the example client issues a token, submits it
# and polls the job until it ends; the job must complete. Its status (with
# files, input and key) goes to DIR/status.json and its proof, public
# signals, input, metadata and verification key to files of those names in
# DIR; prints the job's id.
e2e_client_job() {
  local url=$1 dir=$2 label=$3
  node "$src/examples/client.mjs" "$url" >"$dir/client.log" || {
    cat "$dir/client.log" "$dir/server.log" >&2
    fail "${label}the example client's job did not complete"
  }
  sed "s/^/  /" "$dir/client.log" >&2
  local job
  job=$(sed -n 's/^submitted job //p' "$dir/client.log")
  curl -sf "$url/api/proof/status/$job?include_files=true&include_input=true&include_verification_key=true" \
    >"$dir/status.json" || fail "${label}no status for job $job"
  node -e '
    const fs = require("fs");
    const dir = process.argv[1];
    const s = JSON.parse(fs.readFileSync(dir + "/status.json", "utf8"));
    fs.writeFileSync(dir + "/proof.json", s.result.files.proof);
    fs.writeFileSync(dir + "/public.json", s.result.files.public);
    fs.writeFileSync(dir + "/input.json", s.result.files.input);
    fs.writeFileSync(dir + "/metadata.json", s.result.files.metadata);
    fs.writeFileSync(dir + "/verification_key.json", s.result.verification_key);
  ' "$dir"
  echo "$job"
}

# e2e_verify DIR LABEL: snarkjs and the in-process verifier accept DIR's proof.
e2e_verify() {
  local dir=$1 label=$2
  node "$src/node_modules/snarkjs/build/cli.cjs" groth16 verify "$dir/verification_key.json" \
    "$dir/public.json" "$dir/proof.json" | tee "$dir/snarkjs.log"
  grep -q "OK!" "$dir/snarkjs.log" || fail "${label}snarkjs rejects the proof"
  "$build/circuit-runner/ostrel-circuit-runner" verify --in-process \
    --verification-key "$dir/verification_key.json" --public "$dir/public.json" \
    --proof "$dir/proof.json" || fail "${label}the in-process verifier rejects the proof"
}

# e2e_timing URL JOB LABEL: where the job's time went, from its record.
e2e_timing() {
  curl -sf "$1/api/proof/jobs" | node -e '
    const job = JSON.parse(require("fs").readFileSync(0, "utf8")).jobs.find((j) => j.id === process.argv[1]);
    const t = (x) => Date.parse(x);
    console.log(`${process.argv[2]}job ${job.id}: waited ${t(job.started_at) - t(job.created_at)} ms for a slot, ` +
                `ran ${job.result.duration_ms} ms, finished ${t(job.finished_at) - t(job.created_at)} ms after submission`);
  ' "$2" "$tag: $3"
}

# e2e_submit_failing URL BODY OUT LABEL: submits BODY, polls the job (up to
# 60 s) and fails unless it ends failed; its last status is left in OUT.
# Prints the job's id.
e2e_submit_failing() {
  local url=$1 body=$2 out=$3 label=$4
  local job
  job=$(curl -sf "$url/api/proof/generate" -H 'Content-Type: application/json' -d "$body" |
    node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).job_id)') ||
    fail "${label}the submission was refused"
  local _
  for _ in $(seq 600); do
    curl -sf "$url/api/proof/status/$job" >"$out"
    grep -q '"status":"failed"' "$out" && break
    grep -q '"status":"completed"' "$out" && fail "${label}job $job completed; it should have failed"
    sleep 0.1
  done
  grep -q '"status":"failed"' "$out" || fail "${label}job $job did not end"
  echo "$job"
}
