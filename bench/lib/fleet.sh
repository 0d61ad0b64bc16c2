# Pieces shared by the fleet benchmarks (bench/fleet.sh, bench/chaos.sh,
# bench/listing_load.sh); sourced after scripts/lib/service.sh.

# Exits with a message unless the release server is built and every named
# tool is on PATH.
fleet_require() {
  [[ -x $PWD/build/release/server/ostrel-server ]] ||
    { echo "build first: cmake --build --preset release" >&2; exit 1; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap.sh" >&2; exit 1; }
  done
}

# Placeholder artifacts under $1 (the fake toolchain never reads them) and a
# fresh signing key at $2.
fleet_fake_artifacts() {
  local art=$1
  mkdir -p "$art/circuits/main/main_js" "$art/verifying" "$art/proving"
  echo wasm >"$art/circuits/main/main_js/main.wasm"
  echo js >"$art/circuits/main/main_js/generate_witness.js"
  echo '{"protocol":"groth16"}' >"$art/verifying/verification_key.json"
  echo zkey >"$art/proving/main_0001.zkey"
  openssl genrsa -out "$2" 2048 2>/dev/null
}

# Starts redis-server on 127.0.0.1:$1 with its files in $2 and the further
# arguments, sets redis_pid, and waits until it answers PING.
redis_pid=
fleet_redis_start() {
  local port=$1 dir=$2
  shift 2
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" "$@" >>"$dir/redis.log" 2>&1 &
  redis_pid=$!
  for _ in $(seq 200); do
    [[ $(redis-cli -p "$port" ping 2>/dev/null) == PONG ]] && return 0
    sleep 0.05
  done
  echo "redis-server did not start" >&2
  return 1
}

# Stops the Redis of fleet_redis_start (a paused one too), if it runs.
fleet_redis_stop() {
  [[ -n $redis_pid ]] || return 0
  kill -CONT "$redis_pid" 2>/dev/null || true
  kill "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=
}
