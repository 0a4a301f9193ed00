#!/usr/bin/env bash
# End-to-end checks of a running server with independent clients (curl,
# openssl, unzip): the info block, the downloads, and the order API's mutual
# TLS with the downloaded client certificate.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# The info block is one log entry: the date prefix on its first line only.
# Its URLs name the ports taken: the order API listens on every interface,
# so that it is reached over IPv6 too.
start_velka -apiaddr :0
expected_info="server info:
########################################################################
APP_URL=\"http://localhost:$app_port\"
API_URL=\"https://localhost:$api_port\"
ADMIN_URL=\"http://localhost:$app_port/admin\"
CLIENT_P12_URL=\"http://localhost:$app_port/_/client.p12?passphrase=tul870&profile=modern\"
SERVER_PEM_URL=\"http://localhost:$app_port/_/server.pem\"
########################################################################"
info=$(grep -A7 'server info:$' stderr | sed -E '1s/^[0-9/]{10} [0-9:]{8} //')
[ "$info" = "$expected_info" ] || fail "info block without options: $info"
grep -qE '^[0-9/]{10} [0-9:]{8} server started$' stderr || fail "'server started' logged"
ok

# Downloads: bodies and headers.
curl -sS -o server.pem -D headers "$app/_/server.pem" || fail "GET server.pem"
grep -qi '^content-type: text/plain' headers || fail "server.pem content type"
openssl x509 -in server.pem -noout -subject | grep -q 'CN = server-ca' || fail "server.pem is the server CA"
curl -sS -o client-cert.pem "$app/_/client-cert.pem" || fail "GET client-cert.pem"
curl -sS -o client-key.pem "$app/_/client-key.pem" || fail "GET client-key.pem"
head -1 client-key.pem | grep -q '^-----BEGIN PRIVATE KEY-----$' || fail "client key is PKCS#8"
openssl x509 -in client-cert.pem -noout -subject | grep -q 'CN = default' || fail "client certificate is default"
ok

curl -sS -o refused.txt -D headers "$app/_/client.p12" || fail "GET client.p12 without pass phrase"
[ "$(cat refused.txt)" = "passphrase required" ] && grep -q ' 400' headers ||
  fail "client.p12 without pass phrase: $(head -1 headers) $(cat refused.txt)"
curl -sS -o client.p12 -D headers "$app/_/client.p12?passphrase=s3cret" || fail "GET client.p12"
grep -qi '^content-type: application/octet-stream' headers || fail "client.p12 content type"
openssl pkcs12 -legacy -in client.p12 -passin pass:s3cret -nokeys -clcerts 2>/dev/null |
  openssl x509 -noout -fingerprint -sha256 >p12.fp || fail "client.p12 opens with its pass phrase"
[ "$(cat p12.fp)" = "$(openssl x509 -in client-cert.pem -noout -fingerprint -sha256)" ] ||
  fail "client.p12 holds the default certificate"
openssl pkcs12 -legacy -in client.p12 -passin pass:other -noout 2>/dev/null &&
  fail "client.p12 refuses another pass phrase"
ok

config="{\"apiUrl\":\"$api\",\"appUrl\":\"$app\",\"qrDataPrefix\":\"$app/\",\"skipPersonal\":true}"
[ "$(curl -sS "$app/_/config.json")" = "$config" ] || fail "config.json"
manifest="{\"config\":[{\"path\":\"config.json\",\"url\":\"$app/_/config.json\"},{\"path\":\"client-cert.pem\",\"url\":\"$app/_/client-cert.pem\"},{\"path\":\"client-key.pem\",\"url\":\"$app/_/client-key.pem\"},{\"path\":\"server.pem\",\"url\":\"$app/_/server.pem\"}]}"
[ "$(curl -sS "$app/_/manifest.json")" = "$manifest" ] || fail "manifest.json"
curl -sS -o config.zip -D headers -X POST "$app/_/config.zip" || fail "POST config.zip"
grep -qi '^content-disposition: attachment; filename=config.zip' headers || fail "config.zip disposition"
[ "$(unzip -Z1 config.zip | tr '\n' ' ')" = "client-cert.pem client-key.pem server.pem config.json " ] ||
  fail "config.zip members in order"
[ "$(unzip -p config.zip config.json)" = "$config" ] || fail "config.zip's config.json"
unzip -p config.zip client-cert.pem | cmp -s - client-cert.pem || fail "config.zip's client certificate"
unzip -p config.zip server.pem | cmp -s - server.pem || fail "config.zip's server CA"
ok

[ "$(curl -sS -X PUT "$app/_/ping")" = '{"pong":true}' ] || fail "ping on the app port"
[ "$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' -I "$app/_/server.pem")" = "200 0" ] ||
  fail "HEAD answers without a body"
[ "$(curl -sS "$app/nothing/here")" = "missing autostarttoken" ] ||
  fail "an unknown path on the app port goes to the order launch"
ok

# The order API: mutual TLS with the downloaded certificate.
tls=(--cacert server.pem --cert client-cert.pem --key client-key.pem)
pong='{"pong":true,"client":{"commonName":"default"}}'
for host in localhost 127.0.0.1 '[::1]'; do
  answer=$(curl -sS "${tls[@]}" -D headers "https://$host:$api_port/_/ping") || fail "ping over $host"
  [ "$answer" = "$pong" ] || fail "ping answer over $host: $answer"
  grep -qi '^content-type: application/json' headers || fail "ping content type"
