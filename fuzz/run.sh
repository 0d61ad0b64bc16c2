#!/usr/bin/env bash
# Builds every fuzz target with clang 19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (the `fuzz` preset, into build/fuzz) and runs
# them, each for the given number of seconds (default 60), FUZZ_JOBS of them
# at a time (default 1; one process each). Then prints a table: target, executions, crashes
# (inputs that crashed, leaked, timed out or ran out of memory), coverage
# (edges and features at the end) and corpus size.
#
#   fuzz/run.sh [seconds-per-target] [target...]
#
# Each target starts from its kept corpus (fuzz/corpus/<target>, read only)
# plus what earlier runs found (build/fuzz/corpus/<target>). A crashing input
# is written to build/fuzz/artifacts/<target>/; the run of that target stops
# there, the others still run, and the script exits with status 1. Keep a fixed
# crash's input in fuzz/corpus/<target>/ as a regression case. Logs are in
# build/fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: fuzz/run.sh [seconds-per-target] [target...]" >&2
  exit 2
fi
all_targets=(http_request json_body login_token status_path signing_key verification_key proof
  public_signals zkey wtns r1cs)
targets=("${@:-${all_targets[@]}}")

# clang 19 with its sanitizer and libFuzzer runtimes, and the symbolizer for
# readable stack traces; the normal build does not need them.
packages=(clang-19 libclang-rt-19-dev libfuzzer-19-dev llvm-19)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
./scripts/bootstrap.sh

echo "fuzz: building the targets (build/fuzz)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=$root/build/fuzz
mkdir -p "$out/logs"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
# Per-target options: the HTTP target needs room for over-long headers.
max_len() {
  case $1 in
    http_request) echo 32768 ;;
    zkey) echo 65536 ;;
    *) echo 8192 ;;
  esac
}

for t in "${targets[@]}"; do
  if [[ ! -x $out/fuzz/fuzz_$t ]]; then
    echo "fuzz: no target $t" >&2
    exit 2
  fi
done

# The inputs kept for a target that crashed, leaked, timed out or ran out of
# memory (libFuzzer also keeps slow units, which are not failures).
failures() {
  find "$out/artifacts/$1" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l
}

# Runs one target; its exit status and new crash count go to logs/<t>.status.
run_target() {
  local t=$1 log=$out/logs/$1.log dict=() before status
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  [[ -f fuzz/dict/$t.dict ]] && dict=("-dict=fuzz/dict/$t.dict")
  before=$(failures "$t")
  set +e
  "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    "${dict[@]}" "$out/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  set -e
  echo "$status $(($(failures "$t") - before))" >"$out/logs/$t.status"
}

jobs=${FUZZ_JOBS:-1}
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzz: $t for ${seconds}s"
  run_target "$t" &
  running=$((running + 1))
done
wait

declare -A execs crashes cov ft corp
failed=0
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  read -r status crashes[$t] <"$out/logs/$t.status"
  if ((status != 0)); then
    failed=1
    ((crashes[$t] == 0)) && crashes[$t]="exit $status"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*property failed)' "$log" | head -3 | sed "s/^/fuzz: $t: /" >&2 || true
  fi
  execs[$t]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 || true)
  cov[$t]=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft[$t]=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp[$t]=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
done

printf '\n%-18s %12s %10s %10s %10s %8s\n' target executions crashes "cov-edges" features corpus
for t in "${targets[@]}"; do
  printf '%-18s %12s %10s %10s %10s %8s\n' "$t" "${execs[$t]:-?}" "${crashes[$t]}" \
    "${cov[$t]:-?}" "${ft[$t]:-?}" "${corp[$t]:-?}"
done
exit $failed
