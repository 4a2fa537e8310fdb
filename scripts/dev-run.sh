#!/usr/bin/env bash
# Builds the controller and the development API server, starts the server with the Divoz
# CRD and the example objects, runs the controller against it until every node document is
# written, prints the documents and their paths, then stops both and exits. If either
# program ends before that, the script stops at once and prints the end of its log.
#
#   BUILD_DIR=build       build tree, absolute or relative to the repository root (the
#                         binaries land in $BUILD_DIR/cmd/trelvix and $BUILD_DIR/devserver)
#   BUILD_TYPE=RelWithDebInfo   CMake build type of a new build tree
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: the number of processors)
#   TRELVIX_BINARY=path   run this controller instead of building one
#   TRELVIX_DEVSERVER_BINARY=path   run this API server instead of building one
#                         (with both set nothing is built; relative paths are taken from
#                         the repository root)
#   DEV_DIR=/tmp/trelvix-dev   kubeconfig, logs and the data directory: a new or empty
#                         directory, which the script marks as its own (.trelvix-dev-run) and
#                         empties on every later run; it refuses a non-empty one without
#                         that mark (a regular file with no other name), and one with
#                         anything mounted inside it
#   DEV_TIMEOUT=120       seconds to wait for the server and for the documents
#   KEEP_RUNNING=1        leave both running after the documents appear; Ctrl-C stops them
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
absolute() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(absolute "${BUILD_DIR:-build}")
dev=$(absolute "${DEV_DIR:-/tmp/trelvix-dev}")
timeout=${DEV_TIMEOUT:-120}
trelvix=${TRELVIX_BINARY:+$(absolute "$TRELVIX_BINARY")}
devserver=${TRELVIX_DEVSERVER_BINARY:+$(absolute "$TRELVIX_DEVSERVER_BINARY")}

