#!/usr/bin/env bash
# Instances side by side: two servers with their own ports and database
# files run at once in one directory, each completes an order through its
# own URLs, and a port already taken stops a third.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# Starts instance $1 with the rest as its options; its stderr in $1.stderr.
start_instance() {
  local name=$1
  shift
  "$velka" "$@" </dev/null >"$name.stdout" 2>"$name.stderr" &
  eval "${name}_pid=$!"
  for _ in $(seq 600); do
    grep -q 'server started' "$name.stderr" && return
    sleep 0.1
  done
  cat "$name.stderr" >&2
  fail "instance $name did not start"
}

# Completes a v6.0 order on instance $1, whose web service is on port $2 and
# order API on $3.
complete_order() {
  local name=$1 app="http://localhost:$2" api="https://localhost:$3"
  for file in server.pem client-cert.pem client-key.pem; do
    curl -sS -o "$name.$file" "$app/_/$file" || fail "$name: GET $file"
  done
  local tls=(--cacert "$name.server.pem" --cert "$name.client-cert.pem" --key "$name.client-key.pem")
  body=$(curl -sS "${tls[@]}" -H 'Content-Type: application/json' \
    -d '{"endUserIp":"192.0.2.1"}' "$api/rp/v6.0/auth") || fail "$name: auth"
  local ref
  ref=$(member orderRef)
  code=$(curl -sS -o /dev/null -w '%{http_code}' -X POST \
    --data-binary "{\"orderRef\":\"$ref\",\"final\":\"complete\"}" "$app/finalize")
  [ "$code" = 200 ] || fail "$name: finalize: $code"
  body=$(curl -sS "${tls[@]}" -H 'Content-Type: application/json' \
    -d "{\"orderRef\":\"$ref\"}" "$api/rp/v6.0/collect") || fail "$name: collect"
  [ "$(member status)" = complete ] || fail "$name: collect: $body"
  [ "$(sqlite3 "$4" "select count(*) from order_event where order_ref = '$ref'")" -ge 3 ] ||
    fail "$name: the order is not in $4"
}

mkdir jobs
start_instance one -appaddr :7180 -apiaddr 127.0.0.1:7181 -db one.db
start_instance two -appaddr 127.0.0.1:7280 -apiaddr :7281 -db "jobs/two?#%.db"
grep -q 'APP_URL="http://localhost:7180"' one.stderr && grep -q 'API_URL="https://localhost:7181"' one.stderr ||
  fail "instance one's URLs: $(cat one.stderr)"
grep -q 'ADMIN_URL="http://localhost:7280/admin"' two.stderr ||
  fail "instance two's URLs: $(cat two.stderr)"
complete_order one 7180 7181 one.db
complete_order two 7280 7281 "jobs/two?#%.db"
[ -f one.db ] && [ -f "jobs/two?#%.db" ] && [ ! -e velka.db ] || fail "database files: $(ls -R)"
ok

# A port that is taken stops the start with the listener's words.
run_velka -appaddr :7380 -apiaddr 127.0.0.1:7181 -db three.db
[ "$status" = 1 ] && grep -q 'could not start order server: listen tcp 127.0.0.1:7181: bind: address already in use' stderr ||
  fail "a taken port: status $status, $(cat stderr)"
run_velka -appaddr nohost.invalid:7380 -db three.db
[ "$status" = 1 ] && grep -q 'listen tcp: lookup nohost.invalid: no such host' stderr ||
  fail "an unknown host: status $status, $(cat stderr)"
ok

# -reset with -db removes that file and its companions only.
kill "$one_pid" "$two_pid"
wait "$one_pid" "$two_pid" 2>/dev/null
touch velka.db velka.db-wal
start_velka -db one.db -reset -appaddr :7180 -apiaddr :7181
grep -q 'database removed' stderr || fail "-reset with -db: $(cat stderr)"
[ -f velka.db ] && [ -f velka.db-wal ] && [ -f "jobs/two?#%.db" ] || fail "-reset removed another file"
stop_velka
ok

finish
