#!/usr/bin/env bash
# Installs what is missing, then cross-builds the plugin and the suite for the
# controller (32-bit ARM hard-float) and runs the suite under qemu-arm.
# With "arm64" (or "all"), the 64-bit ARM build instead (or as well).
# Usage: scripts/test-arm.sh [arm32|arm64|all]   (default arm32)
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-arm32}"
case "$target" in
  arm32|arm64) presets=("$target") ;;
  all) presets=(arm32 arm64) ;;
  *) echo "test-arm.sh: unknown target '$target' (arm32, arm64 or all)" >&2; exit 2 ;;
esac

scripts/deps-arm.sh "$target"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
