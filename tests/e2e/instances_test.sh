#!/usr/bin/env bash
# Instances side by side: two servers with their own ports and database
# files run at once in one directory, each completes an order through the
# URLs its log names, and a port already taken stops a third.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# Completes a v6.0 order on instance $1, whose web service is at $2 and
# order API at $3; the order must be stored in the database file $4.
complete_order() {
  local name=$1 app=$2 api=$3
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

# Port 0 takes a free port. The log names the ports taken: in the info
# block's URLs, and in the listen addresses as they were written.
mkdir jobs
start_instance one -appaddr :0 -apiaddr 127.0.0.1:0 -db one.db
one_pid=$server_pid one_app=$app one_api=$api one_api_port=$api_port
[ "$app_port" != 0 ] && [ "$api_port" != 0 ] && [ "$app_port" != "$api_port" ] ||
  fail "instance one's ports: $app_port and $api_port"
grep -qx "APP_URL=\"$app\"" one.stderr && grep -qx "API_URL=\"$api\"" one.stderr &&
  grep -q " listening on :$app_port (app) and 127.0.0.1:$api_port (order API)$" one.stderr ||
  fail "instance one's URLs: $(cat one.stderr)"
start_instance two -appaddr 127.0.0.1:0 -apiaddr '[::1]:0' -db "jobs/two?#%.db"
two_pid=$server_pid
grep -qx "ADMIN_URL=\"$app/admin\"" two.stderr &&
  grep -q " listening on 127.0.0.1:$app_port (app) and \[::1\]:$api_port (order API)$" two.stderr ||
  fail "instance two's URLs: $(cat two.stderr)"
complete_order one "$one_app" "$one_api" one.db
complete_order two "$app" "$api" "jobs/two?#%.db"
[ -f one.db ] && [ -f "jobs/two?#%.db" ] && [ ! -e velka.db ] || fail "database files: $(ls -R)"
ok

# A port that is taken stops the start with the listener's words.
run_velka -apiaddr "127.0.0.1:$one_api_port" -db three.db
[ "$status" = 1 ] &&
  grep -q "could not start order server: listen tcp 127.0.0.1:$one_api_port: bind: address already in use" stderr ||
  fail "a taken port: status $status, $(cat stderr)"
run_velka -appaddr nohost.invalid:0 -db three.db
[ "$status" = 1 ] && grep -q 'listen tcp: lookup nohost.invalid: no such host' stderr ||
  fail "an unknown host: status $status, $(cat stderr)"
ok

# -reset with -db removes that file and its companions only.
stop_velka "$one_pid" "$two_pid"
touch velka.db velka.db-wal
start_velka -db one.db -reset
grep -q 'database removed' stderr || fail "-reset with -db: $(cat stderr)"
[ -f velka.db ] && [ -f velka.db-wal ] && [ -f "jobs/two?#%.db" ] || fail "-reset removed another file"
stop_velka
ok

finish
