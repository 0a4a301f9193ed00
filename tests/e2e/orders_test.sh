#!/usr/bin/env bash
# End-to-end life of orders: a relying party on the order API (curl with the
# downloaded client certificate) and a tester on the app port (curl), with
# the stored rows read straight from velka.db (sqlite3).
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

start_velka
fetch_client_files

# Calls the app port: method, path, body; answer in $body and $code, headers in ./headers.
web() {
  local data=()
  [ "$#" -ge 3 ] && data=(--data-binary "$3")
  code=$(curl -sS -o body -D headers -X "$1" "${data[@]}" -w '%{http_code}' "$app$2") ||
    fail "$1 $2"
  body=$(cat body; echo x)
  body=${body%x}
}

member() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p" <<<"$body"; }

# Creates an order; $ref and $token name it.
create() {
  rp "$1" "$2"
  [ "$code" = 200 ] || fail "$1 $2: $code $body"
  ref=$(member orderRef)
  token=$(member autoStartToken)
}

collect() { rp collect "{\"orderRef\":\"$1\"}"; }
finalize() { web POST /finalize "{\"orderRef\":\"$1\",\"final\":\"$2\"}"; }
sql() { sqlite3 velka.db "$1"; }
status_of() {
  collect "$1"
  [ "$code" = 200 ] || fail "collect $1: $code $body"
  member status
}

# The answer of auth: four fresh lower-case hex tokens; the row as sent.
create auth '{}'
grep -qE '^\{"orderRef":"[0-9a-f]{16}","autoStartToken":"[0-9a-f]{32}","qrStartToken":"[0-9a-f]{16}","qrStartSecret":"[0-9a-f]{16}"\}$' \
  <<<"${body%$'\n'}" || fail "auth answer: $body"
[ "${body: -1}" = $'\n' ] || fail "auth answer ends with a line feed"
first=$body
[ "$(sql "select order_event_type, client_name, personal_number is null, order_flow, order_state,
  end_user_ip = '', user_visible_data is null, hint_code is null from order_event where order_ref = '$ref'")" = \
  "order.created|default|1|auth|pending|1|1|1" ] || fail "row of auth {}"
create auth '{}'
[ "$body" != "$first" ] || fail "two orders share tokens"
ok

# What is stored as received, and what is left NULL.
create sign '{"personalNumber":"","endUserIp":"10.0.0.1"}'
[ "$(sql "select order_flow, personal_number is null, user_visible_data, end_user_ip
  from order_event where order_ref = '$ref'")" = "sign|1||10.0.0.1" ] ||
  fail "sign without userVisibleData stores empty text, empty number NULL"
create auth '{"PERSONALNUMBER":"19121212-1212","userVisibleData":"SGk=","userVisibleDataFormat":"simpleMarkdownV1","userNonVisibleData":"eA=="} {"not":"read"}'
[ "$(sql "select personal_number, user_visible_data, user_visible_data_format, user_non_visible_data
  from order_event where order_ref = '$ref'")" = "19121212-1212|SGk=|simpleMarkdownV1|eA==" ] ||
  fail "member names without regard to case, trailing text ignored"
create auth 'null'
ok

# Bodies that are not one record: 400 with the reader's text, nothing stored.
rows_before=$(sql "select count(*) from order_event")
for case in "auth||EOF" "sign|[]|json: cannot unmarshal array into value of type object" \
  'auth|{"endUserIp":1}|json: cannot unmarshal number into field endUserIp of type string' \
  "collect||EOF" "collect|plain words|invalid character 'p' looking for beginning of value"; do
  IFS='|' read -r path sent text <<<"$case"
  rp "$path" "$sent"
  [ "$code" = 400 ] && [ "$body" = "$text"$'\n' ] || fail "$path '$sent': $code $body"
done
[ "$(sql "select count(*) from order_event")" = "$rows_before" ] || fail "a refused body stored a row"
collect 0123456789abcdef
[ "$code" = 404 ] && [ "$body" = $'No such order\n' ] || fail "collect of an unknown order: $code $body"
ok

