#!/usr/bin/env bash
# Installs what the fuzz targets need, only what is missing: clang 14 and its
# runtime libraries (libFuzzer, the sanitizers), on top of scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/deps.sh clang-14 libclang-rt-14-dev
