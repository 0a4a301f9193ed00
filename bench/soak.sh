#!/usr/bin/env bash
# Crash safety under load. Each cycle runs the order flow (order_load) against
# velka, kills the server with SIGKILL after a random 0.3 to 2 s, restarts it
# on the same velka.db and checks, once the order API answers again:
#  - every order whose auth answer reached the client is stored, from the
#    first cycle on (none lost);
#  - every finalize whose answer reached the client holds: the order's
#    collect answers the outcome it was given, complete or failed (the
#    finalizes of the killed burst after each restart, all at the end);
#  - PRAGMA integrity_check says ok;
#  - collect answers 200 with a pending, complete or failed status for every
#    order the killed burst stored (answered or not) and for 100 random older
#    ones; after the last restart, for every stored order.
# Prints the cycles, the orders and finalizes acknowledged, lost and failed
# collects, and the slowest restart (from starting velka to the order API
# answering); ends with status 1 when anything was lost or broken.
#
#   bench/soak.sh [BUILD_DIR] [CYCLES]
set -euo pipefail

build=$(realpath "${1:-build}")
cycles=${2:-100}
velka="$build/velka"
load="$build/bench/order_load"
source "$(dirname "$0")/velka_lib.sh"
require_built "$velka" "$load"

# A collect of orderRef $1 through curl's config syntax, one operation per
# order, so that one curl checks many orders over a kept-alive connection.
collect_operations() {
  awk -v api="$api" '{
    if (NR > 1) print "next"
    print "url = \"" api "/rp/v5.1/collect\""
    print "cacert = server.pem"
    print "cert = client-cert.pem"
    print "key = client-key.pem"
    printf "data = \"{\\\"orderRef\\\":\\\"%s\\\"}\"\n", $0
    print "write-out = \"\\n=> %{http_code}\\n\""
  }'
}

