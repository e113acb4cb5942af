# Sourced by the scripts that try the packages on a bare Debian root
# (test-packages.sh, test-service.sh): the root of this machine's suite and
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
