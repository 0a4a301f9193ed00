#!/usr/bin/env bash
# End-to-end: the admin console's poll from a page that says which cards it
# holds. It is answered only the cards that changed since (after an order,
# a finalize and an expiry), new ones placed before the next card it holds,
# gone ones removed, with the line of the numbers not shown; 204 when
# nothing changed; the whole list without the page's cards, after a search
# (a page of its own) and when the cards it sends cannot be read. Clients
# are curl; the cards are cut out of the HTML with grep.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C

# Orders left pending fail by themselves after this.
lifetime=4
start_velka -order-lifetime "${lifetime}s"
fetch_client_files

create_app() {
  web -G --data-urlencode "personalNumber=$1" --data-urlencode fetchLast=personalNumber \
    --data-urlencode createApp= /app-events-poll
  [ "$code" = 200 ] || fail "create app $1: $code $body"
}
declare -A hash_of
note_hash() {
  web -G --data-urlencode "personalNumber=$1" --data-urlencode fetchLast=personalNumber \
    /app-events-poll
  hash_of[$1]=$(sed -nE 's/.*"personalNumberHash":([0-9]+).*/\1/p' <<<"$body")
}

# The page's cards, as the page keeps them: each card's "ID-VERSION" by its
# hash, and the count of numbers not shown. `take_page` reads a whole list,
# `apply_changes` an answer of changes (replaced or new cards, gone ones).
declare -A held
more=""
take_page() {
  held=()
  apply_changes
}
apply_changes() {
  local id version
  while read -r id version; do
    held[$id]=$version
  done < <(grep -oE '<li id="admin-session-[0-9]+" data-v="[^"]*"' <<<"$body" |
    sed -E 's/<li id="admin-session-([0-9]+)" data-v="([^"]*)"/\1 \2/')
  for id in $(grep -oE 'hx-swap-oob="delete:[^"]*"' <<<"$body" | grep -oE '[0-9]+'); do
    unset "held[$id]"
  done
  more=$(grep -oE 'data-more="[0-9]+"' <<<"$body" | grep -oE '[0-9]+')
}
held_text() { local IFS=.; printf '%s' "${held[*]}"; }

# A poll of the console that sends the page's cards, named $1; the query
# (client, search) in $2.
start_poll() {
  start_request "$1" -G -H 'HX-Request: true' --data-urlencode "held=$(held_text)" \
    --data-urlencode "more=$more" "/admin${2:-}"
}
# What an answer does, in the page's order: "~ID" replaces a card, "+ID<BEFORE"
# adds one before the card BEFORE (an id, or admin-more-sessions: after
# all), "-ID" removes one.
changes() {
  python3 -c '
import re, sys
before, out = None, []
for m in re.finditer(r"<div data-insert hx-swap-oob=\"beforebegin:#(?:admin-session-)?([^\"]+)\">"
                     r"|<li id=\"admin-session-(\d+)\"([^>]*)>"
                     r"|hx-swap-oob=\"delete:([^\"]*)\"", sys.stdin.read()):
    if m.group(1):
        before = m.group(1)
    elif m.group(2):
        replaced = "hx-swap-oob=\"true\"" in m.group(3)
        out.append(("~" + m.group(2)) if replaced else ("+" + m.group(2) + "<" + str(before)))
    elif m.group(4):
        out += ["-" + gone for gone in re.findall(r"\d+", m.group(4))]
print("".join(change + " " for change in out), end="")
' <<<"$body"
}
# Fails unless the last answer is changes only, these ($2), with the line
# of the numbers not shown.
expect_changes() {
  [ "$code" = 200 ] || fail "$1: $code $body"
  [ "$(header hx-reswap)" = none ] || fail "$1: the answer would replace the list"
  ! grep -q '<ul' <<<"$body" || fail "$1: the whole list: $body"
  [ "$(changes)" = "$2" ] || fail "$1: '$(changes)', not '$2'"
  grep -qE '<li id="admin-more-sessions" data-more="0" hx-swap-oob="true"' <<<"$body" ||
    fail "$1: without the line of the numbers not shown"
}
a=190101010002 b=190101010004 c=190101010006
for number in "$a" "$b" "$c"; do
  create_app "$number"
  note_hash "$number"
done

web /admin
[ "$code" = 200 ] || fail "admin page: $code"
take_page
[ "${#held[@]}" = 3 ] && [ "$more" = 0 ] || fail "the page holds ${#held[@]} cards, $more more"
grep -qE '<ul role="list" id="admin-sessions"[^>]* hx-get="" hx-trigger="every 0.1s \[[^"]*\]" hx-swap="outerHTML"' <<<"$body" ||
  fail "the card list polls its page"
