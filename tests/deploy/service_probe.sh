#!/bin/sh
# Run inside a booted root by scripts/test-service.sh, as root, with systemd
# as PID 1: drives glacio-host@.service with systemctl as an operator would
# and says what it saw, one line a step, "FAIL: ..." for what went wrong.
set -u
fails=0
say() { echo "$*"; }
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# until SECONDS COMMAND...: true once COMMAND is, within SECONDS.
until_ok() {
  n=$(( $1 * 5 )); shift
  while [ "$n" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2; n=$((n - 1))
  done
  return 1
}
prop() { systemctl show -P "$2" "glacio-host@$1.service"; }
metrics() { curl -sf --max-time 2 "http://127.0.0.1:$1/metrics"; }
published() { metrics "$1" | grep -q "glacio_rounds_total{unit=\"$2\",outcome=\"published\"} [1-9]"; }
rounds_kept() { sqlite3 "/var/lib/glacio/$1.db" 'SELECT count(*) FROM rounds' 2>/dev/null || echo 0; }
more_rounds() { [ "$(rounds_kept "$1")" -gt "$2" ]; }
is_active() { [ "$(prop "$1" ActiveState)" = active ]; }
# stops INSTANCE and says how it ended.
stop_clean() {
  systemctl stop "glacio-host@$1.service"
  state="$(prop "$1" ActiveState) $(prop "$1" Result) status $(prop "$1" ExecMainStatus)"
  say "stop $1 ($2): $state"
  journal "$1" 4 | grep -E "summary|exited|Deactivated"
  case "$state" in "inactive success "*) ;; *) fail "stop $1 ($2) left it $state";; esac
}
journal() { journalctl -q --no-pager -o cat -u "glacio-host@$1.service" | tail -"${2:-5}" | sed 's/^/    /'; }

mkdir -p /etc/glacio
# site: a simulated line, the example's capture on.
cat >/etc/glacio/site.json <<'JSON'
{"lines": [{"units": [{"address": 1, "name": "bench"}]}]}
JSON
sed 's/^# *GLACIO_ARGS=/GLACIO_ARGS=/; s/^GLACIO_LISTEN=.*/GLACIO_LISTEN=127.0.0.1:10071/' \
  /usr/share/doc/glacio-host/examples/hall.env >/etc/glacio/site.env
say "site.env: $(grep -v '^#' /etc/glacio/site.env | tr '\n' ' ')"
# away: the device server is not there; quiet: a unit that never answers.
echo '{"lines": [{"port": "tcp://127.0.0.1:9", "units": [{"address": 1}]}]}' >/etc/glacio/away.json
echo 'GLACIO_LISTEN=127.0.0.1:10072' >/etc/glacio/away.env
echo '{"faults": {"silence": {"after": 0, "requests": 1000000}}}' >/etc/glacio/silent.json
echo '{"lines": [{"scenario": "silent.json", "units": [{"address": 1}]}]}' >/etc/glacio/quiet.json
echo 'GLACIO_LISTEN=127.0.0.1:10073' >/etc/glacio/quiet.env

say "== start"
systemctl start glacio-host@site.service
if until_ok 20 published 10071 bench; then
  say "site: active, serving metrics, unit bench published"
else
  fail "site does not publish ($(prop site ActiveState))"; journal site 20
fi
captures() { ls /var/lib/glacio/hall-captures/ 2>/dev/null | wc -l; }
say "captures: $(captures)"

say "== reload with a unit added (capture on)"
first_capture="$(ls /var/lib/glacio/hall-captures/ | head -1)"
cat >/etc/glacio/site.json <<'JSON'
{"lines": [{"units": [{"address": 1, "name": "bench"}, {"address": 2, "name": "spare"}]}],
 "site": "probe site"}
JSON
pid="$(prop site MainPID)"
systemctl reload glacio-host@site.service
if until_ok 20 published 10071 spare; then say "site: unit spare polled after the reload"
else fail "unit spare not polled after the reload"; journal site 10; fi
[ "$(prop site MainPID)" = "$pid" ] || fail "the reload restarted the run"
journal site 3 | grep -q "reloaded" && journal site 3 | grep "reloaded"
curl -sf --max-time 2 http://127.0.0.1:10071/api/status | grep -q 'probe site' && say "site: the new site name is served" ||
  fail "the site name did not change at the reload"
say "captures: $(captures)"

say "== kill -9"
before="$(rounds_kept site)"
systemctl kill -s KILL --kill-whom=main glacio-host@site.service
if until_ok 30 sh -c "[ \"\$(systemctl show -P NRestarts glacio-host@site.service)\" -ge 1 ] && systemctl -q is-active glacio-host@site.service"; then
  say "site: restarted by systemd (NRestarts $(prop site NRestarts))"
else fail "site not restarted after kill -9 ($(prop site ActiveState) $(prop site Result))"; journal site 10; fi
if until_ok 20 more_rounds site "$before"; then say "site: history kept and growing ($before rounds before, $(rounds_kept site) now)"
else fail "history not kept across the restart ($before before, $(rounds_kept site) now)"; fi
say "captures: $(captures)"
head -1 "/var/lib/glacio/hall-captures/$first_capture" | grep -q '"event":"header"' ||
  fail "the first capture was written over"
tail -1 "/var/lib/glacio/hall-captures/$first_capture" | grep -q '"next"' ||
  fail "the first capture does not end naming the next"
[ "$(captures)" -ge 3 ] || fail "no new capture after the reload and the restart"

say "== stop"
until_ok 10 published 10071 bench
stop_clean site "all well"
systemctl start glacio-host@away.service
until_ok 20 sh -c 'curl -sf http://127.0.0.1:10072/metrics | grep -q "glacio_line_up{.*} 0"' ||
  fail "away: its line never shown down"
stop_clean away "its line down"
systemctl start glacio-host@quiet.service
until_ok 30 sh -c 'curl -sf http://127.0.0.1:10073/metrics | grep -q "glacio_unit_stale{.*} 1"' ||
  fail "quiet: its unit never shown stale"
stop_clean quiet "its unit stale"
journal quiet 2

say "== the packages installed again over the running service"
systemctl start glacio-host@site.service
until_ok 20 published 10071 bench || fail "site did not start again"
pid="$(prop site MainPID)"
before="$(rounds_kept site)"
DEBIAN_FRONTEND=noninteractive dpkg -i /root/dist/*.deb >/tmp/upgrade.log 2>&1 ||
  { tail -20 /tmp/upgrade.log; fail "dpkg -i"; }
if until_ok 30 sh -c "[ \"\$(systemctl show -P MainPID glacio-host@site.service)\" != $pid ] && systemctl -q is-active glacio-host@site.service"; then
  say "site: restarted on the new programs (MainPID $pid, then $(prop site MainPID))"
else fail "site not restarted by the upgrade"; fi
if until_ok 20 more_rounds site "$before"; then say "site: history kept ($before rounds before, $(rounds_kept site) now)"
else fail "history not kept across the upgrade"; fi
stop_clean site "after the upgrade"
systemctl --failed --no-legend | grep glacio && fail "units left failed"

[ "$fails" -eq 0 ] && say "ok: probe done" || say "probe done: $fails failed"
