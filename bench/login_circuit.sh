#!/usr/bin/env bash
# The login circuit's figures: compilation (the service's command line,
# /usr/bin/time), ostrel-setup, witness generation with node, and ostrel-prove
# beside `snarkjs groth16 prove` on the same key and witness (wall clock, CPU
# and peak resident memory), each proof checked with snarkjs.
#
# The input is a real one: ostrel-server in dry-run mode on a free loopback
# port issues a component-mode token and assembles the job's input.json. The
# compiled circuit and the key are cached outside the repository and reused
# while the circuit's sources stay the same.
#
# usage: bench/login_circuit.sh [--runs N] [--no-snarkjs]
#   --runs N        ostrel-prove and witness runs (default 3)
#   --no-snarkjs    skip snarkjs's prover (about two minutes and 2.5 GB here)
# environment: OSTREL_BUILD (default build/release),
#              OSTREL_BENCH_CACHE (default ~/.cache/ostrel-bench)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/service.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTREL_BUILD:-$root/build/release}
cache=${OSTREL_BENCH_CACHE:-$HOME/.cache/ostrel-bench}/login
snarkjs=$root/node_modules/snarkjs/build/cli.cjs
runs=3
with_snarkjs=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --no-snarkjs) with_snarkjs=0 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "login_circuit: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for f in "$build/server/ostrel-server" "$build/setup/ostrel-setup" "$build/prover/ostrel-prove" \
  "$snarkjs" /usr/bin/time; do
  [[ -e $f ]] || { echo "login_circuit: missing $f" >&2; exit 1; }
done
log() { echo "login_circuit: $*"; }
# Runs a command under /usr/bin/time -v and prints one line of figures.
measure() {
  local label=$1 out
  shift
  out=$(mktemp)
  /usr/bin/time -v "$@" >"$out.stdout" 2>"$out" || { cat "$out.stdout" "$out" >&2; return 1; }
  awk -v label="$label" -F': ' '
    /Elapsed \(wall clock\)/ { wall = $2 }
    /User time/ { user = $2 }
    /System time/ { sys = $2 }
    /Maximum resident set size/ { rss = $2 }
    END { printf "login_circuit: %-22s wall %s  user %ss  system %ss  peak %.0f MB\n", label, wall, user, sys, rss / 1024 }
  ' "$out"
  rm -f "$out" "$out.stdout"
}

mkdir -p "$cache"
compiled=$cache/circuit
if ! "$root/circom/tests/compile_cached.sh" "$root/circom" "$compiled" login >"$cache/compile.log" 2>&1; then
  cat "$cache/compile.log" >&2
  exit 1
fi
grep -E "constraints|wires|public inputs|private inputs|compiled in|up to date|Elapsed|Maximum resident|User time" \
  "$cache/compile.log" | sed 's/^\s*/login_circuit: compile: /'

if [[ ! -f $cache/main_0001.zkey || $cache/main_0001.zkey -ot $compiled/main.r1cs ]]; then
  measure "ostrel-setup" "$build/setup/ostrel-setup" "$compiled/main.r1cs" "$cache/main_0001.zkey" \
    "$cache/verification_key.json"
fi
log "key: $(stat -c %s "$cache/main_0001.zkey") bytes"

# A real input.json from the service in dry-run mode.
work=$(mktemp -d)
openssl genrsa -out "$work/signing.pem" 2048 2>/dev/null
trap 'service_stop_all; rm -rf "$work"' EXIT
service_start dry "$build/server/ostrel-server" "$work/server.log" -C "$work" OSTREL_DRY_RUN=true \
  OSTREL_WORKSPACE_ROOT="$work/ws" OSTREL_ARTIFACTS_ROOT="$work/artifacts" \
  OSTREL_JWT_SIGNING_KEY_FILE="$work/signing.pem"
node "$root/examples/client.mjs" "${service_url[dry]}" >"$work/client.log" ||
  { cat "$work/client.log" "$work/server.log" >&2; exit 1; }
service_stop dry
job=$(sed -n 's/^submitted job //p' "$work/client.log")
input=$work/ws/jobs/$job/inputs/input.json
[[ -f $input ]] || { echo "login_circuit: no input.json in $work/ws/jobs/$job" >&2; exit 1; }

for r in $(seq "$runs"); do
  measure "witness (node) $r" node "$compiled/main_js/generate_witness.js" "$compiled/main_js/main.wasm" \
    "$input" "$work/witness.wtns"
done
for r in $(seq "$runs"); do
  measure "ostrel-prove $r" "$build/prover/ostrel-prove" "$cache/main_0001.zkey" "$work/witness.wtns" \
    "$work/proof.json" "$work/public.json"
done
node "$snarkjs" groth16 verify "$cache/verification_key.json" "$work/public.json" "$work/proof.json" |
  grep -q "OK!" || { echo "login_circuit: snarkjs rejects ostrel-prove's proof" >&2; exit 1; }
if [[ $with_snarkjs == 1 ]]; then
  measure "snarkjs groth16 prove" node "$snarkjs" groth16 prove "$cache/main_0001.zkey" \
    "$work/witness.wtns" "$work/sproof.json" "$work/spublic.json"
  node "$snarkjs" groth16 verify "$cache/verification_key.json" "$work/spublic.json" "$work/sproof.json" |
    grep -q "OK!" || { echo "login_circuit: snarkjs rejects its own proof" >&2; exit 1; }
  cmp -s "$work/public.json" "$work/spublic.json" ||
    { echo "login_circuit: the two provers disagree on the public signals" >&2; exit 1; }
fi
log "proofs verified with snarkjs; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
