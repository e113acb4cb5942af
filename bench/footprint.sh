#!/usr/bin/env bash
# What glacio-host run loads: for a run with no optional sink, and with each
# of --listen, --mqtt and --agentx, the shared objects it maps (the plugin,
# the modules and every library; their count and the size of their files),
# its resident memory once it has polled, and its start-up: the mean wall
# time and the dynamic loader's relocations of a run that loads everything
# it needs (the plugin, the module) and stops at its port, /dev/null, which
# is not a serial line.
#
# The run polls glacio-sim at 50 ms intervals; the figures are read from
# /proc/PID once its first line is out. --mqtt names a broker port where
# nothing listens and --agentx a master socket that is not there: each sink
# is made and its libraries loaded, and polling goes on.
# Usage: bench/footprint.sh [BUILD_DIR [STARTS]]   (default build/default 50)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
starts="${2:-50}"
host="$build/host/commands/glacio-host"
[ -x "$host" ] || { echo "footprint.sh: $host not built (cmake --build --preset default)" >&2; exit 2; }
[[ "$starts" =~ ^[1-9][0-9]{0,3}$ ]] || { echo "footprint.sh: \"$starts\" is not a number of starts from 1 to 9999" >&2; exit 2; }

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cases=("none:" "--listen:--listen 127.0.0.1:0" "--mqtt:--mqtt mqtt://127.0.0.1:1" "--agentx:--agentx $dir/agentx")

printf '%-10s %8s %10s %9s %11s %12s\n' "sinks" "objects" "files MB" "RSS MB" "start ms" "relocations"
for c in "${cases[@]}"; do
  name="${c%%:*}"
  read -r -a args <<<"${c#*:}"
  "$host" run --interval 50 --rounds 200 --json "${args[@]}" >"$dir/out" 2>"$dir/err" &
  pid=$!
  for _ in $(seq 100); do [ -s "$dir/out" ] && break; sleep 0.05; done
  [ -s "$dir/out" ] || { kill "$pid"; cat "$dir/err"; echo "footprint.sh: $name: no round in 5 s" >&2; exit 1; }
  objects="$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u)"
  count="$(wc -l <<<"$objects")"
  bytes="$(xargs stat -L -c %s <<<"$objects" | awk '{ s += $1 } END { print s }')"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true

  start_args=(run --rounds 1 --port /dev/null "${args[@]}")
  relocations="$( (LD_DEBUG=statistics "$host" "${start_args[@]}" 2>&1 >/dev/null || true) |
    awk '/final number of relocations:/ { print $NF }')"
  begin=$(date +%s%N)
  for _ in $(seq "$starts"); do "$host" "${start_args[@]}" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  awk -v n="$name" -v c="$count" -v b="$bytes" -v r="$rss" -v t=$((end - begin)) -v s="$starts" -v l="$relocations" \
    'BEGIN { printf "%-10s %8d %10.1f %9.1f %11.2f %12d\n", n, c, b / 1e6, r / 1024, t / s / 1e6, l }'
done
