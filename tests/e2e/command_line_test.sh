#!/usr/bin/env bash
# End-to-end checks of the command line: runs the built server binary,
# given as the first argument, in a fresh empty directory.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 PATH_TO_VELKA" >&2
  exit 1
fi
velka=$(realpath "$1")
if [ ! -x "$velka" ]; then
  echo "FAIL: $velka is not an executable" >&2
  exit 1
fi

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir" || exit 1

passed=0

fail() {
  echo "FAIL: $1" >&2
  exit 1
}

# A failed check on the last run shows what that run did.
fail_run() {
  echo "--- exit status: $status" >&2
  echo "--- stderr:" >&2
  cat "$workdir/stderr" >&2
  fail "$1"
}

# Runs velka with the given arguments, keeping its exit status and stderr.
# Standard input is empty so that nothing can wait on it.
run() {
  "$velka" "$@" </dev/null >"$workdir/stdout" 2>"$workdir/stderr"
  status=$?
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
  run "$help"
  expect_status 0 "velka $help"
  expect_usage "velka $help"
  passed=$((passed + 1))
done

run -bogus
expect_status 2 "velka -bogus"
expect_stderr_has "flag provided but not defined: -bogus" "velka -bogus"
expect_usage "velka -bogus"
passed=$((passed + 1))

run -reset=maybe
expect_status 2 "velka -reset=maybe"
expect_stderr_has 'invalid boolean value "maybe" for -reset: parse error' "velka -reset=maybe"
passed=$((passed + 1))

run -appurl
expect_status 2 "velka -appurl"
expect_stderr_has "flag needs an argument: -appurl" "velka -appurl"
passed=$((passed + 1))

# None of these may get as far as creating the database.
if [ -e "$workdir/velka.db" ]; then
  fail "velka.db was created by a command line that was refused"
fi
passed=$((passed + 1))

echo "$passed passed, 0 failed"
