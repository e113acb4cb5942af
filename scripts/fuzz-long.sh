#!/usr/bin/env bash
# Long fuzz run: every target (or those named) in turn for a set time on N
# cores (libFuzzer's fork mode), at the lowest priority so that builds beside
# it are not starved. Each target grows a corpus of its own under
# build/fuzz/long/<target>/ from its committed seeds; afterwards the inputs
# that add coverage are merged back into fuzz/corpus/<target>/ (review and
# commit them). Findings do not stop the run: each is kept in
# build/fuzz/findings/<target>/. One summary line per target (inputs, exec/s,
# coverage, findings) goes to build/fuzz/long/summary.txt.
#
# Usage: scripts/fuzz-long.sh [-t SECONDS] [-j CORES] [--no-merge] [TARGET...]
#   -t SECONDS   time per target (default 3600)
#   -j CORES     fuzzing processes per target (default 4)
#   --no-merge   leave fuzz/corpus/ as it is
# Exit status 1 when any target had a finding, 2 on a bad argument.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=3600
cores=4
merge=1
targets=()
usage() { echo "usage: scripts/fuzz-long.sh [-t SECONDS] [-j CORES] [--no-merge] [TARGET...]" >&2; exit 2; }
whole() { [[ "$2" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "fuzz-long: $1 must be a whole number from 1 to 9999999, not '$2'" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    -t) [ $# -ge 2 ] || usage; whole "-t" "$2"; seconds="$2"; shift 2 ;;
    -j) [ $# -ge 2 ] || usage; whole "-j" "$2"; cores="$2"; shift 2 ;;
    --no-merge) merge=0; shift ;;
    -*) usage ;;
    *) targets+=("$1"); shift ;;
  esac
done

scripts/deps-fuzz.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
cmake --preset fuzz >/dev/null
nice -n 19 cmake --build --preset fuzz

list=build/fuzz/fuzz/targets.txt
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(grep -v '^$' "$list")
fi
for t in "${targets[@]}"; do
  grep -qx "$t" "$list" || { echo "fuzz-long: no target '$t' (see $list)" >&2; exit 2; }
done

long=build/fuzz/long
mkdir -p "$long"
summary="$long/summary.txt"
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'): $seconds s per target, -fork=$cores, $(nproc) cores," \
       "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
} >"$summary"

status=0
for t in "${targets[@]}"; do
  program="build/fuzz/fuzz/glacio-fuzz-$t"
  corpus="$long/$t/corpus"
  findings="build/fuzz/findings/$t"
  log="$long/$t.log"
  mkdir -p "$corpus" "$findings"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  found_before=$(find "$findings" -type f | wc -l)
  echo "-- $t: $seconds s on $cores cores (log: $log)"
  # New inputs go to the target's own corpus, listed first; the committed
  # seeds are only read.
  nice -n 19 "$program" -fork="$cores" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$findings/" \
      "${dict[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || true

  # The last progress line of fork mode:
  #   #INPUTS: cov: C ft: F corp: N exec/s E oom/timeout/crash: O/T/C time: Ss job: J ...
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  inputs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
  took=$(sed -nE 's/.* time: ([0-9]+)s .*/\1/p' <<<"$last")
  found=$(( $(find "$findings" -type f | wc -l) - found_before ))
  [ "$found" -eq 0 ] || status=1

  merged="not merged"
  if [ "$merge" -eq 1 ] && [ -n "$last" ]; then
    seeds_before=$(find "fuzz/corpus/$t" -type f | wc -l)
    nice -n 19 "$program" -merge=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/" "fuzz/corpus/$t" "$corpus" >>"$log" 2>&1 || true
    merged="$(( $(find "fuzz/corpus/$t" -type f | wc -l) - seeds_before )) merged into fuzz/corpus/$t"
  fi

  if [ -z "$last" ]; then
    line="$t: no progress line (see $log)"
    status=1
  else
    rate=$(( inputs / (took > 0 ? took : 1) ))
    line="$t: $inputs inputs in $took s, $rate exec/s, coverage $cov (features $ft),"
    line+=" $(find "$corpus" -type f | wc -l) in its corpus, $found findings, $merged"
  fi
  echo "$line" | tee -a "$summary"
  if [ "$found" -ne 0 ]; then
    echo "  FINDING in $t: inputs kept in $findings/ (reproduce: $program <file>)" | tee -a "$summary"
  fi
done
echo "summary: $summary"
exit "$status"
