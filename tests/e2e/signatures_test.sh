#!/usr/bin/env bash
# End-to-end: what a relying party verifies of a completed v6.0 order with
# standard tools against /_/user-ca.pem: the XML signature (xmlsec1), the
# OCSP response (openssl ocsp), one user certificate per personal number
# across orders and restarts and a new one after -reset; and the modern
# PKCS#12 download opened by openssl without its legacy switch.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# POST of the JSON $2 to /rp/v6.0/$1; the answer's body in $body, its
# status in $code.
rp6() {
  code=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem \
    -H "Content-Type: application/json" --data-binary "$2" -w '%{http_code}' \
    "$api/rp/v6.0/$1") || fail "POST $1 $2"
  body=$(cat body)
}

# A completed sign order of the personal number $1 (none when empty): its
# signature document in sig.xml, its OCSP response in ocsp.der and the
# signer's certificate (the first in KeyInfo) in user.pem.
complete_order() {
  local requirement=${1:+,\"requirement\":{\"personalNumber\":\"$1\"\}}
  rp6 sign "{\"endUserIp\":\"192.0.2.1\"$requirement,\"userVisibleData\":\"SGVqIQ==\",\"userNonVisibleData\":\"eA==\"}"
  [ "$code" = 200 ] || fail "sign: $code $body"
  local ref
  ref=$(member orderRef)
  web --data-binary "{\"orderRef\":\"$ref\",\"final\":\"complete\"}" /finalize
  [ "$code" = 200 ] || fail "finalize: $code $body"
  rp6 collect "{\"orderRef\":\"$ref\"}"
  [ "$code" = 200 ] || fail "collect: $code $body"
  python3 - "$body" <<'PY' || fail "completion data in $body"
import base64, json, re, sys, textwrap
data = json.loads(sys.argv[1])["completionData"]
signature = base64.b64decode(data["signature"])
open("sig.xml", "wb").write(signature)
open("ocsp.der", "wb").write(base64.b64decode(data["ocspResponse"]))
cert = re.search(rb"<X509Certificate>([^<]*)</X509Certificate>", signature).group(1)
lines = textwrap.wrap(re.sub(rb"\s", b"", cert).decode(), 64)
open("user.pem", "w").write("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) +
                            "\n-----END CERTIFICATE-----\n")
PY
}

verify_signature() { xmlsec1 --verify --trusted-pem user-ca.pem "$1" >xmlsec.out 2>&1; }

# The OCSP response says "good" for the certificate in user.pem, signed on
# the user CA's authority.
verify_ocsp() {
  openssl ocsp -respin ocsp.der -CAfile user-ca.pem -issuer user-ca.pem -cert user.pem \
    >ocsp.out 2>&1 || fail "openssl ocsp: $(cat ocsp.out)"
  grep -qx "Response verify OK" ocsp.out || fail "OCSP response not verified: $(cat ocsp.out)"
  grep -qx "user.pem: good" ocsp.out || fail "OCSP status: $(cat ocsp.out)"
}

start_velka
fetch_client_files
curl -sS -f -o user-ca.pem "$app/_/user-ca.pem" || fail "GET user-ca.pem"
openssl x509 -in user-ca.pem -noout || fail "user-ca.pem is no certificate"

# The signature verifies against the user CA alone, and no longer once a
# byte of the signed data or of the certificate reference changes.
complete_order 199001016662
verify_signature sig.xml || fail "xmlsec1 refused the signature: $(cat xmlsec.out)"
grep -q "SignedInfo References (ok/all): 2/2" xmlsec.out || fail "not both references: $(cat xmlsec.out)"
ok
for change in 's|>SGVqIQ==</usrVisibleData>|>SGVqIR==</usrVisibleData>|' \
  's|>eA==</usrNonVisibleData>|>eB==</usrNonVisibleData>|' \
  's|<externalIP>192.0.2.1<|<externalIP>192.0.2.2<|' \
  's|<X509Certificate>MII|<X509Certificate>MIJ|'; do
  sed "$change" sig.xml >tampered.xml
  ! cmp -s sig.xml tampered.xml || fail "$change changed nothing"
  ! verify_signature tampered.xml || fail "xmlsec1 accepted the signature after $change"
done
ok
# Another authority is not trusted.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=other \
  -days 1 2>/dev/null || fail "openssl req"
! xmlsec1 --verify --trusted-pem other.pem sig.xml >/dev/null 2>&1 ||
  fail "xmlsec1 accepted the signature against another CA"
ok

subject=$(openssl x509 -in user.pem -noout -subject -nameopt RFC2253,-esc_msb)
[ "$subject" = "subject=CN=Eva Karlsson,serialNumber=199001016662,GN=Eva,SN=Karlsson,C=SE" ] ||
  fail "user certificate subject: $subject"
ok

verify_ocsp
ok

# One certificate per number: the same for its next order and after a
# restart, another one for another number, and new ones after -reset.
cp user.pem first.pem
complete_order 199001016662
cmp -s user.pem first.pem || fail "a second order of the number got another certificate"
complete_order 198001010000
! cmp -s user.pem first.pem || fail "another number got the same certificate"
# Within the same second as the other number's: its own response.
verify_ocsp
stop_velka
start_velka
complete_order 199001016662
cmp -s user.pem first.pem || fail "the number's certificate changed across a restart"
ok
cp user-ca.pem first-ca.pem
stop_velka
start_velka -reset
fetch_client_files
curl -sS -f -o user-ca.pem "$app/_/user-ca.pem" || fail "GET user-ca.pem after -reset"
! cmp -s user-ca.pem first-ca.pem || fail "the user CA survived -reset"
complete_order 199001016662
! cmp -s user.pem first.pem || fail "the number's certificate survived -reset"
verify_signature sig.xml || fail "xmlsec1 refused the signature after -reset: $(cat xmlsec.out)"
ok

# An order completed without any personal number names the default test
# user, whose number is its certificate's serialNumber.
complete_order ""
number=$(member personalNumber)
[[ $number =~ ^[0-9]{12}$ ]] || fail "the personal number of an order without one: $body"
subject=$(openssl x509 -in user.pem -noout -subject -nameopt RFC2253,-esc_msb)
[[ $subject == *",serialNumber=$number,"* ]] || fail "default test user's certificate: $subject"
verify_signature sig.xml || fail "xmlsec1 refused the default test user's signature: $(cat xmlsec.out)"
ok

# Names a tester gives a number are in its completion data and the
# certificate of its next completed order; taken back, the derived ones
# return to both.
users() {
  code=$(curl -sS -o body -w '%{http_code}' -X "$1" ${2:+--data-binary "$2"} "$app/users/$3") ||
    fail "$1 /users/$3"
  body=$(cat body)
}
users PUT '{"givenName":"Åsa","surname":"Öberg-Nilsson"}' 197001010000ic
[ "$code" = 200 ] || fail "PUT names: $code $body"
[ "$body" = '{"personalNumber":"197001010000","givenName":"Åsa","surname":"Öberg-Nilsson","name":"Åsa Öberg-Nilsson","given":true}' ] ||
  fail "PUT names answered $body"
complete_order 197001010000
grep -q '"name":"Åsa Öberg-Nilsson","givenName":"Åsa","surname":"Öberg-Nilsson"' body ||
  fail "completion data without the given names: $body"
subject=$(openssl x509 -in user.pem -noout -subject -nameopt RFC2253,-esc_msb)
[ "$subject" = "subject=CN=Åsa Öberg-Nilsson,serialNumber=197001010000,GN=Åsa,SN=Öberg-Nilsson,C=SE" ] ||
  fail "certificate subject with given names: $subject"
users DELETE "" 197001010000
[ "$code" = 200 ] || fail "DELETE names: $code $body"
users DELETE "" 197001010000
[ "$code" = 404 ] || fail "DELETE of names not given: $code $body"
users GET "" 197001010000
grep -q '"given":false' <<<"$body" || fail "GET after DELETE: $body"
complete_order 197001010000
! grep -q 'Åsa' body || fail "the names were not taken back: $body"
name=$(member name)
subject=$(openssl x509 -in user.pem -noout -subject -nameopt RFC2253,-esc_msb)
[[ $subject == "subject=CN=$name,serialNumber=197001010000,"* ]] ||
  fail "certificate subject after the names were taken back: $subject, completion data $name"
verify_signature sig.xml || fail "xmlsec1 refused the signature with new names: $(cat xmlsec.out)"
for refused in '400 {"givenName":"Åsa"} 197001010000' '400 {"givenName":"","surname":"x"} 197001010000' \
  '400 {"givenName":"a\nb","surname":"x"} 197001010000' '400 {"givenName":"a","surname":"x","age":3} 197001010000' \
  '400 [] 197001010000' '404 {"givenName":"a","surname":"x"} 1970010100' \
  '404 {"givenName":"a","surname":"x"} 19700101000x'; do
  read -r status sent number <<<"$refused"
  users PUT "$sent" "$number"
  [ "$code" = "$status" ] || fail "PUT $sent to /users/$number: $code $body"
done
ok

# The modern PKCS#12 opens without the legacy switch, with its pass phrase
# only; the default one still needs the switch; other profiles are refused.
curl -sS -f -o modern.p12 "$app/_/client.p12?passphrase=tul870&profile=modern" ||
  fail "GET modern client.p12"
openssl pkcs12 -in modern.p12 -passin pass:tul870 -nokeys -clcerts 2>/dev/null |
  openssl x509 -noout -fingerprint >modern.fp || fail "openssl pkcs12 refused the modern file"
openssl x509 -in cert.pem -noout -fingerprint | cmp -s - modern.fp ||
  fail "the modern file holds another certificate"
! openssl pkcs12 -in modern.p12 -passin pass:other -noout 2>/dev/null ||
  fail "the modern file opened with another pass phrase"
curl -sS -f -o legacy.p12 "$app/_/client.p12?passphrase=tul870" || fail "GET client.p12"
! openssl pkcs12 -in legacy.p12 -passin pass:tul870 -noout 2>/dev/null ||
  fail "the default file opened without the legacy switch"
openssl pkcs12 -legacy -in legacy.p12 -passin pass:tul870 -noout 2>/dev/null ||
  fail "the default file did not open with the legacy switch"
web "/_/client.p12?passphrase=tul870&profile=rc4"
[ "$code" = 400 ] && [ "$body" = $'unknown profile "rc4": use modern or legacy\n' ] ||
  fail "unknown profile: $code $body"
ok

finish
