#!/usr/bin/env bash
# Installs what is missing, builds the plugin and the stand-in host, and runs
# the plugin in the stand-in host. Arguments go to the host program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/host/glacio-demo "$@"
