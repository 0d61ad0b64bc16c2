#!/usr/bin/env bash
# Throughput of a fleet sharing one Redis: 1, 2 and 3 replicas of
# ostrel-server (build/release), each with one proof slot, and a fake prover
# that keeps one core busy for a fixed (wall-clock) time per job, as a prover
# on a replica's own machine would. On a machine with fewer cores than
# replicas the provers share cores but still end on time, so the figures
# measure the fleet's queueing and coordination, not CPU scaling. For each fleet size it
# submits the same number of jobs round-robin as fast as it can and reports
# jobs per second (first submission to last completion) and the completion
# latency of a job (created_at to finished_at) at p50 and p99.
#
# Usage: bench/fleet.sh [jobs=60] [prove_ms=500] [replicas="1 2 3"]
# Starts its own redis-server and replicas on free loopback ports and stops
# them (by process id) afterwards. Needs redis-server, node, curl, openssl, python3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
. "$(dirname "${BASH_SOURCE[0]}")/lib/fleet.sh"
cd "$(dirname "$0")/.."

jobs=${1:-60}
prove_ms=${2:-500}
sizes=${3:-"1 2 3"}
binary=$PWD/build/release/server/ostrel-server
fleet_require redis-server redis-cli node curl openssl python3

work=$(mktemp -d)
trap 'service_stop_all; fleet_redis_stop; rm -rf "$work"' EXIT

# The fake toolchain: the prover spins on one core for prove_ms.
mkdir -p "$work/tools"
cat >"$work/tools/node" <<'EOF'
#!/bin/sh
echo witness > "$4"
EOF
cat >"$work/tools/rapidsnark" <<'EOF'
#!/usr/bin/env bash
end=$(( ${EPOCHREALTIME/./} + FAKE_PROVE_MS * 1000 ))
while (( ${EPOCHREALTIME/./} < end )); do :; done
echo '{"pi_a":[]}' > "$3"; echo '["1"]' > "$4"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/tools/rapidsnark-verify"
chmod +x "$work/tools/"*
art=$work/artifacts
fleet_fake_artifacts "$art" "$work/signing.pem"

redis_port=$(free_port)
fleet_redis_start "$redis_port" "$work" --save '' --appendonly no

# Submits `jobs` jobs round-robin to the given ports, waits for all of them and
# prints one result line.
cat >"$work/client.mjs" <<'EOF'
const [jobs, ...ports] = process.argv.slice(2);
const base = (i) => `http://127.0.0.1:${ports[i % ports.length]}`;
const post = async (i, path, body) => {
  const r = await fetch(base(i) + path, {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  return [r.status, await r.json()];
};
const [, issued] = await post(0, "/api/jwt/generate", { nonce: "abc" });
const body = { jwt: issued.jwt_data.jwt, ephemeral_pk: Array(32).fill(1), user_rand: 1, expiry_time: 2 };
const ids = await Promise.all([...Array(Number(jobs)).keys()].map(async (i) => {
  const [status, answer] = await post(i, "/api/proof/generate", body);
  if (status !== 200) throw new Error(`submission answered ${status}: ${JSON.stringify(answer)}`);
  return answer.job_id;
}));
const wanted = new Set(ids);
let records = [];
for (;;) {
  const list = await (await fetch(base(0) + "/api/proof/jobs")).json();
  records = list.jobs.filter((j) => wanted.has(j.id));
  if (records.length === ids.length && records.every((j) => j.phase === "completed" || j.phase === "failed")) break;
  await new Promise((r) => setTimeout(r, 100));
}
const failed = records.filter((j) => j.phase === "failed").length;
const ms = (t) => Date.parse(t);
const latency = records.map((j) => ms(j.finished_at) - ms(j.created_at)).sort((a, b) => a - b);
const pick = (q) => latency[Math.min(latency.length - 1, Math.ceil(q * latency.length) - 1)];
const first = Math.min(...records.map((j) => ms(j.created_at)));
const last = Math.max(...records.map((j) => ms(j.finished_at)));
const rate = (records.length / ((last - first) / 1000)).toFixed(2);
console.log(`${String(ports.length).padStart(8)} ${String(ids.length).padStart(5)} ${String(failed).padStart(6)} ` +
  `${rate.padStart(7)} ${String(pick(0.5)).padStart(8)} ${String(pick(0.99)).padStart(8)}`);
EOF

echo "fake prover: ${prove_ms} ms of one busy core per job; 1 proof slot per replica; $(nproc) cores"
echo "replicas  jobs failed  jobs/s  p50(ms)  p99(ms)"
for n in $sizes; do
  redis-cli -p "$redis_port" flushall >/dev/null
  ports=()
  for i in $(seq "$n"); do
    mkdir -p "$work/r$n-$i"
    service_start "r$i" "$binary" "$work/r$n-$i/log" PATH="$work/tools:$PATH" FAKE_PROVE_MS="$prove_ms" \
      OSTREL_REDIS_URL="redis://127.0.0.1:$redis_port" OSTREL_WORKSPACE_ROOT="$work/r$n-$i/ws" \
      OSTREL_ARTIFACTS_ROOT="$art" OSTREL_MAX_CONCURRENCY=1 OSTREL_JWT_SIGNING_KEY_FILE="$work/signing.pem"
    ports+=("${service_url[r$i]##*:}")
  done
  timeout 600 node "$work/client.mjs" "$jobs" "${ports[@]}"
  for i in $(seq "$n"); do service_stop "r$i"; done
done
