#!/bin/sh
# systemd-analyze verify on the shipped unit, with its program path pointed
# at the built glacio-host and its environment file replaced by a setting:
# any finding (an unknown key, a command that is not there) fails.
# Usage: check_unit.sh UNIT_FILE GLACIO_HOST
set -eu
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s#/usr/local/bin/glacio-host#$2#" \
    -e "s#^EnvironmentFile=.*#Environment=GLACIO_LISTEN=9100#" "$1" > "$dir/glacio-host-run@check.service"
out=$(systemd-analyze verify "$dir/glacio-host-run@check.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "ok: $1"