# Three collects of a pending order: three answers, three rows.
create auth '{"endUserIp":"<a&b>"}'
for _ in 1 2 3; do
  collect "$ref"
  [ "$body" = "{\"orderRef\":\"$ref\",\"status\":\"pending\"}"$'\n' ] || fail "pending collect: $body"
done
[ "$(sql "select count(*) from order_event where order_ref = '$ref' and order_event_type = 'order.collected'")" = 3 ] ||
  fail "three collected rows"
finalize "$ref" complete
[ "$code" = 200 ] && [ -z "$body" ] || fail "finalize complete: $code $body"
collect "$ref"
[ "$body" = "{\"orderRef\":\"$ref\",\"status\":\"complete\",\"completionData\":{\"user\":{\"personalNumber\":\"\",\"name\":\"Björn Eriksson\",\"givenName\":\"Björn\",\"surname\":\"Eriksson\"},\"device\":{\"ipAddress\":\"\\u003ca\\u0026b\\u003e\"},\"cert\":{\"notBefore\":\"NotBefore\",\"notAfter\":\"NotAfter\"},\"signature\":\"Signature\",\"ocspResponse\":\"OcspResponse\"}}"$'\n' ] ||
  fail "complete collect: $body"
ok

# Numbers that complete orders by themselves: "ic" at creation, "pc" at the
# first pending collect; only in lower case and with two letters.
create auth '{"personalNumber":"19900101ic"}'
[ "$(status_of "$ref")" = complete ] || fail "ic completes at creation"
for number in 19900101IC c 19900101PC; do
  create auth "{\"personalNumber\":\"$number\"}"
  [ "$(status_of "$ref")" = pending ] && [ "$(status_of "$ref")" = pending ] ||
    fail "$number completes nothing"
done
create sign '{"personalNumber":"19900101pc","userVisibleData":"eA=="}'
[ "$(status_of "$ref")" = pending ] || fail "pc: first collect pending"
collect "$ref"
# The completion data gives the number without the suffix that steered it.
[ "$(member status)" = complete ] && [ "$(member personalNumber)" = 19900101 ] || fail "pc: then complete: $body"
ok

# Cancel and time-out fail the order with their hint code.
for case in cancel:userCancel timeout:expiredTransaction; do
  create auth '{}'
  finalize "$ref" "${case%%:*}"
  collect "$ref"
  [ "$body" = "{\"orderRef\":\"$ref\",\"status\":\"failed\",\"hintCode\":\"${case#*:}\"}"$'\n' ] ||
    fail "${case%%:*}: $body"
done
ok

# A finished order stays finished: every final value on it answers 409 and
# stores nothing, and its collect answers as before; an unknown order 404,
# an unknown final value 400; each a short text with the cross-origin
# headers.
expect_refusal() {
  [ "$code" = "$1" ] && [ "$body" = "$2"$'\n' ] || fail "$3: $code $body"
  grep -qi '^access-control-allow-origin: \*' headers || fail "$3: no cross-origin headers"
}
for first in complete cancel timeout; do
  create auth '{}'
  finalize "$ref" "$first"
  [ "$code" = 200 ] || fail "finalize $first: $code $body"
  collect "$ref"
  answer=$body
  rows_before=$(sql "select count(*) from order_event where order_event_type != 'order.collected'")
  for then in complete cancel timeout; do
    finalize "$ref" "$then"
    expect_refusal 409 "order already finished" "$then after $first"
    collect "$ref"
    [ "$code" = 200 ] && [ "$body" = "$answer" ] || fail "$then after $first turned the collect: $code $body"
  done
  [ "$(sql "select count(*) from order_event where order_event_type != 'order.collected'")" = "$rows_before" ] ||
    fail "a refused finalize stored a row"
done
finalize 0123456789abcdef complete
expect_refusal 404 "no such order" "finalize of an unknown order"
create auth '{}'
rows_before=$(sql "select count(*) from order_event")
finalize "$ref" dance
expect_refusal 400 "final must be complete, cancel or timeout" "finalize with an unknown final value"
web PUT /finalize "{\"orderRef\":\"$ref\",\"final\":\"cancel\"}"
[ "$code" = 200 ] && [ "$body" = $'{}\n' ] && grep -qi '^content-type: application/json' headers ||
  fail "PUT finalize: $code $body"
