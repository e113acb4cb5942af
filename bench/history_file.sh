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
