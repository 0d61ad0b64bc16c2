#!/usr/bin/env bash
# The login circuit's proof, before and after: on the login key and a real
# job's witness, the current ostrel-prove beside a baseline ostrel-prove built
# from an older commit (wall clock, CPU, peak resident memory, and the phase
# timings of each from --timings), runs alternating so that both see the same
# machine; then N whole login jobs through the real service with its default
# witness generator (the native one, built by scripts/setup-login.sh):
# submission to completion, median and 90th percentile, and the share of the
# witness, prove and verify steps.
#
# The artifacts are those of scripts/setup-login.sh (run here when missing:
# minutes the first time). The baseline is built once into the cache directory
# from a temporary `git worktree` at the baseline commit (only the prover's
# target), unless --baseline gives a binary.
#
# usage: bench/login_job.sh [--runs N] [--jobs N] [--baseline PROGRAM] [--commit REV]
#   --runs N       prover runs of each binary (default 3); the new prover runs twice
#                  each time, with the key's table file (made by setup-login.sh)
#                  and with OSTREL_PROVER_TABLES=off
#   --jobs N       login jobs through the service (default 10)
#   --baseline P   an ostrel-prove to compare with instead of building one
#   --commit REV   the baseline commit (default 4a61b55)
# environment: OSTREL_BUILD_DIR (default build/release), OSTREL_ARTIFACTS_ROOT
#              (default artifacts/login), OSTREL_BENCH_CACHE (default ~/.cache/ostrel-bench),
#              OSTREL_PROVER_KERNEL (passed to the new prover and the service: portable
#              measures the code path of processors without AVX-512 IFMA; the
#              baseline is then built with its IFMA kernels switched off)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=3
jobs=10
baseline=
commit=4a61b55
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --baseline) baseline=$(realpath "$2"); shift ;;
    --commit) commit=$2; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "login_job: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
build=$(realpath -m "${OSTREL_BUILD_DIR:-build/release}")
artifacts=$(realpath -m "${OSTREL_ARTIFACTS_ROOT:-artifacts/login}")
cache=${OSTREL_BENCH_CACHE:-$HOME/.cache/ostrel-bench}
prove=$build/prover/ostrel-prove
for f in "$build/server/ostrel-server" "$prove" /usr/bin/time; do
  [[ -x $f ]] || { echo "login_job: $f is missing; build first" >&2; exit 1; }
done
log() { echo "login_job: $*"; }

OSTREL_ARTIFACTS_ROOT=$artifacts ./scripts/setup-login.sh "$build" >/dev/null
zkey=$artifacts/proving/main_0001.zkey
native=$artifacts/circuits/main/main_cpp/main
[[ -x $native ]] || { echo "login_job: no native witness generator in $artifacts" >&2; exit 1; }

# The baseline prover, built once per commit. Older commits do not read
# OSTREL_PROVER_KERNEL: for a portable comparison the baseline is built with
# its processor check answering "no AVX-512 IFMA" (its one switch).
portable=false
variant=
if [[ ${OSTREL_PROVER_KERNEL:-auto} == portable ]]; then
  portable=true
  variant=-portable
fi
if [[ -z $baseline ]]; then
  full=$(git rev-parse --verify "$commit^{commit}")
  baseline=$cache/prover-${full:0:12}$variant/ostrel-prove
  if [[ ! -x $baseline ]]; then
    tree=$(mktemp -d)
    log "building the baseline ostrel-prove of ${full:0:12}$variant in $tree"
    git worktree add --detach "$tree/src" "$full" >/dev/null 2>&1
    (
      cd "$tree/src"
      if $portable; then
        grep -q '__builtin_cpu_supports("avx512ifma")' bn254/src/msm_ifma.cpp
        sed -i 's/__builtin_cpu_supports("avx512ifma")/false/' bn254/src/msm_ifma.cpp
      fi
      cmake --preset release >/dev/null
      cmake --build build/release -j"$(nproc)" --target ostrel-prove >/dev/null
    ) || { git worktree remove --force "$tree/src"; rm -rf "$tree"; exit 1; }
    mkdir -p "$(dirname "$baseline")"
    cp "$tree/src/build/release/prover/ostrel-prove" "$baseline"
    git worktree remove --force "$tree/src"
    rm -rf "$tree"
  fi
