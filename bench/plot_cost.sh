#!/usr/bin/env bash
# What drawing a history costs: `glacio-host plot` of a file of ROUNDS rounds
# (default 125,000) and /api/history, the status page's charts, of run
# --listen with an hour kept for each of UNITS units (default "8 64").
#
# plot: one unit, a round a second, its readings wandering by tenths, one
# round in 997 abandoned and a stale period of 100 rounds; the best of three
# wall-clock times, the largest peak resident set of the three (GNU time's
# %M) and the SVG's bytes.
#
# /api/history: the units on one line of a glacio-sim on a pseudo-terminal;
# a file of an hour of rounds a second for each (readings wandering, so that
# a bucket's lowest and highest differ), read by run --history at start;
# then three requests, one after the other: the bytes of each, the server's
# resident set (VmRSS) before the first and after the third, and its CPU
# time over the three (user and system, /proc/PID/stat).
#
# The files are made from a real run's rounds (921,600 baud, --interval 0),
# the rest written by python3's sqlite3 module.
#
# Usage: bench/plot_cost.sh [ROUNDS [BUILD_DIR]]  (default 125000 build/default)
#        UNITS="8" bench/plot_cost.sh             (only 8 units for /api/history)
#        UNITS="" bench/plot_cost.sh              (plot alone)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-125000}"
build="${2:-build/default}"
units_list="${UNITS-8 64}"
host="$build/host/commands/glacio-host"
plugin="$build/vqz_glacio8000.so"
sim="$build/host/sim/glacio-sim"
[[ "$rounds" =~ ^[1-9][0-9]{2,7}$ ]] ||
  { echo "plot_cost.sh: \"$rounds\" is not a number of rounds from 100 to 99999999" >&2; exit 2; }
for u in $units_list; do
  [[ "$u" =~ ^[1-9][0-9]?$ ]] && [ "$u" -le 64 ] ||
    { echo "plot_cost.sh: UNITS \"$u\" is not a number of units from 1 to 64" >&2; exit 2; }
done
for f in "$host" "$plugin" "$sim"; do
  [ -e "$f" ] || { echo "plot_cost.sh: $f not built (cmake --build --preset default)" >&2; exit 2; }
