#!/usr/bin/env bash
# Builds and runs every test: once in a normal build, once under ASan and UBSan, then the
# fuzz targets for a bounded time (see the end).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  BUILD_TYPE=Debug scripts/build.sh build-asan -DTRELVIX_SANITIZE=ON -DTRELVIX_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE no-sanitize
fi
# Then each libFuzzer target (clang; only the fuzz targets are built) for a bounded time:
# FUZZ_SECONDS per target (default 20); RUN_FUZZ=0 skips it.
if [ "${RUN_FUZZ:-1}" != 0 ]; then
  JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
