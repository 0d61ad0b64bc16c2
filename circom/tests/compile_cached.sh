#!/usr/bin/env bash
# Compiles the example circuit the way the service does, into a cache
# directory that later test runs reuse while the sources stay the same.
#
#   compile_cached.sh <circom dir> <output dir>
#
# The service runs `circom <templates>/main.circom --r1cs --wasm --sym -o <out>`
# with the parent of the templates directory as working directory, after
# creating <out>; this does the same with the pinned WebAssembly compiler.
set -euo pipefail

circom_dir=$(cd "$1" && pwd)
out=$2
root=$(dirname "$circom_dir")
compiler=$root/node_modules/circom2/cli.js

if [[ ! -f $compiler ]]; then
  echo "compile_cached: $compiler is missing; run scripts/npm-deps.sh" >&2
  exit 1
fi
if [[ ! -d $circom_dir/node_modules/circomlib/circuits ]]; then
  echo "compile_cached: $circom_dir/node_modules/circomlib is missing; run scripts/npm-deps.sh" >&2
  exit 1
fi

# Anything that changes the compiled circuit changes the key.
key=$(cat "$circom_dir"/templates/*.circom "$circom_dir/package-lock.json" \
  "$root/node_modules/circom2/package.json" | sha256sum | cut -d' ' -f1)
stamp=$out/.source-sha256
if [[ -f $stamp && $(<"$stamp") == "$key" && -f $out/main_js/main.wasm ]]; then
  echo "compile_cached: $out is up to date"
  exit 0
fi

rm -rf "$out"
mkdir -p "$out"
echo "compile_cached: compiling templates/main.circom into $out"
start=$(date +%s%N)
(cd "$circom_dir" && node "$compiler" templates/main.circom --r1cs --wasm --sym -o "$out")
echo "compile_cached: compiled in $((($(date +%s%N) - start) / 1000000)) ms"
printf '%s' "$key" >"$stamp"
