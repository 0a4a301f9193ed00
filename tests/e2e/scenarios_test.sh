#!/usr/bin/env bash
# End-to-end scenarios: a relying party's test suite sets them with curl on
# the app port and meets them on the order API (curl with the downloaded
# client certificate): scripted hint codes and outcomes in v5.1 and v6.0,
# timed steps that end by themselves, injected errors, delays, order
# lifetimes, and bindings kept across a restart or given in a file.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

sql() { sqlite3 velka.db "$1"; }

# Sets ($1 PUT) or removes ($1 DELETE) the binding at /scenarios/$2 with the
# body $3.
scenario() {
  if [ "$1" = PUT ]; then
    web -X PUT --data-binary "$3" "/scenarios/$2"
  else
    web -X "$1" "/scenarios/$2"
  fi
}

# POST of $2 to /rp/$1; the answer in $body and $code, its time in $took.
call() {
  local out
  out=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem \
    -H 'Content-Type: application/json' --data-binary "$2" -w '%{http_code} %{time_total}' \
    "$api/rp/$1") || fail "POST $1 $2"
  read -r code took <<<"$out"
  body=$(cat body)
}

# Creates an order of API version $1 (v5.1 or v6.0) for the personal number
# $2; $ref names it.
order() {
  if [ "$1" = v5.1 ]; then
    call v5.1/auth "{\"endUserIp\":\"192.0.2.1\",\"personalNumber\":\"$2\"}"
  else
    call v6.0/auth "{\"endUserIp\":\"192.0.2.1\",\"requirement\":{\"personalNumber\":\"$2\"}}"
  fi
  [ "$code" = 200 ] || fail "$1 auth for $2: $code $body"
  ref=$(member orderRef)
}

# "status hintCode" of a collect of $ref in version $1, or "code errorCode".
collect() {
  call "$1/collect" "{\"orderRef\":\"$ref\"}"
  if [ "$code" = 200 ]; then
    echo "$(member status) $(member hintCode)" | sed 's/ $//'
  else
    echo "$code $(member errorCode)"
  fi
}

start_velka
fetch_client_files

# Each script, in both versions: the answers of consecutive collects, the
# same in v5.1 and v6.0 unless a fourth column gives v6.0's. Past its
# pending steps an order waits for the tester as it would without a script:
# v5.1 then gives no hint code, v6.0 follows the app of the number.
n=0
while IFS='|' read -r name script answers v6answers; do
  for version in v5.1 v6.0; do
    scenario PUT default "$script"
    [ "$code" = 200 ] || fail "$name: PUT default: $code $body"
    n=$((n + 1))
    order "$version" "1990010100$(printf %02d $n)"
    want=$answers
    [ "$version" = v6.0 ] && [ -n "$v6answers" ] && want=$v6answers
    IFS=',' read -ra expected <<<"$want"
    seen=()
    for _ in "${expected[@]}"; do seen+=("$(collect "$version")"); done
    got=$(IFS=,; echo "${seen[*]}")
    [ "$got" = "$want" ] || fail "$name in $version: collects answered $got, not $want"
  done
done <<'CASES'
complete|{"preset":"complete"}|complete,complete
normal|{"preset":"normal"}|pending outstandingTransaction,pending started,pending userSign,complete,complete
all pending hint codes|{"preset":"all-pending-hint-codes"}|pending outstandingTransaction,pending noClient,pending started,pending userCallConfirm,pending userMrtd,pending userSign,complete
userCancel|{"preset":"userCancel"}|pending outstandingTransaction,failed userCancel,failed userCancel
transactionRiskBlocked|{"preset":"transactionRiskBlocked"}|pending outstandingTransaction,failed transactionRiskBlocked
two collects, then the tester|{"steps":[{"status":"pending","hintCode":"noClient","collects":2},{"status":"pending","hintCode":"userMrtd"}]}|pending noClient,pending noClient,pending userMrtd,pending,pending|pending noClient,pending noClient,pending userMrtd,pending userSign,pending userSign
failed at once|{"steps":[{"status":"failed","hintCode":"certificateErr"}]}|failed certificateErr
CASES
ok

# A tester's finalize still ends a scripted order at any step, and a
# finished order's answers stay.
scenario PUT default '{"preset":"normal"}'
order v6.0 199002020001
[ "$(collect v6.0)" = "pending outstandingTransaction" ] || fail "first step"
web -X POST --data-binary "{\"orderRef\":\"$ref\",\"final\":\"cancel\"}" /finalize
[ "$code" = 200 ] || fail "finalize of a scripted order: $code"
[ "$(collect v6.0)" = "failed userCancel" ] && [ "$(collect v6.0)" = "failed userCancel" ] ||
  fail "the script went on after a finalize"
ok

