#!/usr/bin/env bash
# End-to-end checks of the command line: runs the built server binary,
# given as the first argument, in a fresh empty directory.
set -uo pipefail
source "$(dirname "$0")/lib.sh" "$1"

# A failed check on the last run shows what that run did (fail adds its
# stderr).
fail_run() {
  echo "--- exit status: $status" >&2
  fail "$1"
}

expect_status() {
  [ "$status" -eq "$1" ] || fail_run "$2: expected exit status $1"
}

expect_stderr_has() {
  grep -qF -- "$1" "$workdir/stderr" || fail_run "$2: stderr lacks: $1"
}

usage_lines=(
  "  -apiurl string"
  "public orders API URL"
  "  -appurl string"
  "public app URL"
  "  -customurl string"
  "custom URL"
  "  -reset"
  "reset before starting, recreates database"
)

expect_usage() {
  expect_stderr_has "Usage of " "$1"
  for line in "${usage_lines[@]}"; do
    expect_stderr_has "$line" "$1"
  done
}

for help in -h -help --help; do
  run_velka "$help"
  expect_status 0 "velka $help"
  expect_usage "velka $help"
  ok
done

run_velka -bogus
expect_status 2 "velka -bogus"
expect_stderr_has "flag provided but not defined: -bogus" "velka -bogus"
expect_usage "velka -bogus"
ok

run_velka -reset=maybe
expect_status 2 "velka -reset=maybe"
expect_stderr_has 'invalid boolean value "maybe" for -reset: parse error' "velka -reset=maybe"
ok

run_velka -appurl
expect_status 2 "velka -appurl"
expect_stderr_has "flag needs an argument: -appurl" "velka -appurl"
ok

# Options come from the environment too, and the command line wins.
VELKA_RESET=maybe run_velka
expect_status 2 "VELKA_RESET=maybe velka"
expect_stderr_has 'environment variable VELKA_RESET: invalid boolean value "maybe"' \
  "VELKA_RESET=maybe velka"
VELKA_APP_ADDR=7080 run_velka -appaddr=:x
expect_status 2 "VELKA_APP_ADDR=7080 velka -appaddr=:x"
expect_stderr_has 'invalid value ":x" for flag -appaddr' "VELKA_APP_ADDR=7080 velka -appaddr=:x"
ok

# None of these may get as far as creating the database.
if [ -e "$workdir/velka.db" ]; then
  fail "velka.db was created by a command line that was refused"
fi
ok

finish
