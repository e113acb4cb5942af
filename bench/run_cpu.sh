#!/usr/bin/env bash
# What glacio-host run costs in CPU time per unit-round, system calls
# included, with LINES lines of UNITS units each (default 8 x 8): user and
# system time of the glacio-host process alone (every thread; the simulators
# it starts are processes of their own and not counted), taken from
# /proc/PID/stat twice during one run, divided by the rounds printed between
# the two readings, so that starting and ending stay out. Each line is a
# glacio-sim on a pseudo-terminal at 921,600 baud, polled with --interval 0.
#
# The rounds are counted in a --log file the script adds (its lines are
# written whatever --quiet or --json say), one write a round more than a run
# without it.
#
# Usage: bench/run_cpu.sh [SECONDS [BUILD_DIR [RUN ARGS...]]]
#        (default 10 build/default; LINES and UNITS from the environment)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
build="${2:-build/default}"
shift $(($# < 2 ? $# : 2))
lines="${LINES:-8}"
units="${UNITS:-8}"
host="$build/host/commands/glacio-host"
plugin="$build/vqz_glacio8000.so"
[[ "$seconds" =~ ^[1-9][0-9]{0,3}$ ]] || { echo "run_cpu.sh: \"$seconds\" is not a number of seconds from 1 to 9999" >&2; exit 2; }
[[ "$lines" =~ ^[1-9][0-9]?$ ]] || { echo "run_cpu.sh: LINES \"$lines\" is not a number of lines from 1 to 99" >&2; exit 2; }
[[ "$units" =~ ^[1-9][0-9]?$ ]] || { echo "run_cpu.sh: UNITS \"$units\" is not a number of units from 1 to 99" >&2; exit 2; }
for f in "$host" "$plugin"; do
  [ -e "$f" ] || { echo "run_cpu.sh: $f not built (cmake --build --preset default)" >&2; exit 2; }
done

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

{
  echo '{"lines": ['
  for l in $(seq 1 "$lines"); do
    echo "  {\"baud\": 921600, \"units\": ["
    for u in $(seq 1 "$units"); do
      echo "    {\"address\": $u, \"name\": \"l${l}u${u}\"}$([ "$u" -lt "$units" ] && echo ,)"
    done
    echo "  ]}$([ "$l" -lt "$lines" ] && echo ,)"
  done
  echo ']}'
} >"$work/config.json"

"$host" run --plugin "$plugin" --config "$work/config.json" --interval 0 --log "$work/log" "$@" \
  >/dev/null 2>"$work/err" &
pid=$!

# utime and stime in clock ticks, and the rounds printed so far.
sample() {
  [ -r "/proc/$pid/stat" ] || { echo "run_cpu.sh: glacio-host run ended early:" >&2; tail -5 "$work/err" >&2; exit 1; }
  # Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
  local ticks
  ticks="$(sed -e 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12, $13 }')"
  echo "$ticks $(grep -cE '  round [0-9]|"outcome":' "$work/log" || true)"
}

sleep 2
read -r u1 s1 n1 <<<"$(sample)"
sleep "$seconds"
read -r u2 s2 n2 <<<"$(sample)"
hz="$(getconf CLK_TCK)"
[ "$n2" -gt "$n1" ] || { echo "run_cpu.sh: no rounds printed in $seconds s:" >&2; tail -5 "$work/err" >&2; exit 1; }
echo "glacio-host run, $lines line(s) x $units unit(s) at 921,600 baud, --interval 0${*:+, $*}"
awk -v u="$((u2 - u1))" -v k="$((s2 - s1))" -v n="$((n2 - n1))" -v hz="$hz" -v s="$seconds" 'BEGIN {
  t = u + k
  printf "  %d unit-rounds in %d s, %.2f s of CPU\n  CPU per unit-round  %8.1f us (user %.1f, system %.1f)\n",
    n, s, t / hz, t / hz / n * 1e6, u / hz / n * 1e6, k / hz / n * 1e6 }'
abandoned="$(grep -cE '  round [0-9]*  abandoned|"outcome":"abandoned"' "$work/log" || true)"
[ "$abandoned" -eq 0 ] || echo "  ($abandoned rounds abandoned: the figure counts another path for those)"