# A timed step ends by itself: its end wakes a waiting order poll and the
# status stream, with no collect.
scenario PUT default '{"steps":[{"status":"pending","hintCode":"started","seconds":1},
  {"status":"failed","hintCode":"startFailed"}]}'
order v6.0 199002020002
token=$(member autoStartToken)
[ "$(collect v6.0)" = "pending started" ] || fail "timed step before its end"
last_id=$(sql "select max(order_event_id) from order_event where order_ref = '$ref'")
curl -sS -o poll.body -w '%{time_total}' \
  "$app/order-events-poll?autoStartToken=$token&from=$last_id" >poll.took &
poll_pid=$!
curl -sS -N -o stream.body --max-time 5 "$app/status?orderRef=$ref" &
stream_pid=$!
wait "$poll_pid" || fail "order poll"
wait "$stream_pid" || fail "status stream did not end by itself"
grep -q '"eventType":"order.finalized"' poll.body && grep -q '"state":"failed"' poll.body ||
  fail "the order poll did not tell of the timed end: $(cat poll.body)"
awk '$1 < 1.9 { ok = 1 } END { exit !ok }' poll.took ||
  fail "the order poll waited out its time ($(cat poll.took) s) instead of being woken"
grep -q '"type":"failed"' stream.body || fail "status stream: $(cat stream.body)"
[ "$(collect v6.0)" = "failed startFailed" ] || fail "collect after the timed end"
ok

# Injected errors answer instead of the result, in the service's JSON form
# for both versions, and store nothing; then the calls pass again.
scenario PUT default '{"errors":[{"endpoint":"collect","errorCode":"maintenance","times":2,"skip":1},
  {"endpoint":"auth","errorCode":"unauthorized"}]}'
# How many more calls each error answers, as GET /scenarios/default says.
errors_left() {
  scenario GET default
  grep -o '"errorsRemaining":\[.*\]' <<<"$body" | grep -o '"remaining":[0-9]*' | cut -d: -f2 | paste -sd,
}
[ "$(errors_left)" = "2,1" ] || fail "errors left when set: $(errors_left)"
before=$(sql "select count(*) from order_event")
call v5.1/auth '{"endUserIp":"192.0.2.1"}'
[ "$code" = 401 ] && [ "$body" = '{"errorCode":"unauthorized","details":"Unauthorized"}' ] ||
  fail "injected auth error: $code $body"
[ "$(errors_left)" = "2,0" ] || fail "errors left after the auth error: $(errors_left)"
[ "$(sql "select count(*) from order_event")" = "$before" ] || fail "an injected error stored rows"
order v5.1 199002020003
answers="$(collect v5.1),$(collect v6.0),$(collect v5.1),$(collect v5.1)"
[ "$answers" = "pending,503 maintenance,503 maintenance,pending" ] ||
  fail "collects with errors: $answers"
[ "$(errors_left)" = "0,0" ] || fail "errors left at the end: $(errors_left)"
call v6.0/collect "{\"orderRef\":\"$ref\"}"
[ "$code" = 200 ] || fail "collect after the errors: $code"
ok

# Errors of a personal number's binding come before the default's; the
# phone endpoint is its own.
scenario PUT personal-number/199002020004 '{"errors":[{"endpoint":"phone/auth","errorCode":"requestTimeout"}]}'
call v6.0/phone/auth '{"personalNumber":"199002020004","callInitiator":"user"}'
[ "$code" = 408 ] && [ "$(member errorCode)" = requestTimeout ] || fail "phone/auth: $code $body"
call v6.0/phone/auth '{"personalNumber":"199002020004","callInitiator":"user"}'
[ "$code" = 200 ] || fail "phone/auth after its error: $code $body"
ok

# A delay holds the answer back at least that long.
scenario PUT default '{"delays":{"auth":700}}'
call v6.0/auth '{"endUserIp":"192.0.2.1"}'
[ "$code" = 200 ] || fail "delayed auth: $code"
awk -v t="$took" 'BEGIN { exit !(t >= 0.7) }' || fail "a 700 ms delay answered after $took s"
ok

# An order's own scenario: from its next step on; unknown and finished
# orders are refused.
scenario DELETE default
order v5.1 199002020005
scenario PUT "order/$ref" '{"steps":[{"status":"pending","hintCode":"userSign"},{"status":"complete"}]}'
[ "$code" = 200 ] || fail "PUT order: $code $body"
[ "$(collect v5.1)" = "pending userSign" ] && [ "$(collect v5.1)" = complete ] ||
  fail "the order's own steps"
scenario PUT "order/$ref" '{"preset":"normal"}'
[ "$code" = 409 ] && [ "$(member details)" = "order already finished" ] || fail "PUT finished: $code $body"
scenario PUT order/nosuchorder '{"preset":"normal"}'
[ "$code" = 404 ] || fail "PUT unknown order: $code $body"
ok

