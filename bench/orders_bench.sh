#!/usr/bin/env bash
# Completed orders/s of the whole order flow (auth, collect, finalize,
# collect) with keep-alive connections, next to the raw SQLite single-writer
# loop of velka_bench on the same disk, measured in one run. Each order
# makes four writes, so the server's committed writes/s are four times its
# orders/s; the ratio compares them with the raw loop's one write a commit.
# The writer commits what is queued together: the server's own count of its
# transactions (logged when it stops) gives transactions/s and batch sizes.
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

start_velka_with_client_files

echo "order flow, $connections connections, $seconds s" >&2
status=0
line=$("$load" --cacert server.pem --cert client-cert.pem --key client-key.pem \
  --app-port "$app_port" --api-port "$api_port" \
  --connections "$connections" --seconds "$seconds") || status=$?
echo "velka: $line" >&2
stop_velka
[ -n "$line" ] || exit 1
read -r server_commits batch_mean batch_p99 < <(sed -n 's/.*stopping: [0-9]* writes in \([0-9]*\) commits (\([0-9.]*\) a commit on average, 99% of commits \([0-9]*\) or fewer).*/\1 \2 \3/p' velka.log) || true

# The value that follows a name on the load generator's line.
field() { echo "$line" | awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

echo "raw SQLite loop (velka_bench BM_RawSqliteLoop, median of its repetitions)" >&2
"$raw" --benchmark_filter='^BM_RawSqliteLoop' --benchmark_out=raw.json --benchmark_out_format=json \
  --benchmark_color=false >raw.log
raw_commits=$(awk '/"aggregate_name": "median"/ { median = 1 }
  median && /"commits\/s"/ { gsub(/[",]/, "", $2); print $2; exit }' raw.json)
[ -n "$raw_commits" ] || { cat raw.log >&2; exit 1; }

awk -v orders="$(field orders/s)" -v commits="$(field commits/s)" -v p50="$(field collect_p50_ms)" \
  -v p99="$(field collect_p99_ms)" -v failures="$(field failures)" -v raw="$raw_commits" \
  -v transactions="$server_commits" -v seconds="$(field seconds)" -v mean="$batch_mean" \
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
