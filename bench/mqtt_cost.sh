#!/usr/bin/env bash
# What --mqtt adds to run's cost per unit-round, and how much of it is
# libmosquitto's own: a mosquitto of its own on 127.0.0.1 (`persistence
# false`), bench/run_cost.sh without and with `--mqtt` (both --quiet), and
# glacio-mqtt-floor publishing the same two messages a round (telemetry,
# retained state, QoS 1) through the library alone, its instructions
# (callgrind) and allocations (the preloaded counter) the difference between
# R1 and R2 rounds as run_cost.sh counts them. The run's own profile is
# split too: what is spent inside the library's calls (callgrind's inclusive
# cost of every mosquitto_ function our code calls) and the rest.
#
# Usage: bench/mqtt_cost.sh [R1 R2 [BUILD_DIR]]  (default 200 600 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

r1="${1:-200}"
r2="${2:-600}"
build="${3:-build/default}"
floor="$build/bench/glacio-mqtt-floor"
counter="$PWD/$build/bench/glacio-malloc-count.so"
for r in "$r1" "$r2"; do
  [[ "$r" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "mqtt_cost.sh: \"$r\" is not a number of rounds from 1 to 9999999" >&2; exit 2; }
done
[ "$r2" -gt "$r1" ] || { echo "mqtt_cost.sh: the second number of rounds ($r2) must be larger than the first ($r1)" >&2; exit 2; }
[ -x "$floor" ] || { echo "mqtt_cost.sh: $floor not built (cmake --build --preset default)" >&2; exit 2; }
command -v mosquitto >/dev/null || { echo "mqtt_cost.sh: mosquitto not installed (Debian package mosquitto)" >&2; exit 2; }
command -v callgrind_annotate >/dev/null || { echo "mqtt_cost.sh: valgrind not installed (Debian package valgrind)" >&2; exit 2; }

work="$(mktemp -d)"
broker=""
cleanup() { [ -z "$broker" ] || kill "$broker" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A free port, then the broker on it; up once it listens (at most 5 s).
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "mqtt_cost.sh: mosquitto did not listen on $port:" >&2; cat "$work/broker.log" >&2; exit 1; }

figures() { awk '$1 == "instructions" { i = $2 } $1 == "allocations" { a = $2 } END { print i, a }'; }
read -r i0 a0 <<<"$(bench/run_cost.sh "$r1" "$r2" "$build" --quiet | figures)"
read -r i1 a1 <<<"$(bench/run_cost.sh "$r1" "$r2" "$build" --quiet --mqtt "mqtt://127.0.0.1:$port" | figures)"

# The run's profile: instructions inside the library's calls from ours.
inside() {
  valgrind --tool=callgrind --callgrind-out-file="$work/run.$1" --trace-children=no \
    "$build/host/commands/glacio-host" run --plugin "$build/vqz_glacio8000.so" --baud 921600 \
    --interval 0 --address 1 --rounds "$1" --quiet --mqtt "mqtt://127.0.0.1:$port" >/dev/null 2>&1
  # Each function's callers come before it: the library's functions as our
  # code calls them, less our callbacks as the library calls them.
  callgrind_annotate --auto=no --inclusive=yes --tree=caller "$work/run.$1" 2>/dev/null | awk '
    function n() { v = $1; gsub(",", "", v); return v }
    / < .*glacio-sink-mqtt/ { ours += n(); next }
    / < .*libmosquitto/ { lib += n(); next }
    / < / { next }
    /\* +[?]+:mosquitto_/ { sum += ours }
    /\* .*glacio-sink-mqtt/ { sum -= lib }
    { ours = 0; lib = 0 }
    END { print sum }'
}
l1="$(inside "$r1")"
l2="$(inside "$r2")"

floor_run() {
  valgrind --tool=callgrind --callgrind-out-file="$work/floor.$1" "$floor" --broker "127.0.0.1:$port" --rounds "$1" >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$work/floor.$1"
}
floor_allocations() {
  rm -f "$work/m"
  GLACIO_MALLOC_COUNT="$work/m" LD_PRELOAD="$counter" "$floor" --broker "127.0.0.1:$port" --rounds "$1" >/dev/null
  awk '$1 == "glacio-mqtt-flo" || $1 == "glacio-mqtt-floor" { print $3 }' "$work/m"
}
f1="$(floor_run "$r1")"
f2="$(floor_run "$r2")"
fa1="$(floor_allocations "$r1")"
fa2="$(floor_allocations "$r2")"

echo "--mqtt per unit-round, 1 unit at 921,600 baud, --interval 0, --quiet (mosquitto on 127.0.0.1:$port)"
awk -v n="$((r2 - r1))" -v i0="$i0" -v i1="$i1" -v a0="$a0" -v a1="$a1" -v l1="$l1" -v l2="$l2" \
  -v f1="$f1" -v f2="$f2" -v fa1="$fa1" -v fa2="$fa2" 'BEGIN {
  added = i1 - i0; lib = (l2 - l1) / n
  printf "  run: %.0f without, %.0f with: %+.0f instructions, %+.1f allocations\n", i0, i1, added, a1 - a0
  printf "    of them inside libmosquitto'\''s calls %.0f, the rest (ours) %.0f\n", lib, added - lib
  printf "  the library alone, a round of 2 messages: %.0f instructions, %.1f allocations\n",
    (f2 - f1) / n, (fa2 - fa1) / n }'