done
[ "$(curl -sS "${tls[@]}" "$api/_/ping" | tail -c 2 | od -An -tx1 | tr -d ' ')" = "7d0a" ] ||
  fail "ping ends with a line feed"
[ "$(curl -sS "${tls[@]}" -X POST "$api/_/ping")" = "$pong" ] || fail "ping with POST"
[ "$(curl -sS "${tls[@]}" --http2 -o /dev/null -w '%{http_version}' "$api/_/ping")" = "1.1" ] ||
  fail "a client offering h2 is served HTTP/1.1"
[ "$(curl -sS "${tls[@]}" "$api/rp/v5.1/nothing")" = "404 page not found" ] || fail "unknown order API path"
ok

# TLS 1.2 only with ECDHE and an AEAD cipher; TLS 1.3 as it comes.
handshake() {
  openssl s_client -connect "localhost:$api_port" -CAfile server.pem -cert client-cert.pem \
    -key client-key.pem "$@" </dev/null >handshake.out 2>&1
}
for cipher in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 ECDHE-RSA-CHACHA20-POLY1305; do
  handshake -tls1_2 -cipher "$cipher" || fail "TLS 1.2 with $cipher refused"
done
for cipher in ECDHE-RSA-AES128-SHA ECDHE-RSA-AES256-SHA384 AES128-GCM-SHA256 AES256-SHA; do
  ! handshake -tls1_2 -cipher "$cipher" || fail "TLS 1.2 with $cipher accepted"
done
handshake -tls1_3 || fail "TLS 1.3 refused"
ok

curl -sS --cacert server.pem "$api/_/ping" >/dev/null 2>&1
status=$?
[ "$status" -eq 35 ] || [ "$status" -eq 56 ] || fail "no client certificate refused in the handshake (curl $status)"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=default -days 1 \
  -keyout other-key.pem -out other-cert.pem 2>/dev/null || fail "make a certificate of another CA"
curl -sS --cacert server.pem --cert other-cert.pem --key other-key.pem "$api/_/ping" >/dev/null 2>&1
status=$?
[ "$status" -eq 35 ] || [ "$status" -eq 56 ] || fail "another CA's certificate refused (curl $status)"
# A client that sends its issuer along is refused by the order API itself.
sqlite3 velka.db "select cert_pem from cert where name = 'client-ca'" >client-ca.pem
cat client-cert.pem client-ca.pem >chain.pem
code=$(curl -sS --cacert server.pem --cert chain.pem --key client-key.pem -o refused -w '%{http_code}' "$api/_/ping")
[ "$code $(cat refused)" = "403 more than one peer certificate" ] || fail "a certificate chain is refused: $code"
[ "$(curl -sS "${tls[@]}" "$api/_/ping")" = "$pong" ] || fail "served again after a refused chain"
ok

# A second instance cannot take the ports: the order port is opened first.
run_velka -apiaddr ":$api_port"
[ "$status" -eq 1 ] || fail "second instance exits 1"
grep -q "could not start order server: listen tcp :$api_port: bind: address already in use" stderr ||
  fail "second instance names the taken port"
stop_velka
ok

# With only the app port taken, the order port opens and the start ends at
# the app port.
start_instance blocker -db blocker.db
run_velka -appaddr "127.0.0.1:$app_port"
stop_velka
[ "$status" -eq 1 ] || fail "a taken app port ends the start with exit status 1"
grep -q "could not start app server: listen tcp 127.0.0.1:$app_port: bind: address already in use" stderr ||
  fail "a taken app port is named"
ok

# A restart keeps the CAs; a reset replaces them.
start_velka -appurl http://app.example:8080 -apiurl https://api.example:8443/base -customurl velka://open
grep -qx 'APP_URL="http://app.example:8080"' stderr || fail "info block with -appurl"
grep -qx 'API_URL="https://api.example:8443/base"' stderr || fail "info block with -apiurl"
grep -qx 'CLIENT_P12_URL="http://app.example:8080/_/client.p12?passphrase=tul870&profile=modern"' stderr ||
  fail "download URL with -appurl"
curl -sS "$app/_/server.pem" | cmp -s - server.pem || fail "a restart keeps the server CA"
[ "$(curl -sS "$app/_/config.json")" = '{"apiUrl":"https://api.example:8443/base","appUrl":"http://app.example:8080","qrDataPrefix":"http://app.example:8080/","customUrl":"velka://open","skipPersonal":true}' ] ||
  fail "config.json with the three URL options"
[ "$(curl -sS "${tls[@]}" --resolve "api.example:$api_port:127.0.0.1" "https://api.example:$api_port/_/ping")" = "$pong" ] ||
  fail "the server certificate names the API URL's host"
stop_velka
start_velka -reset
curl -sS "$app/_/server.pem" | cmp -s - server.pem && fail "a reset replaces the server CA"
curl -sS -k --cert client-cert.pem --key client-key.pem "$api/_/ping" >/dev/null 2>&1 &&
  fail "the old client certificate is refused after a reset"
stop_velka
ok

finish
