#!/usr/bin/env bash
# End-to-end checks of the database file: creation with its schema, the
# reset switch, and a reset that cannot remove a file. Runs the built server
# binary, given as the first argument, in a fresh empty directory.
set -uo pipefail

velka=$(realpath "$1")
expected_schema=$(realpath "$(dirname "$0")/velka_schema.sql")
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir" || exit 1

passed=0
fail() {
  echo "FAIL: $1" >&2
  echo "--- exit status: ${status:-none}; stderr:" >&2
  cat stderr >&2 2>/dev/null
  exit 1
}
run() {
  "$velka" "$@" </dev/null >stdout 2>stderr
  status=$?
}
ok() { passed=$((passed + 1)); }

# A first start creates the database with the three tables and their indexes.
run
[ "$status" -eq 0 ] || fail "first start exits 0"
[ -f velka.db ] || fail "first start creates velka.db"
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} migrating database$' stderr ||
  fail "log entry 'migrating database' with its date and time prefix"
grep -q 'database removed' stderr && fail "nothing is removed without a database"
diff <(sqlite3 velka.db .schema) "$expected_schema" || fail "schema of a new database"
ok

# A second start migrates again and keeps what is stored.
sqlite3 velka.db "insert into cert (name, ca, client, server, private_key_pem, cert_pem) values ('marker', 0, 0, 0, '', '')"
run
[ "$status" -eq 0 ] || fail "second start exits 0"
[ "$(sqlite3 velka.db 'select count(*) from cert')" = 1 ] || fail "second start keeps the rows"
diff <(sqlite3 velka.db .schema) "$expected_schema" || fail "schema after a second migration"
ok

# After a clean stop SQLite has removed velka.db-wal and velka.db-shm; a reset
# then removes velka.db alone and starts afresh.
[ ! -e velka.db-wal ] && [ ! -e velka.db-shm ] || fail "companion files gone after a clean stop"
run -reset
[ "$status" -eq 0 ] || fail "reset without companion files exits 0"
grep -q 'database removed' stderr || fail "reset logs 'database removed'"
[ "$(sqlite3 velka.db 'select count(*) from cert')" = 0 ] || fail "reset starts a new database"
ok

# All three files present: all are removed.
touch velka.db-wal velka.db-shm
run -reset
[ "$status" -eq 0 ] || fail "reset with companion files exits 0"
grep -q 'database removed' stderr || fail "reset with companions logs 'database removed'"
ok

# A companion that cannot be removed ends the start with exit status 1; the
# database file before it in the order is already gone.
mkdir velka.db-shm && touch velka.db-shm/keep velka.db-wal
run -reset
[ "$status" -eq 1 ] || fail "failed reset exits 1"
grep -qF 'could not reset database (velka.db-shm): Directory not empty' stderr ||
  fail "failed reset names the file and the reason"
[ ! -e velka.db ] || fail "velka.db removed before the failure"
[ -e velka.db-wal ] || fail "velka.db-wal after the failure is untouched"
ok

echo "$passed passed, 0 failed"
