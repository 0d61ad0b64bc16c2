#!/usr/bin/env bash
# Compiles a circuit the way the service does, into a cache directory that
# later test runs reuse while the sources stay the same.
#
#   compile_cached.sh <circom dir> <output dir> [templates dir name]
#
# The templates directory is <circom dir>/<name> (default: templates, the
# example circuit; login for the login circuit). The service runs
# `circom <templates>/main.circom --r1cs --wasm --sym -o <out>` with the parent
# of the templates directory as working directory, after creating <out>; this
# does the same with the pinned WebAssembly compiler, and prints the
# compiler's statistics and /usr/bin/time's figures when it compiles.
set -euo pipefail

circom_dir=$(cd "$1" && pwd)
out=$2
templates=${3:-templates}
root=$(dirname "$circom_dir")
compiler=$root/node_modules/circom2/cli.js

if [[ ! -f $compiler ]]; then
  echo "compile_cached: $compiler is missing; run scripts/npm-deps.sh" >&2
  exit 1
fi
for library in circomlib/circuits @zk-email/circuits/lib/circomlib/circuits; do
  if [[ ! -d $circom_dir/node_modules/$library ]]; then
    echo "compile_cached: $circom_dir/node_modules/$library is missing; run scripts/npm-deps.sh" >&2
    exit 1
  fi
done

# Anything that changes the compiled circuit changes the key.
key=$(cat "$circom_dir/$templates"/*.circom "$circom_dir/package-lock.json" \
  "$root/node_modules/circom2/package.json" | sha256sum | cut -d' ' -f1)
stamp=$out/.source-sha256
if [[ -f $stamp && $(<"$stamp") == "$key" && -f $out/main_js/main.wasm ]]; then
  echo "compile_cached: $out is up to date"
  exit 0
fi

rm -rf "$out"
mkdir -p "$out"
echo "compile_cached: compiling $templates/main.circom into $out"
start=$(date +%s%N)
time=()
[[ -x /usr/bin/time ]] && time=(/usr/bin/time -v)
(cd "$circom_dir" && "${time[@]}" node "$compiler" "$templates/main.circom" --r1cs --wasm --sym -o "$out") \
  2>&1 | grep -Ev '^\s+(Average|Major|Minor|Voluntary|Involuntary|Swaps|File system|Socket|Signals|Page size)'
echo "compile_cached: compiled in $((($(date +%s%N) - start) / 1000000)) ms"
printf '%s' "$key" >"$stamp"
