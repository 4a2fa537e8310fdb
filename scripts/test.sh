#!/usr/bin/env bash
# Builds and runs every test: once in a normal build (tree build), once under ASan and UBSan
# (build-asan), then the fuzz targets for a bounded time (build-fuzz-test; see the end). One
# build at a time in a tree: a run waits for another's.
#   JOBS                   parallel compile and test jobs (default: the CPUs this process may
#                          use, so `taskset -c 0,1` gives 2)
#   SKIP_SANITIZE=1        no sanitizer build
#   RUN_FUZZ=0             no fuzzing
#   FUZZ_SECONDS=50        seconds per fuzz target
#   REMOVE_TREES=1         remove each tree once its tests have passed (what CI sets): only a
#                          tree that this script made; one it did not make is refused before
#                          anything is built. A tree that is a symbolic link is emptied instead,
#                          so that the link stays usable
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/usage.sh
settings_or_usage "$@"
[ "${RUN_FUZZ:-1}" = 0 ] || usage_seconds FUZZ_SECONDS "${FUZZ_SECONDS:-50}"
. scripts/owned-dir.sh
. scripts/build-tree.sh
build_tools build "builds the tests"
export JOBS=${JOBS:-$(nproc)}
# Disk: the three trees took 14 GB when each test executable carried its own copy of the
# libraries and their debug information; a machine with a few GB free ran out midway. Debug
# sections are compressed (-gz when compiling, zlib when linking), archives are thin (they
# name the objects instead of copying them), and the sanitizer tree links shared libraries.
# REMOVE_TREES=1 (what CI sets) removes each tree once its tests have passed: only a tree that
# this script made, as scripts/owned-dir.sh tells, and each is claimed before anything is built.
zdebug="-Wl,--compress-debug-sections=zlib"
# CMake reads an archive rule only where a library needs it (no C library, no append), and
# would warn that the others went unused.
thin_archives=(--no-warn-unused-cli)
for lang in C CXX; do
  thin_archives+=("-DCMAKE_${lang}_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>"
    "-DCMAKE_${lang}_ARCHIVE_APPEND=<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
done
free_disk() { echo "== $1 at $(date +%T); free disk: $(df -h --output=avail . | tail -1 | tr -d ' ')"; }
# The fuzz phase builds in a tree of its own: build-fuzz (or FUZZ_BUILD_DIR) is scripts/fuzz.sh's,
# built at another optimisation level and holding the corpus and crash inputs of longer runs.
trees=(build)
[ "${SKIP_SANITIZE:-0}" = 1 ] || trees+=(build-asan)
[ "${RUN_FUZZ:-1}" = 0 ] || trees+=(build-fuzz-test)
if [ "${REMOVE_TREES:-0}" = 1 ]; then
  for tree in "${trees[@]}"; do
    owned_claim "REMOVE_TREES=1: the tree $tree" "$tree" .trelvix-test-tree test.sh \
      "run without REMOVE_TREES, or remove it yourself first (rm -rf $tree)"
  done
  # Removing a link would leave its tree on the disk, and emptying the tree through the link
  # keeps both usable; the tree there was claimed as any other.
  for tree in "${trees[@]}"; do
    [ ! -L "$tree" ] || echo "== REMOVE_TREES=1: $tree is a symbolic link to $(realpath -e -- "$tree"), which is emptied, not removed, once its tests pass"
  done
fi
for tree in "${trees[@]}"; do
  build_lock "$tree" "run the tests in another clone"
done
# A tree whose tests passed: removed (or emptied) with REMOVE_TREES=1, and free for other runs.
done_with() {
  if [ "${REMOVE_TREES:-0}" != 1 ]; then :
  elif [ -L "$1" ]; then
    owned_unmounted "$1" removed
    owned_empty "$1"
  else
    owned_remove "$1"
  fi
  build_unlock "$1"
}
# Line tables instead of full debug information in the libraries: a quarter less to compile,
# and GCC generates the same code either way, so the tests run what ships. The shipped build
# (Dockerfile, a plain RelWithDebInfo configure) keeps full -g.
# lld links the test trees several times faster than the default linker; the executables
# stay position-independent as shipped.
rel_opt="-O2 -g1 -gz -DNDEBUG"
free_disk "normal build"
scripts/build.sh build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$rel_opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$rel_opt" \
  -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld $zdebug" "${thin_archives[@]}"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
done_with build
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  # -O0 with line tables: the instrumented build at -O1 costs a third more to compile (the
  # generated schema units nearly twice as much), and the tests mostly wait on processes and
  # the network, so they run barely slower. The checks are the same; the one that needs the
  # optimiser's object sizes (UBSan's object-size) is covered by ASan's own bounds checks.
  # Line tables keep stack traces readable. NDEBUG stays undefined so assertions still fire.
  # Linked with lld and not position-independent: the sanitizers' data make some hundred
  # megabytes of relocations in each executable, and writing them was most of a link.
  # Shared libraries: instrumented code is large, and ninety test executables each holding
  # what they link made 9 GB of this tree's 14; shared, the tree is under 3 GB.
  san_opt="-O0 -g1 -gz"
  free_disk "sanitizer build"
  BUILD_TYPE=RelWithDebInfo scripts/build.sh build-asan -DTRELVIX_SANITIZE=ON -DTRELVIX_BENCH=OFF \
    -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$san_opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$san_opt" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -no-pie $zdebug" -DCMAKE_SHARED_LINKER_FLAGS="-fuse-ld=lld $zdebug" \
    "${thin_archives[@]}" -DTRELVIX_TEST_FLAGS= -DTRELVIX_GENERATED_FLAGS=
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 -LE no-sanitize
  done_with build-asan
fi
# Then each libFuzzer target (clang; only the fuzz targets are built) for a bounded time:
# FUZZ_SECONDS per target (default 50); RUN_FUZZ=0 skips it. Built at -O0: that build costs
# less than half of -O1's, and 50 s at -O0 run about as many inputs as 20 s at -O1.
if [ "${RUN_FUZZ:-1}" != 0 ]; then
  free_disk "fuzz build"
  FUZZ_BUILD_DIR=build-fuzz-test FUZZ_OPT="-O0 -gline-tables-only" scripts/fuzz.sh "${FUZZ_SECONDS:-50}"
  done_with build-fuzz-test
fi
