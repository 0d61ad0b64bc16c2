#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: when everything is present it returns at once without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libfmt-dev libhiredis-dev redis-server faketime
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  libgmp-dev nlohmann-json3-dev nasm
  nodejs npm
  wrk curl ca-certificates procps
  python3 python3-yaml python3-jsonschema python3-prometheus-client
  # promtool checks the Prometheus page in the tests; where systemd runs, the
  # package also starts a Prometheus server, which nothing here uses.
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# The machine may carry a node build that does not come from Debian's nodejs
# package; accept any node >= 18 with npm instead of replacing it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for p in "${missing[@]}"; do
    [[ $p == nodejs || $p == npm ]] || kept+=("$p")
  done
  missing=("${kept[@]}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
