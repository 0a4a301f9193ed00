#!/usr/bin/env bash
# End-to-end: the journal of the order API's calls on the web port, read as
# a relying party's developer would with curl: what each call sent and got,
# in order, from where the last read ended, one client's only, and a caller
# whose certificate was refused.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# POST of the JSON $2 to /rp/v6.0/$1 with the certificate $3 (cert.pem).
rp6() {
  code=$(curl -sS -o body --cacert ca.pem --cert "${3:-cert.pem}" --key key.pem \
    -H "Content-Type: application/json" --data-binary "$2" -w '%{http_code}' \
    "$api/rp/v6.0/$1") || fail "POST $1 $2"
  body=$(cat body)
}

# The journal's answer to the query $1, as one line per call:
# id client method path status errorCode orderRef body; and nextFrom.
requests() {
  web "/requests$1"
  [ "$code" = 200 ] || fail "GET /requests$1: $code $body"
  python3 - "$body" >calls <<'PY' || fail "journal answer: $body"
import json, sys
page = json.loads(sys.argv[1])
for call in page["requests"]:
    assert set(call) >= {"id", "time", "client", "method", "path", "status", "errorCode",
                         "orderRef", "body", "ms"}, call
    assert call["time"].endswith("Z") and call["ms"] >= 0, call
    print(call["id"], call["client"], call["method"], call["path"], call["status"],
          call["errorCode"], call["orderRef"], call["body"])
print("nextFrom", page["nextFrom"])
PY
}

start_velka
fetch_client_files
requests ""
[ "$(cat calls)" = "nextFrom 0" ] || fail "a new server's journal is empty: $(cat calls)"
ok

# Three calls: an order made, a refusal, and a collect of the order.
rp6 auth '{"endUserIp":"192.0.2.1"}'
[ "$code" = 200 ] || fail "auth: $code $body"
ref=$(member orderRef)
rp6 collect '{"orderRef":"nope"}'
[ "$code" = 400 ] || fail "collect of an unknown order: $code"
rp6 collect "{\"orderRef\":\"$ref\"}"
requests ""
expected="1 default POST /rp/v6.0/auth 200 None $ref {\"endUserIp\":\"192.0.2.1\"}
2 default POST /rp/v6.0/collect 400 invalidParameters nope {\"orderRef\":\"nope\"}
3 default POST /rp/v6.0/collect 200 None $ref {\"orderRef\":\"$ref\"}
nextFrom 3"
[ "$(cat calls)" = "$expected" ] || fail "the journal of three calls: $(cat calls)"
ok

# A caller that sends its certificate's issuer along is refused, and is in
# the journal without a client.
sqlite3 velka.db "select cert_pem from cert where name = 'client-ca'" >client-ca.pem
cat cert.pem client-ca.pem >chain.pem
rp6 collect "{\"orderRef\":\"$ref\"}" chain.pem
[ "$code" = 401 ] || fail "a certificate chain is refused: $code $body"
requests "?from=3"
[ "$(cat calls)" = "4 None POST /rp/v6.0/collect 401 unauthorized $ref {\"orderRef\":\"$ref\"}
nextFrom 4" ] || fail "after from: $(cat calls)"
requests "?from=4"
[ "$(cat calls)" = "nextFrom 4" ] || fail "nothing after the newest: $(cat calls)"
requests "?client=default&from=1"
[ "$(cut -d' ' -f1 calls | tr '\n' ' ')" = "2 3 nextFrom " ] || fail "one client's calls: $(cat calls)"
requests "?client="
[ "$(cut -d' ' -f1 calls | tr '\n' ' ')" = "4 nextFrom " ] || fail "refused callers' calls: $(cat calls)"
ok

web "/requests?from=x"
[ "$code" = 400 ] || fail "a from that is no number: $code $body"
web -X POST "/requests"
[ "$code" = 405 ] && [ "$(header Allow)" = GET ] || fail "POST /requests: $code"
ok

# The journal lives in memory: a restart starts it empty.
stop_velka
start_velka
requests "?from=4"
[ "$(cat calls)" = "nextFrom 0" ] || fail "the journal after a restart: $(cat calls)"
ok
finish
