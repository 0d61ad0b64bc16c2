#!/usr/bin/env bash
# Peak memory of reading hostile JSON request bodies.
# Usage: bench/body_memory.sh [parallel=8] [binary=build/release/server/ostrel-server]
#
# For each kind of body (each just under the 2 MiB limit, built to cost a tree
# reader the most per byte), starts a fresh ostrel-server on a free port,
# notes its peak resident set (VmHWM in /proc/PID/status) once it serves,
# POSTs `parallel` such bodies to /api/proof/generate at the same moment,
# waits for every answer and notes the peak again. Prints the growth of the
# peak and that growth per body byte sent (growth / (parallel x body size)).
set -euo pipefail
cd "$(dirname "$0")/.."

parallel=${1:-8}
binary=${2:-build/release/server/ostrel-server}
[[ -x $binary ]] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing: run scripts/bootstrap.sh" >&2; exit 1; }

. scripts/lib/service.sh
# Without a signing key: every body is refused, after it has been read.
unset OSTREL_JWT_SIGNING_KEY_FILE
work=$(mktemp -d)
trap 'service_stop_all; rm -rf "$work"' EXIT

# The bodies and the parallel POSTs. `kinds` lists the kinds; `post KIND PORT
# PARALLEL` sends PARALLEL bodies of KIND at the same moment and prints the
# body's size, the statuses and the start of the first answer.
cat >"$work/bodies.py" <<'EOF'
import http.client, sys, threading

LIMIT = 2 * 1024 * 1024

def fill(head, unit, tail, last=""):
    """head + unit repeated + last + tail, as long as fits under the limit."""
    n = (LIMIT - len(head) - len(tail) - len(last)) // len(unit)
    return head + unit * n + last + tail

def nested(depth):
    return "[" * depth + "]" * depth

KINDS = {
    "array of zeros": lambda: fill("[", "0,", "]", "0"),
    "ephemeral_pk of zeros": lambda: fill('{"ephemeral_pk":[', "0,", "]}", "0"),
    "empty arrays": lambda: fill("[", "[],", "]", "[]"),
    "empty objects": lambda: fill("[", "{},", "]", "{}"),
    "tiny members": lambda: fill("{", '"":0,', "}", '"":0'),
    "nested 127 deep": lambda: fill("[", nested(127) + ",", "]", "0"),
}

def post(port, body, results, i, start):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    start.wait()
    conn.request("POST", "/api/proof/generate", body=body,
                 headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    results[i] = (reply.status, reply.read()[:90].decode("utf-8", "replace"))
    conn.close()

if sys.argv[1] == "kinds":
    print("\n".join(KINDS))
    sys.exit(0)
kind, port, parallel = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
body = KINDS[kind]()
assert len(body) <= LIMIT
start = threading.Barrier(parallel)
results = [None] * parallel
threads = [threading.Thread(target=post, args=(port, body.encode(), results, i, start))
           for i in range(parallel)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(body), sorted({r[0] for r in results}), repr(results[0][1]))
EOF

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

echo "$binary: $parallel bodies in parallel per kind, POST /api/proof/generate"
printf '%-24s %8s %8s %8s %10s %11s  %s\n' body bytes "idle MB" "peak MB" "growth MB" growth/sent answer
while IFS= read -r kind; do
  mkdir -p "$work/ws"
  service_start body "$binary" "$work/server.log" OSTREL_WORKSPACE_ROOT="$work/ws" OSTREL_DRY_RUN=true
  idle=$(peak_kb "${service_pid[body]}")
  read -r bytes answer < <(python3 "$work/bodies.py" post "$kind" "${service_url[body]##*:}" "$parallel")
  peak=$(peak_kb "${service_pid[body]}")
  service_stop body
  rm -rf "$work/ws"
  awk -v name="$kind" -v bytes="$bytes" -v idle="$idle" -v peak="$peak" -v n="$parallel" \
    -v answer="$answer" 'BEGIN {
      growth = (peak - idle) * 1024
      printf "%-24s %8d %8.1f %8.1f %10.1f %10.2fx  %s\n", name, bytes, idle / 1024, peak / 1024,
        growth / 1048576, growth / (n * bytes), answer }'
done < <(python3 "$work/bodies.py" kinds)