[ "$(sql "select count(*) from order_event")" = "$rows_before" ] || fail "finalize stored a row"
web OPTIONS /finalize
[ "$code" = 200 ] && [ -z "$body" ] || fail "OPTIONS finalize"
for header in 'access-control-allow-origin: \*' 'access-control-allow-headers: \*' 'cache-control: no-cache'; do
  grep -qi "^$header"$'\r$' headers || fail "OPTIONS finalize: $header"
done
web POST /finalize ''
[ "$code" = 400 ] && [ "$body" = $'EOF\n' ] && grep -qi '^access-control-allow-origin: \*' headers ||
  fail "finalize without a body: $code $body"
ok

# Bind: the first number wins; the app of the number turns active.
create auth '{}'
web POST /bind "{\"autoStartToken\":\"$token\",\"personalNumber\":\"\"}"
[ "$code" = 409 ] && [ "$body" = $'{"autoStartToken":"","personalNumber":""}\n' ] ||
  fail "bind of an empty number: $code $body"
web POST /bind "{\"autoStartToken\":\"$token\",\"personalNumber\":\"19800101-0000\"}"
[ "$code" = 200 ] && [ "$body" = $'{"autoStartToken":"","personalNumber":"19800101-0000"}\n' ] ||
  fail "first bind: $code $body"
grep -qi '^access-control-allow-origin: \*' headers || fail "bind's cross-origin headers"
web POST /bind "{\"autoStartToken\":\"$token\",\"personalNumber\":\"19800101-9999\"}"
[ "$code" = 409 ] && [ "$body" = $'{"autoStartToken":"","personalNumber":"19800101-0000"}\n' ] ||
  fail "second bind: $code $body"
for case in "POST|{\"autoStartToken\":\"nope\",\"personalNumber\":\"1\"}|409|{\"autoStartToken\":\"\",\"personalNumber\":\"\"}" \
  "PUT|{\"autoStartToken\":\"$token\",\"personalNumber\":\"2\"}|409|{\"autoStartToken\":\"\",\"personalNumber\":\"\"}" \
  "GET||400|EOF" "OPTIONS||200|"; do
  IFS='|' read -r method sent status text <<<"$case"
  if [ -n "$sent" ]; then web "$method" /bind "$sent"; else web "$method" /bind; fi
  expected=$text
  [ -n "$text" ] && expected=$text$'\n'
  [ "$code" = "$status" ] && [ "$body" = "$expected" ] || fail "$method bind '$sent': $code $body"
done
[ "$(sql "select app_state || ' ' || order_ref from app_event where personal_number = '19800101-0000'
  order by app_event_id desc limit 1")" = "active $ref" ] || fail "bound number's app is active"
finalize "$ref" complete
[ "$(sql "select app_state || ' ' || ifnull(order_ref, '-') from app_event where personal_number = '19800101-0000'
  order by app_event_id desc limit 1")" = "idle -" ] || fail "finalized order's app is idle"
ok