fi

work=$(mktemp -d)
cleanup() {
  service_stop_all
  rm -rf "$work"
}
trap cleanup EXIT
openssl genrsa -out "$work/signing.pem" 2048 2>/dev/null
path_dir=$work/path
mkdir -p "$path_dir"
for program in circom rapidsnark rapidsnark-verify; do
  ln -s "$build/toolchain/bin/$program" "$path_dir/$program"
done
service_start login "$build/server/ostrel-server" "$work/server.log" PATH="$path_dir:$PATH" \
  OSTREL_ARTIFACTS_ROOT="$artifacts" OSTREL_TEMPLATES_ROOT="$root/circom/login" \
  OSTREL_WORKSPACE_ROOT="$work/ws" OSTREL_JWT_SIGNING_KEY_FILE="$work/signing.pem" \
  OSTREL_MAX_CONCURRENCY=1
url=${service_url[login]}
curl -sf "$url/health" >"$work/health.json"
log "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), witness generator:" \
  "$(node -e 'console.log(JSON.stringify(JSON.parse(require("fs").readFileSync(0, "utf8")).witness_generator))' \
    <"$work/health.json")"

# Jobs: a token, one warm-up job (page cache), then N jobs one at a time.
node - "$jobs" "$url" "$work" <<'EOF'
const fs = require('fs');
const [jobs, base, work] = process.argv.slice(2);
async function call(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const json = JSON.parse(await response.text());
  if (!json.success) throw new Error(`${method} ${path}: ${response.status} ${json.error}`);
  return json;
}
const login = {
  ephemeral_pk: Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256),
  user_rand: 1258295,
  expiry_time: 1756186040,
};
async function oneJob(jwt) {
  const { job_id } = await call('POST', '/api/proof/generate', { jwt, ...login });
  // Waits on the service (wait_secs) rather than polling, which on two cores
  // would take processor time from the job it measures.
  for (;;) {
    const status = await call('GET', `/api/proof/status/${job_id}?wait_secs=60`);
    if (status.status === 'failed') throw new Error(`job ${job_id} failed: ${status.error}`);
    if (status.status === 'completed') return job_id;
  }
}
function timeOf(text) {
  const micros = Number((text.match(/\.(\d+)Z$/) || [, '0'])[1].padEnd(6, '0').slice(0, 6));
  return Date.parse(text.replace(/\.\d+Z$/, 'Z')) + micros / 1000;
}
function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}
(async () => {
  const jwt = (await call('POST', '/api/jwt/generate', { email: 'user@example.org', ...login })).jwt_data.jwt;
  const warm = await oneJob(jwt);
  fs.writeFileSync(`${work}/first-job`, warm);
  const ids = [];
  for (let i = 0; i < Number(jobs); ++i) ids.push(await oneJob(jwt));
  const all = (await call('GET', '/api/proof/jobs')).jobs;
  const events = [];
  for (const line of fs.readFileSync(`${work}/server.log`, 'utf8').split('\n')) {
    const m = line.match(/^(\S+)\s+INFO .*prepared command program="([^"]+)"/);
    if (m) events.push({ ms: timeOf(m[1]), program: m[2] });
  }
  const rows = { job: [], witness: [], prove: [], verify: [] };
  let generators = new Set();
  for (const id of ids) {
    const job = all.find((j) => j.id === id);
    const started = timeOf(job.started_at), finished = timeOf(job.finished_at);
    const inside = events.filter((e) => e.ms >= started && e.ms <= finished);
    const at = (test) => {
      const e = inside.find((x) => test(x.program));
      if (!e) throw new Error(`job ${id}: a step event is missing`);
      generators.add(test === isWitness ? e.program : '');
      return e.ms;
    };
    const isWitness = (p) => p === 'node' || p.endsWith('/main_cpp/main');
    const witness = at(isWitness), prove = at((p) => p === 'rapidsnark');
    const verify = at((p) => p === 'rapidsnark-verify');
    rows.job.push(finished - timeOf(job.created_at));
    rows.witness.push(prove - witness);
    rows.prove.push(verify - prove);
    rows.verify.push(finished - verify);
  }
  generators.delete('');
  console.log(`login_job: ${jobs} login jobs one at a time, witness program ${[...generators].join(', ')}`);
  for (const row of Object.keys(rows)) {
    console.log(`login_job:   ${row.padEnd(8)} median ${quantile(rows[row], 0.5).toFixed(0).padStart(6)} ms` +
                `   p90 ${quantile(rows[row], 0.9).toFixed(0).padStart(6)} ms`);
  }
  const median = quantile(rows.job, 0.5);
  console.log(`login_job: target job median ${median.toFixed(0)} ms <= 3500 ms: ${median <= 3500 ? 'met' : 'MISSED'}`);
})().catch((e) => {
  console.error(`login_job: ${e.message}`);
  process.exit(1);
});
EOF

