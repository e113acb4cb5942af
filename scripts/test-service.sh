#!/usr/bin/env bash
# The service under a real systemd: the packages in dist/ installed on a
# bare Debian root (scripts/debian-root.sh) that systemd-nspawn boots with
# systemd as its PID 1. A oneshot probe service inside drives systemctl as
# an operator would, writes what it saw to /probe.out and powers the
# container off; this script prints that and fails on any FAIL line. The
# probe shows that an instance starts and serves metrics, that a reload
# after adding a unit polls it with the example's --capture on (a new
# capture begins, none is written over), that a kill -9 is restarted with
# the history kept, that a stop ends `inactive` with result `success` (also
# with its line down, or a unit stale), and that installing the packages
# again over the running service restarts it and keeps its history.
# Slow (a minute or two, and the packages' build): not part of
# scripts/test.sh. Needs root.
# Usage: scripts/test-service.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/debian-root.sh
command -v systemd-nspawn >/dev/null || scripts/deps.sh systemd-container
debian_root_prepare

started=$(date +%s)
root="$(debian_root_unpack)"
trap 'rm -rf --one-file-system "$root"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "== apt-get install ./*.deb systemd (in a chroot)"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 sh -c \
  'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd procps curl sqlite3 ./tmp/dist/*.deb' \
  >"$root/tmp/install.log" 2>&1 || { umount "$root/dev" "$root/proc"; tail -30 "$root/tmp/install.log"; fail "apt-get install"; }
umount "$root/dev" "$root/proc"

# The booted system mounts a fresh /tmp: the packages go where it keeps them.
mv "$root/tmp/dist" "$root/root/dist"
cp tests/deploy/service_probe.sh "$root/probe.sh"
chmod 0755 "$root/probe.sh"
cat >"$root/etc/systemd/system/glacio-probe.service" <<'UNIT'
[Unit]
Description=drives glacio-host@.service as an operator would
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c '/probe.sh >/probe.out 2>&1; systemctl poweroff --no-block'
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/glacio-probe.service "$root/etc/systemd/system/multi-user.target.wants/"
# No getty on the container's console, no login prompt in the output.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"

echo "== systemd-nspawn -b"
timeout 600 systemd-nspawn --register=no --keep-unit --quiet -D "$root" -b --console=read-only \
  >"$root/tmp/boot.log" 2>&1 || true
[ -f "$root/probe.out" ] || { tail -40 "$root/tmp/boot.log"; fail "the probe wrote nothing"; }
cat "$root/probe.out"
grep -q '^FAIL' "$root/probe.out" && fail "the service, as the probe saw it"
grep -q '^ok: probe done' "$root/probe.out" || fail "the probe did not finish"
echo "ok: the service under systemd in $(( $(date +%s) - started )) s"
