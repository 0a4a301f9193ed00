#!/usr/bin/env bash
# End-to-end: the review of a relying party, read as its CI job would with
# curl. A well-behaved client (collects 2 s apart until the order ends,
# cancels what it leaves, fresh QR codes, one order per person at a time)
# gets an empty review; then a client breaks each rule that needs no long
# wait, once per order, and each order is found for its rule alone; the
# findings mark the order's timeline, survive a restart, and a clear
# empties the review. The rules of 30 s and 60 s are judged in the unit
# tests with made-up times.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

collect() { call "$1/collect" "{\"orderRef\":\"$ref\"}"; }
cancel() { call "$1/cancel" "{\"orderRef\":\"$ref\"}"; }
finalize() { web -X POST --data-binary "{\"orderRef\":\"$ref\",\"final\":\"$1\"}" /finalize; }
# The QR code of time $1 for the order.
qr_code() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$qr_secret" | sed 's/.*= //'; }

# The review of the default client: "orders=N" and one line per finding,
# "orderRef rule", oldest first.
review() {
  web "/review?client=default${1:+&since=$1}"
  [ "$code" = 200 ] || fail "GET /review: $code $body"
  python3 - "$body" <<'PY' >lines || fail "review: $body"
import json, sys
review = json.loads(sys.argv[1])
assert review["client"] == "default" and review["more"] == 0, review
times = [f["time"] for f in review["findings"]]
assert times == sorted(times, reverse=True), times
print(f"orders={review['orders']}")
for finding in reversed(review["findings"]):
    assert finding["client"] == "default" and finding["message"], finding
    print(finding["orderRef"], finding["rule"])
PY
}
# The rules found for the order $1, in the review just read.
rules_of() { awk -v ref="$1" '$1 == ref { print $2 }' lines | sort | tr '\n' ' '; }
# The message of the order's finding under the rule $2.
message_of() {
  python3 -c '
import json, sys
for f in json.loads(sys.argv[1])["findings"]:
    if f["orderRef"] == sys.argv[2] and f["rule"] == sys.argv[3]: print(f["message"])' "$body" "$1" "$2"
}

start_velka
fetch_client_files

# The well-behaved client.
order v5.1/auth '{"personalNumber":"199001010001","endUserIp":"192.0.2.1"}'
collect v5.1
sleep 2
finalize complete
collect v5.1
[ "$(member status)" = complete ] || fail "good v5.1 order: $body"
# The same person again once the first order ended, opened by a fresh QR
# code, then left by the user: the client cancels it.
order v5.1/auth '{"personalNumber":"199001010001","endUserIp":"192.0.2.1"}'
web "/bankid.$qr_token.0.$(qr_code 0)"
[ "$code" = 200 ] || fail "fresh QR code: $code"
collect v5.1
cancel v5.1
[ "$code" = 200 ] || fail "cancel: $code $body"
order v6.0/sign '{"endUserIp":"192.0.2.1","userVisibleData":"aGk=","requirement":{"personalNumber":"199001010002"}}'
collect v6.0
sleep 2
collect v6.0
cancel v6.0
review
[ "$(cat lines)" = "orders=3" ] || fail "a well-behaved client's review: $(cat lines)"
# The CI job's check.
web "/review?client=default"
python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1])["findings"] != [])' "$body" ||
  fail "findings == [] for a well-behaved client: $body"
ok

# The client that breaks the rules, one order per rule.
since=$(date -u +%Y-%m-%dT%H:%M:%SZ)
order v6.0/auth '{"endUserIp":"192.0.2.1"}'
too_often=$ref
collect v6.0
collect v6.0
cancel v6.0

order v5.1/auth '{"personalNumber":"199001010003ic","endUserIp":"192.0.2.1"}'
after_end=$ref
collect v5.1
[ "$(member status)" = complete ] || fail "an order complete at creation: $body"
sleep 1.1
collect v5.1
sleep 1.1
collect v5.1

order v5.1/auth '{"endUserIp":"192.0.2.1"}'
stale=$ref
web "/bankid.$qr_token.30.$(qr_code 30)"
[ "$code" = 200 ] || fail "a stale QR code still opens the order: $code"
# The page is the one its autostart link opens; its script shows the
# warning it holds once the order's timeline has the finding (the browser
# test sees it).
grep -q 'id="stale-qr" role="alert" hidden' body || fail "the stale QR code's page holds its warning"
collect v5.1
cancel v5.1

