#!/usr/bin/env bash
# scripts/lib/service.sh against the real binary and two stand-ins:
# - the service starts, answers on the URL it was given, and stops with status 0;
# - a service that cannot start (a bad setting) makes service_start fail with
#   the log's last lines, at once rather than after the wait;
# - a program that answers /health but exits with status 3 on SIGTERM makes
#   service_stop fail and say so;
# - a program that never answers makes service_start fail within its limit.
#
#   service_sh_test.sh <source dir> <ostrel-server binary>
set -euo pipefail
. "$1/scripts/lib/service.sh"
binary=$2
work=$(mktemp -d)
trap 'service_stop_all; rm -rf "$work"' EXIT
fail() {
  echo "service_sh_test: FAILED: $*" >&2
  exit 1
}

service_start good "$binary" "$work/good.log" OSTREL_WORKSPACE_ROOT="$work/ws" ||
  fail "the service did not start"
[[ $(curl -sf "${service_url[good]}/health" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])') == ok ]] ||
  fail "no health answer at ${service_url[good]}"
pid=${service_pid[good]}
service_stop good || fail "a clean shutdown was reported as a failure"
[[ ! -e /proc/$pid ]] || fail "process $pid is still there"
grep -q "shutdown signal received" "$work/good.log" || fail "the service was not stopped by SIGTERM"

start=$(date +%s)
if service_start bad "$binary" "$work/bad.log" OSTREL_DRY_RUN=maybe 2>"$work/bad.err"; then
  fail "service_start succeeded for a service that cannot start"
fi
(($(date +%s) - start < 10)) || fail "the failed start was noticed only after the wait"
grep -q "exited with status 1 before answering /health" "$work/bad.err" || fail "no reason: $(cat "$work/bad.err")"
grep -q "OSTREL_DRY_RUN cannot be parsed as bool" "$work/bad.err" || fail "no log lines: $(cat "$work/bad.err")"

# A stand-in that serves /health and exits with status 3 on SIGTERM.
cat >"$work/stand_in.py" <<'EOF'
import http.server, os, signal, sys
host, port = os.environ["OSTREL_SERVER_BIND_ADDR"].rsplit(":", 1)
class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
signal.signal(signal.SIGTERM, lambda *_: os._exit(int(os.environ.get("STAND_IN_STATUS", "3"))))
if os.environ.get("STAND_IN_SILENT"):
    signal.pause()
http.server.HTTPServer((host, int(port)), Health).serve_forever()
EOF
printf '#!/bin/sh\nexec python3 %q\n' "$work/stand_in.py" >"$work/stand_in"
chmod +x "$work/stand_in"
service_start odd "$work/stand_in" "$work/odd.log" || fail "the stand-in did not start"
if service_stop odd 2>"$work/odd.err"; then fail "an exit status of 3 was reported as a clean stop"; fi
grep -q "exited with status 3 after SIGTERM" "$work/odd.err" || fail "no reason: $(cat "$work/odd.err")"

if SERVICE_START_SECS=2 service_start silent "$work/stand_in" "$work/silent.log" STAND_IN_SILENT=1 \
  STAND_IN_STATUS=0 2>"$work/silent.err"; then
  fail "service_start succeeded for a service that never answers"
fi
grep -q "no answer from .*/health within 2 s" "$work/silent.err" || fail "no reason: $(cat "$work/silent.err")"
echo "service_sh_test: passed"
