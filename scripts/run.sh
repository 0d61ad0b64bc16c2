#!/usr/bin/env bash
# Builds the service and runs it in the foreground on 0.0.0.0:8080 (settings
# come from OSTREL_* variables; see docs/operations.md).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
echo "==> building ostrel-server"
cmake --preset release >/dev/null
cmake --build --preset release --target ostrel-server
exec ./build/release/server/ostrel-server
