#!/usr/bin/env bash
# What a published round's rows cost SQLite in history layout version 1, in
# the alternatives to it that were measured, and in version 2: user-space instructions (callgrind)
# of glacio-history-layouts writing R1 and R2 rounds to a new file, their
# difference divided by the rounds between them. The last three write eight
# units in turn, without and with an index by unit.
#
# Usage: bench/history_layouts.sh [R1 R2 [BUILD_DIR]]  (default 1000 3000 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

r1="${1:-1000}"
r2="${2:-3000}"
build="${3:-build/default}"
tool="$build/bench/glacio-history-layouts"
for r in "$r1" "$r2"; do
  [[ "$r" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "history_layouts.sh: \"$r\" is not a number of rounds from 1 to 9999999" >&2; exit 2; }
done
[ "$r2" -gt "$r1" ] || { echo "history_layouts.sh: the second number of rounds ($r2) must be larger than the first ($r1)" >&2; exit 2; }
[ -x "$tool" ] || { echo "history_layouts.sh: $tool not built (cmake --build --preset default)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "history_layouts.sh: valgrind not installed (Debian package valgrind)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$tool" "$1" "$2" "$work/db.$1.$2" \
    >/dev/null 2>"$work/err" || { echo "history_layouts.sh: $1 failed:" >&2; tail -3 "$work/err" >&2; exit 1; }
  awk '/^summary:/ { print $2 }' "$work/cg"
}

echo "instructions a round, rounds $r1 to $r2:"
for layout in version-1 no-auto-vacuum records-without-rowid commit-every-10 version-2 \
  version-2-8-units by-address by-unit; do
  i1="$(instructions "$layout" "$r1")"
  i2="$(instructions "$layout" "$r2")"
  printf '  %-22s %8.0f\n' "$layout" "$(((i2 - i1) / (r2 - r1)))"
done
