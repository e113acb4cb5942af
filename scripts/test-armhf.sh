#!/usr/bin/env bash
# The armhf packages with every feature, SNMP included, built and then tried
# as a user gets them, all on this machine under qemu:
#   1. a build root: Debian armhf (debootstrap minbase, the second stage run
#      under qemu-arm-static) with debian/control's Build-Depends installed
#      from the archive, libsnmp-dev among them (it installs for one
#      architecture at a time, so the multiarch cross build of
#      scripts/package.sh arm32 has to leave SNMP out; this root is armhf
#      through and through);
#   2. dpkg-buildpackage in that root, so that dpkg-shlibdeps reads the
#      armhf libraries' own packages; the .deb files go to dist/ and lintian
#      checks them here;
#   3. a bare armhf root (minbase): `apt-get install ./*.deb` with snmpd,
#      then `glacio-host run --rounds 2 --json`, and the same with --agentx
#      as a subagent of that root's snmpd, walked with snmpwalk.
# The roots are cached as tarballs in ~/.cache/glacio (only the first run
# fetches them). qemu runs the armhf programs through binfmt_misc: this
# script registers qemu-arm-static with the F flag (the emulator opened
# once, so nothing is copied into the roots) when no qemu-arm entry is
# there, and removes its entry at the end.
# Slow (the build under the emulator takes tens of minutes): not part of
# scripts/test.sh. Needs root (chroot, mount, binfmt_misc).
# Usage: scripts/test-armhf.sh   (JOBS: parallel jobs of the build, default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

# Its root_from and root_remove; what it sets for this machine's own root
# is set anew for armhf below.
. scripts/debian-root.sh
arch=armhf
suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
# DEBIAN_MIRROR, else the Debian archive this machine's apt sources name.
mirror="${DEBIAN_MIRROR:-$(scripts/apt-mirror.sh)}" || exit 1
cache="${XDG_CACHE_HOME:-$HOME/.cache}/glacio"
jobs="${JOBS:-$(nproc)}"
version="$(dpkg-parsechangelog -S Version)"
started=$(date +%s)

fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (chroot, mount, binfmt_misc)"
scripts/deps.sh debhelper dpkg-dev lintian debootstrap qemu-user-static

# The packages debian/control asks for to build (not those of a cross build).
build_deps="$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | sed '$d' |
  sed 's/^Build-Depends://' | tr ',' '\n' | grep -v '<cross>' |
  sed 's/([^)]*)//; s/<[^>]*>//; s/[[:space:]]//g' | grep -v '^$' | tr '\n' ' ')"
build_deps="$build_deps build-essential"

binfmt=/proc/sys/fs/binfmt_misc
entry=""
roots=()
cleanup() {
  set +e
  for r in "${roots[@]}"; do root_remove "$r"; done
  if [ -n "$entry" ]; then echo -1 >"$binfmt/$entry" || true; fi
}
trap cleanup EXIT

mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
if ! grep -qs '^enabled' "$binfmt"/qemu-arm; then
  entry=glacio-qemu-arm
  [ ! -e "$binfmt/$entry" ] || echo -1 >"$binfmt/$entry"
  printf '%s' ":$entry:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:/usr/bin/qemu-arm-static:F" \
    >"$binfmt/register"
  echo "== binfmt_misc: $entry registered (qemu-arm-static, F), removed at the end"
fi

# A root of the cache, made once: a foreign debootstrap and its second stage
# under the emulator, then the packages named installed from the archive.
# Sets `tarball`.
root_tarball() {
  local name="$1" packages="$2" fresh
  tarball="$cache/debootstrap-$suite-$arch-$1.tar"
  if [ ! -f "$tarball" ]; then
    echo "== debootstrap $suite ($arch, $name) from $mirror, cached in $tarball"
    mkdir -p "$cache"
    fresh="$(mktemp -d)"
    roots+=("$fresh")
    { debootstrap --foreign --variant=minbase --arch="$arch" "$suite" "$fresh" "$mirror" &&
      chroot "$fresh" /debootstrap/debootstrap --second-stage; } >"$fresh.log" 2>&1 ||
      { tail -20 "$fresh.log"; fail "debootstrap $name"; }
    if [ -n "$packages" ]; then
      cp /etc/resolv.conf "$fresh/etc/resolv.conf"
      chroot "$fresh" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends $packages" >>"$fresh.log" 2>&1 ||
        { tail -20 "$fresh.log"; fail "apt-get install in the $name root"; }
      chroot "$fresh" apt-get clean
    fi
    tar -C "$fresh" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -f "$fresh.log"
  fi
}

# A new root from a tarball (debian-root.sh), taken down at the end; sets `root`.
new_root() {
  root_from "$1"
  roots+=("$root")
}
in_root() {
  local root="$1"
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root "$@"
}

