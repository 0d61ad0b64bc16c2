#!/usr/bin/env bash
# A fleet under injected faults: 3 replicas of ostrel-server (build/release)
# with 2 proof slots each, on one Redis with an append-only file, and a fake
# prover that sleeps for a fixed time and notes every run. A client submits
# jobs round-robin at a steady rate while these faults happen one after
# another:
#   1. SIGKILL of replica 1, restarted 2 s later;
#   2. SIGSTOP of replica 2 for longer than its lease (then SIGCONT);
#   3. Redis paused (SIGSTOP) for 4 s;
#   4. Redis stopped (SIGTERM, so it writes its file) and started again.
# Afterwards it waits for every accepted job to end and prints: jobs
# submitted (answered 200), submissions answered 503, answers other than
# 200/503 (connection failures to a killed or stopped replica counted
# apart), jobs lost (accepted, then gone), stuck (not final at the end), run
# more than once (by the prover's notes), and for each fault the recovery
# time: from the fault's end until every replica's /health shows the store
# available and writable and a submission on each is accepted.
#
# Usage: bench/chaos.sh [jobs_per_sec=4] [prove_ms=1500] [lease_secs=5]
# Loopback only; starts its own redis-server and replicas on free ports and
# stops them (by process id) afterwards. Bounded: about two minutes.
# Needs redis-server, redis-cli, openssl, python3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
. "$(dirname "${BASH_SOURCE[0]}")/lib/fleet.sh"
cd "$(dirname "$0")/.."

rate=${1:-4}
prove_ms=${2:-1500}
lease=${3:-5}
binary=$PWD/build/release/server/ostrel-server
fleet_require redis-server redis-cli openssl python3

work=$(mktemp -d)
client_pid=
cleanup() {
  [[ -n $client_pid ]] && { kill "$client_pid" 2>/dev/null || true; }
  for name in "${!service_pid[@]}"; do kill -CONT "${service_pid[$name]}" 2>/dev/null || true; done
  service_stop_all
  fleet_redis_stop
  # Provers of the killed replica are left in their own process groups. Process
  # ids are reused: only a process still running this run's fake prover is killed.
  if [[ -f $work/provers ]]; then
    while read -r pid; do
      if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$work/tools/rapidsnark"; then
        kill "$pid" 2>/dev/null || true
      fi
    done <"$work/provers"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tools"
printf '#!/bin/sh\necho witness > "$4"\n' >"$work/tools/node"
cat >"$work/tools/rapidsnark" <<'EOF'
#!/bin/sh
echo $$ >> "$CHAOS_DIR/provers"
echo "$3" >> "$CHAOS_DIR/runs"
sleep "$FAKE_PROVE_SECS"
echo '{"pi_a":[]}' > "$3"; echo '["1"]' > "$4"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/tools/rapidsnark-verify"
chmod +x "$work/tools/"*
art=$work/artifacts
fleet_fake_artifacts "$art" "$work/signing.pem"
: >"$work/runs"

redis_port=$(free_port)
start_redis() {
  fleet_redis_start "$redis_port" "$work" --appendonly yes --appendfsync everysec --save ''
}
start_redis

start_replica() {
  mkdir -p "$work/r$1"
  service_start "r$1" "$binary" "$work/r$1/log.$(date +%s%N)" PATH="$work/tools:$PATH" \
    CHAOS_DIR="$work" FAKE_PROVE_SECS="$(printf '%d.%03d' $((prove_ms / 1000)) $((prove_ms % 1000)))" \
    OSTREL_CHILD_ENV=CHAOS_DIR,FAKE_PROVE_SECS OSTREL_REDIS_LEASE_SECS="$lease" \
    OSTREL_REDIS_URL="redis://127.0.0.1:$redis_port" OSTREL_WORKSPACE_ROOT="$work/r$1/ws" \
    OSTREL_ARTIFACTS_ROOT="$art" OSTREL_MAX_CONCURRENCY=2 OSTREL_JWT_SIGNING_KEY_FILE="$work/signing.pem"
}
# The replicas' addresses, one a line, for the client (rewritten on a restart).
write_urls() {
  for i in 1 2 3; do echo "${service_url[r$i]}"; done >"$work/urls.tmp"
  mv "$work/urls.tmp" "$work/urls"
}
for i in 1 2 3; do start_replica "$i"; done
write_urls

# The client: submits at `rate` per second until told to stop (file "stop"),
# then waits for the accepted jobs and prints the table.
cat >"$work/client.py" <<'EOF'
import http.client, json, os, sys, time, urllib.parse
work, rate = sys.argv[1], float(sys.argv[2])
def urls():
    with open(f"{work}/urls") as f: return [l.strip() for l in f if l.strip()]
def request(url, method, path, body=None, timeout=5):
    u = urllib.parse.urlparse(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"content-type": "application/json"} if body is not None else {})
        r = c.getresponse()
        data = r.read()
        return r.status, data
    finally:
        c.close()
