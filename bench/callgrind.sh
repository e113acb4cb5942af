#!/usr/bin/env bash
# Instructions per poll round under callgrind, split by object: runs
# glacio-rounds with N rounds (default 1000), which loads the plugin through
# dlopen, counts only the instructions inside its measured loop, and divides
# each object's own instructions by N. Deterministic, unlike time.
#
#   plugin          vqz_glacio8000.so itself
#   libraries       the C and C++ libraries and any other shared library
#                   (JsonCpp, Boost, libm, libgcc, the dynamic linker)
#   stand-in host   glacio-rounds: the host's functions that the plugin
#                   calls, and the loop that hands it the answers
#
# With a host that does nothing, the libraries run on the plugin's behalf;
# the stand-in host's share is the cost of our host, not of the plugin.
#
# The round end's local time costs what the zone's rules cost the C library,
# so the count is taken once per zone (TZ), and a last table gives the plugin
# with its libraries per zone. ZONES (environment) replaces the list.
# Usage: bench/callgrind.sh [ROUNDS] [BUILD_DIR]   (default 1000 build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-1000}"
build="${2:-build/default}"
program="$build/bench/glacio-rounds"
[[ "$rounds" =~ ^[1-9][0-9]{0,8}$ ]] || { echo "callgrind.sh: \"$rounds\" is not a number of rounds from 1 to 999999999" >&2; exit 2; }
[ -x "$program" ] || { echo "callgrind.sh: $program not built (cmake --build --preset default)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed (Debian package valgrind)" >&2; exit 2; }

zones="${ZONES:-UTC Asia/Shanghai Europe/Berlin America/New_York Australia/Lord_Howe}"
out="$(mktemp)"
summary="$(mktemp)"
trap 'rm -f "$out" "$summary"' EXIT

# One zone's count, by object and by whose cost it is.
measure() {
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect=glacio_measured_rounds "$program" "$rounds" 2>/dev/null

# Each object's own instructions. In callgrind's output an "ob=" line names
# the object of the cost lines that follow; an object is named in full the
# first time it appears, in an "ob=" or a "cob=" line ("ob=(3) /path"), and by
# its number after that ("ob=(3)"). The cost line right after a "calls=" line
# is the inclusive cost of that call, already counted where it was spent.
awk -v rounds="$rounds" -v program="$(basename "$program")" '
  function object(spec,   id) {
    if (match(spec, /^\([0-9]+\)/)) {
      id = substr(spec, 1, RLENGTH)
      if (length(spec) > RLENGTH + 1) names[id] = substr(spec, RLENGTH + 2)
      return id
    }
    names[spec] = spec
    return spec
  }
  function count(n,   s, r) {
    s = sprintf("%d", n); r = ""
    while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
    return s r
  }
  function line(label, n) { printf "  %-32s %8s\n", label, count(n / rounds) }
  /^summary:/ { summary = $2; next }
  /^ob=/ { ob = object(substr($0, 4)); skip = 0; next }
  /^cob=/ { object(substr($0, 5)); next }
  /^calls=/ { skip = 1; next }
  /^[0-9+*-]/ { if (skip) { skip = 0; next } own[ob] += $2; total += $2; next }
  END {
    if (summary == "" || total != summary) {
      print "callgrind.sh: the objects add up to " total ", callgrind counted " summary > "/dev/stderr"
      exit 1
    }
    n = 0
    for (id in own) {
      name = names[id]; sub(/.*\//, "", name)
      if (name == "vqz_glacio8000.so") group = "plugin"
      else if (name == program) group = "host"
      else group = "libraries"
      sum[group] += own[id]
      obj[++n] = name; cost[n] = own[id]
    }
    for (i = 1; i <= n; ++i)
      for (j = i + 1; j <= n; ++j)
        if (cost[j] > cost[i]) { t = cost[i]; cost[i] = cost[j]; cost[j] = t; t = obj[i]; obj[i] = obj[j]; obj[j] = t }
    printf "instructions: %s in %d rounds, %s per round\n", count(total), rounds, count(total / rounds)
    print "per round, by object:"
    for (i = 1; i <= n; ++i) line(obj[i], cost[i])
    print "per round, by whose cost it is:"
    line("plugin (vqz_glacio8000.so)", sum["plugin"])
    line("C and C++ libraries", sum["libraries"])
    line("plugin with the libraries", sum["plugin"] + sum["libraries"])
    line("stand-in host (" program ")", sum["host"])
  }' "$out"
}

for zone in $zones; do
  [ -f "/usr/share/zoneinfo/$zone" ] || { echo "callgrind.sh: no zone \"$zone\" in /usr/share/zoneinfo" >&2; exit 2; }
  echo "== TZ=$zone"
  TZ="$zone" measure | tee -a "$summary"
done
echo "== plugin with the libraries, per round, by zone:"
paste -d' ' <(printf '%s\n' $zones) <(awk '/plugin with the libraries/ { print $NF }' "$summary") |
  awk '{ printf "  %-32s %8s\n", $1, $2 }'
