#!/usr/bin/env bash
# End-to-end: what Velka saw of an order, read as a relying party's
# developer would with curl when a test failed. Orders of both API versions
# live their lives (completed, cancelled by the relying party or the tester,
# expired, scripted with timed steps and injected errors, opened by QR code
# or link and bound), and each timeline is compared with the life it had;
# then the list of recent orders and its filters, and both after a restart.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# The tester on the app port: POST of the JSON $2 to $1.
tester() { web -X POST --data-binary "$2" "$1"; }

collect() { call "$1/collect" "{\"orderRef\":\"$ref\"}"; }

# The timeline of $ref as lines: the order's own fields, then one line per
# event with its kind and what it tells, times checked and left out.
timeline() {
  web "/orders/$ref"
  [ "$code" = 200 ] || fail "GET /orders/$ref: $code $body"
  python3 - "$body" <<'PY' >lines || fail "timeline of $ref: $body"
import json, sys
order = json.loads(sys.argv[1])
print(order["client"], order["version"], order["flow"], order["personalNumber"],
      order["status"], order["hintCode"])
times = [event["time"] for event in order["events"]]
assert times == sorted(times) and all(t.endswith("Z") for t in times), times
for event in order["events"]:
    told = [f"{k}={v}" for k, v in event.items() if k not in ("time", "kind")]
    print(" ".join([event["kind"]] + sorted(told)))
PY
}

expect_timeline() {
  timeline
  [ "$(cat lines)" = "$1" ] || fail "timeline of $2:
$(cat lines)
expected:
$1"
}

start_velka
fetch_client_files

# v5.1: made, collected, completed by the tester, collected again.
order v5.1/auth '{"personalNumber":"199001010001","endUserIp":"192.0.2.1"}'
collect v5.1
tester /finalize "{\"orderRef\":\"$ref\",\"final\":\"complete\"}"
collect v5.1
expect_timeline "default 5.1 auth 199001010001 complete None
created endUserIp=192.0.2.1 endpoint=/rp/v5.1/auth personalNumber=199001010001 version=5.1
collect status=pending
finalize by=tester final=complete
collect status=complete" "a completed v5.1 order"
ok

# v6.0: made with a requirement, cancelled by its relying party; the collect
# after it is refused, as the order is gone.
order v6.0/sign '{"endUserIp":"192.0.2.1","userVisibleData":"aGk=","userVisibleDataFormat":"simpleMarkdownV1","requirement":{"personalNumber":"199001010002"}}'
collect v6.0
call v6.0/cancel "{\"orderRef\":\"$ref\"}"
collect v6.0
expect_timeline "default 6.0 sign 199001010002 failed userCancel
created endUserIp=192.0.2.1 endpoint=/rp/v6.0/sign requirement={'personalNumber': '199001010002'} userVisibleDataFormat=simpleMarkdownV1 version=6.0
collect hintCode=userSign status=pending
cancel
refused details=No such order endpoint=/rp/v6.0/collect errorCode=invalidParameters status=400" \
  "a v6.0 order its relying party cancelled"
ok

# v6.0 without a number: opened by its link, bound by the tester, opened
# again by a QR code, cancelled by the tester.
order v6.0/auth '{"endUserIp":"192.0.2.1"}'
unbound=$ref
web "/?autostarttoken=$token"
[ "$code" = 200 ] || fail "open by link: $code"
tester /bind "{\"autoStartToken\":\"$token\",\"personalNumber\":\"199001010003\"}"
qr_code=$(printf 3 | openssl dgst -sha256 -hmac "$qr_secret" | sed 's/.*= //')
web "/bankid.$qr_token.3.$qr_code"
[ "$code" = 200 ] || fail "open by QR code: $code $body"
tester /finalize "{\"orderRef\":\"$ref\",\"final\":\"cancel\"}"
collect v6.0
expect_timeline "default 6.0 auth 199001010003 failed userCancel
created endUserIp=192.0.2.1 endpoint=/rp/v6.0/auth version=6.0
opened via=autostart
bind personalNumber=199001010003
opened qrTime=3 via=qr
finalize by=tester final=failed hintCode=userCancel
collect hintCode=userCancel status=failed" "an order the tester bound and cancelled"
ok

# Scripted for its number: an injected error answers the first collect, a
# timed step moves it on, and the script's final step completes it.
web -X PUT --data-binary '{"steps":[{"status":"pending","hintCode":"started","seconds":1},{"status":"complete"}],"errors":[{"endpoint":"collect","errorCode":"maintenance"}]}' \
  /scenarios/personal-number/199001010004
[ "$code" = 200 ] || fail "scenario: $code $body"
order v6.0/auth '{"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001010004"}}'
collect v6.0
collect v6.0
sleep 1.5
collect v6.0
expect_timeline "default 6.0 auth 199001010004 complete None
created endUserIp=192.0.2.1 endpoint=/rp/v6.0/auth requirement={'personalNumber': '199001010004'} version=6.0
refused details=Service unavailable, under maintenance endpoint=/rp/v6.0/collect errorCode=maintenance status=503
collect hintCode=started status=pending
step status=complete step=2
finalize by=scenario final=complete
collect status=complete" "a scripted order"
ok

# The timeline is read from the store: a restart keeps it.
ref=$unbound
timeline
cp lines before
stop_velka
start_velka
expect_timeline "$(cat before)" "the bound order after a restart"
ok

web /orders/no-such-order
[ "$code" = 404 ] && [ "$(member errorCode)" = notFound ] || fail "unknown order: $code $body"
web -X DELETE "/orders/$ref"
[ "$code" = 405 ] && [ "$(header Allow)" = GET ] || fail "DELETE of a timeline: $code"
ok

# The recent orders, newest first: all of them, one number's, a client's,
# and as many as asked.
recent() {
  web "/orders$1"
  [ "$code" = 200 ] || fail "GET /orders$1: $code $body"
  python3 -c '
import json, sys
for line in json.loads(sys.argv[1])["orders"]:
    assert set(line) == {"orderRef", "client", "version", "flow", "personalNumber", "status",
                         "hintCode", "created", "lastChange"}, line
    assert line["created"] <= line["lastChange"], line
    print(line["version"], line["flow"], line["personalNumber"], line["status"], line["hintCode"])
' "$body" >lines || fail "recent orders: $body"
}
recent ""
[ "$(cat lines)" = "6.0 auth 199001010004 complete None
6.0 auth 199001010003 failed userCancel
6.0 sign 199001010002 failed userCancel
5.1 auth 199001010001 complete None" ] || fail "recent orders: $(cat lines)"
recent "?personalNumber=199001010003"
[ "$(cat lines)" = "6.0 auth 199001010003 failed userCancel" ] || fail "one number's orders: $(cat lines)"
recent "?client=default&limit=2"
[ "$(wc -l <lines)" = 2 ] || fail "two of the client's orders: $(cat lines)"
recent "?client=nobody"
[ ! -s lines ] || fail "an unknown client's orders: $(cat lines)"
web "/orders?limit=0"
[ "$code" = 400 ] || fail "limit 0: $code"
ok

# A pending order expires at the end of its lifetime.
stop_velka
start_velka -reset -order-lifetime 1s
fetch_client_files
order v6.0/auth '{"endUserIp":"192.0.2.1"}'
sleep 1.5
collect v6.0
expect_timeline "default 6.0 auth None failed expiredTransaction
created endUserIp=192.0.2.1 endpoint=/rp/v6.0/auth version=6.0
expired hintCode=expiredTransaction
collect hintCode=expiredTransaction status=failed" "an expired order"
ok
finish