order v5.1/auth '{"endUserIp":"192.0.2.1"}'
invalid=$ref
web "/bankid.$qr_token.2.$(qr_code 3)"
[ "$code" = 400 ] || fail "a wrong code keeps its 400: $code $body"
expected_code=$(qr_code 2)
collect v5.1
cancel v5.1

order v5.1/auth '{"personalNumber":"199001010004","endUserIp":"192.0.2.1"}'
first_v5=$ref
collect v5.1
order v5.1/auth '{"personalNumber":"199001010004","endUserIp":"192.0.2.1"}'
second_v5=$ref
collect v5.1
cancel v5.1
ref=$first_v5
cancel v5.1

order v6.0/auth '{"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001010005"}}'
first_v6=$ref
collect v6.0
call v6.0/auth '{"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001010005"}}'
[ "$code" = 400 ] && [ "$(member errorCode)" = alreadyInProgress ] ||
  fail "v6.0 refuses a second order: $code $body"

review "$since"
[ "$(head -1 lines)" = "orders=7" ] || fail "orders since $since: $(head -1 lines)"
for expected in "$too_often collect-too-often" "$after_end collect-after-end" "$stale stale-qr" \
  "$invalid invalid-qr" "$first_v5 second-order" "$first_v6 second-order"; do
  set -- $expected
  [ "$(rules_of "$1")" = "$2 " ] || fail "order $1 is found for $2 alone: $(cat lines)"
done
[ "$(rules_of "$second_v5")" = "" ] || fail "the newer order is not the one found: $(cat lines)"
message_of "$after_end" collect-after-end | grep -q "collected 2 times after a collect had answered complete" ||
  fail "collect-after-end says how many: $(message_of "$after_end" collect-after-end)"
message_of "$invalid" invalid-qr | grep -q "$expected_code" ||
  fail "invalid-qr says what the code should have been"
message_of "$stale" stale-qr | grep -q "time 30 opened the order when it was [0-9] s old" ||
  fail "stale-qr says the time and the age: $(message_of "$stale" stale-qr)"
ok

# The findings mark their orders' timelines.
web "/orders/$stale"
python3 -c '
import json, sys
order = json.loads(sys.argv[1])
assert [f["rule"] for f in order["findings"]] == ["stale-qr"], order["findings"]' "$body" ||
  fail "the timeline of $stale marks its finding: $body"
web "/orders/$second_v5"
python3 -c 'import json, sys; assert json.loads(sys.argv[1])["findings"] == []' "$body" ||
  fail "an order without findings: $body"
web "/admin/orders/$too_often"
grep -q 'id="order-findings"' body && grep -q 'collect-too-often' body ||
  fail "the console's order page marks its finding"
ok

# A restart keeps the findings.
review
cp lines before
stop_velka
start_velka
review
diff before lines >/dev/null || fail "findings after a restart: $(cat lines), before: $(cat before)"
ok

# The clear empties the client's review for its next run.
web -X DELETE "/review?client=default"
[ "$code" = 200 ] || fail "DELETE /review: $code $body"
review
[ "$(cat lines)" = "orders=0" ] || fail "a cleared review: $(cat lines)"
web -X DELETE /review
[ "$code" = 400 ] && [ "$(member errorCode)" = invalidParameters ] || fail "a clear names its client: $code $body"
web "/review?since=yesterday"
[ "$code" = 400 ] && [ "$(member errorCode)" = invalidParameters ] || fail "since must be a time: $code $body"
web -X PUT /review
[ "$code" = 405 ] || fail "PUT /review: $code"
ok

# The console's page lists the findings by client.
order v5.1/auth '{"endUserIp":"192.0.2.1"}'
collect v5.1
collect v5.1
web /admin/review
[ "$code" = 200 ] || fail "GET /admin/review: $code"
grep -q 'data-client="default"' body && grep -q "$ref" body ||
  fail "the console's page lists the new finding: $body"
grep -q '>Granskning</a>' body || fail "the navigation names the page"
ok

finish
