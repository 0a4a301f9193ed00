#!/usr/bin/env bash
# End-to-end pages of the app port: the order page by autostart link and by
# QR payload, its final values, the app and privacy pages and the browser
# files, read with curl; orders are made on the order API with the
# downloaded client certificate.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"
export LC_ALL=C

start_velka
fetch_client_files

status_of() {
  rp collect "{\"orderRef\":\"$1\"}"
  echo "$(member status)/$(member hintCode)"
}

# The QR payload of the current order at a time.
qr_payload() {
  local code
  code=$(printf '%s' "$1" | openssl dgst -sha256 -hmac "$qr_secret" | sed 's/.*= //')
  echo "bankid.$qr_token.$1.$code"
}

expect_text() {
  [ "$code" = "$1" ] && [ "$body" = "$2"$'\n' ] || fail "$3: $code '$body'"
  [ "$(header content-type)" = "text/plain; charset=utf-8" ] || fail "$3: content type"
}

# The app and privacy pages, by any method.
web /app
[ "$code" = 200 ] || fail "GET /app: $code"
[ "$(header content-type)" = "text/html; charset=utf-8" ] || fail "/app content type"
app_page=$body
grep -q '<title>Velka</title>' <<<"$body" || fail "/app title"
grep -qE '<velka-client[^>]* screen="login"' <<<"$body" || fail "/app component"
web -X POST -d x=1 /app
[ "$code" = 200 ] && [ "$body" = "$app_page" ] || fail "POST /app is the same page"
web /privacy
[ "$code" = 200 ] && grep -q '<title>Privacy</title>' <<<"$body" &&
  grep -q 'Integritetspolicy' <<<"$body" || fail "/privacy"
ok

# A person's browser at the app URL gets the start page, with this server's
# own URLs; a client that does not ask for HTML gets the launch's refusal.
web -H 'Accept: text/html,application/xhtml+xml,*/*;q=0.8' /
[ "$code" = 200 ] && [ "$(header content-type)" = "text/html; charset=utf-8" ] || fail "start page: $code"
for part in "$api/rp/v6.0/auth" "$api/rp/v5.1/collect" \
  'href="/_/config.zip"' 'action="/_/client.p12"' 'href="/admin"' 'href="/scenarios"' \
  "$app/finalize"; do
  grep -qF "$part" <<<"$body" || fail "start page without $part"
done
web /
expect_text 400 "missing autostarttoken" "/ without Accept: text/html"
web -X POST -H 'Accept: text/html' /
expect_text 400 "missing autostarttoken" "POST / with Accept: text/html"
web /favicon.ico
[ "$code" = 200 ] && [ "$(header content-type)" = image/svg+xml ] && grep -q '<svg' <<<"$body" ||
  fail "favicon: $code"
ok

# Launch failures.
create auth '{}'
for case in "/app/|400|missing autostarttoken" \
  "/?autostarttoken=|400|missing autostarttoken" \
  "/?AutoStartToken=$token|400|missing autostarttoken" \
  "/?autostarttoken=nosuchtoken|404|orderRef not found" \
  "/bankid.$qr_token.x5.00|400|invalid qr data" \
  "/bankid.$qr_token.5|400|invalid qr data" \
  "/bankid.$qr_token.5.5.00|400|invalid qr data" \
  "/bankid.$qr_token.5.00|400|qr data doesn't validate" \
  "/bankid.0000000000000000.5.00|404|orderRef not found" \
  "/rp/v6.0/auth|404|the order API listens on $api, not on this port: call $api/rp/v6.0/auth"; do
  IFS='|' read -r path status text <<<"$case"
  web "$path"
  expect_text "$status" "$text" "$path"
