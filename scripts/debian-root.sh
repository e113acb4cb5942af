# Sourced by the scripts that try packages in a Debian root made by
# debootstrap (test-packages.sh, test-armhf.sh): a root from its cached
# tarball, mounted, and taken down again.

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
