#!/usr/bin/env bash
# Times ostrel-setup (wall clock and peak resident memory) on generated
# circuits of about 2^12, 2^16 and 2^18 constraints, and optionally snarkjs's
# ceremony path (powers of tau, prepare phase 2, groth16 setup, one phase-2
# contribution, verification key export) for comparison.
#
# The circuits are a chain s[i] = s[i−1]·s[i−2] + x with 2^k − 8 constraints,
# so that the rows (constraints, public signals, constant) fit a domain of
# 2^k; like real circuits, almost every wire appears in A, B and C (which
# decides the work: one G1 point per wire for each of A, B and C, one G2
# point per wire for B).
# They are compiled once with the pinned circom into a cache outside the
# repository and reused while their source stays the same.
#
# usage: bench/setup_bench.sh [--snarkjs] [--runs N] [--threads N] [k ...]
#   k            domain exponents to time (default: 12 16 18)
#   --snarkjs    also time snarkjs's ceremony path for each k (minutes at 12,
#                far longer from 16 on)
#   --runs N     ostrel-setup runs per size; the median is printed (default 3)
#   --threads N  passed to ostrel-setup (default: one per hardware thread)
# environment: OSTREL_SETUP_BIN (default build/release/setup/ostrel-setup),
#              OSTREL_BENCH_CACHE (default ~/.cache/ostrel-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
setup_bin=${OSTREL_SETUP_BIN:-$root/build/release/setup/ostrel-setup}
cache=${OSTREL_BENCH_CACHE:-$HOME/.cache/ostrel-bench}
compiler=$root/node_modules/circom2/cli.js
snarkjs=$root/node_modules/snarkjs/cli.js

with_snarkjs=0
runs=3
threads=()
sizes=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --snarkjs) with_snarkjs=1 ;;
    --runs) runs=$2; shift ;;
    --threads) threads=(--threads "$2"); shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[[ ${#sizes[@]} -gt 0 ]] || sizes=(12 16 18)

for f in "$setup_bin" "$compiler" "$snarkjs" /usr/bin/time; do
  [[ -e $f ]] || { echo "setup_bench: missing $f" >&2; exit 1; }
done

# Compiles the chain circuit for 2^k rows into $cache/chain-<k> unless the
# cached copy was made from the same source and compiler.
compile() {
  local k=$1 dir=$cache/chain-$1
  local n=$(((1 << k) - 9))  # n + 1 constraints, 2 public signals, the constant
  local source
  source=$(cat <<EOF
pragma circom 2.0.0;
template Chain(n) {
  signal input x;
  signal input y;
  signal output out;
  signal s[n];
  s[0] <== x * y;
  s[1] <== s[0] * y;
  for (var i = 2; i < n; i++) { s[i] <== s[i-1] * s[i-2] + x; }
  out <== s[n-1] * y;
}
component main {public [x]} = Chain($n);
EOF
)
  local key
  key=$( (printf '%s' "$source"; cat "$root/node_modules/circom2/package.json") | sha256sum | cut -d' ' -f1)
  if [[ -f $dir/.source-sha256 && $(<"$dir/.source-sha256") == "$key" && -f $dir/chain.r1cs ]]; then
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  printf '%s\n' "$source" >"$dir/chain.circom"
  echo "setup_bench: compiling the 2^$k circuit into $dir (once)" >&2
  (cd "$dir" && node "$compiler" chain.circom --r1cs -o . >/dev/null)
  printf '%s' "$key" >"$dir/.source-sha256"
}

# "wall-seconds peak-KiB cpu-seconds" of one command (its output discarded).
# The CPU time (user + system) is the steadier figure on a shared machine.
measure() {
  local out
  out=$(mktemp)
  /usr/bin/time -f '%e %M %U %S' -o "$out" "$@" >/dev/null 2>&1 || { cat "$out" >&2; rm -f "$out"; return 1; }
  tail -n 1 "$out" | awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }'
  rm -f "$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-6s %12s %8s %8s %9s %9s %9s\n' "k" "constraints" "wires" "domain" "wall s" "cpu s" "peak MiB"
for k in "${sizes[@]}"; do
  compile "$k"
  r1cs=$cache/chain-$k/chain.r1cs
  times=()
  cpus=()
  peak=0
  line=""
  for ((i = 0; i < runs; i++)); do
    read -r secs kib cpu < <(measure "$setup_bin" "${threads[@]}" "$r1cs" "$work/key.zkey" "$work/vk.json")
    times+=("$secs")
    cpus+=("$cpu")
    ((kib > peak)) && peak=$kib
  done
  line=$("$setup_bin" "${threads[@]}" "$r1cs" "$work/key.zkey" "$work/vk.json" 2>/dev/null)
  constraints=$(sed -E 's/^ostrel-setup: ([0-9]+) constraints.*/\1/' <<<"$line")
  wires=$(sed -E 's/.* ([0-9]+) wires.*/\1/' <<<"$line")
  domain=$(sed -E 's/.*domain ([0-9]+);.*/\1/' <<<"$line")
  med=$(printf '%s\n' "${times[@]}" | median)
  med_cpu=$(printf '%s\n' "${cpus[@]}" | median)
  printf '%-6s %12s %8s %8s %9s %9s %9s\n' "2^$k" "$constraints" "$wires" "$domain" "$med" \
    "$med_cpu" "$((peak / 1024))"

  if ((with_snarkjs)); then
    # The ceremony path, one step at a time, with the smallest powers of tau
    # that fit (prepare phase 2 adds the power above for the H points).
    p=$k
    total=0
    total_cpu=0
    speak=0
    for step in \
      "ptau-new:powersoftau new bn128 $p $work/pot0.ptau" \
      "ptau-contribute:powersoftau contribute $work/pot0.ptau $work/pot1.ptau --name=bench -e=bench" \
      "ptau-prepare:powersoftau prepare phase2 $work/pot1.ptau $work/pot.ptau" \
      "groth16-setup:groth16 setup $r1cs $work/pot.ptau $work/k0.zkey" \
      "zkey-contribute:zkey contribute $work/k0.zkey $work/k1.zkey --name=bench -e=bench" \
      "export-vk:zkey export verificationkey $work/k1.zkey $work/snarkjs_vk.json"; do
      name=${step%%:*}
      # shellcheck disable=SC2086
      read -r secs kib cpu < <(measure node "$snarkjs" ${step#*:})
      printf '       snarkjs %-16s %8s s wall %8s s cpu %6s MiB\n' "$name" "$secs" "$cpu" \
        "$((kib / 1024))"
      total=$(awk -v a="$total" -v b="$secs" 'BEGIN { print a + b }')
      total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
      ((kib > speak)) && speak=$kib
    done
    printf '       snarkjs %-16s %8s s wall %8s s cpu %6s MiB\n' "total" "$total" "$total_cpu" \
      "$((speak / 1024))"
    rm -f "$work"/*.ptau "$work"/k0.zkey "$work"/k1.zkey
  fi
done
