#!/usr/bin/env bash
# The packages in dist/ as a user gets them, on a bare Debian root made by
# debootstrap (minbase; cached as a tarball, so only the first run fetches
# it): `apt-get install ./*.deb` pulls their dependencies from the archive,
# glacio-host --version names the installed plugin, `run --rounds 2 --json`
# polls the installed glacio-sim and publishes, the man pages are found
# (the configuration file's in section 5) and the scenario format with the
# guides,
# the unit and the _glacio user (in dialout) are there, and that user runs
# the shipped example configuration; the modules' packages serve --listen,
# --mqtt and --agentx, and once removed, a run without them still polls and
# --mqtt names the package to install. Slow (minutes): not part of
# scripts/test.sh. Builds the packages first if dist/ has none for this
# machine.
# Usage: scripts/test-packages.sh
# Environment: DEBIAN_MIRROR (default: the Debian archive of this machine's
# apt sources, scripts/apt-mirror.sh), only for the first run.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/debian-root.sh
debian_root_prepare

started=$(date +%s)
root="$(debian_root_unpack)"
cleanup() {
  for m in dev/pts dev proc; do umount "$root/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

echo "== apt-get install ./*.deb"
in_root sh -c 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./tmp/dist/*.deb' \
  >"$root/tmp/install.log" 2>&1 || { tail -30 "$root/tmp/install.log"; fail "apt-get install"; }
grep -E "^(Setting up|Unpacking) " "$root/tmp/install.log" | sed -n 's/^Setting up /  set up /p'

echo "== glacio-host --version"
version="$(in_root glacio-host --version)" || fail "--version"
echo "$version"
[ "$(echo "$version" | sed -n 2p)" = "plugin: /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/glacio/vqz_glacio8000.so" ] ||
  fail "--version names another plugin"

echo "== glacio-host run --rounds 2 --json"
in_root glacio-host run --rounds 2 --json >"$root/tmp/run.out" 2>"$root/tmp/run.err" ||
  { cat "$root/tmp/run.err"; fail "run exited $?"; }
[ "$(grep -c '"outcome":"published"' "$root/tmp/run.out")" -eq 2 ] || { cat "$root/tmp/run.out"; fail "run did not publish twice"; }
tail -1 "$root/tmp/run.out" | cut -c1-120

echo "== the modules: --listen, --mqtt and --agentx from their packages"
in_root glacio-host run --rounds 1 --listen 127.0.0.1:0 --mqtt mqtt://127.0.0.1:1 --agentx /tmp/agentx \
  >/dev/null 2>"$root/tmp/modules.err" || { cat "$root/tmp/modules.err"; fail "run with the modules"; }
for said in "serving http://127.0.0.1:" "--mqtt mqtt://127.0.0.1:1: not reachable yet" "--agentx: cannot reach the master agent"; do
  grep -qF -- "$said" "$root/tmp/modules.err" || { cat "$root/tmp/modules.err"; fail "no \"$said\""; }
done

echo "== the service's user runs the example configuration"
in_root id _glacio | grep -q '(dialout)' || fail "_glacio is not in dialout"
in_root runuser -u _glacio -- glacio-host run --config /usr/share/doc/glacio-host/examples/bench.json \
  --rounds 1 --quiet --history /tmp/bench.db >/dev/null 2>"$root/tmp/user.err" ||
  { cat "$root/tmp/user.err"; fail "run as _glacio"; }

echo "== man pages and unit (man-db and systemd added, as on a workstation)"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends man-db systemd' \
  >"$root/tmp/tools.log" 2>&1 || { tail -20 "$root/tmp/tools.log"; fail "apt-get install man-db systemd"; }
for page in glacio-host glacio-host-run glacio-sim; do
  in_root man -w "$page" || fail "man $page not found"
done
in_root man -w 5 glacio-host.conf || fail "man 5 glacio-host.conf not found"
in_root man 5 glacio-host.conf 2>/dev/null | grep -q "modbus_id" || fail "man 5 glacio-host.conf does not render"
in_root sh -c 'zcat /usr/share/doc/glacio-host/wire.md.gz 2>/dev/null || cat /usr/share/doc/glacio-host/wire.md' |
  grep -q "^### Scenario" || fail "the scenario format (wire.md) is not installed"
in_root man glacio-host-run 2>/dev/null | grep -q "EXIT STATUS\|Exit status" || fail "man glacio-host-run does not render"
unit=/lib/systemd/system/glacio-host@.service
[ -f "$root$unit" ] || fail "$unit not installed"
grep -q '^ExecStart=/usr/bin/glacio-host run --config /etc/glacio/%i.json' "$root$unit" ||
  fail "$unit does not run /usr/bin/glacio-host"
cp tests/deploy/check_unit.sh "$root/tmp/check_unit.sh"
in_root sh /tmp/check_unit.sh "$unit" || fail "the installed unit"

echo "== without the modules' packages: no module, one line naming the package"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q glacio-host-http glacio-host-mqtt glacio-host-snmp' \
  >"$root/tmp/remove.log" 2>&1 || { tail -20 "$root/tmp/remove.log"; fail "apt-get remove the modules"; }
in_root glacio-host run --rounds 1 --quiet >/dev/null 2>&1 || fail "run without the modules"
status=0
in_root glacio-host run --rounds 1 --mqtt mqtt://127.0.0.1:1 >/dev/null 2>"$root/tmp/nomodule.err" || status=$?
[ "$status" -eq 2 ] && [ "$(wc -l <"$root/tmp/nomodule.err")" -eq 1 ] &&
  grep -q "install the package glacio-host-mqtt$" "$root/tmp/nomodule.err" ||
  { cat "$root/tmp/nomodule.err"; fail "--mqtt without glacio-host-mqtt exited $status"; }
cat "$root/tmp/nomodule.err"

echo "ok: packages installed and ran on a bare $suite root in $(( $(date +%s) - started )) s"
