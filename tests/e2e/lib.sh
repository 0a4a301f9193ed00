# Shared steps of the end-to-end tests. Each test sources this file with the
# path of the built server as $1; it then runs in a fresh temporary directory.
#
# Every velka a test runs is started here (start_velka, start_instance,
# run_velka), on ports of its own: 127.0.0.1 with port 0, so that the system
# gives free ones, unless the test names an address. Tests therefore run
# beside each other and beside any other server. Each process started is
# recorded, and when the test ends, however it ends (a failed check, an
# error, an interrupt, the TERM of a time-out), every server it started and
# every process it left running in the background is ended, and the
# directory removed. A server also gets TERM from the system when the test's
# shell dies, so that even a test killed outright leaves none behind.

velka=$(realpath "$1")
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
workdir=$(mktemp -d)
passed=0

# The server started last: its pid, ports and URLs.
server_pid=""
app_port="" api_port="" app="" api=""
# Every velka started and not yet stopped, with its log by pid.
declare -A started_logs

cleanup() {
  trap '' INT TERM HUP
  end_processes "${!started_logs[@]}" $(jobs -p)
  cd / && rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$workdir" || exit 1

fail() {
  echo "FAIL: $1" >&2
  local log
  for log in "$workdir"/stderr "$workdir"/*.stderr; do
    [ -s "$log" ] || continue
    echo "--- ${log#"$workdir"/}:" >&2
    cat "$log" >&2
  done
  exit 1
}

ok() { passed=$((passed + 1)); }

finish() { echo "$passed passed, 0 failed"; }

source "$e2e_dir/../../scripts/processes.sh"
forget_process() { unset "started_logs[$1]"; }

# Whether an option named $1 is among the rest, as -name, --name or
# -name=value.
has_option() {
  local name=$1 arg
  shift
  for arg in "$@"; do
    case $arg in -"$name" | --"$name" | -"$name"=* | --"$name"=*) return 0 ;; esac
  done
  return 1
}

# What holds the TCP port $1 open for connections: the process with its
# command line and working directory, as far as this user can see it.
port_holder() {
  local port inodes inode link pid
  port=$(printf ':%04X' "$1")
  inodes=$(awk -v port="$port" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$inodes" ] || { echo "nothing that still listens"; return; }
  for inode in $inodes; do
    link=$(find /proc/[0-9]*/fd -lname "socket:\[$inode\]" 2>/dev/null | head -1)
    [ -n "$link" ] || continue
    pid=$(cut -d/ -f3 <<<"$link")
    echo "pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)(working directory $(readlink "/proc/$pid/cwd" 2>/dev/null))"
    return
  done
  echo "a process of another user"
}

# Starts velka in the background with the options given; its output goes to
# $1stdout and $1stderr. Without -appaddr or -apiaddr among the options it
# listens on 127.0.0.1 with port 0. The pid in $launched.
launch() {
  local prefix=$1 own=() death=()
  shift
  has_option appaddr "$@" || own+=(-appaddr 127.0.0.1:0)
  has_option apiaddr "$@" || own+=(-apiaddr 127.0.0.1:0)
  command -v setpriv >/dev/null && death=(setpriv --pdeathsig TERM)
  # Emptied here, so that nothing of an earlier server in it is taken for
  # this one's before the new process has opened it.
  : >"$workdir/${prefix}stderr"
  "${death[@]}" "$velka" "${own[@]}" "$@" </dev/null >"$workdir/${prefix}stdout" 2>"$workdir/${prefix}stderr" &
  launched=$!
  started_logs[$launched]="$workdir/${prefix}stderr"
}

# Why the velka whose log is $1 ended before it served, naming the port and
# what holds it when one was taken.
start_failure() {
  local port
  port=$(sed -nE 's/.*listen tcp .*:([0-9]+): bind: address already in use.*/\1/p' "$1" | head -1)
  if [ -n "$port" ]; then
    echo "port $port is taken, by $(port_holder "$port")"
  else
    echo "it ended before it served"
  fi
}

# Starts velka in the background with the options given (see launch) and
# returns once it has logged "server started", or fails when it ends first
# or takes longer than a minute. Its output in ./stdout and ./stderr; its
# pid in $server_pid, its ports in $app_port and $api_port, and the URLs
# of the app and the order API, on localhost, in $app and $api.
start_velka() { start_instance "" "$@"; }

