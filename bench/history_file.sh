# Sourced by the history benchmarks: a file of many rounds made from a
# real run's, and the best of three times of a command.

# Doubles the rounds of history file DB (each with its records) with the
# sqlite3 shell until it holds ROUNDS or more, then deletes those past
# ROUNDS. Usage: grow_history DB ROUNDS
grow_history() {
  local db="$1" rounds="$2" have
  have="$(sqlite3 "$db" 'select count(*) from rounds')"
  while [ "$have" -lt "$rounds" ]; do
    sqlite3 "$db" "BEGIN;
      CREATE TEMP TABLE m AS SELECT max(id) AS n FROM rounds;
      INSERT INTO rounds SELECT id + (SELECT n FROM m), run, time, time_ms, address, name, port,
        round, outcome, ms, request, why, published, stored FROM rounds;
      COMMIT;"
    have="$(sqlite3 "$db" 'select count(*) from rounds')"
  done
  sqlite3 "$db" "DELETE FROM rounds WHERE id > $rounds;"
}

# The best of three wall-clock times of CMD..., in milliseconds.
best() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0="$(date +%s%N)"
    "$@" >/dev/null
    t1="$(date +%s%N)"
    local ms=$(((t1 - t0) / 1000000))
    [ -z "$best" ] || [ "$ms" -lt "$best" ] && best="$ms"
  done
  echo "$best"
}

# The arguments of a history benchmark checked: ROUNDS a number from MIN up,
# the build's glacio-host and plugin there, the sqlite3 shell installed.
# Sets host and plugin. Usage: history_bench_args NAME ROUNDS MIN BUILD
history_bench_args() {
  local name="$1" n="$2" min="$3" build="$4" f
  host="$build/host/commands/glacio-host"
  plugin="$build/vqz_glacio8000.so"
  [[ "$n" =~ ^[1-9][0-9]{0,7}$ ]] && [ "$n" -ge "$min" ] ||
    { echo "$name: \"$n\" is not a number of rounds from $min to 99999999" >&2; exit 2; }
  for f in "$host" "$plugin"; do
    [ -e "$f" ] || { echo "$name: $f not built (cmake --build --preset default)" >&2; exit 2; }
  done
  command -v sqlite3 >/dev/null || { echo "$name: sqlite3 not installed (Debian package sqlite3)" >&2; exit 2; }
}
