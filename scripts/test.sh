#!/usr/bin/env bash
# Builds and runs every test: once in a normal build, once under ASan and UBSan, then the
# fuzz targets for a bounded time (see the end). JOBS sets the parallel compile and test
# jobs (default: the CPUs this process may use, so `taskset -c 0,1` gives 2).
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
# Line tables instead of full debug information in the libraries: a quarter less to compile,
# and GCC generates the same code either way, so the tests run what ships. The shipped build
# (Dockerfile, a plain RelWithDebInfo configure) keeps full -g.
# lld links the test trees several times faster than the default linker; the executables
# stay position-independent as shipped.
rel_opt="-O2 -g1 -DNDEBUG"
scripts/build.sh build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$rel_opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$rel_opt" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  # -O0 with line tables: the instrumented build at -O1 costs a third more to compile (the
  # generated schema units nearly twice as much), and the tests mostly wait on processes and
  # the network, so they run barely slower. The checks are the same; the one that needs the
  # optimiser's object sizes (UBSan's object-size) is covered by ASan's own bounds checks.
  # Line tables keep stack traces readable. NDEBUG stays undefined so assertions still fire.
  # Linked with lld and not position-independent: the sanitizers' data make some hundred
  # megabytes of relocations in each executable, and writing them was most of a link.
  san_opt="-O0 -g1"
  BUILD_TYPE=RelWithDebInfo scripts/build.sh build-asan -DTRELVIX_SANITIZE=ON -DTRELVIX_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$san_opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$san_opt" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -no-pie" \
    -DTRELVIX_TEST_FLAGS= -DTRELVIX_GENERATED_FLAGS=
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 -LE no-sanitize
fi
# Then each libFuzzer target (clang; only the fuzz targets are built) for a bounded time:
# FUZZ_SECONDS per target (default 50); RUN_FUZZ=0 skips it. Built at -O0: that build costs
# less than half of -O1's, and 50 s at -O0 run about as many inputs as 20 s at -O1.
if [ "${RUN_FUZZ:-1}" != 0 ]; then
  FUZZ_OPT="-O0 -gline-tables-only" scripts/fuzz.sh "${FUZZ_SECONDS:-50}"
fi
