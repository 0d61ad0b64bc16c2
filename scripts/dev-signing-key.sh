#!/usr/bin/env bash
# Makes a 2048-bit RSA development token-signing key at .keys/jwt-signing-key.pem
# (the directory is git-ignored; directory mode 0700, key mode 0600) unless one
# is there already, and prints the setting that selects it:
#
#   eval "$(scripts/dev-signing-key.sh)"
#
# For development only: a deployment supplies its own key through
# OSTREL_JWT_SIGNING_KEY_FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=.keys
key=$dir/jwt-signing-key.pem

umask 077
mkdir -p "$dir"
chmod 700 "$dir"
if [[ ! -s $key ]]; then
  tmp=$(mktemp "$dir/.jwt-signing-key.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -pkeyopt rsa_keygen_pubexp:65537 -out "$tmp" 2>/dev/null
  # Never replace a key that appeared meanwhile.
  mv -n "$tmp" "$key"
  echo "dev-signing-key: generated $key" >&2
fi
chmod 600 "$key"
printf 'export OSTREL_JWT_SIGNING_KEY_FILE=%q\n' "$(pwd -P)/$key"
