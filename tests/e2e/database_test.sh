#!/usr/bin/env bash
# End-to-end checks of the database file: creation with its schema, the reset
# switch, and a reset that cannot remove a file.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"
expected_schema="$e2e_dir/velka_schema.sql"

# A first start creates the database with its thirteen tables and their indexes.
start_velka
[ -f velka.db ] || fail "first start creates velka.db"
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} migrating database$' stderr ||
  fail "log entry 'migrating database' with its date and time prefix"
grep -q 'database removed' stderr && fail "nothing is removed without a database"
diff <(sqlite3 velka.db .schema) "$expected_schema" || fail "schema of a new database"
[ "$(sqlite3 velka.db 'select name from cert order by cert_id' | tr '\n' ' ')" = "server-ca client-ca default user-ca ocsp-signer user-key " ] ||
  fail "the first start stores server-ca, client-ca, default, user-ca, ocsp-signer and user-key in this order"
[ "$(sqlite3 velka.db "select parent_cert_id = (select cert_id from cert where name = 'user-ca') from cert where name = 'ocsp-signer'")" = 1 ] ||
  fail "ocsp-signer's parent is the user CA"
[ "$(sqlite3 velka.db "select parent_cert_id = (select cert_id from cert where name = 'client-ca') from cert where name = 'default'")" = 1 ] ||
  fail "default's parent is the client CA"
stop_velka
ok

# A second start migrates again and keeps what is stored.
start_velka
[ "$(sqlite3 velka.db 'select count(*) from cert')" = 6 ] || fail "second start adds no certificate"
diff <(sqlite3 velka.db .schema) "$expected_schema" || fail "schema after a second migration"
stop_velka
ok

# After a clean close SQLite has removed velka.db-wal and velka.db-shm; a
# reset then removes velka.db alone and starts afresh.
close_database_cleanly
[ ! -e velka.db-wal ] && [ ! -e velka.db-shm ] || fail "companion files gone after a clean close"
old_ca=$(sqlite3 velka.db "select cert_pem from cert where name = 'client-ca'")
start_velka -reset
grep -q 'database removed' stderr || fail "reset logs 'database removed'"
[ "$(sqlite3 velka.db "select cert_pem from cert where name = 'client-ca'")" != "$old_ca" ] ||
  fail "reset makes a new client CA"
stop_velka
ok

# All three files present (the server was killed): all are removed.
[ -e velka.db-wal ] && [ -e velka.db-shm ] || fail "companion files left by a killed server"
start_velka -reset
grep -q 'database removed' stderr || fail "reset with companions logs 'database removed'"
stop_velka
ok

# A companion that cannot be removed ends the start with exit status 1; the
# database file before it in the order is already gone.
close_database_cleanly
mkdir velka.db-shm && touch velka.db-shm/keep velka.db-wal
run_velka -reset
[ "$status" -eq 1 ] || fail "failed reset exits 1"
grep -qF 'could not reset database (velka.db-shm): Directory not empty' stderr ||
  fail "failed reset names the file and the reason"
[ ! -e velka.db ] || fail "velka.db removed before the failure"
[ -e velka.db-wal ] || fail "velka.db-wal after the failure is untouched"
ok

finish
