#!/usr/bin/env bash
# Runs the tests of the service and of the libraries that read outside input
# under AddressSanitizer and UndefinedBehaviorSanitizer (docs/testing.md says
# which and why). Installs what is missing first; about 20 minutes from clean
# on two cores, which is why CI does not run it yet.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/npm-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ostrel-server ostrel-circuit-runner ostrel-setup

# The asan preset, limited to the tests of core (UUIDs, JSON), shared (tokens,
# signing keys), server (HTTP, request bodies, jobs), circuit-runner (toolchain
# output), formats (.zkey, .wtns, .r1cs and the JSON files), verifier, prover,
# setup and the fuzz corpora. Left out: the BN254 arithmetic, the example circuit and the
# end-to-end proof, whose inputs are our own.
asan_targets=(ostrel_core_tests ostrel_shared_tests ostrel_server_tests ostrel_circuit_runner_tests
  ostrel_formats_tests ostrel_verifier_tests ostrel_prover_tests ostrel_prover_program_tests ostrel_setup_tests
  ostrel_setup_key_tests ostrel_setup_example_tests fuzz_replays)
cmake --preset asan -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build --preset asan --target "${asan_targets[@]}"
ctest --preset asan -L '^(core|shared|server|circuit-runner|formats|verifier|prover|setup|fuzz)$'
