#!/bin/sh
# `cmake --install` of the build to a new prefix, then as a user would:
# the installed glacio-host names and loads the installed plugin, polls the
# installed glacio-sim for a round (not under an emulator), with --listen from
# the installed module, replays a script
# through the plugin, and finds neither once they are removed
# (nothing points back into the build tree); the man pages, the
# configuration file's in section 5 too, render without a warning and
# glacio-sim's gives the scenario format; the guides include wire.md; the installed unit passes check_unit.sh.
# Usage: check_install.sh BUILD_DIR SCRIPTS_DIR [EMULATOR...]
#   SCRIPTS_DIR holds replay's settings.jsonl
set -eu
build="$1"
scripts="$2"
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
prefix="$dir/prefix"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "cmake --install"; }
host="$prefix/bin/glacio-host"
plugin=$(find "$prefix" -name vqz_glacio8000.so)
[ -n "$plugin" ] || fail "no vqz_glacio8000.so installed"
case "$plugin" in "$prefix"/lib*/glacio/vqz_glacio8000.so) ;; *) fail "plugin installed as $plugin" ;; esac
[ -x "$prefix/bin/glacio-sim" ] || fail "no glacio-sim in bin"

version=$("$@" "$host" --version) || fail "--version exited $?"
[ "$(echo "$version" | sed -n 2p)" = "plugin: $plugin" ] || fail "--version says: $version"

"$@" "$host" replay "$scripts/settings.jsonl" >"$dir/replay.out" 2>&1 || { cat "$dir/replay.out"; fail "replay exited $?"; }

# An emulator runs the program it is given, not the simulator that starts.
if [ $# -eq 0 ]; then
  "$host" run --rounds 1 --json >"$dir/run.out" 2>"$dir/run.err" || { cat "$dir/run.err"; fail "run exited $?"; }
  grep -q '"outcome":"published"' "$dir/run.out" || { cat "$dir/run.out"; fail "run published nothing"; }
  # The sinks' modules are installed beside the plugin and load from there.
  for m in http mqtt; do
    [ -f "$(dirname "$plugin")/glacio-sink-$m.so" ] || fail "no glacio-sink-$m.so beside the plugin"
  done
  "$host" run --rounds 1 --listen 127.0.0.1:0 >/dev/null 2>"$dir/listen.err" || { cat "$dir/listen.err"; fail "run --listen exited $?"; }
  grep -q "serving http://127.0.0.1:" "$dir/listen.err" || { cat "$dir/listen.err"; fail "run --listen served nothing"; }

  # Without the installed files the tool has nowhere else to look.
  mv "$prefix/bin/glacio-sim" "$dir/glacio-sim"
  status=0
  "$host" run --rounds 1 >/dev/null 2>"$dir/nosim.err" || status=$?
  [ "$status" -ne 0 ] || fail "run without the installed glacio-sim succeeded"
  grep -q "$prefix/bin/glacio-sim" "$dir/nosim.err" || { cat "$dir/nosim.err"; fail "no error naming the installed glacio-sim"; }
  mv "$dir/glacio-sim" "$prefix/bin/glacio-sim"
fi
rm "$plugin"
[ "$("$@" "$host" --version | sed -n 2p)" = "plugin: $plugin (not found)" ] || fail "--version without the plugin"
status=0
"$@" "$host" replay "$scripts/settings.jsonl" >/dev/null 2>"$dir/noplugin.err" || status=$?
[ "$status" -eq 2 ] || { cat "$dir/noplugin.err"; fail "replay without the plugin exited $status, not 2"; }
grep -q "$plugin" "$dir/noplugin.err" || { cat "$dir/noplugin.err"; fail "no error naming the installed plugin"; }

if command -v man >/dev/null 2>&1; then
  pages=$(ls "$prefix"/share/man/man1/*.1 "$prefix"/share/man/man5/*.5 2>/dev/null || true)
  [ -n "$pages" ] || fail "no man pages installed"
  for page in man1/glacio-sim.1 man5/glacio-host.conf.5; do
    [ -f "$prefix/share/man/$page" ] || fail "no $page installed"
  done
  MANWIDTH=80 man -l "$prefix/share/man/man1/glacio-sim.1" 2>/dev/null | grep -q '^SCENARIO' ||
    fail "man glacio-sim gives no scenario format"
  for page in $pages; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $page: $warnings"
  done
fi

[ -f "$prefix/share/doc/glacio-host/wire.md" ] || fail "no wire.md (the scenario format) installed"

unit="$prefix/lib/systemd/system/glacio-host@.service"
[ -f "$unit" ] || fail "no unit installed"
grep -q "^ExecStart=$host run " "$unit" || fail "the unit does not start $host"
MANPATH="$prefix/share/man" sh "$(dirname "$0")/check_unit.sh" "$unit"
echo "ok: installed to $prefix"
