#!/usr/bin/env bash
# Listing a large fleet without holding Redis up: writes N completed job
# records (default 100000, in the store's record format, through one
# redis-cli pipeline) into a Redis of its own, starts two replicas of
# ostrel-server (build/release, dry-run) on it, and while replica A serves
# four GET /api/proof/jobs at once (in rounds, for the given seconds), polls
# GET /api/proof/status/<id> on replica B as fast as one client can. Prints
# the listings' times and answers, and the status calls' count, failures and
# latency percentiles (target: p99 under 50 ms), with the same status calls
# measured first without listings for comparison.
#
# Usage: bench/listing_load.sh [records=100000] [seconds=20]
# Starts its own redis-server and replicas on free loopback ports and stops
# them (by process id) afterwards. Needs redis-server, redis-cli, curl, python3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
. "$(dirname "${BASH_SOURCE[0]}")/lib/fleet.sh"
cd "$(dirname "$0")/.."

records=${1:-100000}
seconds=${2:-20}
binary=$PWD/build/release/server/ostrel-server
fleet_require redis-server redis-cli curl python3

work=$(mktemp -d)
trap 'service_stop_all; fleet_redis_stop; rm -rf "$work"' EXIT

redis_port=$(free_port)
fleet_redis_start "$redis_port" "$work" --save '' --appendonly no

# The records: completed jobs with their result paths, created one
# millisecond apart, expiring in a day, with the index entries the store keeps.
python3 - "$records" >"$work/records.resp" <<'EOF'
import sys, time, uuid
n = int(sys.argv[1])
MIN_SECS = -8334601228800
def key(secs, nanos): return f"{secs - MIN_SECS:014d}{nanos:09d}"
def command(*args):
    out = [f"*{len(args)}\r\n"]
    for a in args:
        b = a.encode()
        out.append(f"${len(b)}\r\n{a}\r\n")
    return "".join(out)
start = int(time.time() * 1000) - n
w = sys.stdout.write
for i in range(n):
    ms = start + i
    secs, nanos = ms // 1000, (ms % 1000) * 1_000_000
    t, exp = key(secs, nanos), key(secs + 86400, nanos)
    jid = str(uuid.uuid4())
    d = f"/srv/ws/jobs/{jid}"
    w(command("HSET", f"ostrel:job:{jid}", "id", jid, "phase", "completed", "created", t,
              "updated", t, "expires", exp, "started", t, "finished", t, "attempts", "1",
              "r.input", f"{d}/inputs/input.json", "r.metadata", f"{d}/inputs/metadata.json",
              "r.witness", f"{d}/outputs/witness.wtns", "r.proof", f"{d}/outputs/proofs/proof.json",
              "r.public", f"{d}/outputs/proofs/public.json",
              "r.vkey", "/srv/artifacts/verifying/verification_key.json", "r.duration", "1500"))
    w(command("ZADD", "ostrel:jobs", str(ms), jid))
    w(command("ZADD", "ostrel:updated", str(ms), jid))
    w(command("ZADD", "ostrel:expiry", str(ms + 86400000), jid))
    w(command("SADD", "ostrel:phase:completed", jid))
EOF
started=${EPOCHREALTIME/./}
redis-cli -p "$redis_port" --pipe <"$work/records.resp" >"$work/pipe.log"
elapsed_ms=$(( (${EPOCHREALTIME/./} - started) / 1000 ))
echo "wrote $records records in $elapsed_ms ms ($(tail -n 1 "$work/pipe.log"))"
sample_id=$(redis-cli -p "$redis_port" zrange ostrel:jobs 0 0)

for r in a b; do
  mkdir -p "$work/$r"
  service_start "$r" "$binary" "$work/$r/log" OSTREL_DRY_RUN=true \
    OSTREL_REDIS_URL="redis://127.0.0.1:$redis_port" OSTREL_WORKSPACE_ROOT="$work/$r/ws"
done

python3 - "${service_url[a]}" "${service_url[b]}" "$sample_id" "$seconds" <<'EOF'
import http.client, sys, threading, time, urllib.parse
a, b, job, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])

def conn(url):
    u = urllib.parse.urlparse(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=120)

def polls(url, until):
    c, lat, bad = conn(url), [], 0
    while time.monotonic() < until:
        t = time.monotonic()
        c.request("GET", f"/api/proof/status/{job}")
        r = c.getresponse(); r.read()
        lat.append((time.monotonic() - t) * 1000)
        if r.status != 200: bad += 1
    return lat, bad

def pct(lat, q):
    s = sorted(lat)
    return s[min(len(s) - 1, max(0, int(q * len(s) + 0.999999) - 1))]

def report(name, lat, bad):
    print(f"{name:<28} {len(lat):>7} {bad:>6} {pct(lat, .5):>8.2f} {pct(lat, .99):>8.2f} {max(lat):>8.2f}")

listings, answers = [], {}
stop = time.monotonic() + seconds
def lister():
    c = conn(a)
    while time.monotonic() < stop:
        t = time.monotonic()
        c.request("GET", "/api/proof/jobs")
        r = c.getresponse(); body = r.read()
        listings.append((time.monotonic() - t, r.status, len(body), body.count(b'"id":')))

quiet = polls(b, time.monotonic() + min(5.0, seconds / 2))
threads = [threading.Thread(target=lister) for _ in range(4)]
for t in threads: t.start()
time.sleep(0.2)
loaded = polls(b, stop)
for t in threads: t.join()

print("status calls on replica B      calls failed  p50(ms)  p99(ms)  max(ms)")
report("without listings", *quiet)
report("during 4 parallel listings", *loaded)
ok = [l for l in listings if l[1] == 200]
print(f"listings on replica A: {len(listings)} done, {len(ok)} answered 200, "
      f"{min((l[3] for l in ok), default=0)}-{max((l[3] for l in ok), default=0)} jobs each, "
      f"{max((l[2] for l in ok), default=0) / 1e6:.1f} MB, "
      f"{min((l[0] for l in ok), default=0):.2f}-{max((l[0] for l in ok), default=0):.2f} s each")
p99 = pct(loaded[0], .99)
print(f"p99 of status calls during listings: {p99:.2f} ms (target < 50 ms): {'met' if p99 < 50 else 'NOT met'}")
EOF
for r in a b; do service_stop "$r"; done
