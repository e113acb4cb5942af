#!/usr/bin/env bash
# Prints the shared libraries and the symbol versions a plugin needs, and
# fails when it needs a library the controller does not have or a version
# newer than the controller's floor (docs/arm.md).
# Usage: scripts/abi-floor.sh PLUGIN [READELF]
# The floor of one version family can be set for a controller with another
# one, e.g. GLACIO_FLOOR_GLIBC=2.31 (families: GLIBCXX, CXXABI, CXXABI_ARM,
# GLIBC, GCC).
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: abi-floor.sh PLUGIN [READELF]" >&2
  exit 2
fi
plugin="$1"
readelf="${2:-readelf}"
if [[ ! -f "$plugin" ]]; then
  echo "abi-floor.sh: $plugin: no such file" >&2
  exit 2
fi

# The newest version of each family the controller provides. libstdc++'s
# come from GCC 5 (GLIBCXX_3.4.21, CXXABI_1.3.9), the one the host framework
# shares with its plugins; GLIBC_2.32 is what GCC 12's headers read.
declare -A floor=(
  [GLIBCXX]="${GLACIO_FLOOR_GLIBCXX:-3.4.21}"
  [CXXABI]="${GLACIO_FLOOR_CXXABI:-1.3.9}"
  [CXXABI_ARM]="${GLACIO_FLOOR_CXXABI_ARM:-1.3.3}"
  [GLIBC]="${GLACIO_FLOOR_GLIBC:-2.32}"
  [GCC]="${GLACIO_FLOOR_GCC:-3.5}"
)
# The libraries the controller has for its plugins.
allowed_libraries=" libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libjsoncpp.so.25 libboost_date_time.so.1.74.0 "

dynamic="$("$readelf" -d -W "$plugin")" || { echo "abi-floor.sh: $readelf -d failed on $plugin" >&2; exit 2; }
versions="$("$readelf" -V -W "$plugin")" || { echo "abi-floor.sh: $readelf -V failed on $plugin" >&2; exit 2; }

status=0
echo "$(basename "$plugin") needs:"
while read -r soname; do
  echo "  library  $soname"
  if [[ "$allowed_libraries" != *" $soname "* ]]; then
    echo "abi-floor.sh: $soname is not a library of the controller" >&2
    status=1
  fi
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")

# The version needs section: "File: SONAME" heads the versions taken from it.
file=""
while read -r line; do
  if [[ "$line" =~ File:\ ([^ ]+) ]]; then
    file="${BASH_REMATCH[1]}"
  elif [[ "$line" =~ Name:\ ([^ ]+) ]]; then
    tag="${BASH_REMATCH[1]}"
    if [[ ! "$tag" =~ ^(.+)_([0-9][0-9.]*)$ ]]; then
      echo "abi-floor.sh: $file: version $tag has no number" >&2
      status=1
      continue
    fi
    family="${BASH_REMATCH[1]}"
    version="${BASH_REMATCH[2]}"
    limit="${floor[$family]:-}"
    echo "  version  $tag ($file)"
    if [[ -z "$limit" ]]; then
      echo "abi-floor.sh: $file: $tag is of a family the controller has no floor for" >&2
      status=1
    elif [[ "$(printf '%s\n%s\n' "$version" "$limit" | sort -V | tail -n 1)" != "$limit" ]]; then
      echo "abi-floor.sh: $file: $tag is newer than the floor ${family}_$limit" >&2
      status=1
    fi
  fi
done < <(sed -n '/\.gnu\.version_r/,$p' <<<"$versions")

if [[ $status -eq 0 ]]; then
  echo "within the floor: GLIBCXX_${floor[GLIBCXX]} CXXABI_${floor[CXXABI]} GLIBC_${floor[GLIBC]} GCC_${floor[GCC]}"
fi
exit $status
