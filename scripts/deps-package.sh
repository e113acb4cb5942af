#!/usr/bin/env bash
# Installs what building and testing the Debian packages needs, only what is
# missing: debhelper, lintian, and debootstrap for the test on a bare Debian
# root. The build's own needs (help2man
# among them) are scripts/deps.sh's; an ARM package's, scripts/deps-arm.sh's.
# Usage: scripts/deps-package.sh
set -euo pipefail
"$(dirname "$0")/deps.sh" debhelper dpkg-dev lintian debootstrap
