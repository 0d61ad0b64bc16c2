#!/usr/bin/env bash
# How the service's memory and disk are bounded, for one or two builds side
# by side (for example the service before and after a change).
# Usage: bench/resource_bounds.sh [binary=build/release/server/ostrel-server] [other-binary]
#
# For each binary, on loopback only:
#  1. memory: starts the service without a signing key, notes its resident
#     set, opens 100 connections that each declare a 2 MiB body to
#     POST /api/proof/generate and send all of it but its last byte (until
#     the service stops reading it, at most 60 s), holds them for 20 s more,
#     notes the resident set again (and the peak, VmHWM), and counts how the
#     100 were answered (503, or nothing yet: still reading);
#  2. the default connection cap, as the service's configuration line shows it;
#  3. disk: mounts a 32 MiB tmpfs (root only) as the workspace, starts the
#     service in dry-run mode with OSTREL_MIN_FREE_DISK_BYTES=8388608 (an older
#     build ignores the setting), submits 100 jobs a second for 12 s (one
#     issued token, resubmitted) and counts the answers by status, the jobs
#     that completed and failed (and the first failure), the free space
#     left and the space each job took.
set -euo pipefail
cd "$(dirname "$0")/.."

binaries=("${1:-build/release/server/ostrel-server}")
[[ -n ${2:-} ]] && binaries+=("$2")
for i in "${!binaries[@]}"; do
  b=${binaries[$i]}
  [[ -x $b ]] || { echo "not an executable: $b (build first: cmake --build --preset release)" >&2; exit 1; }
  binaries[$i]=$(realpath "$b")  # the services run in directories of their own
done
for tool in python3 openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap.sh" >&2; exit 1; }
done