# The API's refusals: bad input names the field; unknown places and
# methods; removing what is not there.
while IFS='|' read -r path sent status details; do
  scenario PUT "$path" "$sent"
  [ "$code" = "$status" ] || fail "PUT $path $sent: $code $body"
  [ -z "$details" ] || [ "$(member details)" = "$details" ] || fail "PUT $path $sent: $body"
done <<'CASES'
default|{"steps":|400|invalid JSON: incomplete JSON
default|{"preset":"normal","orders":1}|400|orders: unknown field
personal-number/199001011234|{"preset":"normal","orders":0}|400|orders: must be at least 1
personal-number/1|{"preset":"normal"}|400|personalNumber: must be 12 digits, optionally followed by ic or pc
personal-number/19900101-1234|{"preset":"normal"}|400|personalNumber: must be 12 digits, optionally followed by ic or pc
personal-number/199001011234pc|{"preset":"normal"}|200|
default|{"delays":{"collect":60001}}|400|delays.collect: more than 60000 milliseconds
default|{"steps":[{"status":"pending","hintCode":"started","collects":1.5}]}|400|steps[0].collects: must be a whole number
elsewhere|{}|404|
CASES
scenario DELETE personal-number/199001011234pc
scenario DELETE personal-number/199009090909
[ "$code" = 404 ] || fail "DELETE of no binding: $code"
web -X POST --data-binary '{}' /scenarios/default
[ "$code" = 405 ] && [ "$(header allow)" = "GET, PUT, DELETE" ] || fail "POST /scenarios/default: $code"
ok

# Bindings and a script's progress are stored: a restart keeps them, and
# a timed step that was waiting ends after it. -reset clears them.
scenario PUT personal-number/199003030001 '{"preset":"normal","orders":2}'
scenario PUT personal-number/199003030002 '{"steps":[{"status":"pending","hintCode":"started","seconds":2},{"status":"complete"}]}'
order v6.0 199003030002
timed_ref=$ref
stop_velka
start_velka
web /scenarios
[ "$code" = 200 ] || fail "GET /scenarios: $code"
grep -q '{"target":"personal-number/199003030001","scenario":{"preset":"normal"},"remaining":2}' <<<"$body" ||
  fail "the binding did not outlive the restart: $body"
grep -q '"presets":\[{"name":"complete","steps":\[{"status":"complete"}\]}' <<<"$body" ||
  fail "presets listed with their steps: $body"
for _ in $(seq 40); do
  [ "$(sql "select order_state from order_event where order_ref = '$timed_ref' order by order_event_id desc limit 1")" = complete ] && break
  sleep 0.1
done
[ "$(sql "select count(*) from order_event where order_ref = '$timed_ref' and order_event_type = 'order.finalized'")" = 1 ] ||
  fail "the timed step waiting at the restart did not end by itself"
stop_velka
start_velka -reset
fetch_client_files
web /scenarios
grep -q '"bindings":\[\]' <<<"$body" || fail "-reset kept bindings: $body"
ok

# A file at start replaces the default and the personal numbers' bindings;
# a file that does not read or is not valid stops the start, naming it.
stop_velka
cat >scenarios.json <<'JSON'
{"default": {"preset": "complete"},
 "personalNumbers": {"199004040001": {"preset": "userCancel", "orders": 1}}}
JSON
start_velka -scenarios scenarios.json
order v6.0 199004040001
[ "$(collect v6.0),$(collect v6.0)" = "pending outstandingTransaction,failed userCancel" ] ||
  fail "the file's binding for a number"
order v6.0 199004040001
[ "$(collect v6.0)" = complete ] || fail "the file's default after the number's one order"
stop_velka
echo '{"default": {"steps": [{"status": "pending", "hintCode": "asleep"}]}}' >bad.json
run_velka -scenarios bad.json
[ "$status" = 1 ] && grep -q 'scenarios file bad.json: default.steps\[0\].hintCode: unknown hint code "asleep"' stderr ||
  fail "an invalid file: status $status, $(cat stderr)"
run_velka -scenarios missing.json
[ "$status" = 1 ] && grep -q 'could not read scenarios file missing.json: No such file or directory' stderr ||
  fail "a missing file: status $status, $(cat stderr)"
ok

# With a lifetime, a pending order fails by itself with expiredTransaction.
start_velka -order-lifetime 1s
scenario DELETE default
order v5.1 199005050001
sleep 1.5
[ "$(sql "select order_state || ' ' || hint_code from order_event where order_ref = '$ref' order by order_event_id desc limit 1")" = "failed expiredTransaction" ] ||
  fail "the order outlived its lifetime"
[ "$(collect v5.1)" = "failed expiredTransaction" ] || fail "collect of an expired order"
ok

finish
