#!/usr/bin/env bash
# Times ostrel-prove against snarkjs's Groth16 prover on the same key and
# witness: `snarkjs groth16 prove` run as a command, and snarkjs's
# groth16.prove called repeatedly inside one node process (after a warm-up
# call). Reports medians of interleaved runs, the speed-up ratios, and peak
# resident memory (/usr/bin/time) against the .zkey size.
#
# Circuits: a chain of rounds, each a Poseidon(2) hash of the previous value
# and a 254-bit decomposition of the result (773 constraints per round, a
# third of the witness 0/1 values, the rest full-size field elements, like
# circuits that hash and take bytes apart), with as many rounds as fit a
# domain of 2^k. They are compiled once with the pinned circom (circomlib from
# circom/node_modules) into a cache outside the repository, together with
# their witness.
#
# Keys: 2^12 from snarkjs's own ceremony (powers of tau 2^12, groth16 setup,
# one phase-2 contribution; cached); larger sizes from ostrel-setup (the
# development set-up; snarkjs's ceremony takes tens of minutes there), or from
# a key given with --zkey. A size with no key is skipped with a note.
#
# usage: bench/prove_vs_snarkjs.sh [--runs N] [--calls N] [--zkey K=PATH] [k ...]
#   k              domain exponents (default: 12 16 18)
#   --runs N       interleaved rounds of the three measurements (default 3)
#   --calls N      groth16.prove calls timed per in-process round (default 3)
#   --zkey K=PATH  proving key to use for 2^K (made for this script's circuit
#                  for 2^K, whose witness comes from the cache)
# environment: OSTREL_PROVE_BIN (default build/release/prover/ostrel-prove),
#              OSTREL_SETUP_BIN (default build/release/setup/ostrel-setup),
#              OSTREL_VERIFY_BIN (default build/release/verifier/ostrel-verify),
#              OSTREL_BENCH_CACHE (default ~/.cache/ostrel-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prove_bin=${OSTREL_PROVE_BIN:-$root/build/release/prover/ostrel-prove}
setup_bin=${OSTREL_SETUP_BIN:-$root/build/release/setup/ostrel-setup}
verify_bin=${OSTREL_VERIFY_BIN:-$root/build/release/verifier/ostrel-verify}
cache=${OSTREL_BENCH_CACHE:-$HOME/.cache/ostrel-bench}
compiler=$root/node_modules/circom2/cli.js
snarkjs_dir=$root/node_modules/snarkjs
snarkjs=$snarkjs_dir/cli.js
circomlib=$root/circom/node_modules/circomlib/circuits

