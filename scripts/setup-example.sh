#!/usr/bin/env bash
# DEVELOPMENT set-up of the example circuit (circom/templates, a plumbing
# example that does not check the token) into artifacts/: compiled circuit,
# proving key and verification key from ostrel-setup, and its native witness
# generator in ARTIFACTS/circuits/main/main_cpp/ (scripts/setup-circuit.sh
# says what is made and why the keys are for development only).
#
# Usage: scripts/setup-example.sh [build-dir]   (default build/release; needs the build)
# Honours OSTREL_ARTIFACTS_ROOT, OSTREL_TEMPLATES_ROOT and OSTREL_WITNESS_GENERATOR
# like the service (see scripts/setup-circuit.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
templates=${OSTREL_TEMPLATES_ROOT:-circom/templates}
artifacts=${OSTREL_ARTIFACTS_ROOT:-artifacts}
exec ./scripts/setup-circuit.sh "$templates" "$artifacts" "$build"
