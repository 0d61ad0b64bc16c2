#!/usr/bin/env bash
# DEVELOPMENT set-up of the login circuit (circom/login: the token's RS256
# signature, nonce, audience and address) into artifacts/login/: compiled
# circuit, proving key and verification key from ostrel-setup, and the
# circuit's native witness generator (scripts/setup-circuit.sh says what is
# made and why the keys are for development only). The compilation takes a few
# minutes and about 2.3 GB of memory, the key about half a minute and 470 MB of
# disk, the native witness generator about four minutes, once per circuit
# (figures in circom/login/README.md).
#
# Usage: scripts/setup-login.sh [build-dir]   (default build/release; needs the build)
# Honours OSTREL_ARTIFACTS_ROOT, OSTREL_TEMPLATES_ROOT and OSTREL_WITNESS_GENERATOR
# like the service (see scripts/setup-circuit.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./scripts/setup-circuit.sh "${OSTREL_TEMPLATES_ROOT:-circom/login}" \
  "${OSTREL_ARTIFACTS_ROOT:-artifacts/login}" "$@"
