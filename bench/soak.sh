#!/usr/bin/env bash
# Soak run: one ostrel-server (build/release) in dry-run mode on loopback under
# a mixed load from several concurrent clients for the given number of minutes
# (default 10), then a drain and SIGTERM. Reports requests by status, errors
# on valid requests, whether every submitted job reached a final state, the
# server's resident size and open descriptors at start, middle and end, and
# latency percentiles (bench/soak_client.py does the load and the report).
#
#   bench/soak.sh [minutes] [clients]
#
# Jobs are kept for two minutes and pruned every 15 s, so that the job table
# reaches a steady size within the run. The JSON report is written to
# build/release/soak-report.json. Exit status 0 when every target was met.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
cd "$(dirname "$0")/.."

minutes=${1:-10}
clients=${2:-8}
binary=build/release/server/ostrel-server
[[ -x $binary ]] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing: run scripts/bootstrap.sh" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'service_stop_all; rm -rf "$work"' EXIT

openssl genrsa -out "$work/signing.pem" 2048 2>/dev/null
service_start soak "$binary" "$work/server.log" OSTREL_WORKSPACE_ROOT="$work/ws" \
  OSTREL_ARTIFACTS_ROOT="$work/artifacts" OSTREL_DRY_RUN=true \
  OSTREL_JWT_SIGNING_KEY_FILE="$work/signing.pem" OSTREL_JOB_RETENTION_SECS=120 \
  OSTREL_JOB_CLEANUP_INTERVAL_SECS=15
pid=${service_pid[soak]}
port=${service_url[soak]##*:}

echo "soak: $minutes min, $clients clients, dry run, server pid $pid on port $port"
status=0
# Warm-up: until the job table has gone through a retention period and a
# pruning pass (120 s + 15 s) and so holds its steady number of jobs.
python3 bench/soak_client.py --port "$port" --pid "$pid" --seconds "$((minutes * 60))" \
  --clients "$clients" --warmup 135 --report build/release/soak-report.json || status=$?

# Shutdown: SIGTERM must end the service with status 0 within its 60 s drain limit.
start=$(date +%s%N)
stopped="exit status 0"
service_stop soak 60 || { stopped="not clean (above)"; status=1; }
echo "shutdown: $stopped after $((($(date +%s%N) - start) / 1000000)) ms"
errors=$(grep -c ' ERROR ' "$work/server.log" || true)
echo "server log: $(wc -l <"$work/server.log") lines, $errors at ERROR level"
exit $status
