#!/usr/bin/env bash
# Load test of GET /health on loopback with wrk, against ostrel-server and
# against nginx serving the same body: requests per second of each and their
# ratio (target: ostrel-server at 0.75 of nginx or better).
# Usage: bench/health_load.sh [seconds=10] [connections=64] [threads=1]
# Starts its own ostrel-server (build/release, or $OSTREL_SERVER_BIN) and nginx
# on free ports and stops them afterwards; the service's artifact tree holds
# the example verification key of testdata/groth16. With two cores or more each server
# runs on core 0 and wrk on core 1. Installs nginx (apt) when it is missing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"
cd "$(dirname "$0")/.."

duration=${1:-10}
connections=${2:-64}
threads=${3:-1}
binary=${OSTREL_SERVER_BIN:-build/release/server/ostrel-server}
[[ -x $binary ]] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap.sh" >&2; exit 1; }
if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  echo "installing nginx" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

server_cpu=() client_cpu=()
if (($(nproc) >= 2)); then
  server_cpu=(taskset -c 0)
  client_cpu=(taskset -c 1)
fi

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  service_stop_all
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# An artifact tree with a verification key, which /health reports the digest of.
mkdir -p "$work/artifacts/verifying"
cp testdata/groth16/verification_key.json "$work/artifacts/verifying/"

service_wrapper=("${server_cpu[@]}")
service_start health "$binary" "$work/server.log" OSTREL_WORKSPACE_ROOT="$work/ws" \
  OSTREL_ARTIFACTS_ROOT="$work/artifacts"
service_wrapper=()
port=${service_url[health]##*:}
curl -sf "http://127.0.0.1:$port/health" >"$work/health.json"

nginx_port=$(free_port)
user_line=""
((EUID == 0)) && user_line="user root root;"
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      alias $work/health.json;
    }
  }
}
EOF
"${server_cpu[@]}" "$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null && break
  sleep 0.05
done
if ! cmp -s "$work/health.json" <(curl -sf "http://127.0.0.1:$nginx_port/health"); then
  echo "nginx does not serve the body; its log ends:" >&2
  tail -n 20 "$work/nginx.log" "$work/nginx/error.log" >&2 || true
  exit 1
fi

# Requests per second of one wrk run against URL.
measure() {
  local out
  out=$(timeout $((duration + 30)) "${client_cpu[@]}" wrk --latency -t"$threads" \
    -c"$connections" -d"${duration}s" "$1")
  echo "$out" >&2
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

echo "GET /health ($(wc -c <"$work/health.json") bytes), ${duration}s, $connections connections," \
  "$threads wrk thread(s)${server_cpu:+, servers on core 0, wrk on core 1}"
ours=$(measure "http://127.0.0.1:$port/health")
theirs=$(measure "http://127.0.0.1:$nginx_port/health")
printf 'ostrel-server: %.0f requests/s\n' "$ours"
printf 'nginx:         %.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:         %.2f\n", a / b }'
service_stop health