ok

# An order of b: its card only, now active.
start_poll order
sleep 0.5
create auth "{\"personalNumber\":\"$b\",\"endUserIp\":\"127.0.0.1\"}"
await_request order
expect_changes "after an order" "~${hash_of[$b]} "
grep -q 'Identifiera' <<<"$body" || fail "b's card is not active: $body"
apply_changes
ok

# Its finalize: b's card only, idle again.
start_poll finalize
sleep 0.5
web -X POST --data-binary "{\"orderRef\":\"$ref\",\"final\":\"complete\"}" /finalize
[ "$code" = 200 ] || fail "finalize: $code $body"
await_request finalize
expect_changes "after a finalize" "~${hash_of[$b]} "
! grep -q 'Identifiera' <<<"$body" || fail "b's card is still active: $body"
apply_changes
ok

# Nothing changes: 204 once the wait is over, so the page stays as it is.
start_poll quiet
await_request quiet
[ "$code" = 204 ] && [ -z "$body" ] || fail "a poll with nothing new: $code $body"
ok

# An order of c that nobody finishes: its card turns active, then idle
# when the order expires; each answer carries c's card alone.
create auth "{\"personalNumber\":\"$c\",\"endUserIp\":\"127.0.0.1\"}"
start_poll active
await_request active
expect_changes "after c's order" "~${hash_of[$c]} "
apply_changes
expired=""
for _ in $(seq $((lifetime + 2))); do
  start_poll expiry
  await_request expiry
  [ "$code" = 204 ] && continue
  expect_changes "after the expiry" "~${hash_of[$c]} "
  ! grep -q 'Identifiera' <<<"$body" || fail "c's card is still active: $body"
  apply_changes
  expired=yes
  break
done
[ -n "$expired" ] || fail "no answer after the expiry of c's order"
rp collect "{\"orderRef\":\"$ref\"}"
grep -q expiredTransaction <<<"$body" || fail "c's order did not expire: $body"
ok

# New numbers: each card goes before the next card the page holds, or
# after all of them; two next to each other go there together.
first=190101010001 middle=190101010003 next=190101010008 last=190101010009
start_poll new
sleep 0.5
for number in "$first" "$middle" "$next" "$last"; do create_app "$number"; done
await_request new
# The first app may wake the poll before the others are made: they come
# with the next poll.
apply_changes
new_cards=$(changes)
if [ "${#held[@]}" -lt 7 ]; then
  start_poll rest
  await_request rest
  apply_changes
  new_cards+=$(changes)
fi
for number in "$first" "$middle" "$next" "$last"; do note_hash "$number"; done
[ "$new_cards" = "+${hash_of[$first]}<${hash_of[$a]} +${hash_of[$middle]}<${hash_of[$b]} +${hash_of[$next]}<admin-more-sessions +${hash_of[$last]}<admin-more-sessions " ] ||
  fail "new cards: '$new_cards'"
ok

# A card the page holds and the list no longer shows is removed; so are,
# for a page filtered on a client without sessions, all of them.
held[12345]=9ix-1
start_poll gone
sleep 0.5
create_app 190101010010
note_hash 190101010010
await_request gone
expect_changes "a card gone" "+${hash_of[190101010010]}<admin-more-sessions -12345 "
apply_changes
start_poll filtered '?client=nobody'
await_request filtered
removed=$(for id in "${!held[@]}"; do echo "-$id"; done | sort | tr '\n' ' ')
[ "$(changes | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')" = "$removed" ] ||
  fail "a page filtered on nobody: '$(changes)'"
ok

# The whole list: after a search, which is a page of its own, and for a
# poll whose cards cannot be read.
web '/admin?search=1901010100'
take_page
[ "${#held[@]}" = 8 ] || fail "the search shows ${#held[@]} cards"
web '/admin?search=19010101000'
take_page
[ "${#held[@]}" = 7 ] || fail "the search for 19010101000 shows ${#held[@]} cards"
for garbled in "not-a-card" "1-2."; do
  web -G -H 'HX-Request: true' --data-urlencode "held=$garbled" /admin
  [ "$code" = 200 ] && grep -q '^<ul role="list" id="admin-sessions"' <<<"$body" &&
    [ -z "$(header hx-reswap)" ] || fail "a poll with the cards '$garbled': $code $body"
done
ok

finish
