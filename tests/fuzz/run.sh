#!/usr/bin/env bash
# Runs the fuzz targets built by `make fuzz-build` (the top-level project
# configured with -DVELKA_FUZZ=ON and clang) one after the other, each for a
# bounded time, one process at a time and at low priority.
#
#   FUZZ_SECONDS   seconds per target (default 180); 0 runs each target once
#                  over its seed corpus and stops, which is what CI does
#   FUZZ_TARGETS   the targets to run (default: all, from tests/fuzz/corpus/)
#   FUZZ_BUILD_DIR the build folder (default: build-fuzz/ at the top)
#
# Each run starts from the seed corpus in tests/fuzz/corpus/<target>/ and
# writes the inputs it finds to <build>/corpus/<target>/, never to the repo.
# A crashing input lands in <build>/artifacts/<target>/; once fixed, copy it
# into the seed corpus so that the replay test keeps it fixed.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
fuzz="$root/tests/fuzz"
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-180}

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for dir in "$fuzz"/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

failed=()
for target in "${targets[@]}"; do
  binary="$build/tests/fuzz/${target}_fuzz"
  if [ ! -x "$binary" ]; then
    echo "$binary is missing: build the targets with make fuzz-build" >&2
    exit 2
  fi
  # Markdown and templates get short inputs and a generous timeout: cmark
  # can take quadratic time on crafted text, and a template may render up
  # to a million nodes before it is stopped.
  case "$target" in
    markdown | template) options=(-max_len=4096 -timeout=10) ;;
    http) options=(-max_len=8192 -timeout=5) ;;
    *) options=(-max_len=4096 -timeout=5) ;;
  esac
  artifacts="$build/artifacts/$target/"
  mkdir -p "$artifacts"
  if [ "$seconds" -eq 0 ]; then
    echo "== $target: seed corpus"
    if ! "$binary" "${options[@]}" -runs=0 -artifact_prefix="$artifacts" \
      "$fuzz/corpus/$target"; then
      failed+=("$target")
    fi
    continue
  fi
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  if [ -f "$fuzz/$target.dict" ]; then
    options+=("-dict=$fuzz/$target.dict")
  fi
  echo "== $target: ${seconds}s"
  if ! nice "$binary" "${options[@]}" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$scratch" "$fuzz/corpus/$target"; then
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
