#!/usr/bin/env bash
# Load test of GET /health on loopback with wrk: requests per second and latency.
# Usage: bench/health_load.sh [seconds=10] [connections=64] [threads=2]
# Starts its own ostrel-server (build/release) on a free port and stops it afterwards.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
cd "$(dirname "$0")/.."

duration=${1:-10}
connections=${2:-64}
threads=${3:-2}
binary=build/release/server/ostrel-server
[[ -x $binary ]] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'service_stop_all; rm -rf "$work"' EXIT
service_start health "$binary" "$work/server.log" OSTREL_WORKSPACE_ROOT="$work"
port=${service_url[health]##*:}

echo "GET /health, ${duration}s, $connections connections, $threads wrk threads"
timeout $((duration + 30)) wrk --latency -t"$threads" -c"$connections" -d"${duration}s" \
  "http://127.0.0.1:$port/health"
