#!/usr/bin/env bash
# Times one Groth16 verification of the example key and proof with snarkjs
# (groth16.verify called in a loop inside one node process) and with our
# verifier (the BM_Verify benchmark), pinned to one core and interleaved,
# and prints the per-call times and their ratio.
#
# usage: bench/verify_vs_snarkjs.sh [build-dir]     (default: build/release)
# environment: ROUNDS (interleaved rounds, default 5), CPU (core, default 0),
#              CALLS (snarkjs calls timed per round, default 40)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${ROUNDS:-5}
cpu=${CPU:-0}
calls=${CALLS:-40}
data=$root/testdata/groth16

bench=$build/verifier/ostrel_verifier_bench
key=$data/verification_key.json
proof=$data/proof1.json
public=$data/public1.json
snarkjs=$root/node_modules/snarkjs

for f in "$bench" "$key" "$proof" "$public"; do
  [[ -e $f ]] || { echo "missing $f" >&2; exit 1; }
done
[[ -d $snarkjs ]] || { echo "missing $snarkjs (run scripts/npm-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Milliseconds per groth16.verify call, after a warm-up, in one node process.
cat >"$work/snarkjs_verify.cjs" <<'JS'
const [snarkjsDir, keyPath, publicPath, proofPath, calls] = process.argv.slice(2);
const snarkjs = require(snarkjsDir);
const fs = require("fs");
const vk = JSON.parse(fs.readFileSync(keyPath, "utf8"));
const pub = JSON.parse(fs.readFileSync(publicPath, "utf8"));
const proof = JSON.parse(fs.readFileSync(proofPath, "utf8"));
(async () => {
  for (let i = 0; i < 5; i++) {
    if (!(await snarkjs.groth16.verify(vk, pub, proof))) throw new Error("proof rejected");
  }
  const n = Number(calls);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await snarkjs.groth16.verify(vk, pub, proof);
  const end = process.hrtime.bigint();
  console.log((Number(end - start) / n / 1e6).toFixed(4));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
JS

ours_ms() {
  taskset -c "$cpu" "$bench" --benchmark_filter='^BM_Verify$' --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_Verify"/ { t = $3; u = $5; gsub(/"/, "", u);
      if (u == "us") t /= 1000; else if (u == "ns") t /= 1e6; else if (u == "s") t *= 1000;
      printf "%.4f\n", t }'
}

snarkjs_ms() {
  taskset -c "$cpu" node "$work/snarkjs_verify.cjs" "$snarkjs" "$key" "$public" "$proof" "$calls"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/ours"
: >"$work/snarkjs"
for ((i = 1; i <= rounds; i++)); do
  o=$(ours_ms)
  s=$(snarkjs_ms)
  echo "round $i: ours ${o} ms, snarkjs ${s} ms"
  echo "$o" >>"$work/ours"
  echo "$s" >>"$work/snarkjs"
done
o=$(median <"$work/ours")
s=$(median <"$work/snarkjs")
echo "median per call: ours ${o} ms, snarkjs ${s} ms (core $cpu, $rounds rounds)"
awk -v o="$o" -v s="$s" 'BEGIN { printf "ratio (snarkjs / ours): %.1fx\n", s / o }'
