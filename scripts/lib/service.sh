# Shell helpers for scripts that start ostrel-server themselves (benchmarks,
# end-to-end tests). Source it; it defines functions only.

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for GET BASE_URL/health to answer; status 1 if it never does.
wait_for_health() {
  local base=$1
  for _ in $(seq 200); do
    curl -sf "$base/health" >/dev/null && return 0
    sleep 0.05
  done
  return 1
}
