#!/bin/sh
# An installed glacio-host@.service: systemd-analyze verify finds nothing
# (an unknown key, a program or a man page that is not there), and
# systemd-analyze security rates its exposure at most 3.0.
# Usage: check_unit.sh UNIT_FILE   (MANPATH set to where its man pages are)
set -eu
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$1" "$dir/glacio-host@check.service"
out=$(systemd-analyze verify "$dir/glacio-host@check.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
out=$(systemd-analyze security --offline=yes --threshold=30 --no-pager \
      "$dir/glacio-host@check.service" 2>&1) || { echo "$out"; echo "FAIL: exposure above 3.0"; exit 1; }
echo "$out" | tail -1
echo "ok: $1"
