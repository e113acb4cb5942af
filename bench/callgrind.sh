#!/usr/bin/env bash
# Instructions per poll round under callgrind: runs glacio-rounds with N
# rounds (default 1000) and divides the instructions counted inside the
# measured loop by N. Deterministic, unlike time.
# Usage: bench/callgrind.sh [ROUNDS] [BUILD_DIR]   (default 1000 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-1000}"
build="${2:-build/default}"
program="$build/bench/glacio-rounds"
[ -x "$program" ] || { echo "callgrind.sh: $program not built (cmake --build --preset default)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed (Debian package valgrind)" >&2; exit 2; }

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
  --toggle-collect=glacio_measured_rounds "$program" "$rounds" 2>/dev/null
total="$(awk '/^summary:/ {print $2}' "$out")"
[ -n "$total" ] || { echo "callgrind.sh: no instruction count in the callgrind output" >&2; exit 1; }
echo "instructions: $total in $rounds rounds, $((total / rounds)) per round"
