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

exec python3 - "$binary" "$parallel" <<'EOF'
import http.client, os, signal, socket, subprocess, sys, tempfile, threading, time

binary, parallel = sys.argv[1], int(sys.argv[2])
LIMIT = 2 * 1024 * 1024

def fill(head, unit, tail, last=""):
    """head + unit repeated + last + tail, as long as fits under the limit."""
    n = (LIMIT - len(head) - len(tail) - len(last)) // len(unit)
    return head + unit * n + last + tail

def nested(depth):
    return "[" * depth + "]" * depth

KINDS = [
    ("array of zeros", fill("[", "0,", "]", "0")),
    ("ephemeral_pk of zeros", fill('{"ephemeral_pk":[', "0,", "]}", "0")),
    ("empty arrays", fill("[", "[],", "]", "[]")),
    ("empty objects", fill("[", "{},", "]", "{}")),
    ("tiny members", fill("{", '"":0,', "}", '"":0')),
    ("nested 127 deep", fill("[", nested(127) + ",", "]", "0")),
]

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")

def post(port, body, results, i, start):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    start.wait()
    conn.request("POST", "/api/proof/generate", body=body,
                 headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    results[i] = (reply.status, reply.read()[:90].decode("utf-8", "replace"))
    conn.close()

def measure(body):
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, OSTREL_SERVER_BIND_ADDR=f"127.0.0.1:{port}",
                   OSTREL_WORKSPACE_ROOT=work, OSTREL_DRY_RUN="true", NO_COLOR="1")
        env.pop("OSTREL_JWT_SIGNING_KEY_FILE", None)
        server = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                    c.request("GET", "/health")
                    if c.getresponse().status == 200:
                        break
                except OSError:
                    time.sleep(0.05)
            else:
                raise RuntimeError("the service did not start")
            idle = peak_kb(server.pid)
            start = threading.Barrier(parallel)
            results = [None] * parallel
            data = body.encode()
            threads = [threading.Thread(target=post, args=(port, data, results, i, start))
                       for i in range(parallel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return idle, peak_kb(server.pid), results
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)

print(f"{binary}: {parallel} bodies in parallel per kind, POST /api/proof/generate")
print(f"{'body':24} {'bytes':>8} {'idle MB':>8} {'peak MB':>8} {'growth MB':>10} "
      f"{'growth/sent':>11}  answer")
for name, body in KINDS:
    assert len(body) <= LIMIT
    idle, peak, results = measure(body)
    growth = (peak - idle) * 1024
    statuses = sorted({r[0] for r in results})
    print(f"{name:24} {len(body):>8} {idle / 1024:>8.1f} {peak / 1024:>8.1f} "
          f"{growth / 2**20:>10.1f} {growth / (parallel * len(body)):>10.2f}x  "
          f"{statuses} {results[0][1]!r}")
EOF
