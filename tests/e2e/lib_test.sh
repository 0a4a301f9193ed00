#!/usr/bin/env bash
# The test library ends what a test started, however the test ends: a test
# script that starts two servers and a background client is made to fail a
# check, is sent TERM (as a time-out does), is interrupted (INT to its
# process group, as Ctrl-C does) or is killed outright; afterwards none of
# the processes it started runs, checked by their pids. A test whose port is
# taken says which port and what holds it.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# The test under test: starts two servers and, unless it is to be killed
# outright (nothing could end a client then), a client in the background;
# notes their pids in ./pids, one a line, and then fails a check ($2 fail)
# or waits to be stopped. With $2 taken it starts on the app port $3 first.
cat >child_test.sh <<'EOF'
source "$E2E_DIR/lib.sh" "$1"
[ "$2" != taken ] || start_velka -appaddr "127.0.0.1:$3"
start_instance one
echo "$server_pid" >>"$PIDS"
start_instance two
echo "$server_pid" >>"$PIDS"
if [ "$2" != KILL ]; then
  sleep 600 &
  echo "$!" >>"$PIDS"
fi
[ "$2" != fail ] || fail "as it was told to"
touch "$PIDS.ready"
while :; do sleep 0.1; done
EOF

# Runs the test under test in a session of its own, with the default action
# for INT (a background job would ignore it), in $child.
run_child() {
  rm -f pids pids.ready
  E2E_DIR=$e2e_dir PIDS=$workdir/pids setsid env --default-signal=INT \
    bash child_test.sh "$velka" "$@" >child.out 2>&1 &
  child=$!
}

for case in "fail 1" "TERM 143" "INT 130" "KILL 137"; do
  read -r how expected <<<"$case"
  run_child "$how"
  if [ "$how" != fail ]; then
    for _ in $(seq 600); do
      [ -e pids.ready ] || process_ended "$child" && break
      sleep 0.1
    done
    [ -e pids.ready ] || fail "$how: the test did not get going: $(cat child.out)"
    target=$child
    [ "$how" != INT ] || target=-$child
    kill -s "$how" -- "$target"
  fi
  wait "$child" 2>/dev/null
  status=$?
  [ "$status" = "$expected" ] || fail "$how: the test ended with $status, not $expected: $(cat child.out)"
  expected_pids=3
  [ "$how" != KILL ] || expected_pids=2
  [ "$(wc -l <pids)" = "$expected_pids" ] || fail "$how: started $(wc -l <pids) processes: $(cat child.out)"
  # Killed outright, the test ends its servers through their parent-death
  # signal, which they take a moment to act on.
  for pid in $(cat pids); do
    for _ in $(seq 50); do process_ended "$pid" && break; sleep 0.1; done
    process_ended "$pid" || fail "$how: $(tr '\0' ' ' <"/proc/$pid/cmdline") (pid $pid) still runs"
  done
  ok
done

# A port that is taken is named, with what holds it.
start_instance holder
run_child taken "$app_port"
wait "$child"
status=$?
[ "$status" = 1 ] && grep -q "port $app_port is taken, by pid $server_pid: $velka " child.out ||
  fail "a taken port: status $status, $(cat child.out)"
[ ! -e pids ] || fail "a taken port: the test went on after it"
ok

finish
