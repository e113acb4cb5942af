#!/usr/bin/env bash
# What --listen adds to run's cost per unit-round as the units on the line
# grow: bench/run_cost.sh with and without `--listen 127.0.0.1:0` (no
# scrapes), both with --quiet, at UNIT_COUNTS units (default 8 32 64). Each
# count polls 4,800 unit-rounds in the longer run and 1,600 in the shorter,
# so that every figure is the difference over 3,200 unit-rounds.
#
# Usage: bench/listen_cost.sh [BUILD_DIR]  (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
counts="${UNIT_COUNTS:-8 32 64}"
for n in $counts; do
  [[ "$n" =~ ^[1-9][0-9]?$ ]] && [ "$n" -le 64 ] ||
    { echo "listen_cost.sh: UNIT_COUNTS: \"$n\" is not a number of units from 1 to 64" >&2; exit 2; }
done

# The instructions and allocations per unit-round of run_cost.sh's output.
figures() { awk '$1 == "instructions" { i = $2 } $1 == "allocations" { a = $2 } END { print i, a }'; }

echo "--listen's extra cost per unit-round (instructions, allocations), --quiet, 921,600 baud"
for n in $counts; do
  r1=$((1600 / n))
  r2=$((3 * r1))
  read -r i0 a0 <<<"$(UNITS="$n" bench/run_cost.sh "$r1" "$r2" "$build" --quiet | figures)"
  read -r i1 a1 <<<"$(UNITS="$n" bench/run_cost.sh "$r1" "$r2" "$build" --quiet --listen 127.0.0.1:0 | figures)"
  [ -n "$i0" ] && [ -n "$i1" ] || { echo "listen_cost.sh: bench/run_cost.sh gave no figures" >&2; exit 1; }
  awk -v n="$n" -v i0="$i0" -v i1="$i1" -v a0="$a0" -v a1="$a1" 'BEGIN {
    printf "  %2d units: %7.0f without, %7.0f with: %+7.0f instructions, %+5.1f allocations\n",
      n, i0, i1, i1 - i0, a1 - a0 }'
done