# The same for one of several servers at once, named $1: its output in
# ./$1.stdout and ./$1.stderr.
start_instance() {
  local prefix=${1:+$1.} waited=0 status log
  shift
  launch "$prefix" "$@"
  server_pid=$launched
  log="$workdir/${prefix}stderr"
  until grep -q 'server started' "$log"; do
    if process_ended "$server_pid"; then
      wait "$server_pid"
      status=$?
      unset "started_logs[$server_pid]"
      server_pid=""
      fail "velka $* (status $status): $(start_failure "$log")"
    fi
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || fail "velka $* did not start within a minute"
    sleep 0.1
  done
  read -r app_port api_port < <(sed -nE \
    's/.* listening on .*:([0-9]+) \(app\) and .*:([0-9]+) \(order API\)$/\1 \2/p' "$log")
  [ -n "$api_port" ] || fail "velka $* did not say where it listens"
  app="http://localhost:$app_port"
  api="https://localhost:$api_port"
}

# Ends the servers given by pid, by default the one started last.
stop_velka() {
  [ $# -gt 0 ] || set -- $server_pid
  end_processes "$@"
  local pid
  for pid in "$@"; do [ "$pid" != "$server_pid" ] || server_pid=""; done
}

# Runs velka to its end with the options given (see launch), keeping its
# exit status in $status and its output in ./stdout and ./stderr. Fails
# when it serves instead, or runs longer than a minute.
run_velka() {
  local waited=0
  launch "" "$@"
  until process_ended "$launched"; do
    if grep -q 'server started' "$workdir/stderr"; then
      end_processes "$launched"
      fail "velka $* started serving instead of ending"
    fi
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || { end_processes "$launched"; fail "velka $* did not end within a minute"; }
    sleep 0.1
  done
  wait "$launched"
  status=$?
  unset "started_logs[$launched]"
}

# Leaves velka.db alone, the way SQLite leaves it after a clean close: the
# sqlite3 shell is the last connection and folds the WAL back in.
close_database_cleanly() {
  sqlite3 velka.db 'pragma wal_checkpoint(truncate);' >/dev/null
}

# The server CA and the default client certificate and key, downloaded from
# the app port into ca.pem, cert.pem and key.pem.
fetch_client_files() {
  curl -sS -o ca.pem "$app/_/server.pem" || fail "GET server.pem"
  curl -sS -o cert.pem "$app/_/client-cert.pem" || fail "GET client-cert.pem"
  curl -sS -o key.pem "$app/_/client-key.pem" || fail "GET client-key.pem"
}

# Calls the order API with the downloaded certificate: POST of the body $2
# to /rp/v5.1/$1. The answer's body in $body, its status in $code.
rp() {
  code=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem -X POST \
    --data-binary "$2" -w '%{http_code}' "$api/rp/v5.1/$1") || fail "POST $1 $2"
  body=$(cat body; echo x)
  body=${body%x}
}

# The same for any version: POST of the JSON $2 to /rp/$1, a version and
# its endpoint ("v6.0/auth").
call() {
  code=$(curl -sS -o body --cacert ca.pem --cert cert.pem --key key.pem \
    -H "Content-Type: application/json" --data-binary "$2" -w '%{http_code}' "$api/rp/$1") ||
    fail "POST $1 $2"
  body=$(cat body; echo x)
  body=${body%x}
}

# Creates an order on the order API: auth or sign ($1) with the body $2;
# $ref, $token, $qr_token and $qr_secret name it. `order` does the same
# with call's arguments.
create() {
  rp "$1" "$2"
  name_order "$1 $2"
}
order() {
  call "$1" "$2"
  name_order "$1 $2"
}
name_order() {
  [ "$code" = 200 ] || fail "$1: $code $body"
  ref=$(member orderRef)
  token=$(member autoStartToken)
  qr_token=$(member qrStartToken)
  qr_secret=$(member qrStartSecret)
}

# A request that waits runs in the background: `start_request NAME` with
# curl's options and the path of the app port starts it; `await_request
# NAME` waits for it and leaves its answer in $body and $code, its headers
# in ./headers and its duration in seconds in $took.
declare -A request_pids
start_request() {
  local name=$1 path=${*: -1}
  curl -sS -o "$name.body" -D "$name.headers" -w '%{http_code} %{time_total}' "${@:2:$#-2}" \
    "$app$path" >"$name.status" &
  request_pids[$name]=$!
}
await_request() {
  wait "${request_pids[$1]}" || fail "request $1 failed"
  read -r code took <"$1.status"
  cp "$1.headers" headers
  body=$(cat "$1.body"; echo x)
  body=${body%x}
}

# Calls the app port: curl's options, then the path; the answer's body in
# $body, its status in $code, its headers in ./headers.
web() {
  local path=${*: -1}
  code=$(curl -sS -o body -D headers -w '%{http_code}' "${@:1:$#-1}" "$app$path") ||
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
