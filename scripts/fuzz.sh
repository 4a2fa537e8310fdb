#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer, address and undefined sanitizers) and runs
# each for the seconds given (default 60); a crash, leak or sanitizer report fails the script.
# The code needs std::expected, which clang 14 cannot compile with libstdc++ 12: clang-16 is
# used when present.
#   FUZZ_BUILD_DIR=build-fuzz   build tree; the corpus is in its corpus/, crash inputs beside it
#   FUZZ_CC, FUZZ_CXX      the compilers instead of clang-16 (or clang-14)
#   FUZZ_OPT="-O1 -gline-tables-only"   optimisation and debug flags
#   JOBS                   parallel compile jobs (default: the CPUs this process may use)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/usage.sh
usage_args="[--help | seconds-per-target]"
usage_help "$@"
(($# <= 1)) || usage_refuse "one argument at most, the seconds per target: $*"
secs=${1:-60}
usage_seconds "the seconds per target" "$secs"
dir=${FUZZ_BUILD_DIR:-build-fuzz}
[[ $dir != -* ]] || usage_refuse "FUZZ_BUILD_DIR is not a tree but an option: $dir"
cc=${FUZZ_CC:-}
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  if command -v clang++-16 >/dev/null; then cc=clang-16; cxx=clang++-16; else cc=clang-14; cxx=clang++-14; fi
fi
. scripts/build-tree.sh
build_tools "$dir" "builds the fuzz targets" "$cc" "$cxx"
build_lock "$dir" "set FUZZ_BUILD_DIR to another tree"
# libstdc++ 12 hides <expected> from compilers that report concepts below 202002; clang 16
# implements what it needs but still reports 201907.
flags="-Wno-macro-redefined -D__cpp_concepts=202002L -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"
# -O1 with line tables only: the usual fuzzing build, and far quicker to compile than -O2 -g
# (the Kubernetes core schemas dominate the build). FUZZ_OPT replaces it (scripts/test.sh
# builds at -O0 for a short run).
opt=${FUZZ_OPT:-"-O1 -gline-tables-only"}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTRELVIX_FUZZ=ON -DTRELVIX_BENCH=OFF -DTRELVIX_TEST_FLAGS= -DTRELVIX_GENERATED_FLAGS= \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined -fuse-ld=lld" >/dev/null
# trelvix_protogen_order holds the schemas whose declaration order clang is strict about.
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target proto_unmarshal_fuzz json_decode_fuzz config_read_fuzz trelvix_protogen_order
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# Without a symbolizer named to it, clang 16's runtime prints crash stacks as bare addresses.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer-14 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in platform/proto/fuzz/proto_unmarshal_fuzz platform/json/fuzz/json_decode_fuzz platform/config/fuzz/config_read_fuzz; do
  corpus="$dir/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  echo "== $(basename "$target") for ${secs}s"
  # Crash inputs land in the build tree, not in the working directory.
  "$dir/$target" -max_total_time="$secs" -max_len=4096 -timeout=10 \
    -artifact_prefix="$dir/$(basename "$target")-" "$corpus"
done
