#!/usr/bin/env bash
# End-to-end order API v6.0 beside v5.1: a relying party on the order API
# (curl with the downloaded client certificate, then the npm client library
# `bankid`), a tester on the app port (curl), and the stored rows read
# straight from velka.db (sqlite3).
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

client_dir="$e2e_dir/bankid_client"

# The client library's own small npm project, installed once and again
# whenever its lock file is newer than the installation.
if [ ! -f "$client_dir/node_modules/.package-lock.json" ] ||
  [ "$client_dir/package-lock.json" -nt "$client_dir/node_modules/.package-lock.json" ]; then
  (cd "$client_dir" && npm ci --no-audit --no-fund --loglevel=error) >&2 || fail "npm ci in $client_dir"
fi

start_velka
fetch_client_files

# POST of the body $2 to /rp/v6.0/$1 as $content_type; more curl options
# after it. The answer's body in $body, its status in $code.
content_type=application/json
rp6() {
  local path=$1 sent=$2
  shift 2
  code=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem \
    -H "Content-Type: $content_type" --data-binary "$sent" "$@" -w '%{http_code}' \
    "$api/rp/v6.0/$path") || fail "POST v6.0 $path $sent"
  body=$(cat body; echo x)
  body=${body%x}
}

web() { code=$(curl -sS -o body -X POST --data-binary "$2" -w '%{http_code}' "$app$1") || fail "POST $1"; }
member() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p" <<<"$body"; }
sql() { sqlite3 velka.db "$1"; }

# Creates a v6.0 order; $ref and $token name it.
create() {
  rp6 "$1" "$2"
  [ "$code" = 200 ] || fail "$1 $2: $code $body"
  ref=$(member orderRef)
  token=$(member autoStartToken)
}

# "status hintCode" of a v6.0 collect, or "code errorCode details".
state() {
  rp6 collect "{\"orderRef\":\"$1\"}"
  if [ "$code" = 200 ]; then
    echo "$(member status) $(member hintCode)"
  else
    echo "$code $(member errorCode) $(member details)"
  fi
}

# Auth: the tokens in UUID form; the order in order_event, its options
# beside it.
create auth '{"endUserIp":"192.0.2.1","requirement":{"mrtd":true},"returnRisk":true}'
uuid='[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'
grep -qE "^\\{\"orderRef\":\"$uuid\",\"autoStartToken\":\"$uuid\",\"qrStartToken\":\"$uuid\",\"qrStartSecret\":\"$uuid\"\\}\$" \
  <<<"${body%$'\n'}" || fail "auth answer: $body"
[ "$(sql "select order_event_type, client_name, personal_number is null, order_flow, order_state, end_user_ip
  from order_event where order_ref = '$ref'")" = "order.created|default|1|auth|pending|192.0.2.1" ] ||
  fail "row of a v6.0 auth"
[ "$(sql "select call_initiator is null, mrtd, return_risk, cancelled from order_option where order_ref = '$ref'")" = "1|1|1|0" ] ||
  fail "options of a v6.0 auth"
ok

# Refusals are JSON with a status per error code; none stores a row.
rows_before=$(sql "select count(*) from order_event")
refused() {
  [ "$code" = "$1" ] && [ "$body" = "{\"errorCode\":\"$2\",\"details\":\"$3\"}"$'\n' ] ||
    fail "expected $1 $2 '$3', got $code $body"
}
rp6 auth '{"endUserIp":"192.0.2.1"}' -X GET -D headers
refused 405 methodNotAllowed "Only POST is allowed"
grep -qix $'allow: POST\r' headers || fail "405 without Allow: $(cat headers)"
content_type=text/plain rp6 auth '{"endUserIp":"192.0.2.1"}'
refused 415 unsupportedMediaType "Content-Type must be application/json"
rp6 verify '{}'
refused 404 notFound "No such endpoint"
rp6 auth ''
refused 400 invalidParameters EOF
while IFS='|' read -r path sent details; do
  rp6 "$path" "$sent"
  refused 400 invalidParameters "$details"
done <<'EOF'
auth|{}|Missing endUserIp
auth|{"endUserIp":"192.0.2.1","requirement":{"personalNumber":"1990-01-01"}}|Invalid requirement.personalNumber
sign|{"endUserIp":"192.0.2.1"}|Missing userVisibleData
sign|{"endUserIp":"192.0.2.1","userVisibleData":"SGk=","userVisibleDataFormat":"plain"}|Invalid userVisibleDataFormat
phone/auth|{"personalNumber":"199001011234"}|Missing callInitiator
phone/sign|{"personalNumber":"199001011234","callInitiator":"user","userVisibleData":"@"}|Invalid userVisibleData
collect|{"orderRef":"0123456789abcdef"}|No such order
cancel|{}|Missing orderRef
EOF
[ "$(sql "select count(*) from order_event")" = "$rows_before" ] || fail "a refused request stored a row"
# v5.1 keeps its plain-text answers.
rp collect ''
[ "$code" = 400 ] && [ "$body" = $'EOF\n' ] || fail "v5.1 collect without a body: $code $body"
ok