# Collects each orderRef of the file $1 and adds the answers that are not
# 200 with a status (or missing) to collect_failures.
check_collects() {
  local expected failed
  expected=$(wc -l <"$1")
  [ "$expected" -gt 0 ] || return 0
  collect_operations <"$1" >collects.conf
  curl -sS -K collects.conf >collects.out 2>collects.err || true
  failed=$(awk -v expected="$expected" '
    /^=> / {
      answers++
      if ($2 != 200 || body !~ /"status":"(pending|complete|failed)"/) {
        if (bad++ == 0) print "collect: " $2 " " body >"/dev/stderr"
      }
      body = ""
      next
    }
    { body = body $0 }
    END { print bad + expected - answers }' collects.out)
  if [ "$failed" -gt 0 ]; then head -3 collects.err >&2; fi
  collects_checked=$((collects_checked + expected))
  collect_failures=$((collect_failures + failed))
}

# Collects each order of the file $1 ("orderRef status" lines) and adds
# those whose collect does not answer 200 with that status to
# finalizes_lost.
check_finalized() {
  local expected lost_here
  expected=$(wc -l <"$1")
  [ "$expected" -gt 0 ] || return 0
  cut -d' ' -f1 "$1" | collect_operations >finalized.conf
  curl -sS -K finalized.conf >finalized.out 2>finalized.err || true
  lost_here=$(awk -v expected="$expected" '
    NR == FNR { want[FNR] = $2; next }
    /^=> / {
      answers++
      if ($2 != 200 || body !~ ("\"status\":\"" want[answers] "\"")) {
        if (bad++ == 0) print "finalized as " want[answers] ", collect: " $2 " " body >"/dev/stderr"
      }
      body = ""
      next
    }
    { body = body $0 }
    END { print bad + expected - answers }' "$1" finalized.out)
  finalizes_checked=$((finalizes_checked + expected))
  finalizes_lost=$((finalizes_lost + lost_here))
}

query() { sqlite3 -cmd '.timeout 5000' velka.db "$1"; }

api_answers() {
  curl -s -o /dev/null --cacert server.pem --cert client-cert.pem --key client-key.pem \
    --data-binary '{"orderRef":"soak"}' "$api/rp/v5.1/collect"
}

# Starts velka on the existing velka.db, on ports of its own again, and
# returns once the order API answers, with the time that took in
# restart_ms.
restart_velka() {
  local began
  began=$(date +%s%N)
  start_velka
  until api_answers; do
    [ $(($(date +%s%N) - began)) -lt 60000000000 ] ||
      { echo "velka did not answer within a minute of restart $cycle" >&2; exit 1; }
    sleep 0.01
  done
  restart_ms=$((($(date +%s%N) - began) / 1000000))
  [ "$restart_ms" -le "$slowest_restart_ms" ] || slowest_restart_ms=$restart_ms
}

# The checks on a restarted server. The sqlite3 shell reads beside the
# running server, which has recovered the WAL the kill left: opened on the
# killed database alone, the shell would recover it itself and, as the last
# connection, fold the WAL in on close, so the server would never restart
# from the state the kill left.
check_restarted() {
  local result lost_now
  result=$(query 'pragma integrity_check')
  if [ "$result" != ok ]; then
    echo "integrity check after restart $cycle: $result" | head -5 >&2
    integrity_failures=$((integrity_failures + 1))
  fi

  query 'select distinct order_ref from order_event where order_ref is not null' | sort >stored
  sort -u acked >acked.sorted
  lost_now=$(comm -23 acked.sorted stored | wc -l)
  if [ "$lost_now" -gt "$lost" ]; then
    echo "after restart $cycle, acknowledged but not stored: $(comm -23 acked.sorted stored | head -5 | tr '\n' ' ')" >&2
    lost=$lost_now
  fi

  # The burst wrote every row past the mark; nothing else touched the
  # orders of earlier bursts since the mark was taken.
  query "select distinct order_ref from order_event where order_event_id > $mark" >burst
  query "select order_ref from (select distinct order_ref from order_event
         where order_event_id <= $mark) order by random() limit 100" >older
  check_collects burst
  check_collects older
  mark=$(query 'select coalesce(max(order_event_id), 0) from order_event')
}

enter_work_dir soak

started=$(date +%s)
start_velka_with_client_files
: >acked
: >finalized
mark=0 lost=0 acknowledged=0 collects_checked=0 collect_failures=0 integrity_failures=0
finalized_count=0 finalizes_checked=0 finalizes_lost=0
slowest_restart_ms=0
for ((cycle = 1; cycle <= cycles; cycle++)); do
  "$load" --cacert server.pem --cert client-cert.pem --key client-key.pem --connections 16 \
    --app-port "$app_port" --api-port "$api_port" --seconds 30 --acked acked.cycle --finalized finalized.cycle >load.out 2>load.err &
  load_pid=$!
  delay_ms=$((300 + RANDOM % 1700))
  sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
  kill -KILL "$velka_pid"
  stop_velka
  # Without its server the load generator ends at once.
  wait "$load_pid" || true
  acked_now=$(wc -l <acked.cycle)
  acknowledged=$((acknowledged + acked_now))
  cat acked.cycle >>acked
  finalized_count=$((finalized_count + $(wc -l <finalized.cycle)))
  cat finalized.cycle >>finalized

  restart_velka
  check_restarted
  check_finalized finalized.cycle
  echo "cycle $cycle: killed after $delay_ms ms, $acked_now acknowledged, restart $restart_ms ms" >&2
done

query 'select distinct order_ref from order_event where order_ref is not null' >all
check_collects all
check_finalized finalized
stop_velka

echo "cycles: $cycles"
echo "orders acknowledged: $acknowledged"
echo "lost: $lost"
echo "finalizes acknowledged: $finalized_count"
echo "finalizes checked: $finalizes_checked"
echo "finalizes lost: $finalizes_lost"
echo "integrity check failures: $integrity_failures"
echo "collects checked: $collects_checked"
echo "collect failures: $collect_failures"
echo "slowest restart: $slowest_restart_ms ms"
echo "duration: $(($(date +%s) - started)) s"
[ "$acknowledged" -gt 0 ] || { echo "no order was acknowledged: the load never ran" >&2; exit 1; }
[ "$lost" -eq 0 ] && [ "$integrity_failures" -eq 0 ] && [ "$collect_failures" -eq 0 ] &&
  [ "$finalizes_lost" -eq 0 ]
