#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded number of inputs
# from its seed corpus in fuzz/corpus/<target>. Fails on the first finding
# and names the input that shows it (under build/fuzz/findings/).
# Usage: scripts/test-fuzz.sh [RUNS]   (default 50000 inputs per target)
# A long run: scripts/fuzz-long.sh (docs/proving.md describes both).
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-50000}"
scripts/deps-fuzz.sh

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "== fuzz"
cmake --preset fuzz
cmake --build --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
while read -r target; do
  [ -n "$target" ] || continue
  program="build/fuzz/fuzz/glacio-fuzz-$target"
  findings="build/fuzz/findings/$target"
  mkdir -p "$findings" "$work/$target"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
  target_runs="$runs"
  # The history target opens a database file per input, the poller target
  # polls up to 72 rounds of real devices per input: fewer of them.
  if { [ "$target" = history ] || [ "$target" = poller ]; } && [ "$runs" -gt 20000 ]; then
    target_runs=20000
  fi
  echo "-- $target: $target_runs inputs"
  # New inputs go to the scratch corpus, which is listed first; the
  # committed seeds are only read. The time limit is a backstop only.
  if "$program" -runs="$target_runs" -seed=1 -max_total_time=55 -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" \
       "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$work/$target.log" || true
  else
    status=1
    tail -n 40 "$work/$target.log"
    echo "FINDING in $target: input kept in $findings/ (reproduce: $program <file>)" >&2
  fi
done < build/fuzz/fuzz/targets.txt
exit "$status"
