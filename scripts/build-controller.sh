#!/usr/bin/env bash
# Builds vqz_glacio8000.so and glacio-loadcheck into build/controller/ against
# a controller's own root file system ROOT: its C library, libstdc++, libgcc_s,
# JsonCpp and Boost, headers and libraries (cmake/toolchains/controller-root.cmake).
# Then checks the plugin against ROOT: every library it needs is in ROOT, and
# every symbol version it asks of one is defined by ROOT's copy; prints both.
#
# Usage: scripts/build-controller.sh ROOT
# Environment: GLACIO_CONTROLLER_TRIPLET (default arm-linux-gnueabihf), the
# cross compiler's prefix and ROOT's multiarch folder; JOBS (default 4);
# GLACIO_WERROR=ON to stop on compiler warnings (scripts/test-controller.sh).
# Needs the cross compiler (scripts/deps-arm.sh); ROOT needs libc6-dev,
# libstdc++-<N>-dev, libjsoncpp-dev and libboost-date-time-dev unpacked.
# docs/arm.md has the whole story.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 1 ] || { echo "usage: scripts/build-controller.sh ROOT" >&2; exit 2; }
root="$1"
[ -d "$root/usr/include" ] || { echo "build-controller.sh: \"$root\" is not a root file system (no usr/include)" >&2; exit 2; }
root="$(cd "$root" && pwd)"
triplet="${GLACIO_CONTROLLER_TRIPLET:-arm-linux-gnueabihf}"
jobs="${JOBS:-4}"
command -v "$triplet-g++" >/dev/null || { echo "build-controller.sh: $triplet-g++ not installed (scripts/deps-arm.sh)" >&2; exit 2; }
objdump="$triplet-objdump"

out="$PWD/build/controller"
# The compiler flags that name ROOT are set when the build folder is first
# configured; a build folder made for another root starts afresh.
cache_file="$out/cmake/CMakeCache.txt"
if [ -f "$cache_file" ] && ! grep -qxF "GLACIO_CONTROLLER_ROOT:PATH=$root" "$cache_file"; then
  rm -rf "$out/cmake"
fi
cmake -S . -B "$out/cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/controller-root.cmake" \
  -DGLACIO_CONTROLLER_ROOT:PATH="$root" -DGLACIO_CONTROLLER_TRIPLET="$triplet" \
  -DGLACIO_CONTROLLER=ON -DGLACIO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGLACIO_WERROR="${GLACIO_WERROR:-OFF}" \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$out" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$out" >/dev/null
cmake --build "$out/cmake" -j"$jobs" --target vqz_glacio8000 glacio-loadcheck

# A file of ROOT by its path there: symbolic links are followed inside ROOT,
# an absolute target being ROOT's own path, never the build machine's.
in_root() {
  local path="$1" target n=0
  while [ -L "$root$path" ] && [ $n -lt 40 ]; do
    target="$(readlink "$root$path")"
    case "$target" in
      /*) path="$target" ;;
      *) path="$(dirname "$path")/$target" ;;
    esac
    n=$((n + 1))
  done
  [ -f "$root$path" ] && echo "$root$path"
}

# The library of ROOT that the loader would take for a soname.
library() {
  local dir file
  for dir in "/lib/$triplet" "/usr/lib/$triplet" /lib /usr/lib; do
    file="$(in_root "$dir/$1")" && { echo "$file"; return 0; }
  done
  return 1
}

status=0
for file in "$out/vqz_glacio8000.so" "$out/glacio-loadcheck"; do
  echo "== $(basename "$file") needs, from $root:"
  # "required from libstdc++.so.6:" followed by its version lines.
  needs="$("$objdump" -p "$file" | awk '
    /^Version References:/ { refs = 1; next }
    refs && /required from/ { lib = $3; sub(/:$/, "", lib); next }
    refs && NF >= 4 && $4 ~ /_[0-9]/ { print lib, $4; next }
    refs && NF == 0 { refs = 0 }')"
  for soname in $("$objdump" -p "$file" | awk '$1 == "NEEDED" { print $2 }'); do
    if ! lib="$(library "$soname")"; then
      echo "  $soname: not in ROOT" >&2
      status=1
      continue
    fi
    defined="$("$objdump" -p "$lib" | awk '/^Version definitions:/ { d = 1; next } d && NF == 0 { d = 0 } d && NF >= 4 { print $4 }')"
    versions="$(awk -v s="$soname" '$1 == s { print $2 }' <<<"$needs" | sort -uV | tr '\n' ' ')"
    echo "  $soname (${lib#"$root"}): ${versions:-no versioned symbols}"
    for v in $versions; do
      grep -qx "$v" <<<"$defined" || { echo "  $soname: ROOT's copy lacks $v" >&2; status=1; }
    done
  done
done
[ $status -eq 0 ] || { echo "build-controller.sh: the build needs what $root lacks" >&2; exit 1; }
echo "built: $out/vqz_glacio8000.so $out/glacio-loadcheck"
