#!/usr/bin/env bash
# The plugin built for a controller that is not this machine's Debian: a
# Debian 11 (bullseye) armhf root file system (glibc 2.31, GCC 10's libstdc++,
# JsonCpp 1.9.4, Boost 1.74), made once with debootstrap's first stage and
# the .debs unpacked (nothing in it runs), and kept in a cache folder. The
# plugin and glacio-loadcheck are built against it (scripts/build-controller.sh)
# and the check runs under qemu with the root's own loader and libraries:
# it must print the record, and every library the loader maps must be the
# root's (qemu falls back to the build machine's file for a path the root
# lacks, so this is checked, not assumed).
#
# Usage: scripts/test-controller.sh
# Environment: GLACIO_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/glacio), where
# the root is kept; DEBIAN_MIRROR (default: the Debian archive of this
# machine's apt sources, scripts/apt-mirror.sh).
# First run about a minute (most of it the download), later ones seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps-arm.sh arm32

cache="${GLACIO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/glacio}"
triplet=arm-linux-gnueabihf
root="$cache/bullseye-armhf"
mirror="${DEBIAN_MIRROR:-}"
if [ ! -f "$root/.glacio-root-complete" ] && [ -z "$mirror" ]; then
  mirror="$(scripts/apt-mirror.sh)" || exit 1
fi
packages=libc6-dev,libstdc++-10-dev,libjsoncpp-dev,libboost-date-time1.74-dev
work=""
log=""
trap 'rm -rf "$work" "$log" "$log.out"' EXIT

if [ ! -f "$root/.glacio-root-complete" ]; then
  echo "== Debian 11 armhf root into $root (debootstrap --foreign, $mirror)"
  mkdir -p "$cache"
  work="$(mktemp -d "$cache/bullseye-armhf.XXXXXX")"
  # --merged-usr: /lib is /usr/lib, as on the Debian it stands for, so the
  # loader's search of /lib/<triplet> finds libstdc++ in the root.
  debootstrap --foreign --merged-usr --arch=armhf --variant=minbase --include="$packages" \
    bullseye "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; echo "test-controller.sh: debootstrap failed (log above)" >&2; exit 1; }
  # The first stage unpacks only the essential packages; the rest, the
  # development packages among them, are unpacked here, over the links of
  # the merged /usr (a plain dpkg-deb -x would put directories in their place).
  for deb in "$work/root/var/cache/apt/archives/"*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$work/root"
  done
  touch "$work/root/.glacio-root-complete"
  rm -rf "$root"
  mv "$work/root" "$root"
fi

echo "== build against $root"
GLACIO_WERROR=ON scripts/build-controller.sh "$root"

echo "== glacio-loadcheck under qemu-arm -L $root"
log="$(mktemp)"
qemu-arm -L "$root" -E LD_LIBRARY_PATH="/lib/$triplet:/usr/lib/$triplet" -E LD_DEBUG=libs \
  build/controller/glacio-loadcheck build/controller/vqz_glacio8000.so 2>"$log" | tee "$log.out"
grep -qE '^published [0-9a-f]{162}$' "$log.out" || { echo "test-controller.sh: no record printed" >&2; exit 1; }
status=0
while read -r lib; do
  if [ -e "$root$lib" ]; then echo "  from the root: $lib"; else echo "  not the root's: $lib" >&2; status=1; fi
done < <(sed -n 's/.*calling init: \(\/.*\)/\1/p' "$log" | sort -u)
[ $status -eq 0 ] || { echo "test-controller.sh: the check ran on the build machine's libraries" >&2; exit 1; }
echo "test-controller.sh: the plugin loads and runs a round on the Debian 11 root"