# The provers on the warm-up job's input, witness made here by the native generator.
input=$(find "$work/ws" -path "*$(cat "$work/first-job")*" -name input.json | head -1)
[[ -f $input ]] || { echo "login_job: the first job's input.json is gone" >&2; exit 1; }
"$native" "$input" "$work/witness.wtns" >/dev/null
measure() {
  local label=$1 out=$work/time.txt
  shift
  /usr/bin/time -v "$@" --timings "$zkey" "$work/witness.wtns" "$work/proof.json" "$work/public.json" \
    2>"$out" >/dev/null || { cat "$out" >&2; exit 1; }
  local wall user rss phases
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  user=$(sed -n 's/.*User time (seconds): //p' "$out")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out")
  phases=$(grep -E '^[a-z0-9_]+ +[0-9.]+ ms( +cpu +[0-9.]+ ms)?$' "$out" |
    awk '{ printf "%s %s%s ms; ", $1, $2, (NF >= 5 ? "/" $5 : "") }')
  echo "$label $wall $user $((rss / 1024))" >>"$work/provers.txt"
  log "  $label: wall $wall s, user $user s, peak $((rss / 1024)) MB"
  [[ -z $phases ]] || log "    phases (wall[/cpu]): $phases"
}
tables=$zkey.tables
if [[ -f $tables ]]; then
  log "table file $tables: $(($(stat -c %s "$tables") / 1048576)) MiB"
else
  if [[ -f $zkey.tables-not-kept ]]; then
    log "no table file beside the key: no gain measured at set-up on $(<"$zkey.tables-not-kept")"
  else
    log "no table file beside the key (OSTREL_PROVER_TABLES=off at set-up, or no AVX-512 IFMA)"
  fi
fi
if $portable; then log "portable kernels: both provers run without AVX-512 IFMA"; fi
for r in $(seq "$runs"); do
  measure baseline "$baseline"
  measure new "$prove"
  if grep -q "warning: ignoring the table file" "$work/time.txt"; then
    log "  $(grep -m1 "warning: ignoring the table file" "$work/time.txt")"
  fi
  measure no-table env OSTREL_PROVER_TABLES=off "$prove"
  node "$root/node_modules/snarkjs/build/cli.cjs" groth16 verify \
    "$artifacts/verifying/verification_key.json" "$work/public.json" "$work/proof.json" | grep -q "OK!" ||
    { echo "login_job: snarkjs rejects the new prover's proof" >&2; exit 1; }
done
node - "$work/provers.txt" <<'EOF'
const fs = require('fs');
const rows = fs.readFileSync(process.argv[2], 'utf8').trim().split('\n').map((l) => l.split(' '));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];
const figures = {};
for (const name of ['baseline', 'new', 'no-table']) {
  const mine = rows.filter((r) => r[0] === name);
  figures[name] = { wall: median(mine.map((r) => +r[1])), user: median(mine.map((r) => +r[2])),
                    rss: Math.max(...mine.map((r) => +r[3])) };
  console.log(`login_job: ${name.padEnd(8)} prover: median wall ${figures[name].wall.toFixed(2)} s, ` +
              `user ${figures[name].user.toFixed(2)} s, peak ${figures[name].rss} MB (${mine.length} runs)`);
}
const ratio = figures.new.wall / figures.baseline.wall;
console.log(`login_job: no-table/baseline wall time ${(figures['no-table'].wall / figures.baseline.wall).toFixed(2)}`);
console.log(`login_job: new/baseline wall time ${ratio.toFixed(2)} (target <= 0.40: ${ratio <= 0.4 ? 'met' : 'MISSED'})`);
EOF
