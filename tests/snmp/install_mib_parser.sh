#!/bin/sh
# Installs the npm package net-snmp, at the version pinned in
# package-lock.json, under DIR for check_mib.js; skips (77) when npm is
# missing or the registry cannot be reached.
# Usage: install_mib_parser.sh SOURCE_DIR DIR
set -u
src="$1"; dir="$2"
command -v npm >/dev/null 2>&1 || { echo "npm not installed (scripts/deps.sh)"; exit 77; }
mkdir -p "$dir"
if [ -f "$dir/node_modules/net-snmp/package.json" ] && cmp -s "$src/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
cd "$dir" && timeout 300 npm ci --no-audit --no-fund --loglevel=error || { echo "npm ci failed: no MIB parser"; exit 77; }
