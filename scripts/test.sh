#!/usr/bin/env bash
# Builds and runs every test: once in a normal build, once under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  BUILD_TYPE=Debug scripts/build.sh build-asan -DTRELVIX_SANITIZE=ON -DTRELVIX_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE no-sanitize --repeat until-pass:2
fi
# The fuzz build uses clang, which refuses the kinds' boxes of not-yet-complete types; run it
# by hand (scripts/fuzz.sh) until the schema compiler orders those definitions.
if [ "${RUN_FUZZ:-0}" = 1 ]; then
  JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
