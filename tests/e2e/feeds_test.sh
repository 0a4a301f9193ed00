#!/usr/bin/env bash
# End-to-end live feeds of the app port: the long polls /app-events-poll and
# /order-events-poll in each of their branches, polls woken by a bind, a
# finalize or a new app, a finalize racing a poll, the browser form of the
# user-visible data, and the admin console's page and HX-Request poll.
# Clients are curl (requests that wait run in the background, several at
# once); python3 reads the JSON answers and perl cuts the admin cards out of
# the HTML; stored rows are read with sqlite3.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C

start_velka
fetch_client_files

sql() { sqlite3 velka.db "$1"; }

# Values of the JSON $body by their paths: members and list indexes joined
# by dots, "#" for the length of a list and "*" for the same path in each of
# its items. Texts come out raw, a missing member or item as "absent",
# anything else as compact JSON. `json PATH` prints one value; `expect_json WHAT
# PATH=VALUE...` fails unless each path holds its value.
json_checker='
import json, sys
def at(value, steps):
    if not steps:
        return value
    step, rest = steps[0], steps[1:]
    try:
        if step == "#":
            return at(len(value), rest)
        if step == "*":
            return [at(item, rest) for item in value]
        return at(value[int(step) if isinstance(value, list) else step], rest)
    except (KeyError, IndexError, TypeError):
        return "absent"
def text(value):
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
body = json.loads(sys.argv[1])
for pair in sys.argv[2:]:
    path, _, wanted = pair.partition("=")
    actual = text(at(body, [step for step in path.split(".") if step]))
    if pair == path:
        print(actual)
    elif actual != wanted:
        print(f"{path} is {actual!r}, not {wanted!r}")
'
json() { python3 -c "$json_checker" "$body" "$1"; }
expect_json() {
  local wrong
  wrong=$(python3 -c "$json_checker" "$body" "${@:2}") || fail "$1: no JSON in $body"
  [ -z "$wrong" ] || fail "$1: $wrong in $body"
}

# The headers of every answer of a feed: its content type ($1) and those
# that let pages of any origin read it fresh.
expect_feed_headers() {
  local case name value
  for case in "content-type|$1" "cache-control|no-cache" "access-control-allow-origin|*" \
    "access-control-allow-headers|*"; do
    IFS='|' read -r name value <<<"$case"
    [ "$(header "$name")" = "$value" ] || fail "$2: $name is '$(header "$name")'"
  done
}

# A poll that found nothing waits for its 2 seconds. A lower bound only: a
# slow machine never makes a held poll answer sooner.
held() { awk -v took="$took" 'BEGIN { exit !(took >= 1.5) }'; }

# Makes the simulated app of a personal number, as the first poll of a
# browser does; $created_id is its app.created event.
create_app() {
  web -G --data-urlencode "personalNumber=$1" --data-urlencode fetchLast=personalNumber \
    --data-urlencode createApp= /app-events-poll
  [ "$code" = 200 ] || fail "create app $1: $code $body"
  created_id=$(json events.0.appEventId)
}

# The newest app event of a personal number, in $body.
last_app_event() {
  web -G --data-urlencode "personalNumber=$1" --data-urlencode fetchLast=personalNumber \
    /app-events-poll
  [ "$code" = 200 ] && [ "$(json events.#)" = 1 ] || fail "last app event of $1: $code $body"
}