status, data = request(urls()[0], "POST", "/api/jwt/generate", {"nonce": "abc"})
jwt = json.loads(data)["jwt_data"]["jwt"]
body = {"jwt": jwt, "ephemeral_pk": [1] * 32, "user_rand": 1, "expiry_time": 2}
accepted, answers, unreachable = [], {}, 0
i, next_at = 0, time.monotonic()
while not os.path.exists(f"{work}/stop"):
    next_at += 1 / rate
    url = urls()[i % 3]; i += 1
    try:
        status, data = request(url, "POST", "/api/proof/generate", body, timeout=3)
        answers[status] = answers.get(status, 0) + 1
        if status == 200: accepted.append(json.loads(data)["job_id"])
    except OSError:
        unreachable += 1
    time.sleep(max(0.0, next_at - time.monotonic()))
# Every accepted job must end; its state is read from every replica in turn.
deadline = time.monotonic() + 90
final, gone = {}, set()
while time.monotonic() < deadline:
    try:
        status, data = request(urls()[0], "GET", "/api/proof/jobs", timeout=30)
    except OSError:
        time.sleep(0.5); continue
    if status != 200: time.sleep(0.5); continue
    phases = {j["id"]: j["phase"] for j in json.loads(data)["jobs"]}
    gone = {j for j in accepted if j not in phases}
    final = {j: phases[j] for j in accepted if phases.get(j) in ("completed", "failed")}
    if len(final) + len(gone) == len(accepted): break
    time.sleep(0.5)
runs = {}
with open(f"{work}/runs") as f:
    for line in f:
        at = line.find("/jobs/")
        if at >= 0: runs[line[at + 6:at + 42]] = runs.get(line[at + 6:at + 42], 0) + 1
other = sum(n for s, n in answers.items() if s not in (200, 503))
rows = [
    ("jobs submitted (answered 200)", len(accepted)),
    ("submissions answered 503", answers.get(503, 0)),
    ("answers other than 200/503", other),
    ("connections refused or timed out", unreachable),
    ("jobs lost", len(gone)),
    ("jobs stuck (not final after 90 s)", len(accepted) - len(final) - len(gone)),
    ("jobs failed", sum(1 for p in final.values() if p == "failed")),
    ("jobs run more than once", sum(1 for j in accepted if runs.get(j, 0) > 1)),
]
for name, n in rows: print(f"{name:<36} {n:>6}")
if other: print("other answers:", {s: n for s, n in answers.items() if s not in (200, 503)})
EOF
python3 "$work/client.py" "$work" "$rate" >"$work/table" 2>"$work/client.err" &
client_pid=$!

# Seconds from now until every replica has its store available and writable
# and accepts a submission (at most 60 s; "-" if never).
recovery() {
  python3 - "$work" <<'EOF'
import http.client, json, sys, time, urllib.parse
work = sys.argv[1]
def urls():
    with open(f"{work}/urls") as f: return [l.strip() for l in f if l.strip()]
def request(url, method, path, body=None):
    u = urllib.parse.urlparse(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=3)
    try:
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"content-type": "application/json"} if body is not None else {})
        r = c.getresponse(); return r.status, r.read()
    finally: c.close()
start = time.monotonic()
while time.monotonic() - start < 60:
    try:
        ok = True
        for url in urls():
            _, h = request(url, "GET", "/health")
            store = json.loads(h)["store"]
            if store["state"] != "available" or store.get("writable") is False: ok = False; break
            s, d = request(url, "POST", "/api/jwt/generate", {"nonce": "abc"})
            jwt = json.loads(d)["jwt_data"]["jwt"]
            s, _ = request(url, "POST", "/api/proof/generate",
                           {"jwt": jwt, "ephemeral_pk": [1] * 32, "user_rand": 1, "expiry_time": 2})
            if s != 200: ok = False; break
        if ok: print(f"{time.monotonic() - start:.1f}"); sys.exit(0)
    except (OSError, ValueError, KeyError):
        pass
    time.sleep(0.1)
print("-")
EOF
}

faults=()
sleep 8
kill -KILL "${service_pid[r1]}"; wait "${service_pid[r1]}" 2>/dev/null || true
unset 'service_pid[r1]'
sleep 2
start_replica 1; write_urls
faults+=("SIGKILL + restart of replica 1|$(recovery)")
sleep 5
kill -STOP "${service_pid[r2]}"
sleep $((lease + 3))
kill -CONT "${service_pid[r2]}"
faults+=("SIGSTOP of replica 2 for $((lease + 3)) s|$(recovery)")
sleep 5
kill -STOP "$redis_pid"
sleep 4
kill -CONT "$redis_pid"
faults+=("Redis paused for 4 s|$(recovery)")
sleep 5
fleet_redis_stop
sleep 1
start_redis
faults+=("Redis restarted (AOF on)|$(recovery)")
sleep 5
touch "$work/stop"
wait "$client_pid" || { cat "$work/client.err" >&2; exit 1; }
client_pid=

echo "3 replicas x 2 slots, fake prover ${prove_ms} ms, lease ${lease} s, ${rate} submissions/s, Redis with AOF"
cat "$work/table"
echo "recovery time after each fault (s):"
for f in "${faults[@]}"; do printf '  %-36s %6s\n' "${f%%|*}" "${f##*|}"; done
for i in 1 2 3; do service_stop "r$i" || true; done
