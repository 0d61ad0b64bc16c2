#!/usr/bin/env bash
# Builds everything and runs every test; then runs the tests of the service and
# of the libraries that read outside input again under AddressSanitizer and
# UndefinedBehaviorSanitizer (docs/testing.md says why not all of them). Works
# on a fresh Debian 12 machine: installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/npm-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release

# The asan preset, limited to the tests of core (UUIDs, JSON), shared (tokens,
# signing keys), server (HTTP, request bodies, jobs), circuit-runner (toolchain
# output), verifier (proof files), prover (.zkey, .wtns), setup (.r1cs) and the
# fuzz corpora. Left out: the BN254 arithmetic, the example circuit and the
# end-to-end proof, whose inputs are our own.
asan_targets=(ostrel_core_tests ostrel_shared_tests ostrel_server_tests ostrel_circuit_runner_tests
  ostrel_verifier_tests ostrel_prover_tests ostrel_prover_program_tests ostrel_setup_tests
  ostrel_setup_key_tests ostrel_setup_example_tests fuzz_replays)
cmake --preset asan -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build --preset asan --target "${asan_targets[@]}"
ctest --preset asan -L '^(core|shared|server|circuit-runner|verifier|prover|setup|fuzz)$'
