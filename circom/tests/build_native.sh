#!/usr/bin/env bash
# Builds a circuit's native witness generator into the compiled
# circuit's directory with `ostrel-circuit-runner build-witness`, the way an
# operator does. The runner keys the build on the circuit and the tools, so
# later test runs find it up to date and pay nothing.
#
#   build_native.sh <runner> <toolchain bin dir> <templates dir> <compiled circuit dir>
set -euo pipefail

runner=$1
toolchain_bin=$2
templates=$3
circuit=$4
for tool in g++ nasm; do
  command -v "$tool" >/dev/null || { echo "build_native: $tool is missing; run scripts/bootstrap.sh" >&2; exit 1; }
done
PATH="$toolchain_bin:$PATH" exec "$runner" build-witness --templates "$templates" --circuit "$circuit"
