#!/usr/bin/env bash
# Job latency through the real service, once per witness generator: the
# example circuit's artifacts (made by scripts/setup-example.sh when missing,
# the native witness generator included), two ostrel-server instances on
# loopback ports, one with OSTREL_WITNESS_GENERATOR=wasm and one with native,
# and N jobs submitted one at a time to each, alternating between the two so
# that both see the same machine.
#
# For every job, from its record (created, started, finished, duration_ms)
# and the step events of the service's log ("prepared command" of each
# toolchain program; jobs run one at a time, so each event falls inside one
# job's start and finish):
#   job      submission to completion (finished_at - created_at)
#   run      the pipeline alone (duration_ms)
#   prepare  start to the witness program's start (workspace, input files, key check)
#   witness  the witness program's start to the prover's start (includes
#            the prover's PATH lookup, a few milliseconds)
#   prove    the prover's start to the verifier's start
#   verify   the verifier's start to the job's finish
# and prints the median and the 90th percentile of each, per generator, then
# the two targets: native witness step median <= 30 ms, and native job median
# <= 40% of the wasm job median. A benchmark, not a test: it reports and exits
# 0 unless something fails to run.
#
# usage: bench/job_latency.sh [N]      (default N = 20)
# environment: OSTREL_BUILD_DIR (default build/release), OSTREL_ARTIFACTS_ROOT
#              (default artifacts, as scripts/run.sh and the service use it)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-20}
build=${OSTREL_BUILD_DIR:-build/release}
artifacts=$(realpath -m "${OSTREL_ARTIFACTS_ROOT:-artifacts}")
server_bin=$build/server/ostrel-server
[[ -x $server_bin ]] || { echo "job_latency: $server_bin is missing; build first" >&2; exit 1; }

OSTREL_ARTIFACTS_ROOT=$artifacts ./scripts/setup-example.sh "$build"
[[ -x $artifacts/circuits/main/main_cpp/main ]] ||
  { echo "job_latency: no native witness generator in $artifacts" >&2; exit 1; }

work=$(mktemp -d)
trap 'service_stop_all; rm -rf "$work"' EXIT
openssl genrsa -out "$work/signing.pem" 2048 2>/dev/null

# The programs the service runs, as scripts/run.sh provides them.
path_dir=$work/path
mkdir -p "$path_dir"
for program in circom rapidsnark rapidsnark-verify; do
  if ! command -v "$program" >/dev/null 2>&1; then
    ln -s "$root/$build/toolchain/bin/$program" "$path_dir/$program"
  fi
done

for generator in wasm native; do
  service_start "$generator" "$server_bin" "$work/$generator.log" PATH="$path_dir:$PATH" \
    OSTREL_ARTIFACTS_ROOT="$artifacts" OSTREL_WORKSPACE_ROOT="$work/ws-$generator" \
    OSTREL_JWT_SIGNING_KEY_FILE="$work/signing.pem" OSTREL_MAX_CONCURRENCY=1 \
    OSTREL_WITNESS_GENERATOR=$generator
done

echo "job_latency: $runs jobs per generator, alternating, one at a time ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
node --input-type=module - "$runs" "${service_url[wasm]}" "${service_url[native]}" "$work" \
  "$root/examples/client.mjs" <<'EOF'
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';
const [runs, wasmUrl, nativeUrl, work, clientPath] = process.argv.slice(2);
const { client, issueToken, submitJob, waitForJob } = await import(pathToFileURL(clientPath).href);
const services = { wasm: client(wasmUrl), native: client(nativeUrl) };

// One job submitted and polled every 2 ms until it ends; its identifier.
async function oneJob(call, jwt) {
  const id = await submitJob(call, jwt);
  const status = await waitForJob(call, id, { intervalMs: 2 });
  if (status.status === 'failed') throw new Error(`job ${id} failed: ${status.error}`);
  return id;
}

// Milliseconds since the epoch of an RFC 3339 UTC time, keeping its microseconds.
function timeOf(text) {
  const micros = Number((text.match(/\.(\d+)Z$/) || [, '0'])[1].padEnd(6, '0').slice(0, 6));
  return Date.parse(text.replace(/\.\d+Z$/, 'Z')) + micros / 1000;
}

// The "prepared command" events of a service log: time and program.
function stepEvents(log) {
  const events = [];
  for (const line of fs.readFileSync(log, 'utf8').split('\n')) {
    const m = line.match(/^(\S+)\s+INFO .*prepared command program="([^"]+)"/);
    if (m) events.push({ ms: timeOf(m[1]), program: m[2] });
  }
  return events;
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

try {
  const tokens = {};
  for (const [name, call] of Object.entries(services)) {
    tokens[name] = (await issueToken(call)).jwt;
    await oneJob(call, tokens[name]); // warm-up: page cache, first compile check
  }
  const ids = { wasm: [], native: [] };
  for (let i = 0; i < Number(runs); ++i) {
    for (const name of Object.keys(services)) ids[name].push(await oneJob(services[name], tokens[name]));
  }

  const figures = {};
  for (const [name, call] of Object.entries(services)) {
    const jobs = (await call('GET', '/api/proof/jobs')).jobs;
    const events = stepEvents(`${work}/${name}.log`);
    const rows = { job: [], run: [], prepare: [], witness: [], prove: [], verify: [] };
    for (const id of ids[name]) {
      const job = jobs.find((j) => j.id === id);
      const started = timeOf(job.started_at);
      const finished = timeOf(job.finished_at);
      const inside = events.filter((e) => e.ms >= started && e.ms <= finished);
      const at = (test) => {
        const e = inside.find((x) => test(x.program));
        if (!e) throw new Error(`job ${id}: a step event is missing`);
        return e.ms;
      };
      const witness = at((p) => p === 'node' || p.endsWith('/main_cpp/main'));
      const prove = at((p) => p === 'rapidsnark');
      const verify = at((p) => p === 'rapidsnark-verify');
      rows.job.push(finished - timeOf(job.created_at));
      rows.run.push(job.result.duration_ms);
      rows.prepare.push(witness - started);
      rows.witness.push(prove - witness);
      rows.prove.push(verify - prove);
      rows.verify.push(finished - verify);
    }
    figures[name] = rows;
  }

  const pad = (s, n) => String(s).padStart(n);
  console.log(`${'ms'.padEnd(9)}${pad('wasm median', 13)}${pad('wasm p90', 10)}${pad('native median', 15)}${pad('native p90', 12)}`);
  for (const row of ['job', 'run', 'prepare', 'witness', 'prove', 'verify']) {
    const w = figures.wasm[row];
    const n = figures.native[row];
    console.log(`${row.padEnd(9)}${pad(quantile(w, 0.5).toFixed(1), 13)}${pad(quantile(w, 0.9).toFixed(1), 10)}` +
                `${pad(quantile(n, 0.5).toFixed(1), 15)}${pad(quantile(n, 0.9).toFixed(1), 12)}`);
  }
  const nativeWitness = quantile(figures.native.witness, 0.5);
  const ratio = quantile(figures.native.job, 0.5) / quantile(figures.wasm.job, 0.5);
  console.log(`target: native witness step median ${nativeWitness.toFixed(1)} ms <= 30 ms: ${nativeWitness <= 30 ? 'met' : 'MISSED'}`);
  console.log(`target: native job median / wasm job median = ${(100 * ratio).toFixed(1)}% <= 40%: ${ratio <= 0.4 ? 'met' : 'MISSED'}`);
} catch (e) {
  console.error(`job_latency: ${e.message}`);
  process.exit(1);
}
EOF
for generator in wasm native; do service_stop "$generator"; done
