#!/usr/bin/env bash
# Many long polls held at once against one fresh Velka, half of them app
# polls of as many personal numbers and half order polls, each re-polled
# with its nextFrom as a browser does, and ADMIN_POLLS admin consoles, while
# orders are created for the app polls' numbers and finalized (FINALIZES per
# second). Prints the server's peak resident memory, the polls answered per
# second, errors, the time from a commit to the answer of each kind of poll
# that it woke (as the server measures it and logs it when it stops), and
# for order polls the same seen by the load generator: from sending the
# finalize, and from its answer. Admin consoles hold their page's cards and
# send them back, as the console's page does; the bench prints the bytes of
# their answers (p50 per wake and the total over the measured seconds).
#
# With SLOW_HUB=1 the server's hub thread runs at idle priority beside two
# busy loops, so that it falls far behind the commits: the server's memory
# is then sampled each second and printed by quarter of the run, with what
# the server logged about the hub.
#
#   [SLOW_HUB=1] bench/feeds_bench.sh [BUILD_DIR] [POLLS] [SECONDS] [FINALIZES] [ADMIN_POLLS]
set -euo pipefail

build=$(realpath "${1:-build}")
polls=${2:-10000}
seconds=${3:-20}
finalizes=${4:-100}
admin_polls=${5:-0}
velka="$build/velka"
load="$build/bench/longpoll_load"
source "$(dirname "$0")/velka_lib.sh"
require_built "$velka" "$load"

# Each held poll is an open connection, a file on both sides: the server
# inherits this limit, the load generator raises its own.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((polls + 256)) ] ||
  { echo "open files limited to $(ulimit -n), more than $polls needed" >&2; exit 1; }

enter_work_dir feeds

start_velka_with_client_files

echo "$polls long polls, $admin_polls admin polls, $finalizes finalizes/s, $seconds s" >&2
slow_hub_pids=()
if [ "${SLOW_HUB:-0}" = 1 ]; then
  hub=$(grep -l '^velka-hub$' /proc/"$velka_pid"/task/*/comm | cut -d/ -f5)
  chrt --idle -p 0 "$hub"
  for _ in 1 2; do (while :; do :; done) & slow_hub_pids+=($!); done
  (while kill -0 "$velka_pid" 2>/dev/null; do
    awk '/^VmRSS:/ { print $2 }' "/proc/$velka_pid/status" 2>/dev/null || true
    sleep 1
  done >rss.samples) &
  slow_hub_pids+=($!)
fi
admin_options=()
[ "$admin_polls" -eq 0 ] || admin_options=(--admin-polls "$admin_polls")
status=0
line=$("$load" --cacert server.pem --cert client-cert.pem --key client-key.pem \
  --app-port "$app_port" --api-port "$api_port" --app-polls $((polls / 2)) --order-polls $((polls - polls / 2)) \
  "${admin_options[@]}" --finalizes "$finalizes" \
  --seconds "$seconds") || status=$?
echo "load: $line" >&2
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$velka_pid/status")
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$velka_pid/status")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$velka_pid/status")
[ ${#slow_hub_pids[@]} -eq 0 ] || kill "${slow_hub_pids[@]}"
stop_velka
[ -n "$line" ] || exit 1
# The server's own figures, a line per kind of poll that a commit woke.
server_wakes() {
  sed -n "s/.*stopping: \([0-9]*\) $1 polls woken by a commit, commit to answer written p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms.*/\1 \2 \3 \4/p" velka.log
}
if [ ${#slow_hub_pids[@]} -gt 0 ]; then
  awk '{ rss[NR] = $1 } END {
    printf "slow hub: RSS by quarter of the run, highest MB:"
    for (q = 1; q <= 4; q++) {
      top = 0
      for (i = int((q - 1) * NR / 4) + 1; i <= int(q * NR / 4); i++) if (rss[i] > top) top = rss[i]
      printf " %.1f", top / 1024
    }
    print ""
  }' rss.samples
  echo "slow hub: the server logged: $(grep -o 'the hub is .*' velka.log || echo nothing)"
fi
for kind in order app admin; do
  read -r woken p50 p99 max < <(server_wakes "$kind") || true
  printf "server: commit -> waiting %s poll answer written p50/p99/max ms: %.2f / %.2f / %.2f (%d polls)\n" \
    "$kind" "${p50:-0}" "${p99:-0}" "${max:-0}" "${woken:-0}"
  woken="" p50="" p99="" max=""
done

# The value that follows a name on the load generator's line.
field() { echo "$line" | awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

awk -v peak="$peak_kb" -v rss="$rss_kb" -v threads="$threads" -v held="$(field polls_held)" \
  -v rate="$(field polls/s)" -v errors="$(field errors)" -v finalizes="$(field finalizes)" \
  -v woken="$(field woken)" -v p50="$(field wake_p50_ms)" -v p99="$(field wake_p99_ms)" \
  -v max="$(field wake_max_ms)" -v seconds="$seconds" -v fp50="$(field finalize_p50_ms)" \
  -v ap50="$(field after_finalize_answer_p50_ms)" -v ap99="$(field after_finalize_answer_p99_ms)" \
  -v admin="$(field admin_polls)" -v admin_p50="$(field admin_bytes_p50)" \
  -v admin_total="$(field admin_bytes_total)" 'BEGIN {
  printf "polls held: %d\n", held
  printf "server peak RSS: %.1f MB (at the end %.1f MB, %d threads)\n", peak / 1024, rss / 1024, threads
  printf "polls answered/s: %.1f (admin polls: %d)\n", rate, admin
  if (admin > 0) printf "admin answer bytes per wake p50: %d, total: %d (%.1f KB/s)\n", admin_p50, admin_total, admin_total / 1024 / seconds
  printf "errors: %d\n", errors
  printf "finalizes: %d, polls woken by them: %d\n", finalizes, woken
  printf "finalize sent -> waiting poll answered p50/p99/max ms: %.3f / %.3f / %.3f\n", p50, p99, max
  printf "finalize round trip p50 ms: %.3f\n", fp50
  printf "finalize answered -> waiting poll answered p50/p99 ms: %.3f / %.3f (negative: the poll first)\n", ap50, ap99
}'
exit "$status"
