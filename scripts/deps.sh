#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail

packages=(cmake make g++ binutils libjsoncpp-dev libboost-date-time-dev
          clang-format-14 libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev libsqlite3-dev sqlite3 libxml2-utils
          libcpp-httplib-dev libmicrohttpd-dev libgnutls28-dev libyaml-dev libcrypt-dev whois openssl
          libmosquitto-dev mosquitto mosquitto-clients prometheus prometheus-alertmanager
          libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio
          victoria-metrics chromium tshark ser2net help2man man-db libsnmp-dev snmp snmpd snmptrapd "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The suite's MIB check installs its parser with npm; a Node.js that brings
# its own npm is left as it is.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether others may capture; the tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
