#!/usr/bin/env bash
# Configures and builds one build tree (default: build), with these options for CMake (such
# as -DCMAKE_BUILD_TYPE=Debug) when given; one build at a time in a tree: another run's waits.
#   BUILD_TYPE=RelWithDebInfo   CMake build type
#   JOBS                   parallel compile jobs (default: the CPUs this process may use)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/usage.sh
usage_args="[--help | build-dir [cmake-option ...]]"
usage_help "$@"
dir=${1:-build}
shift || true
[[ $dir != -* ]] || usage_refuse "the build tree comes first and is not an option: $dir"
for arg; do
  [[ $arg != -h && $arg != --help ]] || { usage; exit 0; }
  [[ $arg == -* ]] || usage_refuse "not an option for cmake: $arg; the build tree is named once, first"
done
. scripts/build-tree.sh
build_tools "$dir" "builds the tree"
build_lock "$dir" "name another build tree"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}"
