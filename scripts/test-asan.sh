#!/usr/bin/env bash
# Runs the tests of the service and of the libraries that read outside input
# under AddressSanitizer and UndefinedBehaviorSanitizer (the `asan` preset,
# build/asan); docs/testing.md says which tests and why. scripts/test.sh runs
# it after the release suite. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/npm-deps.sh
# core (UUIDs, JSON), login (tokens, signing keys), server (HTTP, request
# bodies, jobs, toolchain output, the fault campaign), formats (.zkey, .wtns,
# .r1cs and the JSON files), verifier and every kept fuzz input.
asan_targets=(ostrel-server ostrel_core_tests ostrel_login_tests ostrel_server_tests
  ostrel_formats_tests ostrel_verifier_tests fuzz_replays)
cmake --preset asan -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build --preset asan --target "${asan_targets[@]}"
ctest --preset asan -L '^(core|login|server|formats|verifier|fuzz)$'