done
for c in python3 curl /usr/bin/time; do
  command -v "$c" >/dev/null || { echo "plot_cost.sh: $c not installed (Debian packages python3, curl, time)" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# fill DB ROUNDS_PER_UNIT ABANDONED_EVERY STALE_AT: in place of the real
# rounds of every unit in DB, ROUNDS_PER_UNIT a second apart ending now, made
# from its first published round; one in ABANDONED_EVERY abandoned, and from
# round STALE_AT (0 for none) 100 abandoned ones, the unit stale from the
# third of them until the next that publishes.
fill() {
  python3 - "$@" <<'EOF'
import random, sqlite3, struct, sys, time
from datetime import datetime, timezone

path, n, abandoned_every, stale_at = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
db = sqlite3.connect(path)
rng = random.Random(1)
now_ms = int(time.time() * 1000)
offsets = [4 + 4 * i for i in range(3)] + [17 + 4 * i for i in range(6)]

def stamp(ms):
    return datetime.fromtimestamp(ms / 1000, timezone.utc).isoformat(timespec="milliseconds")

units = db.execute("SELECT min(id), run, address, name, port FROM rounds WHERE outcome = 'published' "
                   "GROUP BY address, name, port").fetchall()
next_id = db.execute("SELECT max(id) FROM rounds").fetchone()[0] + 1
rounds, events = [], []
for first, run, address, name, port in units:
    template = db.execute("SELECT published, stored FROM rounds WHERE id = ?", (first,)).fetchone()
    values = [24.0, 18.5, 52.0, 1.5, 3.2, 230.0, 12.0, 7.5, 40.0]
    for k in range(n):
        t = now_ms - (n - 1 - k) * 1000
        stale = stale_at and stale_at <= k < stale_at + 100
        if stale or k % abandoned_every == abandoned_every - 1:
            rounds.append((next_id, run, stamp(t), t, address, name, port, k + 3, "abandoned", 200, "0x42",
                           "no answer", None, None))
        else:
            values = [round(v + rng.choice((-0.1, 0, 0.1)), 1) for v in values]
            made = []
            for record in template:
                r = bytearray(record)
                for o, v in zip(offsets, values):
                    r[o:o + 4] = struct.pack("<f", v)
                made.append(bytes(r))
            rounds.append((next_id, run, stamp(t), t, address, name, port, k + 3, "published", 3, "", "",
                           made[0], made[1]))
        if stale_at and k in (stale_at + 2, stale_at + 100):
            kind = "stale" if k == stale_at + 2 else "reestablished"
            events.append((run, stamp(t), t, address, name, port, kind, "3 failed rounds"))
        next_id += 1
# The real rounds go: read in the order written, they would come before
# the earlier ones made here.
db.execute("DELETE FROM rounds")
db.executemany("INSERT INTO rounds VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rounds)
db.executemany("INSERT INTO unit_events (run, time, time_ms, address, name, port, kind, detail) "
               "VALUES (?,?,?,?,?,?,?,?)", events)
db.commit()
EOF
}

count() { echo "$1" | sed -e :a -e 's/\B[0-9]\{3\}\>/,&/;ta'; }

# --- plot -----------------------------------------------------------------------
db="$work/plot.db"
"$host" run --plugin "$plugin" --baud 921600 --interval 0 --address 1 --rounds 2 --quiet \
  --history "$db" >/dev/null 2>"$work/err" ||
  { echo "plot_cost.sh: glacio-host run failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
fill "$db" "$rounds" 997 "$((rounds * 2 / 3))"
have="$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from rounds').fetchone()[0])" "$db")"
best="" peak=0
for _ in 1 2 3; do
  /usr/bin/time -f "%e %M" -o "$work/time" "$host" plot "$db" -o "$work/plot.svg" 2>"$work/err" ||
    { echo "plot_cost.sh: glacio-host plot failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
  read -r s kb <"$work/time"
  ms="$(awk -v s="$s" 'BEGIN { printf "%d", s * 1000 }')"
  [ -z "$best" ] || [ "$ms" -lt "$best" ] && best="$ms"
  [ "$kb" -gt "$peak" ] && peak="$kb"
done
echo "plot of $(count "$have") rounds: $(count "$best") ms (best of three), peak resident set $(count "$peak") KB, SVG $(count "$(stat -c %s "$work/plot.svg")") bytes"

# --- /api/history ---------------------------------------------------------------
# The resident set in kB and the CPU time in clock ticks of process $1.
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

for units in $units_list; do
  addresses="$(seq -s, 1 "$units")"
  "$sim" --pty --baud 921600 --address "$addresses" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  pty=""
  for _ in $(seq 100); do
    pty="$(grep -o '/dev/pts/[0-9]*' "$work/sim.out" | head -1 || true)"
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || { echo "plot_cost.sh: glacio-sim gave no pseudo-terminal:" >&2; cat "$work/sim.err" >&2; exit 1; }
  hdb="$work/h$units.db"
  "$host" run --plugin "$plugin" --port "$pty" --baud 921600 --interval 0 --address "$addresses" \
    --rounds 1 --quiet --history "$hdb" >/dev/null 2>"$work/err" ||
    { echo "plot_cost.sh: glacio-host run failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
  fill "$hdb" 3600 1000000 0
  "$host" run --plugin "$plugin" --port "$pty" --baud 921600 --interval 3600000 --address "$addresses" \
    --quiet --history "$hdb" --listen 127.0.0.1:0 >/dev/null 2>"$work/listen.err" &
  run_pid=$!
  pids+=("$run_pid")
  port=""
  for _ in $(seq 600); do
    port="$(grep -o 'serving http://127.0.0.1:[0-9]*' "$work/listen.err" | grep -o '[0-9]*$' || true)"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "plot_cost.sh: run --listen did not serve:" >&2; tail -5 "$work/listen.err" >&2; exit 1; }
  # Until the run is idle: opening a large file takes the history sink a
  # few seconds of its own.
  for _ in $(seq 60); do
    a="$(ticks "$run_pid")"
    sleep 1
    [ "$(($(ticks "$run_pid") - a))" -le 2 ] && break
  done
  before="$(rss "$run_pid")"
  t0="$(ticks "$run_pid")"
  sizes=""
  for _ in 1 2 3; do
    sizes="$sizes $(count "$(curl -s -o "$work/h.json" -w '%{size_download}' "http://127.0.0.1:$port/api/history")")"
  done
  after="$(rss "$run_pid")"
  t1="$(ticks "$run_pid")"
  echo "/api/history, $units units, an hour a round a second: bytes$sizes; VmRSS $(count "$before") kB before, $(count "$after") kB after (+$(count "$((after - before))")); CPU $(awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }') s for the three"
  kill "$run_pid" "$sim_pid"
  wait "$run_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  pids=()
done
