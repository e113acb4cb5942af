#!/usr/bin/env bash
# What `glacio-host history` takes to list a file of ROUNDS rounds (default
# 10,000), against the sqlite3 shell reading the same rows with their
# records: `select * from rounds` (a round's records are in its row; a run
# makes no earlier records).
# Each figure is the best of three, output to /dev/null; --json and --csv
# are timed too, and each form's peak resident memory is given (GNU time's
# maximum resident set size), which must not grow with the rounds listed.
#
# The file: ROUNDS/16 rounds of a real run (glacio-sim on a pseudo-terminal,
# 921,600 baud, --interval 0), at most 625 of them, its rounds then doubled
# by the shell until there are ROUNDS or more, and those past ROUNDS
# deleted, so that every round has the records a run writes. 10,000
# rounds are 625 doubled four times; 1,000,000 are 625 doubled eleven times
# (1,280,000), cut.
#
# Usage: bench/history_list.sh [ROUNDS [BUILD_DIR]]  (default 10000 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/history_file.sh

rounds="${1:-10000}"
build="${2:-build/default}"
history_bench_args history_list.sh "$rounds" 16 "$build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/h.db"
base=$((rounds / 16 < 625 ? rounds / 16 : 625))
"$host" run --plugin "$plugin" --baud 921600 --interval 0 --address 1 --rounds "$base" \
  --quiet --history "$db" >/dev/null 2>"$work/err" ||
  { echo "history_list.sh: glacio-host run failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
grow_history "$db" "$rounds"
have="$(sqlite3 "$db" 'select count(*) from rounds')"

shell="$(best sqlite3 "$db" 'select * from rounds')"
# The peak resident memory of CMD..., in KiB; "-" without GNU time.
peak() {
  [ -x /usr/bin/time ] || { echo "-"; return; }
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null && cat "$work/rss"
}

echo "history of $have rounds (best of three, ms; times the sqlite3 shell; peak RSS, KiB)"
printf "  %-22s %6d          %8s\n" "sqlite3 shell" "$shell" \
  "$(peak sqlite3 "$db" 'select * from rounds')"
for form in "" --json --csv; do
  t="$(best "$host" history "$db" $form)"
  m="$(peak "$host" history "$db" $form)"
  awk -v f="history${form:+ $form}" -v t="$t" -v s="$shell" -v m="$m" \
    'BEGIN { printf "  %-22s %6d  %5.1fx  %8s\n", f, t, t / (s > 0 ? s : 1), m }'
done
