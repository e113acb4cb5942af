#!/usr/bin/env bash
# Installs what is missing, builds the plugin and the stand-in host, and polls
# a unit with glacio-host run: the simulated one on a pseudo-terminal, or the
# one on --port PATH. Arguments go to glacio-host run; without any, it polls
# the simulated unit for ten rounds.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything but the tool's own output goes to standard error, so that
# `scripts/run.sh --json` is JSON Lines alone.
scripts/deps.sh >&2
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default >&2
[ $# -gt 0 ] || set -- --rounds 10
exec build/default/host/commands/glacio-host run "$@"
