#!/usr/bin/env bash
# Installs the pinned node packages from the lock files: the toolchain and test
# oracles (circom 2, snarkjs, circomlibjs) at the root, the circuits'
# libraries (circomlib, @zk-email/circuits) in circom/, beside the templates,
# because the WebAssembly compiler only opens included files below its working
# directory, and the OpenAPI linter (@redocly/cli) in docs/.
# Idempotent: a directory is skipped when its node_modules matches its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

install() {
  local dir=$1 what=$2
  local stamp=$dir/node_modules/.package-lock.json
  if [[ -f $stamp && ! $dir/package-lock.json -nt $stamp ]]; then
    return 0
  fi
  if [[ -L $dir/node_modules ]]; then
    # A link to a tree shared with other checkouts: `npm ci` would empty the
    # shared tree under everyone using it. Leave it to its owner.
    echo "npm-deps: $dir/node_modules is a link to a shared tree; not reinstalling it" >&2
    return 0
  fi
  echo "npm-deps: installing $what"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$stamp"
}

install . "circom2 and snarkjs"
install circom "circomlib and @zk-email/circuits for the circuits"
install docs "the OpenAPI linter"

# The RSA templates of @zk-email/circuits include circomlib as
# "circomlib/circuits/...", which circom resolves next to the including file
# (the service's command line has no -l). A relative link there to the
# installed circomlib, inside circom/ so the WebAssembly compiler opens it.
link=circom/node_modules/@zk-email/circuits/lib/circomlib
if [[ ! -L $link && -d circom/node_modules/@zk-email/circuits/lib && ! -L circom/node_modules ]]; then
  ln -s ../../../circomlib "$link"
fi
