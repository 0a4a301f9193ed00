#!/usr/bin/env bash
# The admin console with NUMBERS simulated apps active in the last hour:
# fills a database with one app event per number (sqlite3, outside the
# server), starts Velka on it and prints the start-up, the admin page's size
# and its median and p99 time, a search's, and an admin poll's from the
# commit of a new app to its answer.
#
#   bench/console_bench.sh [BUILD_DIR] [NUMBERS] [REQUESTS]
set -euo pipefail

build=$(realpath "${1:-build}")
numbers=${2:-50000}
requests=${3:-100}
velka="$build/velka"
source "$(dirname "$0")/velka_lib.sh"
require_built "$velka"

enter_work_dir console

start_velka
stop_velka
sqlite3 velka.db >/dev/null <<SQL
with recursive n(i) as (select 0 union all select i + 1 from n where i < $numbers - 1)
insert into app_event (app_event_time, app_event_type, last_client_name, personal_number, app_state)
select datetime('now', printf('-%d seconds', i % 3000)), 'app.created', 'default',
    printf('19%010d', i), 'idle'
from n;
SQL

began=$(date +%s%N)
start_velka
echo "start-up with $numbers active numbers: $((($(date +%s%N) - began) / 1000000)) ms"

summary() { sort -g | awk '{ t[NR] = $1 } END {
  printf "p50 %.2f ms, p99 %.2f ms\n", t[int((NR + 1) / 2)] * 1000, t[int(NR * 0.99 + 0.999)] * 1000 }'; }

# $requests timed GETs of the URL $1 over one connection.
times() {
  local n
  for ((n = 0; n < requests; n++)); do
    [ "$n" -eq 0 ] || echo next
    printf 'url = "%s"\noutput = "/dev/null"\nwrite-out = "%%{time_total} %%{size_download}\\n"\n' "$1"
  done >get.conf
  curl -sS -K get.conf
}

times "$app/admin" >page.out
echo "admin page: $(tail -1 page.out | cut -d' ' -f2) bytes, $(cut -d' ' -f1 page.out | summary)"
times "$app/admin?search=190000000123" >search.out
echo "search of one number: $(tail -1 search.out | cut -d' ' -f2) bytes, $(cut -d' ' -f1 search.out | summary)"

: >poll.out
for ((n = 0; n < requests; n++)); do
  curl -sS -o /dev/null -w '%{time_starttransfer} %{size_download}\n' -H 'HX-Request: true' \
    "$app/admin" >>poll.out &
  waiting=$!
  sleep 0.05
  curl -sS -o /dev/null "$app/app-events-poll?personalNumber=1998$n&fetchLast=personalNumber&createApp"
  wait "$waiting"
done
echo "admin poll woken by a new app: $(tail -1 poll.out | cut -d' ' -f2) bytes," \
  "$(awk '{ print $1 - 0.05 }' poll.out | summary)"
