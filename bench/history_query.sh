#!/usr/bin/env bash
# What the history's filtered reads take in a file of ROUNDS rounds of eight
# units (default 1,000,000), a round every 100 ms up to now: the best of
# three wall-clock times, output to /dev/null, of
#   - `history FILE --since -10m` against the sqlite3 shell reading the same
#     rows (`select * from rounds where time_ms >= T`),
#   - `history FILE --unit 3 --since -10m`,
#   - `plot FILE --unit 3` (an eighth of the rounds),
# and the first round of a unit the file has never seen: `run --rounds 1`
# of a unit at a new address, once to add (the first time a writer of a
# build with the index opens the file, the index is made) and once more
# with another new address, each as the wall time of the whole run less
# that of the same run with a new file.
#
# The file: ROUNDS/16 rounds (at most 625 of each unit) of a real run of
# eight units (glacio-sim on a pseudo-terminal, 921,600 baud, --interval 0)
# with the build under test, its rounds doubled by the shell until there are
# ROUNDS or more, those past ROUNDS deleted, then each round's time_ms set
# to now less 100 ms for each round after it.
#
# Usage: bench/history_query.sh [ROUNDS [BUILD_DIR]]  (default 1000000 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/history_file.sh

rounds="${1:-1000000}"
build="${2:-build/default}"
history_bench_args history_query.sh "$rounds" 128 "$build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/h.db"
base=$((rounds / 16 / 8 < 625 ? rounds / 16 / 8 : 625))
run_units() {  # FILE ADDRESSES ROUNDS
  "$host" run --plugin "$plugin" --baud 921600 --interval 0 --address "$2" --rounds "$3" \
    --quiet --history "$1" >/dev/null 2>"$work/err" ||
    { echo "history_query.sh: glacio-host run failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
}
run_units "$db" 1,2,3,4,5,6,7,8 "$base"
grow_history "$db" "$rounds"
now_ms="$(($(date +%s%3N)))"
sqlite3 "$db" "UPDATE rounds SET time_ms = $now_ms - 100 * ($rounds - id);"
have="$(sqlite3 "$db" 'select count(*) from rounds')"
since_ms=$((now_ms - 600000))

# One wall-clock time of CMD..., in milliseconds.
once() {
  local t0 t1
  t0="$(date +%s%N)"
  "$@"
  t1="$(date +%s%N)"
  echo $(((t1 - t0) / 1000000))
}

# The first round of a new unit, less the same run with a new file (its
# start, its simulator, its file made).
fresh="$(best run_units "$work/fresh.db" 9 1)"
first="$(once run_units "$db" 20 1)"
again="$(once run_units "$db" 21 1)"

shell="$(best sqlite3 "$db" "select * from rounds where time_ms >= $since_ms")"
since="$(best "$host" history "$db" --since -10m)"
unit_since="$(best "$host" history "$db" --unit 3 --since -10m)"
plot="$(best "$host" plot "$db" --unit 3 -o "$work/plot.svg")"

echo "history of $have rounds of 8 units, a round every 100 ms (best of three, ms)"
awk -v s="$shell" -v t="$since" 'BEGIN {
  printf "  %-38s %6d\n  %-38s %6d  %5.1fx the shell\n", "sqlite3 shell, the last 10 minutes", s,
    "history --since -10m", t, t / (s > 0 ? s : 1) }'
printf "  %-38s %6d\n" "history --unit 3 --since -10m" "$unit_since" "plot --unit 3" "$plot"
echo "  run's first round of a new unit (less a run on a new file):"
printf "  %-38s %6d\n" "  the first writer on the file" "$((first - fresh))" \
  "  another new unit" "$((again - fresh))"
