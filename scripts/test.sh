#!/usr/bin/env bash
# Installs what is missing, checks the format of the lines changed since the
# recorded commit, then builds and runs the whole suite: a plain build, and
# the same suite under AddressSanitizer + UndefinedBehaviorSanitizer; then a
# user's Release build (-O3, its warnings errors: the optimiser warns of more).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/check-format.sh

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# The tests labelled "long" (a broker stopped for half a minute and what
# comes after) measure a system's timing, which the sanitizers' slowdown
# distorts: they run in the plain build only.
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  if [ "$preset" = asan ]; then ctest --preset "$preset" -LE long; else ctest --preset "$preset"; fi
done
echo "== release"
cmake --preset release
cmake --build --preset release
scripts/test-fuzz.sh
scripts/test-arm.sh
scripts/test-controller.sh