# The build root's tarball is named by what it holds, so a change of the
# Build-Depends makes a new one.
deps_key="$(echo "$build_deps" | md5sum | cut -c1-8)"
root_tarball "build-$deps_key" "$build_deps"
build_tar="$tarball"
root_tarball bare ""
bare_tar="$tarball"

echo "== dpkg-buildpackage in the $arch build root ($jobs jobs)"
new_root "$build_tar"
build="$root"
src="$build/build/glacio-$version"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$src"
built=$(date +%s)
in_root "$build" sh -c "cd /build/glacio-$version && CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
  DEB_BUILD_OPTIONS='parallel=$jobs nocheck noautodbgsym' dpkg-buildpackage --build=binary --no-sign" \
  >"$build/build/dpkg-buildpackage.log" 2>&1 ||
  { tail -40 "$build/build/dpkg-buildpackage.log"; fail "dpkg-buildpackage in the $arch root"; }
echo "  built in $(( $(date +%s) - built )) s"
mkdir -p dist
rm -f dist/*_"$arch".deb
cp "$build"/build/*_"$arch".deb dist/
ls -l dist/*_"$arch".deb
for deb in dist/*_"$arch".deb; do echo "  $(dpkg-deb -f "$deb" Package): $(dpkg-deb -f "$deb" Depends)"; done
lintian --fail-on error --display-info "$build/build/glacio_${version}_$arch.changes"

echo "== apt-get install ./*.deb snmpd snmp on a bare $arch root"
new_root "$bare_tar"
bare="$root"
mkdir -p "$bare/tmp/dist"
cp dist/*_"$arch".deb "$bare/tmp/dist/"
in_root "$bare" sh -c 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./tmp/dist/*.deb snmpd snmp' \
  >"$bare/tmp/install.log" 2>&1 || { tail -30 "$bare/tmp/install.log"; fail "apt-get install"; }
in_root "$bare" uname -m
in_root "$bare" glacio-host --version

echo "== glacio-host run --rounds 2 --json"
in_root "$bare" glacio-host run --rounds 2 --json >"$bare/tmp/run.out" 2>"$bare/tmp/run.err" ||
  { cat "$bare/tmp/run.err"; fail "run exited $?"; }
[ "$(grep -c '"outcome":"published"' "$bare/tmp/run.out")" -eq 2 ] || { cat "$bare/tmp/run.out"; fail "run did not publish twice"; }
tail -1 "$bare/tmp/run.out" | cut -c1-120

echo "== glacio-host run --agentx, a subagent of the root's snmpd, walked"
cat >"$bare/tmp/snmpd.conf" <<'EOF'
master agentx
agentXSocket /tmp/agentx
agentaddress udp:127.0.0.1:16161
rocommunity public 127.0.0.1
EOF
mkdir -p "$bare/tmp/snmp"
in_root "$bare" sh -c 'SNMP_PERSISTENT_DIR=/tmp/snmp snmpd -f -Lf /tmp/snmpd.log -C -c /tmp/snmpd.conf & echo $! >/tmp/snmpd.pid'
for _ in $(seq 100); do [ -S "$bare/tmp/agentx" ] && break; sleep 0.1; done
[ -S "$bare/tmp/agentx" ] || { cat "$bare/tmp/snmpd.log"; fail "snmpd made no AgentX socket"; }
# chroot itself in the background (not in_root, a function, whose subshell
# a signal would not pass on), so that run_pid is the run's.
chroot "$bare" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
  glacio-host run --rounds 40 --interval 250 --json --agentx /tmp/agentx >"$bare/tmp/agentx.out" 2>"$bare/tmp/agentx.err" &
run_pid=$!
# The arc the run serves under by default (GLACIO_SNMP_ENTERPRISE).
enterprise=1.3.6.1.4.1.32473
walked=""
for _ in $(seq 60); do
  walked="$(in_root "$bare" snmpwalk -v2c -c public -On 127.0.0.1:16161 "$enterprise" 2>/dev/null || true)"
  grep -q "INTEGER" <<<"$walked" && break
  sleep 0.25
done
kill "$run_pid" 2>/dev/null || true
wait "$run_pid" 2>/dev/null || true
kill "$(cat "$bare/tmp/snmpd.pid")" 2>/dev/null || true
grep -q "AgentX subagent of the master agent at /tmp/agentx" "$bare/tmp/agentx.err" ||
  { cat "$bare/tmp/agentx.err"; fail "run --agentx did not register with snmpd"; }
grep -q "^\.$enterprise\." <<<"$walked" || { cat "$bare/tmp/agentx.err"; fail "snmpwalk found nothing under $enterprise"; }
sed -n 1,5p <<<"$walked"
echo "  ... $(wc -l <<<"$walked") objects walked under $enterprise"
grep -q '"outcome":"published"' "$bare/tmp/agentx.out" || fail "run --agentx published nothing"

echo "ok: $arch packages built in an $arch root, installed on a bare one and run there under qemu, in $(( $(date +%s) - started )) s"
