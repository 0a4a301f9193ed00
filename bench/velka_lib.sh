# Shared steps of the benchmark scripts. Every velka a script runs is
# started by start_velka, on ports of its own, and recorded; when the
# script ends, however it ends, enter_work_dir's trap ends every server it
# started and every process it left running in the background.

# Ends the script unless every program given is built.
require_built() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "build first: make build" >&2; exit 1; }
  done
}

# Every velka started and not yet stopped, by pid.
declare -A velka_started
velka_pid=""

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/processes.sh"
end_wait_tenths=100
forget_process() { unset "velka_started[$1]"; }

# Starts $velka in the background in the current directory with the options
# given, on 127.0.0.1 with port 0 (free ports the system picks) unless the
# options say where, its stderr in velka.log; returns once it serves, with
# its pid in $velka_pid, its ports in $app_port and $api_port and its URLs
# in $app and $api. The server also gets TERM when this shell dies.
start_velka() {
  local own=() death=()
  case " $* " in *" -appaddr "*) ;; *) own+=(-appaddr 127.0.0.1:0) ;; esac
  case " $* " in *" -apiaddr "*) ;; *) own+=(-apiaddr 127.0.0.1:0) ;; esac
  command -v setpriv >/dev/null && death=(setpriv --pdeathsig TERM)
  # Emptied here, so that an earlier server's lines are never taken for
  # this one's.
  : >velka.log
  "${death[@]}" "$velka" "${own[@]}" "$@" </dev/null 2>velka.log &
  velka_pid=$!
  velka_started[$velka_pid]=1
  local began=$SECONDS
  until grep -qs 'server started' velka.log; do
    if process_ended "$velka_pid" || [ $((SECONDS - began)) -ge 300 ]; then
      echo "velka did not start:" >&2
      cat velka.log >&2
      exit 1
    fi
    sleep 0.01
  done
  read -r app_port api_port < <(sed -nE \
    's/.* listening on .*:([0-9]+) \(app\) and .*:([0-9]+) \(order API\)$/\1 \2/p' velka.log) ||
    { echo "velka did not say where it listens:" >&2; cat velka.log >&2; exit 1; }
  app="http://localhost:$app_port"
  api="https://localhost:$api_port"
}

# Ends the server started last and waits for it, so that what it logs on
# the way out is in velka.log.
stop_velka() {
  [ -z "$velka_pid" ] || end_processes "$velka_pid"
  velka_pid=""
}

# Starts velka (see start_velka) and fetches the client certificate, its
# key and the server CA.
start_velka_with_client_files() {
  start_velka "$@"
  curl -sS -o server.pem "$app/_/server.pem"
  curl -sS -o client-cert.pem "$app/_/client-cert.pem"
  curl -sS -o client-key.pem "$app/_/client-key.pem"
}

# A port that nothing on 127.0.0.1 holds at the moment, for a server that
# cannot be told to take port 0 and say which it took.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Makes a fresh directory under the working directory (so that databases
# live on its disk), named after $1, and enters it. When the script ends,
# the servers it started and what it left running in the background are
# ended and the directory removed.
enter_work_dir() {
  work=$(mktemp -d "$PWD/velka-$1-XXXXXX")
  trap cleanup_work_dir EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  cd "$work"
}

cleanup_work_dir() {
  trap '' INT TERM HUP
  end_processes "${!velka_started[@]}" $(jobs -p)
  cd / && rm -rf "$work"
}