# Text made fit to stand in a JSON string.
json_text() {
  local text=${1//\\/\\\\}
  printf '%s' "${text//\"/\\\"}"
}

# Binds the order of the autostart token $1 to the personal number $2.
bind() {
  web -X POST --data-binary "{\"autoStartToken\":\"$1\",\"personalNumber\":\"$(json_text "$2")\"}" /bind
  [ "$code" = 200 ] || fail "bind $1 to $2: $code $body"
}

finalize() {
  web -X POST --data-binary "{\"orderRef\":\"$1\",\"final\":\"$2\"}" /finalize
  [ "$code" = 200 ] || fail "finalize $1 $2: $code $body"
}

# The id of the newest order event of the autostart token $1.
newest_order_event() {
  sql "select max(order_event_id) from order_event where auto_start_token = '$1'"
}

# The first poll of a new personal number with createApp stores one
# app.created event and answers it at once; a second poll stores nothing.
pn_new=190001010001
create_app "$pn_new"
expect_feed_headers application/json "first poll"
[ "${body: -1}" = $'\n' ] || fail "a poll's answer ends with a line feed"
expect_json "first poll" nextFrom="$created_id" events.#=1 events.0.eventType=app.created \
  events.0.personalNumber="$pn_new" events.0.appState=idle events.0.AppStateString=idle \
  events.0.OrderFlowString= events.0.orderFlow=absent events.0.orderRef=absent
[ "$(sql "select count(*) || ' ' || max(app_event_id) from app_event
  where personal_number = '$pn_new'")" = "1 $created_id" ] || fail "app.created stored once"
create_app "$pn_new"
expect_json "second poll" nextFrom="$created_id" events.#=1 events.0.appEventId="$created_id"
[ "$(sql "select count(*) from app_event where personal_number = '$pn_new'")" = 1 ] ||
  fail "a second poll with createApp stored another row"
ok

# The order poll with fetchLast answers the newest order event at once.
create auth '{}'
web "/order-events-poll?autoStartToken=$token&fetchLast=autoStartToken"
[ "$code" = 200 ] || fail "order poll with fetchLast: $code $body"
expect_feed_headers application/json "order poll"
order_created_id=$(newest_order_event "$token")
expect_json "order poll with fetchLast" nextFrom="$order_created_id" events.#=1 \
  events.0.orderEventId="$order_created_id" events.0.eventType=order.created \
  events.0.state=pending events.0.autoStartToken="$token" events.0.personalNumber=absent
ok

# Polls that find nothing wait their 2 seconds, all at once: a number
# without events, `from` at the newest event, fetchLast of another name
# (which counts as off) and createApp without fetchLast (which changes
# nothing), for both feeds.
pn_none=190001010002
pn_untouched=190001010003
start_request none "/app-events-poll?personalNumber=$pn_none&fetchLast=personalNumber"
start_request newest "/app-events-poll?personalNumber=$pn_new&from=$created_id"
start_request other_name "/app-events-poll?personalNumber=$pn_new&fetchLast=autoStartToken&fetchLast="
start_request no_fetch "/app-events-poll?personalNumber=$pn_untouched&createApp"
start_request order_other_name "/order-events-poll?autoStartToken=$token&fetchLast=personalNumber"
start_request order_newest "/order-events-poll?autoStartToken=$token&from=$order_created_id"
for case in "none|null" "newest|$created_id" "other_name|null" "no_fetch|null" \
  "order_other_name|null" "order_newest|$order_created_id"; do
  IFS='|' read -r name next <<<"$case"
  await_request "$name"
  [ "$code" = 200 ] && [ "$body" = "{\"nextFrom\":$next,\"events\":null}"$'\n' ] ||
    fail "held poll $name: $code '$body'"
  held || fail "poll $name answered after $took s instead of waiting"
  expect_feed_headers application/json "held poll $name"
done
[ "$(sql "select count(*) from app_event where personal_number = '$pn_untouched'")" = 0 ] ||
  fail "createApp without fetchLast made an app"
ok

# Several newer app events are listed oldest first; the order poll lists
# only the newest of several newer order events.
pn_busy=190002020002
create_app "$pn_busy"
busy_created=$created_id
create auth '{}'
first_token=$token
first_created=$(newest_order_event "$token")
bind "$token" "$pn_busy"
finalize "$ref" complete
create sign '{"userVisibleData":"SGk="}'
bind "$token" "$pn_busy"
newer=$(sql "select '[' || group_concat(app_event_id, ',') || ']' from (select app_event_id
  from app_event where personal_number = '$pn_busy' and app_event_id > $busy_created order by 1)")
[ "$(body=$newer json '#')" = 3 ] || fail "binds and a finalize stored app events $newer"
web "/app-events-poll?personalNumber=$pn_busy&from=$busy_created"
[ "$code" = 200 ] || fail "poll of several events: $code $body"
newest=${newer##*,}
expect_json "several app events" "events.*.appEventId=$newer" nextFrom="${newest%]}" \
  'events.*.appState=["active","idle","active"]' 'events.*.OrderFlowString=["auth","","sign"]'
web "/order-events-poll?autoStartToken=$first_token&from=$first_created"
[ "$code" = 200 ] || fail "order poll of several events: $code $body"
expect_json "several order events" events.#=1 events.0.eventType=order.finalized \
  events.0.state=complete events.0.personalNumber="$pn_busy" \
  events.0.orderEventId="$(newest_order_event "$first_token")" \
  nextFrom="$(newest_order_event "$first_token")"
ok

# Requests the polls refuse, with plain-text answers.
for case in "/app-events-poll|personalNumber is required" \
  "/app-events-poll?personalNumber=&fetchLast=personalNumber|personalNumber is required" \
  "/app-events-poll?personalnumber=1|personalNumber is required" \
  "/app-events-poll?from=x|personalNumber is required" \
  "/order-events-poll?fetchLast=autoStartToken|autoStartToken is required" \
  "/order-events-poll?autoStartToken=&from=1|autoStartToken is required" \
  "/app-events-poll?personalNumber=$pn_new&from=x|could not convert from: strconv.ParseInt: parsing \"x\": invalid syntax" \
  "/order-events-poll?autoStartToken=$token&from=x|could not convert from: strconv.ParseInt: parsing \"x\": invalid syntax" \
  "/app-events-poll?personalNumber=$pn_new&from=1.5|could not convert from: strconv.ParseInt: parsing \"1.5\": invalid syntax" \
  "/app-events-poll?personalNumber=$pn_new&from=9223372036854775808|could not convert from: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"; do
  IFS='|' read -r path text <<<"$case"
  web "$path"
  [ "$code" = 400 ] && [ "$body" = "$text"$'\n' ] || fail "$path: $code '$body'"
  [ "$(header content-type)" = "text/plain; charset=utf-8" ] || fail "$path: content type"
  [ -z "$(header access-control-allow-origin)" ] || fail "$path: an error allows other origins"
done
ok

# A waiting order poll is answered by the bind and then by the finalize of
# its order; a waiting app poll by the creation of its app elsewhere (two
# polls of one number both get it). The short pauses let the polls reach
# their wait; their answers must hold the event however they were found.
create auth '{}'
pn_early=190003030003
start_request bound "/order-events-poll?autoStartToken=$token&from=$(newest_order_event "$token")"
sleep 0.5
bind "$token" "$pn_early"
await_request bound
bound_id=$(newest_order_event "$token")
expect_json "poll woken by bind" events.#=1 events.0.eventType=order.bound \
  events.0.personalNumber="$pn_early" events.0.orderEventId="$bound_id" nextFrom="$bound_id"
echo "order poll woken by bind after $took s"
start_request finalized "/order-events-poll?autoStartToken=$token&from=$bound_id"
sleep 0.5
finalize "$ref" complete
await_request finalized
expect_json "poll woken by finalize" events.#=1 events.0.eventType=order.finalized \
  events.0.state=complete nextFrom="$(newest_order_event "$token")"
echo "order poll woken by finalize after $took s"
pn_later=190003030004
start_request app_a "/app-events-poll?personalNumber=$pn_later"
start_request app_b "/app-events-poll?personalNumber=$pn_later"
sleep 0.5
create_app "$pn_later"
for name in app_a app_b; do
  await_request "$name"
  expect_json "app poll $name woken by a new app" nextFrom="$created_id" events.#=1 \
    events.0.appEventId="$created_id" events.0.eventType=app.created
  echo "app poll $name woken by a new app after $took s"
done
ok

# A waiting app poll learns of its number's order from the order's own
# write: the app turns active when the relying party creates the order and
# idle when the tester finalizes it, each without waiting out the poll.
pn_waiting=190003030005
create_app "$pn_waiting"
app_from=$created_id
start_request active "/app-events-poll?personalNumber=$pn_waiting&from=$app_from"
sleep 0.5
create sign "{\"personalNumber\":\"$pn_waiting\",\"userVisibleData\":\"SGVq\"}"
await_request active
! held || fail "the app poll waited out its time instead of being woken by the order"
expect_json "app poll woken by an order" events.#=1 events.0.appState=active \
  events.0.orderRef="$ref" events.0.OrderFlowString=sign events.0.userVisibleDataDecoded=Hej
echo "app poll woken by an order after $took s"
app_from=$(json nextFrom)
start_request idle "/app-events-poll?personalNumber=$pn_waiting&from=$app_from"
sleep 0.5
finalize "$ref" complete
await_request idle
! held || fail "the app poll waited out its time instead of being woken by the finalize"
expect_json "app poll woken by a finalize" events.#=1 events.0.appState=idle events.0.orderRef=absent
echo "app poll woken by a finalize after $took s"
ok

# A finalize racing polls of its order, 100 times: right after the finalize
# is sent, 200 polls that start at the order's newest event go out 20 us
# apart, each on a kept-alive connection of its own, so that some are being
# looked up as the finalize commits. Every answer must carry the finalized
# event, whether the poll's look-up or its wait found it: a poll that looked
# before the commit but joined the hub after it would wait out its time and
# answer no event.
missed=$(python3 -c '
import http.client, json, socket, ssl, sys, time

def answer(reader):
    length = 0
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    return reader.read(length).decode()

tls = ssl.create_default_context(cafile="ca.pem")
tls.load_cert_chain("cert.pem", "key.pem")
app_port, api_port = int(sys.argv[1]), int(sys.argv[2])
api = http.client.HTTPSConnection("localhost", api_port, context=tls)
app = http.client.HTTPConnection("localhost", app_port)
polls = [socket.create_connection(("localhost", app_port)) for _ in range(200)]
readers = [poll.makefile("rb") for poll in polls]
for _ in range(100):
    api.request("POST", "/rp/v5.1/auth", "{}")
    order = json.loads(api.getresponse().read())
    token = order["autoStartToken"]
    app.request("GET", f"/order-events-poll?autoStartToken={token}&fetchLast=autoStartToken")
    newest = json.loads(app.getresponse().read())["nextFrom"]
    request = (f"GET /order-events-poll?autoStartToken={token}&from={newest} HTTP/1.1\r\n"
               "Host: localhost\r\n\r\n").encode()
    app.request("POST", "/finalize", json.dumps({"orderRef": order["orderRef"], "final": "complete"}))
    start = time.perf_counter()
    for i, poll in enumerate(polls):
        while time.perf_counter() < start + i * 0.00002:
            pass
        poll.sendall(request)
    finalized = app.getresponse()
    if finalized.read() or finalized.status != 200:
        print(f"the finalize answered {finalized.status}")
    for reader in readers:
        if "\"order.finalized\"" not in (body := answer(reader)):
            print(f"a poll of {token} from {newest} answered {body.strip()}")
' "$app_port" "$api_port") || fail "racing polls failed"
[ -z "$missed" ] || fail "polls missed a finalize: $missed"
ok

# The user-visible data of the order an app event refers to: decoded from
# Base64, and rendered from Markdown to HTML only for simpleMarkdownV1.
# Creates a sign order with the data and format $2 and $3, binds it to the
# number $1 and polls the number's newest app event.
app_event_with_data() {
  create sign "{\"userVisibleData\":\"$2\"${3:+,\"userVisibleDataFormat\":\"$3\"}}"
  bind "$token" "$1"
  last_app_event "$1"
}
markdown=$'# Rubrik\n\nText <script>x</script>'
app_event_with_data 190004040001 "$(printf '%s' "$markdown" | base64 -w0)" simpleMarkdownV1
expect_json "Markdown data" events.0.userVisibleDataDecoded="$markdown" \
  events.0.userVisibleDataFormat=simpleMarkdownV1 events.0.orderFlow=sign \
  events.0.orderRef="$ref" events.0.AppStateString=active
html=$(json events.0.userVisibleDataHTML)
grep -qE '<h1[^>]*>Rubrik</h1>' <<<"$html" && grep -qE '<p>Text' <<<"$html" ||
  fail "Markdown rendered as $html"
! grep -qi '<script' <<<"$html" || fail "raw HTML kept in $html"
# JSON writes < > & as escapes, so the answer holds none of them raw.
! grep -q '[<>&]' <<<"$body" && grep -qF '\u003ch1' <<<"$body" || fail "JSON escapes: $body"
app_event_with_data 190004040002 "$(printf 'Bara text' | base64 -w0)" ""
expect_json "plain data" "events.0.userVisibleDataDecoded=Bara text" \
  events.0.userVisibleDataFormat=absent events.0.userVisibleDataHTML=absent
app_event_with_data 190004040003 'not Base64!' ""
expect_json "data that is not Base64" "events.0.userVisibleDataDecoded=INVALID BASE64 DATA" \
  events.0.userVisibleDataHTML=absent
ok

# The admin console. Sessions of both kinds of order, an idle one without a
# client, one of another client (a certificate issued here by the client CA
# that the server keeps in velka.db) and one of a hostile personal number.
sql "select private_key_pem from cert where name = 'client-ca'" >client-ca-key.pem
sql "select cert_pem from cert where name = 'client-ca'" >client-ca.pem
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=other \
  -keyout other-key.pem -out other.csr 2>/dev/null &&
  openssl x509 -req -in other.csr -CA client-ca.pem -CAkey client-ca-key.pem -days 1 \
    -out other-cert.pem 2>/dev/null || fail "issuing a certificate for the client other"

# The card of a personal number in the HTML $body, or nothing.
card_of() {
  id=$(hash_of "$1") perl -0777 -ne 'print $1 if /(<li id="admin-session-$ENV{id}".*?<\/li>)/s' <<<"$body"
}
declare -A hashes
hash_of() { printf '%s' "${hashes[$1]}"; }
# Notes the hash of a number's sessions from its newest app event.
note_hash() {
  last_app_event "$1"
  hashes[$1]=$(json events.0.personalNumberHash)
}

pn_auth=190005050001
pn_idle=190005050002
pn_sign=190005050003
pn_other=190005050004
create auth '{}'
bind "$token" "$pn_auth"
create_app "$pn_idle"
create sign '{"userVisibleData":"SGk="}'
bind "$token" "$pn_sign"
curl -sS -o body --cacert ca.pem --cert other-cert.pem --key other-key.pem --data-binary '{}' \
  "$api/rp/v5.1/auth" || fail "auth as the client other"
body=$(cat body)
token=$(member autoStartToken)
bind "$token" "$pn_other"
for number in "$pn_auth" "$pn_idle" "$pn_sign" "$pn_other"; do note_hash "$number"; done

web /admin
[ "$code" = 200 ] && [ "$(header content-type)" = "text/html; charset=utf-8" ] ||
  fail "admin page: $code $(header content-type)"
grep -qE '<h1[^>]*>Velka · Sessioner</h1>' <<<"$body" || fail "admin page heading"
! grep -q '<aside' <<<"$body" || fail "the admin page has an aside"
grep -qE '<ul role="list"[^>]* hx-get="" hx-trigger="every 0.1s \[[^"]*\]" hx-swap="outerHTML"' <<<"$body" ||
  fail "the card list polls its page"
[ "$(grep -cE '<li id="admin-session-[0-9]+"' <<<"$body")" = \
  "$(sql "select count(distinct personal_number) from app_event")" ] ||
  fail "one card per session"
# Cards come sorted by personal number.
[ "$(grep -oE 'admin-session-[0-9]+' <<<"$body" | grep -xF -e "admin-session-$(hash_of "$pn_auth")" \
  -e "admin-session-$(hash_of "$pn_idle")" -e "admin-session-$(hash_of "$pn_sign")")" = \
  "$(printf 'admin-session-%s\n' "$(hash_of "$pn_auth")" "$(hash_of "$pn_idle")" "$(hash_of "$pn_sign")")" ] ||
  fail "cards not sorted by personal number"
# A card: what it must hold, then what it must not, each a fixed text.
for case in "$pn_auth|>auth</span>,Identifiera,velkaAccept(\$el)|Godkänn" \
  "$pn_sign|>sign</span>,Godkänn,velkaAccept(\$el)|Identifiera" \
  "$pn_idle|Öppna|animate-pulse,Identifiera,Godkänn,velkaAccept"; do
  IFS='|' read -r number present absent <<<"$case"
  card=$(card_of "$number")
  grep -qF "data-number=\"$number\"" <<<"$card" && grep -qF 'velkaOpen($el)' <<<"$card" ||
    fail "card of $number opens its app: $card"
  IFS=, read -ra texts <<<"$present"
  for text in "${texts[@]}"; do grep -qF "$text" <<<"$card" || fail "card of $number without $text"; done
  IFS=, read -ra texts <<<"$absent"
  for text in "${texts[@]}"; do ! grep -qF "$text" <<<"$card" || fail "card of $number with $text"; done
done
ok

# The client filter, on the page and in a poll that ends by time-out: with a
# name only that client's sessions, with an empty name none (every session
# with a client has a name).
cases=("client=default|$pn_auth $pn_sign|$pn_idle $pn_other"
  "client=other|$pn_other|$pn_auth $pn_idle $pn_sign"
  "client=|-|$pn_auth $pn_idle $pn_sign $pn_other")
for i in "${!cases[@]}"; do
  start_request "filtered$i" -H 'HX-Request: true' "/admin?${cases[i]%%|*}"
done
for i in "${!cases[@]}"; do
  IFS='|' read -r query shown hidden <<<"${cases[i]}"
  web "/admin?$query"
  [ "$code" = 200 ] || fail "admin page with $query: $code"
  page=$body
  await_request "filtered$i"
  [ "$code" = 200 ] || fail "admin poll with $query: $code"
  expect_feed_headers text/html "admin poll with $query"
  grep -q '^<ul role="list"' <<<"$body" || fail "admin poll answers the card list: $body"
  for answer in "$page" "$body"; do
    body=$answer
    for number in $shown; do
      [ "$number" = - ] || [ -n "$(card_of "$number")" ] || fail "$query without $number"
    done
    for number in $hidden; do [ -z "$(card_of "$number")" ] || fail "$query shows $number"; done
  done
  [ "$query" != client= ] || ! grep -q admin-session- <<<"$page" || fail "client= shows sessions"
done
ok

# A poll of the whole list is woken by the creation of a new app, and one
# that waits next by the order bound to it, which turns its card active; a
# poll filtered on a client without sessions is woken by neither and
# answers an empty list when its time is up. The new number is hostile: it
# shows escaped in the card and in its data-number, which the buttons read.
hostile=$'19121212\'"\\x</script><b>'
start_request pushed -H 'HX-Request: true' /admin
start_request nobody -H 'HX-Request: true' '/admin?client=nobody'
sleep 0.5
create_app "$hostile"
note_hash "$hostile"
await_request pushed
[ "$code" = 200 ] && grep -q '^<ul role="list"' <<<"$body" || fail "pushed admin poll: $code $body"
! held || fail "the admin poll waited out its time instead of being woken by the new app"
[ -n "$(card_of "$hostile")" ] || fail "the pushed list has no card of the new app: $body"
echo "admin poll woken by a new app after $took s"
create auth '{}'
start_request bound -H 'HX-Request: true' /admin
sleep 0.5
bind "$token" "$hostile"
await_request bound
! held || fail "the admin poll waited out its time instead of being woken by the bind"
card=$(card_of "$hostile")
grep -q 'velkaAccept' <<<"$card" || fail "the card of the bound number is not active: $card"
echo "admin poll woken by a bind after $took s"
# The pushed list, then the page, where the bind has made the card active.
escaped_html="19121212&#39;&#34;\\x&lt;/script&gt;&lt;b&gt;"
for page in false true; do
  if $page; then web /admin; fi
  card=$(card_of "$hostile")
  grep -qF ">$escaped_html</h3>" <<<"$card" ||
    fail "hostile number not escaped in its card: $card"
  grep -qF "data-number=\"$escaped_html\"" <<<"$card" ||
    fail "hostile number not escaped for the card's buttons: $card"
  ! grep -qF '</script><b>' <<<"$body" || fail "the hostile number reached the page as markup"
done
await_request nobody
[ "$code" = 200 ] && ! grep -q 'admin-session-' <<<"$body" && grep -q '^<ul role="list"' <<<"$body" ||
  fail "a poll filtered on a client without sessions: $code $body"
held || fail "a poll filtered on a client without sessions was woken after $took s"
ok

# Many sessions: the console shows the 200 most recently active and says
# how many more there are; a search by number (exact or prefix) finds any
# of them, on the page and in its polls.
for i in $(seq 1000 1220); do
  curl -sS -o /dev/null "$app/app-events-poll?personalNumber=1977$i&fetchLast=personalNumber&createApp="
done
web /admin
cards=$(grep -c 'id="admin-session-' <<<"$body")
[ "$cards" = 200 ] || fail "the console shows $cards cards, not 200"
total=$(sql "select count(distinct personal_number) from app_event")
grep -qF ">$((total - 200)) fler nummer var aktiva den senaste timmen." <<<"$body" ||
  fail "no line with the $((total - 200)) sessions not shown"
grep -q '>19771220</h3>' <<<"$body" || fail "the most recently active number is not shown"
! grep -q '>19771000</h3>' <<<"$body" || fail "a number active before the 200 newest is shown"
for query in "search=19771000" "search=%201977100%20" "search=1977100&client="; do
  web "/admin?$query"
  numbers=$(grep -o '>1977[0-9]*</h3>' <<<"$body" | sed 's/[^0-9]//g; s/3$//' | tr '\n' ' ')
  case $query in
    *client=*) [ -z "$numbers" ] || fail "$query shows $numbers" ;;
    search=19771000) [ "$numbers" = "19771000 " ] || fail "$query shows '$numbers'" ;;
    *) [ "$numbers" = "$(seq -s ' ' 19771000 19771009) " ] || fail "$query shows '$numbers'" ;;
  esac
  ! grep -q 'fler nummer' <<<"$body" || fail "$query says more are active"
done
grep -qF 'name="client" value=""' <<<"$body" || fail "the search form loses the client filter"
start_request searched -H 'HX-Request: true' '/admin?search=19771000'
sleep 0.5
create_app 19771099
await_request searched
held || fail "a search console was woken by a number it does not show"
create auth '{}'
start_request searched -H 'HX-Request: true' '/admin?search=19771000'
sleep 0.5
bind "$token" 19771000
await_request searched
! held || fail "a search console was not woken by a number it shows"
searched=$body
note_hash 19771000
body=$searched
grep -q 'velkaAccept' <<<"$(card_of 19771000)" ||
  fail "the searched card is not active after the bind: $body"
ok

finish