runs=3
calls=3
sizes=()
declare -A given_keys=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --calls) calls=$2; shift ;;
    --zkey) given_keys[${2%%=*}]=${2#*=}; shift ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[[ ${#sizes[@]} -gt 0 ]] || sizes=(12 16 18)

for f in "$prove_bin" "$verify_bin" "$compiler" "$snarkjs" "$circomlib/poseidon.circom" /usr/bin/time; do
  [[ -e $f ]] || { echo "prove_vs_snarkjs: missing $f" >&2; exit 1; }
done

log() { echo "prove_vs_snarkjs: $*" >&2; }
quiet() {
  local out
  out=$(mktemp)
  "$@" >"$out" 2>&1 || { cat "$out" >&2; rm -f "$out"; return 1; }
  rm -f "$out"
}

# The circuit source for `rounds` rounds.
circuit_source() {
  cat <<CIRCUIT
pragma circom 2.0.0;
include "circomlib/poseidon.circom";
include "circomlib/bitify.circom";
template Bench(rounds) {
    signal input seed;
    signal input salt;
    signal output out;
    component h[rounds];
    component bits[rounds];
    signal acc[rounds + 1];
    acc[0] <== seed;
    for (var i = 0; i < rounds; i++) {
        h[i] = Poseidon(2);
        h[i].inputs[0] <== acc[i];
        h[i].inputs[1] <== salt + i;
        bits[i] = Num2Bits(254);
        bits[i].in <== h[i].out;
        acc[i + 1] <== h[i].out;
    }
    out <== acc[rounds];
}
component main = Bench($1);
CIRCUIT
}

# Compiles the circuit for 2^k into $cache/prove-<k> with its witness, unless
# the cached copy was made from the same source, library and compiler.
prepare_circuit() {
  local k=$1 dir=$cache/prove-$1
  local rounds=$((((1 << k) - 16) / 773))
  local source stamp
  source=$(circuit_source "$rounds")
  stamp=$( (printf '%s' "$source"; cat "$circomlib/poseidon.circom" "$circomlib/bitify.circom" \
    "$root/node_modules/circom2/package.json") | sha256sum | cut -d' ' -f1)
  if [[ -f $dir/.source-sha256 && $(<"$dir/.source-sha256") == "$stamp" && -f $dir/witness.wtns ]]; then
    return
  fi
  log "compiling the 2^$k circuit ($rounds rounds) into $dir (once)"
  rm -rf "$dir"
  mkdir -p "$dir"
  # circom reads only files below its working directory: copy the library in.
  cp -r "$circomlib" "$dir/circomlib"
  printf '%s\n' "$source" >"$dir/bench.circom"
  (cd "$dir" && quiet node "$compiler" bench.circom --r1cs --wasm -o .)
  printf '{ "seed": "12345678901234567890", "salt": "42" }\n' >"$dir/input.json"
  quiet node "$dir/bench_js/generate_witness.js" "$dir/bench_js/bench.wasm" "$dir/input.json" \
    "$dir/witness.wtns"
  printf '%s' "$stamp" >"$dir/.source-sha256"
}

# Prints the path of the proving key for 2^k (making it when needed), or
# nothing when there is none.
prepare_key() {
  local k=$1 dir=$cache/prove-$1
  if [[ -n ${given_keys[$k]:-} ]]; then
    echo "${given_keys[$k]}"
    return
  fi
  if ((k == 12)); then
    local ptau=$cache/ptau/pot12_final.ptau
    if [[ ! -f $ptau ]]; then
      log "snarkjs powers of tau 2^12 into $ptau (once; minutes)"
      mkdir -p "$cache/ptau"
      quiet node "$snarkjs" powersoftau new bn128 12 "$cache/ptau/pot12_0000.ptau"
      quiet node "$snarkjs" powersoftau contribute "$cache/ptau/pot12_0000.ptau" \
        "$cache/ptau/pot12_0001.ptau" --name=bench -e=ostrel-bench-entropy-12
      quiet node "$snarkjs" powersoftau prepare phase2 "$cache/ptau/pot12_0001.ptau" "$ptau.tmp"
      mv "$ptau.tmp" "$ptau"
      rm -f "$cache/ptau/pot12_0000.ptau" "$cache/ptau/pot12_0001.ptau"
    fi
    if [[ ! -f $dir/snarkjs.zkey || $dir/snarkjs.zkey -ot $dir/bench.r1cs ]]; then
      log "snarkjs groth16 setup for 2^12"
      quiet node "$snarkjs" groth16 setup "$dir/bench.r1cs" "$ptau" "$dir/snarkjs_0.zkey"
      quiet node "$snarkjs" zkey contribute "$dir/snarkjs_0.zkey" "$dir/snarkjs.zkey.tmp" \
        --name=bench -e=ostrel-bench-phase2
      quiet node "$snarkjs" zkey export verificationkey "$dir/snarkjs.zkey.tmp" \
        "$dir/snarkjs.vkey.json"
      mv "$dir/snarkjs.zkey.tmp" "$dir/snarkjs.zkey"
      rm -f "$dir/snarkjs_0.zkey"
    fi
    echo "$dir/snarkjs.zkey"
    return
  fi
  if [[ ! -x $setup_bin ]]; then
    log "no key for 2^$k: $setup_bin is not built and no --zkey $k=PATH was given"
    return
  fi
  if [[ ! -f $dir/setup.zkey || $dir/setup.zkey -ot $dir/bench.r1cs || $dir/setup.zkey -ot $setup_bin ]]; then
    log "ostrel-setup key for 2^$k"
    quiet "$setup_bin" "$dir/bench.r1cs" "$dir/setup.zkey" "$dir/setup.vkey.json"
  fi
  echo "$dir/setup.zkey"
}

# "wall-seconds peak-KiB" of one command.
measure() {
  local out
  out=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null 2>&1 || { cat "$out" >&2; rm -f "$out"; return 1; }
  tail -n 1 "$out"
  rm -f "$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# groth16.prove in one node process: one warm-up call, then `calls` timed
# calls; prints the median seconds per call.
cat >"$work/inprocess.cjs" <<'JS'
const [snarkjsDir, zkey, wtns, calls] = process.argv.slice(2);
const snarkjs = require(snarkjsDir);
(async () => {
  await snarkjs.groth16.prove(zkey, wtns);
  const times = [];
  for (let i = 0; i < Number(calls); i++) {
    const start = process.hrtime.bigint();
    await snarkjs.groth16.prove(zkey, wtns);
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)].toFixed(3));
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
JS

summary=()
for k in "${sizes[@]}"; do
  prepare_circuit "$k"
  dir=$cache/prove-$k
  key=$(prepare_key "$k")
  if [[ -z $key ]]; then
    summary+=("2^$k: NOT MEASURED (no proving key)")
    continue
  fi
  wtns=$dir/witness.wtns
  vkey=${key%.zkey}.vkey.json
  zkey_bytes=$(stat -c %s "$key")
  constraints=$(node "$snarkjs" r1cs info "$dir/bench.r1cs" 2>/dev/null | sed -n 's/.*# of Constraints: //p')

  # The proof must verify before anything is timed.
  "$prove_bin" "$key" "$wtns" "$work/proof.json" "$work/public.json"
  if [[ -f $vkey ]]; then
    "$verify_bin" "$vkey" "$work/public.json" "$work/proof.json" >/dev/null ||
      { log "2^$k: ostrel-prove's proof does not verify"; exit 1; }
  fi

  : >"$work/ours"; : >"$work/ours_rss"; : >"$work/cmd"; : >"$work/cmd_rss"; : >"$work/inproc"
  for ((i = 1; i <= runs; i++)); do
    read -r o_s o_kib < <(measure "$prove_bin" "$key" "$wtns" "$work/p.json" "$work/q.json")
    read -r c_s c_kib < <(measure node "$snarkjs" groth16 prove "$key" "$wtns" "$work/sp.json" "$work/sq.json")
    p_s=$(node "$work/inprocess.cjs" "$snarkjs_dir" "$key" "$wtns" "$calls")
    log "2^$k round $i: ostrel-prove ${o_s} s (${o_kib} KiB), snarkjs command ${c_s} s (${c_kib} KiB), in-process ${p_s} s"
    echo "$o_s" >>"$work/ours"; echo "$o_kib" >>"$work/ours_rss"
    echo "$c_s" >>"$work/cmd"; echo "$c_kib" >>"$work/cmd_rss"; echo "$p_s" >>"$work/inproc"
  done
  o=$(median <"$work/ours"); c=$(median <"$work/cmd"); p=$(median <"$work/inproc")
  o_rss=$(sort -n "$work/ours_rss" | tail -n 1); c_rss=$(sort -n "$work/cmd_rss" | tail -n 1)
  summary+=("$(awk -v k="$k" -v n="$constraints" -v z="$zkey_bytes" -v o="$o" -v c="$c" -v p="$p" \
    -v orss="$o_rss" -v crss="$c_rss" -v key="$(basename "$key")" 'BEGIN {
      printf "2^%s (%s constraints, %s, .zkey %.1f MiB): ostrel-prove %.3f s; snarkjs command %.3f s (%.1fx); ", k, n, key, z / 1048576, o, c, c / o;
      printf "snarkjs in-process %.3f s (%.1fx); peak RSS ostrel-prove %.1f MiB = %.2fx .zkey, snarkjs command %.1f MiB", p, p / o, orss / 1024, orss * 1024 / z, crss / 1024 }')")
done

echo
echo "medians of $runs interleaved rounds on $(nproc) processors (in-process: median of $calls calls after a warm-up):"
for line in "${summary[@]}"; do echo "  $line"; done
