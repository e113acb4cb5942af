#!/usr/bin/env bash
# Builds the Debian packages into dist/ with dpkg-buildpackage (debian/):
#   vqz-glacio8000   the plugin, in /usr/lib/<multiarch>/glacio/
#   glacio-host      glacio-host, glacio-sim, their man pages, glacio-host@.service,
#                    the Prometheus rules and the Wireshark dissector
#   glacio-host-http, glacio-host-mqtt, glacio-host-snmp
#                    the modules of run --listen, --mqtt and --agentx
# for this machine's architecture, or with "arm32" for the controller's (armhf,
# cross-built, without glacio-host-snmp: scripts/test-armhf.sh builds every
# package in an armhf root). lintian then checks them and fails on any error.
# Usage: scripts/package.sh [arm32]
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-native}"
case "$target" in
  native) arch="$(dpkg --print-architecture)"; build_args=() ;;
  arm32)  arch=armhf; build_args=(--host-arch=armhf --build-profiles=cross,nocheck) ;;
  *) echo "package.sh: unknown target '$target' (arm32, or none for this machine)" >&2; exit 2 ;;
esac

scripts/deps-package.sh
[ "$target" = arm32 ] && scripts/deps-arm.sh arm32

# dpkg-buildpackage writes beside the source folder: the source is copied
# (the files git knows, changed or new, not the build folders) to a folder
# of its own under build/package.
version="$(dpkg-parsechangelog -S Version)"
work="build/package/$arch"
src="$work/glacio-$version"
rm -rf "$work"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$src"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
# No -dbgsym packages: dist/ holds what a controller or a workstation installs.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$CMAKE_BUILD_PARALLEL_LEVEL} nocheck noautodbgsym"
(cd "$src" && dpkg-buildpackage --build=binary --no-sign "${build_args[@]}")

mkdir -p dist
rm -f dist/*_"$arch".deb
cp "$work"/*.deb dist/
ls -l dist/*_"$arch".deb

# Errors fail the build; warnings and notes are printed (docs/install.md
# lists them, each fixed or explained).
lintian --fail-on error --display-info "$work"/glacio_"${version}"_"$arch".changes
