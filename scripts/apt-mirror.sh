#!/usr/bin/env bash
# The Debian archive this machine's apt takes its packages from, for
# debootstrap: the URI of the first "deb" source of a release suite (not
# -security, -updates or -backports) in /etc/apt/sources.list and the .list
# files beside it, else in the deb822 files /etc/apt/sources.list.d/*.sources
# (one that says Enabled: no left out). Prints it; with none, says so in one
# line on standard error and fails.
# Usage: scripts/apt-mirror.sh
# Environment: APT_ETC, the folder read in place of /etc/apt.
set -euo pipefail

etc="${APT_ETC:-/etc/apt}"
shopt -s nullglob
lists=()
[ -f "$etc/sources.list" ] && lists+=("$etc/sources.list")
lists+=("$etc"/sources.list.d/*.list)
deb822=("$etc"/sources.list.d/*.sources)

mirror=""
if [ ${#lists[@]} -gt 0 ]; then
  mirror="$(awk '
    /^[[:space:]]*#/ { next }
    $1 == "deb" {
      sub(/\[[^]]*\]/, "")
      if ($3 != "" && $3 !~ /[-\/]/) { print $2; exit }
    }' "${lists[@]}")"
fi
if [ -z "$mirror" ] && [ ${#deb822[@]} -gt 0 ]; then
  mirror="$(awk '
    function start() { deb = 0; uri = ""; release = 0; enabled = 1 }
    function end() { if (deb && release && enabled && uri != "") { print uri; found = 1; exit } start() }
    BEGIN { start() }
    FNR == 1 && NR > 1 { end() }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { end(); next }
    tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i !~ /[-\/]/) release = 1 }
    tolower($1) == "enabled:" { enabled = tolower($2) != "no" }
    END { if (!found) end() }' "${deb822[@]}")"
fi
if [ -z "$mirror" ]; then
  echo "apt-mirror.sh: no Debian archive in $etc/sources.list or $etc/sources.list.d (a \"deb\" source of a release suite); set DEBIAN_MIRROR to one" >&2
  exit 1
fi
echo "$mirror"
