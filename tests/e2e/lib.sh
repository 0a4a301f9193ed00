# Shared steps of the end-to-end tests. Each test sources this file with the
# path of the built server as $1; it then runs in a fresh temporary directory
# that is removed, with any server still running, when the test ends.

velka=$(realpath "$1")
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
workdir=$(mktemp -d)
server_pid=""
passed=0

cleanup() {
  stop_velka
  rm -rf "$workdir"
}
trap cleanup EXIT
cd "$workdir" || exit 1

fail() {
  echo "FAIL: $1" >&2
  if [ -f "$workdir/stderr" ]; then
    echo "--- server stderr:" >&2
    cat "$workdir/stderr" >&2
  fi
  exit 1
}

ok() { passed=$((passed + 1)); }

finish() { echo "$passed passed, 0 failed"; }

# Runs velka to completion, keeping its exit status and stderr.
run_velka() {
  "$velka" "$@" </dev/null >"$workdir/stdout" 2>"$workdir/stderr"
  status=$?
}

# Starts velka in the background and returns once it has logged
# "server started", or fails when it ends first or takes too long.
start_velka() {
  "$velka" "$@" </dev/null >"$workdir/stdout" 2>"$workdir/stderr" &
  server_pid=$!
  local waited=0
  until grep -q 'server started' "$workdir/stderr"; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid"
      status=$?
      server_pid=""
      fail "velka $* ended (status $status) before it started serving"
    fi
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || fail "velka $* did not start within a minute"
    sleep 0.1
  done
}

stop_velka() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}

# Leaves velka.db alone, the way SQLite leaves it after a clean close: the
# sqlite3 shell is the last connection and folds the WAL back in.
close_database_cleanly() {
  sqlite3 velka.db 'pragma wal_checkpoint(truncate);' >/dev/null
}

# The server CA and the default client certificate and key, downloaded from
# the app port into ca.pem, cert.pem and key.pem.
fetch_client_files() {
  curl -sS -o ca.pem http://localhost:6080/_/server.pem || fail "GET server.pem"
  curl -sS -o cert.pem http://localhost:6080/_/client-cert.pem || fail "GET client-cert.pem"
  curl -sS -o key.pem http://localhost:6080/_/client-key.pem || fail "GET client-key.pem"
}

# Calls the order API with the downloaded certificate: POST of the body $2
# to /rp/v5.1/$1. The answer's body in $body, its status in $code.
rp() {
  code=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem -X POST \
    --data-binary "$2" -w '%{http_code}' "https://localhost:6081/rp/v5.1/$1") || fail "POST $1 $2"
  body=$(cat body; echo x)
  body=${body%x}
}

# Creates an order on the order API: auth or sign ($1) with the body $2;
# $ref, $token, $qr_token and $qr_secret name it.
create() {
  rp "$1" "$2"
  [ "$code" = 200 ] || fail "$1 $2: $code $body"
  ref=$(member orderRef)
  token=$(member autoStartToken)
  qr_token=$(member qrStartToken)
  qr_secret=$(member qrStartSecret)
}

# Calls the app port: curl's options, then the path; the answer's body in
# $body, its status in $code, its headers in ./headers.
web() {
  local path=${*: -1}
  code=$(curl -sS -o body -D headers -w '%{http_code}' "${@:1:$#-1}" "http://localhost:6080$path") ||
    fail "$* failed"
  body=$(cat body; echo x)
  body=${body%x}
}

# A header of the last answer of web, and a text member of a JSON $body.
header() { sed -nE "s/^$1: (.*)\r$/\1/Ip" headers; }
member() { sed -nE "s/.*\"$1\":\"([^\"]*)\".*/\1/p" <<<"$body"; }

# What the escapejs filter makes of ASCII text.
escapejs() {
  local text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [a-zA-Z/\ ]) out+=$c ;;
      *) out+=$(printf '\\u%04X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}