# Hint codes follow the simulated app: nobody has the order, the tester binds
# a number, the app shows the mrtd step and then the order to sign.
[ "$(state "$ref")" = "pending outstandingTransaction" ] || fail "unbound: $(state "$ref")"
web /bind "{\"autoStartToken\":\"$token\",\"personalNumber\":\"199001012345\"}"
[ "$code" = 200 ] || fail "bind: $code"
[ "$(state "$ref")" = "pending userMrtd" ] || fail "bound mrtd order"
[ "$(state "$ref")" = "pending userSign" ] || fail "after the mrtd step"
web /finalize "{\"orderRef\":\"$ref\",\"final\":\"complete\"}"
rp6 collect "{\"orderRef\":\"$ref\"}"
[ "$(member status)" = complete ] && [ "$(member personalNumber)" = 199001012345 ] &&
  [ "$(member ipAddress)" = 192.0.2.1 ] && [ "$(member risk)" = low ] &&
  grep -q '"stepUp":{"mrtd":true}' <<<"$body" && ! grep -q hintCode <<<"$body" ||
  fail "complete: $body"
# Read whole: grep -q would end the pipe early, and base64's SIGPIPE would
# fail it under pipefail.
[[ "$(member signature | base64 -d)" == '<?xml version="1.0"'* ]] || fail "signature is an XML document"
ok

# Phone orders: the app has them at once and asks to confirm the call.
create phone/sign '{"personalNumber":"199001013456","callInitiator":"RP","userVisibleData":"UGF5"}'
[ "$body" = "{\"orderRef\":\"$ref\"}"$'\n' ] || fail "phone answer: $body"
[ "$(state "$ref")" = "pending userCallConfirm" ] && [ "$(state "$ref")" = "pending userSign" ] ||
  fail "phone hint codes"
[ "$(sql "select app_state || ' ' || order_ref from app_event where personal_number = '199001013456'
  order by app_event_id desc limit 1")" = "active $ref" ] || fail "phone order's app"

# A second order of the number is refused and fails the first with "cancelled".
phone_ref=$ref
rp6 auth '{"endUserIp":"::1","requirement":{"personalNumber":"199001013456"}}'
refused 400 alreadyInProgress "Order already in progress for pno"
[ "$(state "$phone_ref")" = "failed cancelled" ] || fail "the pending order is cancelled"
create auth '{"endUserIp":"::1","requirement":{"personalNumber":"199001013456"}}'
ok

# Cancel in both versions: the app goes idle, a status stream ends with
# "failed"; v6.0 then knows the order no more, v5.1 reports it failed.
for version in v5.1 v6.0; do
  create auth '{"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001014567"}}'
  curl -sS -N -o stream "$app/status?orderRef=$ref" &
  stream_pid=$!
  for _ in $(seq 50); do
    rp collect "{\"orderRef\":\"$ref\"}"
    grep -q collected stream 2>/dev/null && break
    sleep 0.1
  done
  code=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem -H 'Content-Type: application/json' \
    --data-binary "{\"orderRef\":\"$ref\"}" -w '%{http_code}' "$api/rp/$version/cancel")
  [ "$code" = 200 ] && [ "$(cat body)" = "{}" ] || fail "$version cancel: $code $(cat body)"
  wait "$stream_pid" || fail "$version: stream did not end"
  grep -q "^data: {\"orderRef\":\"$ref\",\"type\":\"failed\",\"message\":\"\"}$" stream ||
    fail "$version: stream $(cat stream)"
  [ "$(sql "select app_state from app_event where personal_number = '199001014567'
    order by app_event_id desc limit 1")" = idle ] || fail "$version: app idle"
  [ "$(state "$ref")" = "400 invalidParameters No such order" ] || fail "$version: v6.0 collect"
  rp collect "{\"orderRef\":\"$ref\"}"
  [ "$body" = "{\"orderRef\":\"$ref\",\"status\":\"failed\",\"hintCode\":\"userCancel\"}"$'\n' ] ||
    fail "$version: v5.1 collect: $body"
done
rp cancel "{\"orderRef\":\"$ref\"}"
[ "$code" = 400 ] && [ "$body" = $'Order already finished\n' ] || fail "v5.1 cancel again: $code $body"
ok

# An unmodified relying-party library: auth, collect, finalize, collect,
# sign, cancel and the error codes, with the downloaded PKCS#12.
# The modern profile, which current Node opens without a legacy switch.
curl -sS -o client.p12 "$app/_/client.p12?passphrase=tul870&profile=modern" || fail "GET client.p12"
node "$client_dir/drive_v6.mjs" client.p12 tul870 ca.pem "$app" "$api" ||
  fail "the bankid client library against v6.0"
ok

finish
