#!/usr/bin/env bash
# A long-lived store against a new one. Fills a database with ROWS order
# events and ROWS app events in the store's own form (sqlite3, outside the
# server; all older than an hour, as on an instance shared for months),
# then starts Velka on it and on an empty database in turn and times each
# route from the outside with curl over kept-alive connections: median and
# 99th percentile side by side, and the start-up (process start to "server
# started").
#
#   bench/scale_bench.sh [BUILD_DIR] [ROWS] [REQUESTS]
set -euo pipefail

build=$(realpath "${1:-build}")
rows=${2:-1000000}
requests=${3:-200}
velka="$build/velka"
source "$(dirname "$0")/velka_lib.sh"
require_built "$velka"
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed" >&2; exit 1; }

enter_work_dir scale

# The schema as the server makes it: a first start migrates the file.
prepare_schema() {
  start_velka -db "$1"
  stop_velka
}

# Fills $1 with $rows order events (each order created, collected and
# finished, a third of the rows each, each row with its timeline note), a
# timeline entry per order (the tester opening it, kept by the order's first
# row), and $rows app events (each number made, then active and idle in
# turn), two days old. The indexes are dropped for the insert and made again
# as the server declared them.
fill() {
  local indexes
  indexes=$(sqlite3 "$1" "select sql || ';' from sqlite_master where type = 'index'
    and tbl_name in ('order_event', 'app_event', 'order_timeline') and sql is not null")
  sqlite3 "$1" >/dev/null <<SQL
pragma journal_mode = off;
pragma synchronous = off;
$(sqlite3 "$1" "select 'drop index ' || name || ';' from sqlite_master where type = 'index'
    and tbl_name in ('order_event', 'app_event', 'order_timeline') and sql is not null")
with recursive n(i) as (select 0 union all select i + 1 from n where i < $rows - 1)
insert into order_event (order_event_time, order_event_type, client_name, personal_number,
    order_ref, order_flow, order_state, end_user_ip, auto_start_token, qr_start_token,
    qr_start_secret, hint_code, note)
select datetime('now', '-2 days'),
    case i % 3 when 0 then 'order.created' when 1 then 'order.collected' else 'order.finalized' end,
    'default', printf('19%010d', (i / 3) % 200000), printf('a%015x', i / 3),
    case (i / 3) % 2 when 0 then 'auth' else 'sign' end,
    case i % 3 when 2 then 'complete' else 'pending' end, '127.0.0.1',
    printf('b%031x', i / 3), printf('c%015x', i / 3), printf('d%015x', i / 3), null,
    printf('{"at":%d,"kind":"%s"}', (unixepoch('now', '-2 days') * 1000) + i % 3,
      case i % 3 when 0 then 'created' when 1 then 'collect' else 'finalize' end)
from n;
with recursive n(i) as (select 0 union all select i + 1 from n where i < $rows / 3 - 1)
insert into order_timeline (order_id, order_ref, at, kind, detail)
select 3 * i + 1, printf('a%015x', i), (unixepoch('now', '-2 days') * 1000) + 1, 'opened',
    '{"via":"autostart"}'
from n;
with recursive n(i) as (select 0 union all select i + 1 from n where i < $rows - 1)
insert into app_event (app_event_time, app_event_type, last_client_name, personal_number,
    app_state, order_ref)
select datetime('now', '-2 days'),
    case when i < 200000 then 'app.created' else 'app.updated' end, 'default',
    printf('19%010d', i % 200000),
    case when i < 200000 or (i / 200000) % 2 = 0 then 'idle' else 'active' end,
    case when i < 200000 then null else printf('a%015x', i % 200000) end
from n;
$indexes
-- Back in the mode the server keeps the file in, as a long-lived store is.
pragma journal_mode = wal;
SQL
}

# What every request of a config writes: nothing of its body, and the time
# to its first byte in seconds on a line of its own. A curl option on the
# command line would hold for the first request only.
quiet='output = "/dev/null"
write-out = "%{time_starttransfer}\n"'

# Times every request of the curl config $1, one line each.
timed() { curl -sS -K "$1" 2>/dev/null || true; }

# "median p99" in milliseconds of the times on stdin.
summary() { sort -g | awk '{ t[NR] = $1 } END {
  if (NR == 0) { print "- -"; exit }
  p50 = t[int((NR + 1) / 2)]; p99 = t[int(NR * 0.99 + 0.999)]
  printf "%.2f %.2f\n", p50 * 1000, p99 * 1000 }'; }

# Config lines for $requests requests: $1 the URL, $2 a body template with
# {n} for the request's number or "-" for a GET, $3 extra lines (by default
# those of a timed request).
config() {
  local url=$1 body=$2 extra=${3:-$quiet} n
  for ((n = 0; n < requests; n++)); do
    [ "$n" -eq 0 ] || echo next
    echo "url = \"$url\""
    if [ "$body" != - ]; then
      printf 'data = "%s"\n' "$(sed "s/{n}/$n/g; s/\"/\\\\\"/g" <<<"$body")"
    fi
    [ -z "$extra" ] || printf '%s\n' "$extra"
  done
}

tls='cacert = server.pem
cert = client-cert.pem
key = client-key.pem'

# Starts Velka on $1, runs every route against it, and writes one line per
# route to $2: "route median p99". The status stream is timed to its first
# message, on 50 orders.
measure() {
  local db=$1 out=$2 began
  began=$(date +%s%N)
  start_velka -db "$db"
  echo "start-up $((($(date +%s%N) - began) / 1000000)) -" >"$out"
  curl -sS -o server.pem "$app/_/server.pem"
  curl -sS -o client-cert.pem "$app/_/client-cert.pem"
  curl -sS -o client-key.pem "$app/_/client-key.pem"

  # Auth makes the orders the other routes use, on numbers of their own.
  config "$api/rp/v5.1/auth" \
    '{"endUserIp":"127.0.0.1","personalNumber":"1999{n}"}' \
    "$tls"$'\n''write-out = "\n%{time_starttransfer}\n"' >auth.conf
  curl -sS -K auth.conf >auth.out 2>/dev/null || true
  grep -o '"orderRef":"[^"]*"' auth.out | cut -d'"' -f4 >refs
  grep -o '"autoStartToken":"[^"]*"' auth.out | cut -d'"' -f4 >tokens
  echo "auth $(grep -E '^[0-9.]+$' auth.out | summary)" >>"$out"

  local n=0 collect="" finalize="" status="" launch="" orderPoll=""
  while read -r ref && read -r token <&3; do
    [ "$n" -eq 0 ] || { collect+=$'next\n'; finalize+=$'next\n'; launch+=$'next\n'; orderPoll+=$'next\n'; }
    collect+="url = \"$api/rp/v5.1/collect\""$'\n'"data = \"{\\\"orderRef\\\":\\\"$ref\\\"}\""$'\n'"$tls"$'\n'"$quiet"$'\n'
    finalize+="url = \"$app/finalize\""$'\n'"data = \"{\\\"orderRef\\\":\\\"$ref\\\",\\\"final\\\":\\\"complete\\\"}\""$'\n'"$quiet"$'\n'
    launch+="url = \"$app/?autostarttoken=$token\""$'\n'"$quiet"$'\n'
    orderPoll+="url = \"$app/order-events-poll?autoStartToken=$token&fetchLast=autoStartToken\""$'\n'"$quiet"$'\n'
    if [ "$n" -lt 50 ]; then
      [ "$n" -eq 0 ] || status+=$'next\n'
      status+="url = \"$app/status?orderRef=$ref\""$'\n'"max-time = 0.3"$'\n'"$quiet"$'\n'
    fi
    n=$((n + 1))
  done <refs 3<tokens
  printf '%s' "$collect" >collect.conf
  printf '%s' "$finalize" >finalize.conf
  printf '%s' "$status" >status.conf
  printf '%s' "$launch" >launch.conf
  printf '%s' "$orderPoll" >order-poll.conf
  echo "collect $(timed collect.conf | summary)" >>"$out"
  echo "status $(timed status.conf | summary)" >>"$out"
  echo "launch-page $(timed launch.conf | summary)" >>"$out"
  echo "order-poll $(timed order-poll.conf | summary)" >>"$out"
  echo "finalize $(timed finalize.conf | summary)" >>"$out"
  # What Velka saw: each order's timeline, one number's orders, and the
  # lists of recent orders, all and one client's.
  local timelines="" numbers="" k=0
  while read -r ref; do
    [ "$k" -eq 0 ] || { timelines+=$'next\n'; numbers+=$'next\n'; }
    timelines+="url = \"$app/orders/$ref\""$'\n'"$quiet"$'\n'
    numbers+="url = \"$app/orders?personalNumber=1999$k\""$'\n'"$quiet"$'\n'
    k=$((k + 1))
  done <refs
  printf '%s' "$timelines" >timeline.conf
  printf '%s' "$numbers" >recent-number.conf
  echo "timeline $(timed timeline.conf | summary)" >>"$out"
  echo "recent-number $(timed recent-number.conf | summary)" >>"$out"
  config "$app/orders?limit=50" - >recent.conf
  echo "recent $(timed recent.conf | summary)" >>"$out"
  config "$app/orders?client=default&limit=50" - >recent-client.conf
  echo "recent-client $(timed recent-client.conf | summary)" >>"$out"
  config "$app/app-events-poll?personalNumber=1999{n}&fetchLast=personalNumber&createApp" - \
    >app-poll.conf
  echo "app-poll $(timed app-poll.conf | summary)" >>"$out"
  config "$app/admin" - >admin.conf
  echo "admin-page $(timed admin.conf | summary)" >>"$out"
  # A console's poll waits for a change: each is woken by a new app, made
  # 50 ms after the poll was sent, and timed from then to its answer.
  local poll
  for ((poll = 0; poll < requests && poll < 100; poll++)); do
    curl -sS -o /dev/null -w '%{time_starttransfer}\n' -H 'HX-Request: true' \
      "$app/admin?shown=none" >>admin-poll.out &
    local waiting=$!
    sleep 0.05
    curl -sS -o /dev/null "$app/app-events-poll?personalNumber=1998$poll&fetchLast=personalNumber&createApp"
    wait "$waiting"
  done
  echo "admin-poll $(awk '{ print $1 - 0.05 }' admin-poll.out | summary)" >>"$out"
  rm -f admin-poll.out
  stop_velka
}

prepare_schema empty.db
prepare_schema full.db
began=$(date +%s)
fill full.db
# The fill leaves gigabytes for the kernel to write back; a commit's sync
# waiting behind them would be timed as the server's.
sync
echo "filled $rows order events and $rows app events in $(($(date +%s) - began)) s," \
  "$(du -m full.db | cut -f1) MB"
measure empty.db empty.txt
measure full.db full.txt
printf '%-12s %22s %22s\n' route "empty: p50 p99 ms" "$rows rows: p50 p99 ms"
join <(sort empty.txt) <(sort full.txt) |
  awk '{ printf "%-12s %11s %10s %11s %10s\n", $1, $2, $3, $4, $5 }'
