#!/usr/bin/env bash
# Cost of serving GET /metrics/prometheus compared with GET /health, with wrk
# on loopback: runs of the two alternate (so that the machine's drift hits
# both alike) and the medians of requests per second and of the median
# latency are reported with their ratio.
# Usage: bench/prometheus_vs_health.sh [seconds per run=5] [rounds=3] [connections=16] [threads=1]
# Starts its own ostrel-server (build/release, dry run) on a free port and stops it afterwards;
# every wrk run is bounded by `timeout`.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
cd "$(dirname "$0")/.."

duration=${1:-5}
rounds=${2:-3}
connections=${3:-16}
threads=${4:-1}
binary=build/release/server/ostrel-server
[[ -x $binary ]] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'service_stop_all; rm -rf "$work"' EXIT
service_start prom "$binary" "$work/server.log" OSTREL_WORKSPACE_ROOT="$work/ws" OSTREL_DRY_RUN=true
port=${service_url[prom]##*:}
# A few answers of other kinds, so that the page carries the HTTP series it
# would have in service (error answers included).
for target in /metrics /config/workspace /api/proof/jobs /api/proof/status/x /missing; do
  curl -s -o /dev/null "http://127.0.0.1:$port$target"
done
bytes=$(curl -s "http://127.0.0.1:$port/metrics/prometheus" | wc -c)
echo "page: $bytes bytes; $rounds rounds of ${duration}s per endpoint, $connections connections, $threads wrk threads"

# Prints "requests/s p50-latency-in-microseconds" of one wrk run.
measure() {
  timeout $((duration + 30)) wrk --latency -t"$threads" -c"$connections" -d"${duration}s" \
    "http://127.0.0.1:$port$1" | awk '
      /^Requests\/sec:/ { rps = $2 }
      $1 == "50%" {
        v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
        if (unit == "us") us = v; else if (unit == "ms") us = v * 1000; else if (unit == "s") us = v * 1e6
      }
      END { printf "%s %s\n", rps, us }'
}

health=()
prom=()
for ((r = 1; r <= rounds; ++r)); do
  health+=("$(measure /health)")
  prom+=("$(measure /metrics/prometheus)")
  echo "round $r: /health ${health[-1]% *} req/s, /metrics/prometheus ${prom[-1]% *} req/s"
done

printf '%s\n' "${health[@]}" >"$work/health"
printf '%s\n' "${prom[@]}" >"$work/prom"
python3 - "$work/health" "$work/prom" <<'EOF'
import statistics, sys
def load(path):
    rows = [line.split() for line in open(path) if line.strip()]
    return statistics.median(float(r[0]) for r in rows), statistics.median(float(r[1]) for r in rows)
h_rps, h_p50 = load(sys.argv[1])
p_rps, p_p50 = load(sys.argv[2])
print(f"median requests/s:  /health {h_rps:.0f}, /metrics/prometheus {p_rps:.0f}, ratio {p_rps / h_rps:.2f}")
print(f"median p50 latency: /health {h_p50:.0f} us, /metrics/prometheus {p_p50:.0f} us, ratio {p_p50 / h_p50:.2f}")
EOF
service_stop prom
