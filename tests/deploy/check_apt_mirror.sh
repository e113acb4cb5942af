#!/bin/sh
# scripts/apt-mirror.sh against apt folders of the test's own: the archive
# of a release suite is found in either format, whatever comes before it;
# without one it fails with one line.
# Usage: check_apt_mirror.sh SCRIPT
set -eu
script="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failed=0

# expect NAME WANTED: the script's output for the folder $dir/NAME ("" for a
# failure with one line on standard error).
expect() {
  got="$(APT_ETC="$dir/$1" sh -c "$script" 2>"$dir/err")" && rc=0 || rc=$?
  if [ -n "$2" ]; then
    [ "$rc" -eq 0 ] && [ "$got" = "$2" ] || { echo "$1: got '$got' (status $rc), wanted '$2'"; failed=1; }
  else
    [ "$rc" -ne 0 ] && [ -z "$got" ] && [ "$(wc -l <"$dir/err")" -eq 1 ] &&
      grep -q "no Debian archive" "$dir/err" || { echo "$1: got '$got' (status $rc): $(cat "$dir/err")"; failed=1; }
  fi
}

mkdir -p "$dir/deb822/sources.list.d"
cat >"$dir/deb822/sources.list.d/debian.sources" <<'END'
# off
Types: deb
URIs: http://off.example/debian
Suites: bookworm
Enabled: no

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security

Types: deb-src deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
END
expect deb822 http://mirror.example/debian

mkdir -p "$dir/list/sources.list.d"
cat >"$dir/list/sources.list" <<'END'
# deb http://commented.example/debian bookworm main
deb-src http://source.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [arch=armhf signed-by=/usr/share/keyrings/k.gpg] http://list.example/debian bookworm main
END
cp "$dir/deb822/sources.list.d/debian.sources" "$dir/list/sources.list.d/"
expect list http://list.example/debian

mkdir -p "$dir/none/sources.list.d"
printf '# deb http://commented.example/debian bookworm main\ndeb-src http://source.example/debian bookworm main\n' \
  >"$dir/none/sources.list"
printf 'Types: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\n' \
  >"$dir/none/sources.list.d/security.sources"
expect none ""
expect missing ""
exit $failed
