#!/usr/bin/env bash
# Installs the pinned node packages (circom 2, snarkjs) from package-lock.json.
# Idempotent: skipped when node_modules already matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

stamp=node_modules/.package-lock.json
if [[ -f $stamp && ! package-lock.json -nt $stamp ]]; then
  exit 0
fi
echo "npm-deps: installing circom2 and snarkjs"
npm ci --no-audit --no-fund --loglevel=error
touch "$stamp"
