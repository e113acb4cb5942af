#!/bin/sh
# amtool check-config on the shipped Alertmanager configuration, and every
# case of the routes table resolved to the receiver it names.
# Usage: check_alertmanager.sh ALERTMANAGER_YML ROUTES_TXT
set -eu
command -v amtool >/dev/null 2>&1 || { echo "amtool not installed"; exit 77; }
amtool check-config "$1"
failed=0
cases=0
while read -r receiver labels; do
  case "$receiver" in ''|'#'*) continue ;; esac
  cases=$((cases + 1))
  # shellcheck disable=SC2086  # the labels are words of their own
  got=$(amtool config routes test --config.file="$1" $labels 2>/dev/null) || true
  if [ "$got" != "$receiver" ]; then
    echo "FAIL: $labels: routed to '$got', expected '$receiver'"
    failed=1
  fi
done < "$2"
[ "$cases" -gt 0 ] || { echo "no cases in $2"; exit 1; }
[ "$failed" -eq 0 ] && echo "ok: $cases routes"
exit "$failed"
