#!/usr/bin/env bash
# What glacio-host run costs per unit-round: user-space instructions
# (callgrind) and heap allocations (a counting allocator preloaded), each the
# difference between a run of R1 rounds and one of R2 rounds divided by the
# unit-rounds between them, so that starting and ending stay out.
#
# The run polls glacio-sim on a pseudo-terminal at 921,600 baud with
# --interval 0, its standard output to /dev/null; UNITS (default 1) units on
# the one line. Only glacio-host is counted: callgrind does not follow the
# simulator it starts, and the allocation counter's lines name their program.
# Arguments after the build folder go to run as they are (--history FILE,
# --json, --quiet), so that their extra cost is the difference between two
# calls of this script. Every round must publish; a round lost to a timeout
# would count another path, so the script stops on one.
#
# Usage: bench/run_cost.sh [R1 R2 [BUILD_DIR [RUN ARGS...]]]
#        (default 200 600 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

r1="${1:-200}"
r2="${2:-600}"
build="${3:-build/default}"
shift $(($# < 3 ? $# : 3))
units="${UNITS:-1}"
host="$build/host/commands/glacio-host"
plugin="$build/vqz_glacio8000.so"
counter="$PWD/$build/bench/glacio-malloc-count.so"
for r in "$r1" "$r2"; do
  [[ "$r" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "run_cost.sh: \"$r\" is not a number of rounds from 1 to 9999999" >&2; exit 2; }
done
[ "$r2" -gt "$r1" ] || { echo "run_cost.sh: the second number of rounds ($r2) must be larger than the first ($r1)" >&2; exit 2; }
[[ "$units" =~ ^[1-9][0-9]?$ ]] || { echo "run_cost.sh: UNITS \"$units\" is not a number of units from 1 to 99" >&2; exit 2; }
for f in "$host" "$plugin" "$counter"; do
  [ -e "$f" ] || { echo "run_cost.sh: $f not built (cmake --build --preset default)" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "run_cost.sh: valgrind not installed (Debian package valgrind)" >&2; exit 2; }

addresses="$(seq -s, 1 "$units")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One run of N rounds under CMD..., its summary checked.
run() {
  local rounds="$1"; shift
  "$@" "$host" run --plugin "$plugin" --baud 921600 --interval 0 --address "$addresses" \
    --rounds "$rounds" "${RUN_ARGS[@]}" >"$work/out" 2>"$work/err" ||
    { echo "run_cost.sh: glacio-host run failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
  local want="$((rounds * units)) rounds [(]$((rounds * units)) published"
  # --json: the last summary object is the whole run's.
  local json_want="\"rounds\":$((rounds * units)),\"published\":$((rounds * units)),"
  { grep -qE "summary: ([0-9]+ units, )?$want" "$work/out" "$work/err" ||
    grep -F '{"summary":{' "$work/out" | tail -1 | grep -qF "$json_want"; } ||
    { echo "run_cost.sh: not every round published ($want wanted):" >&2; grep -h summary "$work/out" "$work/err" >&2; exit 1; }
}
RUN_ARGS=("$@")

instructions() {
  run "$1" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" --trace-children=no
  awk '/^summary:/ { print $2 }' "$work/cg.$1"
}

allocations() {
  rm -f "$work/m"
  GLACIO_MALLOC_COUNT="$work/m" LD_PRELOAD="$counter" run "$1" env
  awk '$1 == "glacio-host" { print $3, $4 }' "$work/m"
}

count() { echo "$1" | sed -e :a -e 's/\B[0-9]\{3\}\>/,&/;ta'; }

i1="$(instructions "$r1")"
i2="$(instructions "$r2")"
read -r a1 b1 <<<"$(allocations "$r1")"
read -r a2 b2 <<<"$(allocations "$r2")"
n="$(((r2 - r1) * units))"
echo "glacio-host run, $units unit(s) at 921,600 baud, --interval 0${RUN_ARGS[*]:+, ${RUN_ARGS[*]}}"
echo "  rounds $r1: $(count "$i1") instructions, $(count "$a1") allocations"
echo "  rounds $r2: $(count "$i2") instructions, $(count "$a2") allocations"
echo "per unit-round ($n unit-rounds between them):"
awk -v i="$((i2 - i1))" -v a="$((a2 - a1))" -v b="$((b2 - b1))" -v n="$n" 'BEGIN {
  printf "  instructions  %10.0f\n  allocations   %10.1f\n  bytes         %10.0f\n", i / n, a / n, b / n }'
