# Shared steps of the benchmark scripts.

# Ends the script unless every program given is built.
require_built() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "build first: make build" >&2; exit 1; }
  done
}

# Starts velka (path in $1) in the current directory and returns once it
# serves, with its pid in $velka_pid; then fetches the client certificate,
# its key and the server CA.
start_velka_with_client_files() {
  "$1" 2>velka.log &
  velka_pid=$!
  until grep -qs 'server started' velka.log; do
    kill -0 "$velka_pid" || { cat velka.log >&2; exit 1; }
    sleep 0.1
  done
  curl -sS -o server.pem http://localhost:6080/_/server.pem
  curl -sS -o client-cert.pem http://localhost:6080/_/client-cert.pem
  curl -sS -o client-key.pem http://localhost:6080/_/client-key.pem
}

# Makes a fresh directory under the working directory (so that databases
# live on its disk), named after $1, removed with any velka started there
# when the script ends, and enters it.
enter_work_dir() {
  work=$(mktemp -d "$PWD/velka-$1-XXXXXX")
  velka_pid=""
  trap cleanup_work_dir EXIT
  cd "$work"
}

cleanup_work_dir() {
  if [ -n "$velka_pid" ]; then kill "$velka_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
