#!/usr/bin/env bash
# Builds everything and runs every test, then the tests of the service and of
# the input-reading libraries again under the sanitizers (scripts/test-asan.sh).
# Works on a fresh Debian 12 machine: installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/npm-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
./scripts/test-asan.sh