# The status stream follows its order to the end, whenever it was opened:
# every message a "collected" until the last, which says how the order
# ended, and then the answer ends.
web GET /status
[ "$code" = 400 ] && [ "$body" = $'missing orderRef\n' ] || fail "status without orderRef: $code $body"
web GET "/status?orderRef=0123456789abcdef"
[ "$code" = 404 ] && [ "$body" = $'orderRef events not found\n' ] || fail "status of an unknown order: $code $body"
stream_line() { echo "data: {\"orderRef\":\"$ref\",\"type\":\"$1\",\"message\":\"\"}"; }
# Opens a stream into the file $1 and collects until it has heard one.
open_stream() {
  curl -sS -N -D "$1-headers" -o "$1" "$app/status?orderRef=$ref" &
  stream_pids+=($!)
  for _ in $(seq 50); do
    collect "$ref"
    grep -q collected "$1" 2>/dev/null && return
    sleep 0.1
  done
  fail "stream $1 heard no collect"
}
# The stream ended with the final message after collects only.
check_stream() {
  local last; last=$(grep -v '^$' "$1" | tail -n 1)
  [ "$last" = "$(stream_line "$2")" ] || fail "stream $1 ends with $last"
  [ "$(grep -v '^$' "$1" | grep -cv "$(stream_line collected)")" = 1 ] || fail "stream $1: $(cat "$1")"
  [ "$(grep -c '^data: ' "$1")" = "$(grep -c '^$' "$1")" ] || fail "stream $1 lines: $(cat "$1")"
}
for final in complete cancel timeout; do
  expected=completed; [ "$final" = complete ] || expected=failed
  create auth '{}'
  stream_pids=()
  open_stream before   # opened before the first collect
  open_stream between  # and between collects, beside the first
  collect "$ref"; collect "$ref"
  finalize "$ref" "$final"
  for pid in "${stream_pids[@]}"; do wait "$pid" || fail "$final: a stream did not end cleanly"; done
  check_stream before "$expected"
  check_stream between "$expected"
  # Both heard the same collects from the second stream's opening on.
  [ "$(tail -n 8 before)" = "$(tail -n 8 between)" ] || fail "$final: the streams differ"
  # Opened after the end: the final message, and the answer ends at once.
  timeout 5 curl -sS -N -o after "$app/status?orderRef=$ref" || fail "$final: the finished order's stream stays open"
  [ "$(cat after)" = "$(stream_line "$expected")" ] || fail "$final: after the end: $(cat after)"
done
for header in 'content-type: text/event-stream' 'cache-control: no-cache' 'connection: keep-alive' \
  'access-control-allow-origin: \*'; do
  grep -qi "^$header"$'\r$' before-headers || fail "stream header $header"
done
ok

# Clients that leave their streams end them: the server lets go of their
# sockets and keeps serving.
# The server's sockets: a stream that a read opens more of the store's
# read connections for leaves those open, as it should.
open_files() { find "/proc/$server_pid/fd" -lname 'socket:*' | wc -l; }
# Five streams whose clients leave after a second.
leave_streams() {
  local pids=()
  for _ in 1 2 3 4 5; do
    timeout 1 curl -sS -N -o /dev/null "$app/status?orderRef=$ref" & pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid"
    [ $? = 124 ] || fail "stream of a pending order stays open"
  done
}
create auth '{}'
collect "$ref"
before=$(open_files)
leave_streams
for _ in $(seq 50); do [ "$(open_files)" -le "$before" ] && break; sleep 0.1; done
[ "$(open_files)" -le "$before" ] || fail "streams whose clients left keep $(($(open_files) - before)) files open"
[ "$(status_of "$ref")" = pending ] || fail "serving after a stream's client left"
ok

# Concurrent collects and finalizes of one order: every collect lands, the
# first finalize alone finishes the order, and each collected row repeats
# the state of the row before it.
create auth '{}'
pids=()
for i in $(seq 12); do
  curl -sS -o /dev/null --cacert ca.pem --cert cert.pem --key key.pem \
    --data-binary "{\"orderRef\":\"$ref\"}" "$api/rp/v5.1/collect" & pids+=($!)
  if [ $((i % 3)) = 0 ]; then
    # Failing with changing hint codes: only the first may land.
    final=cancel
    [ $((i % 2)) = 0 ] && final=timeout
    curl -sS -o /dev/null --data-binary "{\"orderRef\":\"$ref\",\"final\":\"$final\"}" "$app/finalize" & pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a concurrent request failed"; done
rows=$(sql "select count(*) from order_event where order_ref = '$ref'")
[ "$rows" = 14 ] || fail "$rows rows instead of 14"
[ "$(sql "select count(*) from order_event where order_ref = '$ref' and order_event_type = 'order.finalized'")" = 1 ] ||
  fail "more than one finalize finished the order"
[ "$(sql "select count(*) from order_event o join order_event p on p.order_event_id = (
  select max(order_event_id) from order_event where order_ref = o.order_ref and order_event_id < o.order_event_id)
  where o.order_ref = '$ref' and o.order_event_type = 'order.collected'
  and (o.order_state is not p.order_state or o.hint_code is not p.hint_code)")" = 0 ] ||
  fail "a collected row does not repeat the row before it"
ok

finish
