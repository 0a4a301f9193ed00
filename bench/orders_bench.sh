#!/usr/bin/env bash
# Completed orders/s of the whole order flow (auth, collect, finalize,
# collect until complete) with keep-alive connections, for three flows side
# by side, each against a fresh Velka: v5.1 without a personal number; v6.0
# with requirement.personalNumber, one number per connection ("known": each
# number has its user certificate after its first order); and v6.0 with a
# number never seen before in every order ("fresh": every order's first
# complete collect gets a new user certificate). For each it prints the
# collect that answers the finished order, p50/p99, and then the two ratios
# the fresh numbers are held to: orders/s against v5.1's (at least 0.5) and
# that collect's p99 against the known numbers' (at most 2).
#
# The v5.1 flow is then set next to the raw SQLite single-writer loop of
# velka_bench on the same disk. Each of its orders makes four writes, so the
# server's committed writes/s are four times its orders/s; the ratio
# compares them with the raw loop's one write a commit. The writer commits
# what is queued together: the server's own count of its transactions
# (logged when it stops) gives transactions/s and batch sizes.
#
#   bench/orders_bench.sh [BUILD_DIR] [CONNECTIONS] [SECONDS]
set -euo pipefail

build=$(realpath "${1:-build}")
connections=${2:-16}
seconds=${3:-10}
velka="$build/velka"
load="$build/bench/order_load"
raw="$build/bench/velka_bench"
source "$(dirname "$0")/velka_lib.sh"
require_built "$velka" "$load" "$raw"

enter_work_dir orders

# The value that follows a name on a load generator's line ($1).
field() { echo "$1" | awk -v name="$2" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

# Runs the flow $1 against a fresh Velka in a directory of its own; its line
# in lines[$1], its log in $1/velka.log.
declare -A lines
status=0
for flow in v5.1 v6.0-known v6.0-fresh; do
  mkdir "$flow"
  cd "$flow"
  start_velka_with_client_files
  echo "$flow flow, $connections connections, $seconds s" >&2
  line=$("$load" --cacert server.pem --cert client-cert.pem --key client-key.pem \
    --app-port "$app_port" --api-port "$api_port" \
    --connections "$connections" --seconds "$seconds" --flow "$flow") || status=$?
  echo "velka: $line" >&2
  stop_velka
  cd ..
  [ -n "$line" ] || exit 1
  lines[$flow]=$line
done

line=${lines[v5.1]}
read -r server_commits batch_mean batch_p99 < <(sed -n 's/.*stopping: [0-9]* writes in \([0-9]*\) commits (\([0-9.]*\) a commit on average, 99% of commits \([0-9]*\) or fewer).*/\1 \2 \3/p' v5.1/velka.log) || true

echo "raw SQLite loop (velka_bench BM_RawSqliteLoop, median of its repetitions)" >&2
"$raw" --benchmark_filter='^BM_RawSqliteLoop' --benchmark_out=raw.json --benchmark_out_format=json \
  --benchmark_color=false >raw.log
raw_commits=$(awk '/"aggregate_name": "median"/ { median = 1 }
  median && /"commits\/s"/ { gsub(/[",]/, "", $2); print $2; exit }' raw.json)
[ -n "$raw_commits" ] || { cat raw.log >&2; exit 1; }

printf '%-12s %10s %26s %26s %9s\n' flow orders/s "complete collect p50 ms" "complete collect p99 ms" failures
for flow in v5.1 v6.0-known v6.0-fresh; do
  printf '%-12s %10.1f %26.3f %26.3f %9d\n' "$flow" "$(field "${lines[$flow]}" orders/s)" \
    "$(field "${lines[$flow]}" complete_collect_p50_ms)" \
    "$(field "${lines[$flow]}" complete_collect_p99_ms)" "$(field "${lines[$flow]}" failures)"
done
awk -v v5="$(field "${lines[v5.1]}" orders/s)" -v fresh="$(field "${lines[v6.0-fresh]}" orders/s)" \
  -v known99="$(field "${lines[v6.0-known]}" complete_collect_p99_ms)" \
  -v fresh99="$(field "${lines[v6.0-fresh]}" complete_collect_p99_ms)" 'BEGIN {
  printf "v6.0 fresh / v5.1 orders/s: %.2f (target 0.5 or more)\n", fresh / v5
  printf "v6.0 fresh / known complete collect p99: %.2f (target 2 or less)\n", fresh99 / known99
}'

echo
echo "v5.1 flow against the raw SQLite loop:"
awk -v orders="$(field "$line" orders/s)" -v commits="$(field "$line" commits/s)" \
  -v p50="$(field "$line" collect_p50_ms)" -v p99="$(field "$line" collect_p99_ms)" \
  -v failures="$(field "$line" failures)" -v raw="$raw_commits" \
  -v transactions="$server_commits" -v seconds="$(field "$line" seconds)" -v mean="$batch_mean" \
  -v batch99="$batch_p99" 'BEGIN {
  printf "orders/s: %.1f\n", orders
  printf "committed writes/s: %.1f\n", commits
  if (transactions != "") {
    printf "server transactions/s: %.1f\n", transactions / seconds
    printf "writes per transaction mean/p99: %.1f / %d\n", mean, batch99
  }
  printf "collect p50/p99 ms: %.3f / %.3f\n", p50, p99
  printf "failures: %d\n", failures
  printf "raw loop commits/s: %.1f\n", raw
  printf "server writes/s / raw commits/s: %.2f\n", commits / raw
}'
exit "$status"
