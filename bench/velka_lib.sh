# Shared steps of the benchmark scripts.

# Starts velka (path in $1) in the current directory and returns once it
# serves, with its pid in $velka_pid; then fetches the client certificate,
# its key and the server CA.
start_velka_with_client_files() {
  "$1" 2>velka.log &
  velka_pid=$!
  until grep -q 'server started' velka.log; do
    kill -0 "$velka_pid" || { cat velka.log >&2; exit 1; }
    sleep 0.1
  done
  curl -sS -o server.pem http://localhost:6080/_/server.pem
  curl -sS -o client-cert.pem http://localhost:6080/_/client-cert.pem
  curl -sS -o client-key.pem http://localhost:6080/_/client-key.pem
}
