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
# on to what is freed.
memory_check=()
if ldd "$velka" | grep -E 'lib(a|t)san' >/dev/null; then memory_check=(--no-memory-check); fi
python3 "$e2e_dir/hostile_clients.py" "$server_pid" ca.pem cert.pem key.pem "${memory_check[@]}" ||
  fail "hostile clients"
kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
ok

finish