# Only a directory that this script made is emptied: it holds the mark, a regular file with
# no other name (a hard link may be someone's file, which the script would then overwrite).
# Anything else that is not empty may be the user's (DEV_DIR=$HOME), so nothing starts. A
# symbolic link among the contents is removed itself, never what it points to.
mark=.trelvix-dev-run
retry="set DEV_DIR to a new or empty directory"
refuse() { echo "DEV_DIR=$dev $*" >&2; exit 1; }
# What a path is, for the messages.
kind() {
  if [ -L "$1" ]; then
    if [ -e "$1" ]; then echo "a symbolic link to $(kind "$(realpath -- "$1")")"; else echo "a symbolic link to nothing"; fi
  elif [ -d "$1" ]; then echo "a directory"
  elif [ -f "$1" ]; then echo "a file"
  elif [ -p "$1" ]; then echo "a FIFO"
  elif [ -S "$1" ]; then echo "a socket"
  elif [ -b "$1" ] || [ -c "$1" ]; then echo "a device"
  else echo "neither a file nor a directory"
  fi
}
# Prints each mount point below directory $1 (not $1 itself) with its file system type.
# rm --one-file-system only skips other devices below its argument: it empties an argument
# that is a mount point, and a bind mount of the same file system looks like any directory.
mounts_inside() {
  local real fields point i
  real=$(realpath -e -- "$1" && echo .)
  real=${real%$'\n.'}
  while read -r -a fields; do
    # Spaces, tabs, newlines and backslashes in the mount point are written as \ooo.
    printf -v point '%b' "${fields[4]//\\/\\0}"
    [[ $point == "${real%/}/"?* ]] || continue
    for ((i = 6; i < ${#fields[@]}; i++)); do [ "${fields[i]}" != - ] || break; done
    printf '  %s (%s)\n' "$point" "${fields[i + 1]:-unknown type}"
  done </proc/self/mountinfo
}
marked=
if [ -e "$dev" ] || [ -L "$dev" ]; then
  [ -d "$dev" ] || refuse "is not a directory (it is $(kind "$dev")); $retry"
  if [ -e "$dev/$mark" ] || [ -L "$dev/$mark" ]; then
    [ -f "$dev/$mark" ] && [ ! -L "$dev/$mark" ] ||
      refuse "is not emptied: its $mark is not a regular file (it is $(kind "$dev/$mark")), so it" \
        "is not the mark that dev-run.sh leaves; $retry"
    links=$(stat -c %h -- "$dev/$mark")
    [ "$links" = 1 ] ||
      refuse "is not emptied: its $mark is not a regular file of its own (it has $links hard links)," \
        "so it is not the mark that dev-run.sh leaves; $retry"
    [ -r /proc/self/mountinfo ] ||
      refuse "is not emptied: without /proc/self/mountinfo the script cannot tell whether" \
        "anything is mounted inside it, whose files emptying it would delete; $retry"
    mounted=$(mounts_inside "$dev")
    if [ -n "$mounted" ]; then
      it=it
      [[ $mounted != *$'\n'* ]] || it=them
      refuse "is not emptied: something is mounted inside it, and emptying it would delete the" \
        "mounted files:"$'\n'"$mounted"$'\n'"unmount $it (umount PATH) or set DEV_DIR to a" \
        "directory with nothing mounted inside; nothing was removed"
    fi
    find "$dev/" -mindepth 1 -maxdepth 1 ! -name "$mark" -exec rm -rf --one-file-system -- {} +
    marked=1
  elif [ -n "$(find "$dev/" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
    refuse "is not empty and was not made by dev-run.sh (it has no $mark);" \
      "it is emptied on every run: $retry"
  fi
fi
mkdir -p "$dev"
# A new mark only, and never through a name that appeared meanwhile.
[ -n "$marked" ] ||
  (set -C && echo "made by scripts/dev-run.sh, which empties this directory on every run" >"$dev/$mark")

targets=()
[ -n "$trelvix" ] || { targets+=(trelvix); trelvix=$build/cmd/trelvix/trelvix; }
[ -n "$devserver" ] || { targets+=(trelvix-devserver); devserver=$build/devserver/trelvix-devserver; }
if ((${#targets[@]})); then
  echo "== building ${targets[*]} in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
fi
for binary in "$trelvix" "$devserver"; do
  [ -x "$binary" ] || { echo "no executable at $binary" >&2; exit 1; }
done

data=$dev/data
kubeconfig=$dev/kubeconfig

# The programs run in sessions of their own, so that a Ctrl-C reaches only this script,
# which stops the controller before the server: a server that goes first breaks the
# controller's watch, which it reports as an error.
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

declare -A names=() logs=()
# start <name> <log> <command>...: stdout goes to <log>.out, stderr to <log>.log.
start() {
  local name=$1 log=$2
  shift 2
  : >"$log.out"
  : >"$log.log"
  setsid "$@" >"$log.out" 2>"$log.log" &
  pids+=($!)
  names[$!]=$name
  logs[$!]=$log.log
}

# Ends the script with the end of the log of a program that exited.
exited() {
  local pid=$1 status=$2 i
  for i in "${!pids[@]}"; do [ "${pids[i]}" != "$pid" ] || unset 'pids[i]'; done
  pids=("${pids[@]}")
  echo "the ${names[$pid]} exited with status $status; the end of its log (${logs[$pid]}):" >&2
  tail -n 30 "${logs[$pid]}" | sed '$a\' >&2
  exit 1
}
check_running() {
  local status=0
  kill -0 "$1" 2>/dev/null && return 0
  wait "$1" || status=$?
  exited "$1" "$status"
}

# Waits until the command succeeds or the time is up; a program that exits ends the wait.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + timeout)) pid
  until "$@"; do
    for pid in "${pids[@]}"; do check_running "$pid"; done
    if ((SECONDS >= deadline)); then
      echo "timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}

echo "== starting the development API server"
start "API server" "$dev/devserver" \
  "$devserver" --address 127.0.0.1:0 --crd deploy/crd-divoz.yaml --kubeconfig "$kubeconfig"
server=$!
wait_for "the API server" grep -q '^listening on ' "$dev/devserver.out"
url=$(sed -n 's/^listening on //p' "$dev/devserver.out")
echo "   $url (kubeconfig $kubeconfig)"

echo "== applying examples/"
if command -v kubectl >/dev/null; then
  KUBECONFIG=$kubeconfig kubectl apply -f examples/
else
  # Without kubectl: the same objects as JSON, created with plain HTTP.
  for f in examples/*.yaml; do
    /usr/bin/python3 -c 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' "$f" |
      curl -fsS -o /dev/null -H 'Content-Type: application/json' --data-binary @- \
        "$url/apis/orvel.corvane.io/v1/namespaces/default/divozes"
    echo "divoz created from $f"
  done
fi

# One document per node that has an actual name.
expected=$(/usr/bin/python3 - examples/*.yaml <<'PY'
import sys, yaml
count = 0
for path in sys.argv[1:]:
    for doc in yaml.safe_load_all(open(path)):
        for cluster in (doc or {}).get("instance", {}).get("clusters") or []:
            count += sum(1 for n in cluster.get("nodes") or [] if n.get("actual"))
print(count)
PY
)

echo "== running the controller (log: $dev/trelvix.log)"
start controller "$dev/trelvix" \
  "$trelvix" --kubeconfig "$kubeconfig" --output-data-dir "$data" --requeue 30s \
  --metrics-address 127.0.0.1:0 --health-address 127.0.0.1:0 --log-level info
controller=$!

# The controller logs the addresses it bound (port 0 picks free ones).
wait_for "the controller's listeners" grep -q 'probe servers listening' "$dev/trelvix.log"
field() { grep -m1 'probe servers listening' "$dev/trelvix.log" | sed 's/\x1b\[[0-9;]*m//g' | sed -n "s/.* $1=\"\\{0,1\\}\([^\" ]*\).*/\1/p"; }
echo "   metrics: http://$(field metrics-address)/metrics"
echo "   health:  http://$(field health-address)/healthz  http://$(field health-address)/readyz"

documents_written() {
  [ "$(find "$data/nodes" -name '*.yaml' -type l 2>/dev/null | wc -l)" -ge "$expected" ]
}
wait_for "$expected node documents" documents_written

echo "== node documents ($expected), linked from $data/nodes"
for link in "$data"/nodes/*.yaml; do
  echo "--- $link -> $(readlink "$link")"
  cat "$link"
done

if [ "${KEEP_RUNNING:-}" = 1 ]; then
  echo "== running; edit objects with: KUBECONFIG=$kubeconfig kubectl edit divoz shop"
  echo "   press Ctrl-C to stop the controller and the API server"
  while :; do
    check_running "$server"
    check_running "$controller"
    sleep 0.5
  done
else
  stop_all
  echo "== stopped the controller and the API server; the documents stay in $data"
fi
