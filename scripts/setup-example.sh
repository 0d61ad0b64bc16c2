#!/usr/bin/env bash
# DEVELOPMENT set-up of the example circuit (circom/templates, a plumbing
# example that does not check the token) into artifacts/: compiled circuit,
# proving key and verification key from ostrel-setup (scripts/setup-circuit.sh
# says what is made and why the keys are for development only). About a minute.
#
# Usage: scripts/setup-example.sh [build-dir]   (default build/release; needs the build)
# Honours OSTREL_ARTIFACTS_ROOT and OSTREL_TEMPLATES_ROOT like the service.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./scripts/setup-circuit.sh "${OSTREL_TEMPLATES_ROOT:-circom/templates}" \
  "${OSTREL_ARTIFACTS_ROOT:-artifacts}" "$@"
