# Sourced by the scripts that try the packages on a bare Debian root
# (test-packages.sh, test-service.sh, test-armhf.sh): the root of this machine's suite and
# architecture, made by debootstrap (minbase) from the mirror its apt
# sources name, cached as a tarball so only the first run fetches it, and
# the packages in dist/ for this architecture, built when there are none.
arch="$(dpkg --print-architecture)"
suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/glacio/debootstrap-$suite-$arch.tar"
# The mirror only for a root not made yet: DEBIAN_MIRROR, else the Debian
# archive this machine's apt sources name (scripts/apt-mirror.sh).
mirror="${DEBIAN_MIRROR:-}"
if [ ! -f "$cache" ] && [ -z "$mirror" ]; then
  mirror="$(scripts/apt-mirror.sh)" || exit 1
fi

# The packages in dist/ (built when there are none) and the cached root.
debian_root_prepare() {
  scripts/deps-package.sh
  ls dist/*_"$arch".deb >/dev/null 2>&1 || scripts/package.sh
  [ -f "$cache" ] && return 0
  echo "== debootstrap $suite ($arch) from $mirror, cached in $cache"
  mkdir -p "$(dirname "$cache")"
  local fresh
  fresh="$(mktemp -d)"
  debootstrap --variant=minbase --arch="$arch" "$suite" "$fresh" "$mirror" >"$fresh.log" 2>&1 ||
    { tail -20 "$fresh.log"; rm -rf "$fresh" "$fresh.log"; return 1; }
  tar -C "$fresh" -cf "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$fresh" "$fresh.log"
}

# A new copy of the root in a folder of its own, the packages in its
# /tmp/dist/; prints the folder.
debian_root_unpack() {
  local root
  root="$(mktemp -d)"
  tar -C "$root" -xf "$cache"
  # mktemp made the folder 0700: as the new root, every user must enter it.
  chmod 0755 "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/tmp/dist"
  cp dist/*_"$arch".deb "$root/tmp/dist/"
  echo "$root"
}

# A new root in a folder of its own from TARBALL, with /proc, /dev and the
# name server; sets `root`.
root_from() {
  root="$(mktemp -d)"
  tar -C "$root" -xf "$1"
  # mktemp made the folder 0700: as the new root, every user must enter it.
  chmod 0755 "$root"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# ROOT's mounts undone and the folder removed (nothing outside it). What
# still runs in it (a server it started) is ended first, or its mounts
# would stay busy.
root_remove() {
  local p n
  for n in $(seq 50); do
    local left=0
    for p in /proc/[0-9]*; do
      if [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ]; then
        kill "$([ "$n" -lt 30 ] && echo -TERM || echo -KILL)" "${p#/proc/}" 2>/dev/null || true
        left=1
      fi
    done
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  for m in dev/pts dev proc; do umount "$1/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$1"
}
