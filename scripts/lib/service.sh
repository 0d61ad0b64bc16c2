# The one way scripts start ostrel-server for themselves (benchmarks,
# end-to-end tests): on a free loopback port, waited for until /health
# answers, stopped by its process id with its exit status checked. Source it
# (bash); it defines functions and the arrays below only.
#
#   service_start NAME BINARY LOG [-C DIR] [VAR=VALUE ...]
#       Starts BINARY with the caller's environment plus NO_COLOR=1,
#       OSTREL_SERVER_BIND_ADDR=127.0.0.1:<free port> and the VAR=VALUE
#       pairs, in DIR (default: the current directory), both output streams
#       to LOG. Waits up to SERVICE_START_SECS (default 30) for GET /health;
#       when the service exits or does not answer by then, prints the log's
#       last lines, stops it and returns 1. Sets service_pid[NAME],
#       service_url[NAME] (http://127.0.0.1:PORT) and service_log[NAME].
#       With the array service_wrapper set (e.g. (taskset -c 0)), BINARY runs
#       under that command.
#   service_stop NAME [SECONDS]
#       SIGTERM, then waits up to SECONDS (default 70: the 60 s drain limit
#       and a margin) for the exit; returns 1 with the log's last lines when
#       the service did not exit with status 0 (it is killed when it did not
#       exit at all).
#   service_stop_all
#       For EXIT traps: SIGTERM to every service still running and a wait
#       for each, without checks.

declare -gA service_pid=() service_url=() service_log=()
declare -ga service_wrapper=()

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Whether process PID (a child of this shell) has ended: gone, or a zombie.
service_ended_() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}

service_fail_() {
  local name=$1 message=$2
  {
    echo "service $name: $message; last lines of ${service_log[$name]}:"
    tail -n 40 "${service_log[$name]}" | sed 's/^/  | /'
  } >&2
}

service_start() {
  local name=$1 binary=$2 log=$3
  shift 3
  local dir=.
  if [[ ${1-} == -C ]]; then
    dir=$2
    shift 2
  fi
  local port
  port=$(free_port)
  (cd "$dir" && exec env NO_COLOR=1 OSTREL_SERVER_BIND_ADDR="127.0.0.1:$port" "$@" "${service_wrapper[@]}" "$binary") \
    >"$log" 2>&1 </dev/null &
  service_pid[$name]=$!
  service_url[$name]=http://127.0.0.1:$port
  service_log[$name]=$log
  local limit=${SERVICE_START_SECS:-30} i
  for ((i = 0; i < limit * 20; i++)); do
    curl -sf -o /dev/null --max-time 2 "${service_url[$name]}/health" && return 0
    if service_ended_ "${service_pid[$name]}"; then
      local status=0
      wait "${service_pid[$name]}" || status=$?
      service_pid[$name]=
      service_fail_ "$name" "exited with status $status before answering /health"
      return 1
    fi
    sleep 0.05
  done
  service_fail_ "$name" "no answer from ${service_url[$name]}/health within $limit s"
  kill -KILL "${service_pid[$name]}" 2>/dev/null || true
  wait "${service_pid[$name]}" 2>/dev/null || true
  service_pid[$name]=
  return 1
}

service_stop() {
  local name=$1 limit=${2:-70}
  local pid=${service_pid[$name]-}
  [[ -n $pid ]] || { echo "service $name: not running" >&2; return 1; }
  kill -TERM "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < limit * 20; i++)); do
    service_ended_ "$pid" && break
    sleep 0.05
  done
  if ! service_ended_ "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    service_pid[$name]=
    service_fail_ "$name" "still running $limit s after SIGTERM; killed"
    return 1
  fi
  local status=0
  wait "$pid" || status=$?
  service_pid[$name]=
  if ((status != 0)); then
    service_fail_ "$name" "exited with status $status after SIGTERM"
    return 1
  fi
}

service_stop_all() {
  local name
  for name in "${!service_pid[@]}"; do
    [[ -n ${service_pid[$name]} ]] && kill -TERM "${service_pid[$name]}" 2>/dev/null
  done
  for name in "${!service_pid[@]}"; do
    [[ -n ${service_pid[$name]} ]] && wait "${service_pid[$name]}" 2>/dev/null
    service_pid[$name]=
  done
  return 0
}
