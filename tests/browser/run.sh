#!/usr/bin/env bash
# Runs the browser tests against a built server:
#   run.sh VELKA [SCREENSHOT_DIR]
# Installs the pinned test packages first, but only when node_modules is
# missing or older than package-lock.json. Screenshots of the main screens go
# to SCREENSHOT_DIR when it is given.
set -euo pipefail

velka=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

export VELKA=$velka
export VELKA_SCREENSHOTS=${2:+$(realpath -m "$2")}
# Each file starts a server and a browser of its own: one file at a time
# keeps the machine's load, and the pages' timing, steady.
exec node --test --test-concurrency=1 ./*.test.js
