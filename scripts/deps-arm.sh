#!/usr/bin/env bash
# Installs what the ARM cross builds need, only what is missing: the Debian
# cross compiler, the libraries of the target architecture (multiarch) and
# qemu's user-mode emulators to run the suite on this machine.
# Usage: scripts/deps-arm.sh [arm32|arm64|all]   (default arm32)
set -euo pipefail

target="${1:-arm32}"
case "$target" in
  arm32) arches=(armhf) ;;
  arm64) arches=(arm64) ;;
  all)   arches=(armhf arm64) ;;
  *) echo "deps-arm.sh: unknown target '$target' (arm32, arm64 or all)" >&2; exit 2 ;;
esac

# Build tools and header-only libraries run or read on this machine;
# debootstrap makes the Debian 11 root of scripts/test-controller.sh.
packages=(cmake make libcli11-dev qemu-user debootstrap)
for arch in "${arches[@]}"; do
  case "$arch" in
    armhf) packages+=(g++-arm-linux-gnueabihf) ;;
    arm64) packages+=(g++-aarch64-linux-gnu) ;;
  esac
  # The same libraries as the native build, for the target. Not net-snmp's:
  # Debian's libsnmp-dev is of one architecture at a time, so the ARM builds
  # are configured without run --agentx (GLACIO_SNMP off, CMakePresets.json).
  # libc6 and libstdc++6 of the target are what the tests run on (qemu -L /).
  packages+=("libc6:$arch" "libstdc++6:$arch" "libjsoncpp-dev:$arch" "libboost-date-time-dev:$arch"
             "libgtest-dev:$arch" "libgmock-dev:$arch" "libbenchmark-dev:$arch"
             "libsqlite3-dev:$arch" "libcpp-httplib-dev:$arch" "libmosquitto-dev:$arch"
             "libmicrohttpd-dev:$arch" "libgnutls28-dev:$arch" "libyaml-dev:$arch" "libcrypt-dev:$arch"
             "libmodbus-dev:$arch")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

new_arch=0
for arch in "${arches[@]}"; do
  if ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch"; then
    echo "adding architecture: $arch"
    $sudo dpkg --add-architecture "$arch"
    new_arch=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ "$new_arch" -eq 0 ] && exit 0

$sudo apt-get update -q
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