. scripts/lib/service.sh
unset OSTREL_JWT_SIGNING_KEY_FILE
work=$(mktemp -d)
mounted=()
cleanup() {
  service_stop_all
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
chmod 600 "$work/key.pem"

cat >"$work/client.py" <<'EOF'
import http.client, json, socket, sys, threading, time

BODY = 2 * 1024 * 1024

def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

def bodies(port, pid, count, hold):
    idle = rss_kb(pid, "VmRSS")
    socks = []
    header = ("POST /api/proof/generate HTTP/1.1\r\nHost: x\r\n"
              "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % BODY).encode()
    chunk = b" " * (64 * 1024)
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(header)
        socks.append(s)
    # Each sends all but the last byte of its body, as far as the service reads it.
    sent = [0] * count
    def feed(i, s):
        left = BODY - 1
        try:
            while left > 0:
                n = s.send(chunk[:min(len(chunk), left)])
                left -= n
                sent[i] += n
        except OSError:
            pass
    for s in socks:
        s.setblocking(True)
        s.settimeout(10)
    threads = [threading.Thread(target=feed, args=(i, s)) for i, s in enumerate(socks)]
    for t in threads:
        t.start()
    # Until every body is sent as far as the service takes it (at most 60 s),
    # then the hold.
    deadline = time.monotonic() + 60
    for t in threads:
        t.join(max(0, deadline - time.monotonic()))
    time.sleep(hold)
    held = rss_kb(pid, "VmRSS")
    peak = rss_kb(pid, "VmHWM")
    answers = {}
    for s in socks:
        s.settimeout(0.2)
        try:
            data = s.recv(4096)
            status = data.split(b" ")[1].decode() if data.startswith(b"HTTP/") else "closed"
        except socket.timeout:
            status = "none yet"
        except OSError:
            status = "reset"
        answers[status] = answers.get(status, 0) + 1
    for s in socks:
        s.close()
    for t in threads:
        t.join()
    print(f"{idle/1024:.0f} {held/1024:.0f} {peak/1024:.0f} {sum(sent)/2**20:.0f} "
          + ",".join(f"{k}:{v}" for k, v in sorted(answers.items())))

def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, data

def flood(port, rate, seconds):
    pk = [7] * 32
    status, data = request(port, "POST", "/api/jwt/generate", json.dumps(
        {"email": "user@example.org", "ephemeral_pk": pk, "user_rand": 4919,
         "expiry_time": 1756186040}))
    jwt = json.loads(data)["jwt_data"]["jwt"]
    body = json.dumps({"jwt": jwt, "ephemeral_pk": pk, "user_rand": 4919,
                       "expiry_time": 1756186040})
    statuses, first_refusal = {}, None
    start = time.monotonic()
    for i in range(rate * seconds):
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        status, data = request(port, "POST", "/api/proof/generate", body)
        statuses[status] = statuses.get(status, 0) + 1
        if status != 200 and first_refusal is None:
            first_refusal = json.loads(data).get("error")
    time.sleep(3)  # the last jobs finish
    _, data = request(port, "GET", "/api/proof/jobs")
    jobs = json.loads(data)["jobs"]
    done = sum(1 for j in jobs if j["phase"] == "completed")
    failed = [j for j in jobs if j["phase"] == "failed"]
    print(" ".join(f"{k}:{v}" for k, v in sorted(statuses.items())))
    print(f"{done} {len(failed)}")
    print(failed[0]["error"] if failed else "-")
    print(first_refusal or "-")

if sys.argv[1] == "bodies":
    bodies(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
else:
    flood(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
EOF

port_of() { echo "${service_url[$1]##*:}"; }

for i in "${!binaries[@]}"; do
  b=${binaries[$i]}
  name=svc$i
  echo "== $b"

  mkdir -p "$work/$name"
  service_start "$name" "$b" "$work/$name/memory.log" -C "$work/$name" \
    OSTREL_WORKSPACE_ROOT="$work/$name/ws"
  read -r idle held peak sent answers < <(python3 "$work/client.py" bodies "$(port_of "$name")" \
    "${service_pid[$name]}" 100 20)
  cap=$(grep -o 'max_connections: [0-9]*' "$work/$name/memory.log" | head -1 | cut -d' ' -f2)
  service_stop "$name"
  echo "  100 unfinished 2 MiB bodies held 20 s: resident ${idle} MB -> ${held} MB (peak ${peak} MB)"
  echo "  body bytes the service took in: $sent MiB; answers after the hold: $answers"
  echo "  default connection cap: ${cap:-?} (descriptor limit $(ulimit -n))"

  if [[ $(id -u) != 0 ]]; then
    echo "  disk: not run (mounting a tmpfs needs root)"
    continue
  fi
  disk="$work/$name/disk"
  mkdir -p "$disk"
  mount -t tmpfs -o size=32m tmpfs "$disk"
  mounted+=("$disk")
  service_start "${name}d" "$b" "$work/$name/disk.log" -C "$work/$name" \
    OSTREL_WORKSPACE_ROOT="$disk/ws" OSTREL_DRY_RUN=true \
    OSTREL_JWT_SIGNING_KEY_FILE="$work/key.pem" OSTREL_MIN_FREE_DISK_BYTES=8388608
  mapfile -t flood < <(python3 "$work/client.py" flood "$(port_of "${name}d")" 100 12)
  free_kb=$(df -k --output=avail "$disk" | tail -1)
  used_kb=$(df -k --output=used "$disk" | tail -1)
  service_stop "${name}d"
  umount "$disk"
  echo "  100 submissions/s for 12 s on a 32 MiB workspace, floor 8 MiB:"
  echo "    answers: ${flood[0]}"
  read -r done failed <<<"${flood[1]}"
  echo "    jobs completed: $done, failed: $failed (first failure: ${flood[2]})"
  echo "    first refusal: ${flood[3]}"
  echo "    free space left: $((free_kb / 1024)) MiB; $((used_kb / (done + failed > 0 ? done + failed : 1))) KiB used per job"
done
