#!/usr/bin/env bash
# End-to-end checks with hostile and careless clients on both ports: requests
# beyond the limits or malformed, HTTP/1.0, pipelining, a head sent one byte a
# second, a client that never reads, thousands of idle connections. The
# clients are raw sockets in hostile_clients.py, which prints what each case
# got; the server must answer or close each in time, keep serving others and
# give back its descriptors and memory.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

start_velka
fetch_client_files

# A sanitized server's memory says nothing about leaks: its allocator holds
# on to what is freed. Under ThreadSanitizer it is also many times slower.
sanitized=()
libraries=$(ldd "$velka")
if grep -E 'lib(a|t)san' >/dev/null <<<"$libraries"; then sanitized+=(--no-memory-check); fi
if grep -E 'libtsan' >/dev/null <<<"$libraries"; then sanitized+=(--few-idle); fi
python3 "$e2e_dir/hostile_clients.py" "$server_pid" "$app_port" "$api_port" ca.pem cert.pem key.pem \
  "${sanitized[@]}" ||
  fail "hostile clients"
kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
ok

finish