done
payload=$(qr_payload 5)
web "/${payload%.*}.$(tr a-f A-F <<<"${payload##*.}")"
expect_text 400 "qr data doesn't validate" "QR code in upper case"
ok

# Every 405 says which methods the route takes.
for case in "/admin/scenarios|POST" "/admin/scenarios/remove|POST" "/scenarios/default|GET, PUT, DELETE" \
  "/users/199001012345|GET, PUT, DELETE"; do
  IFS='|' read -r path allowed <<<"$case"
  web -X PATCH "$path"
  [ "$code" = 405 ] && [ "$(header allow)" = "$allowed" ] || fail "PATCH $path: $code, Allow $(header allow)"
done
ok

# The QR path renders the same page as the autostart link, for any time
# whose code matches.
web "/?autostarttoken=$token"
[ "$code" = 200 ] || fail "autostart page: $code $body"
[ "$(header content-type)" = "text/html; charset=utf-8" ] || fail "order page content type"
autostart_page=$body
for time in 5 0 -3 1700000000; do
  web "/$(qr_payload "$time")"
  [ "$code" = 200 ] && [ "$body" = "$autostart_page" ] || fail "QR page at $time: $code"
done
web "/bankid.$qr_token.+5.$(qr_payload 5 | cut -d. -f4)"
[ "$code" = 200 ] || fail "QR time written with a plus sign"
grep -qF "var personalNumber = '';" <<<"$autostart_page" || fail "no personal number"
grep -qF "var autoStartToken = '$(escapejs "$token")';" <<<"$autostart_page" ||
  fail "autostart token in the page script"
grep -qF "var deepLink = '';" <<<"$autostart_page" || fail "no deep link without a custom URL"
ok

# Values from outside are escaped in the page script.
hostile="19121212'</script><b>\"x"
create sign "{\"personalNumber\":\"${hostile//\"/\\\"}\",\"userVisibleData\":\"SGk=\"}"
redirect="https://rp.example/done?a=1&b='</script>"
encoded=$(printf '%s' "$redirect" | curl -Gso /dev/null -w '%{url_effective}' --data-urlencode "r=$redirect" http://x/ | sed 's/.*r=//')
web "/?autostarttoken=$token&redirect=$encoded"
[ "$code" = 200 ] || fail "order page of a hostile number: $code"
grep -qF "var personalNumber = '$(escapejs "$hostile")';" <<<"$body" || fail "hostile number escaped"
grep -qF "var redirect = '$(escapejs "$redirect")';" <<<"$body" || fail "redirect escaped"
! grep -q "</script><b>" <<<"$body" || fail "hostile text reached the page as markup"
ok

# Final values posted to the order page.
create auth '{}'
web -X POST -H 'x-redirect: no' -d final=cancel "/?autostarttoken=$token&redirect=https%3A%2F%2Frp.example%2Fback"
[ "$code" = 200 ] && [ -z "$body" ] || fail "cancel without redirect: $code '$body'"
[ "$(status_of "$ref")" = "failed/userCancel" ] || fail "cancel stored"

create auth '{}'
web -X POST -d final=complete "/?autostarttoken=$token&redirect=https%3A%2F%2Frp.example%2Fback"
[ "$code" = 303 ] && [ "$(header location)" = "https://rp.example/back" ] && [ -z "$body" ] ||
  fail "complete: $code $(header location) '$body'"
[ "$(status_of "$ref")" = "complete/" ] || fail "complete stored"

create auth '{}'
web -X POST -F final=timeout "/$(qr_payload 7)?redirect=next"
[ "$code" = 303 ] && [ "$(header location)" = "/next" ] || fail "timeout: $code $(header location)"
[ "$(status_of "$ref")" = "failed/expiredTransaction" ] || fail "timeout by multipart form stored"

create auth '{}'
for form in "final=later" "other=complete" ""; do
  web -X POST -H 'X-Redirect: no' -d "$form" "/?autostarttoken=$token"
  [ "$code" = 200 ] && [ -z "$body" ] || fail "POST '$form' with x-redirect no: $code"
  web -X POST -d "$form" "/?autostarttoken=$token"
  [ "$code" = 303 ] && [ "$(header location)" = "/" ] || fail "POST '$form': $code $(header location)"
done
web -X POST "/?autostarttoken=$token&final=complete"
[ "$(status_of "$ref")" = "pending/" ] || fail "a final value in the query changes nothing"
ok

# The browser files under /dist/.
for case in "output.css|text/css; charset=utf-8" "output.js|text/javascript; charset=utf-8" \
  "velka-client.js|text/javascript; charset=utf-8" "dummy.txt|text/plain; charset=utf-8"; do
  IFS='|' read -r file type <<<"$case"
  web "/dist/$file"
  [ "$code" = 200 ] && [ "$(header content-type)" = "$type" ] || fail "/dist/$file: $code"
done
web /dist/dummy.txt
[ "$body" = dummy ] || fail "dummy.txt holds dummy"
web -H 'Range: bytes=1-3' /dist/dummy.txt
[ "$code" = 206 ] && [ "$body" = umm ] && [ "$(header content-range)" = "bytes 1-3/5" ] ||
  fail "range of dummy.txt: $code '$body'"
# curl writes the headers of a HEAD answer as its output: nothing else came.
web -I /dist/output.css
[ "$code" = 200 ] && cmp -s body headers && [ "$(header content-length)" -gt 0 ] ||
  fail "HEAD output.css"
web /dist/nothing.js
expect_text 404 "404 page not found" "missing file under /dist/"
web /dist
[ "$code" = 301 ] && [ "$(header location)" = "/dist/" ] || fail "/dist redirects: $code"
web /dist/
[ "$code" = 200 ] && grep -q 'output.css' <<<"$body" && grep -q 'velka-client.js' <<<"$body" ||
  fail "/dist/ lists its files"
ok

# With a custom URL the page carries the deep link: the custom URL, "?" and
# the launch's raw query byte for byte.
stop_velka
start_velka -customurl velka://open
create auth '{}'
query="autostarttoken=$token&redirect=https%3A%2F%2Frp.example%2F%3Fx%3D1&x-async=YES"
web "/?$query"
[ "$code" = 200 ] || fail "order page with a custom URL: $code"
grep -qF "var deepLink = '$(escapejs "velka://open?$query")';" <<<"$body" || fail "deep link"
ok

finish
