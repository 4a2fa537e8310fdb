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
#   DEV_DIR=$XDG_RUNTIME_DIR/trelvix-dev, or ${TMPDIR:-/tmp}/trelvix-dev-<uid> where no
#                         XDG_RUNTIME_DIR of the user's is set (made with mode 700, and refused
#                         with another mode or owner)
#                         kubeconfig, logs and the data directory: a new or empty directory,
#                         which the script marks as its own (.trelvix-dev-run) and empties on
#                         every later run; it refuses a non-empty one without that mark (a
#                         regular file with no other name), one owned by another user or on a
#                         path that another user can change, one with anything mounted inside
#                         it, and one that another run is using (scripts/owned-dir.sh)
#   DEV_TIMEOUT=120       seconds to wait for the server and for the documents
#   KEEP_RUNNING=1        leave both running after the documents appear; Ctrl-C stops them
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/usage.sh
settings_or_usage "$@"
. scripts/owned-dir.sh
. scripts/build-tree.sh
root=$PWD
absolute() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(absolute "${BUILD_DIR:-build}")
timeout=${DEV_TIMEOUT:-120}
trelvix=${TRELVIX_BINARY:+$(absolute "$TRELVIX_BINARY")}
devserver=${TRELVIX_DEVSERVER_BINARY:+$(absolute "$TRELVIX_DEVSERVER_BINARY")}
[ -n "$trelvix" ] && [ -n "$devserver" ] || build_tools "$build" "builds the programs"

# The default is the user's own: no other user can have made it, or plant links in it.
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -O "$XDG_RUNTIME_DIR" ]; then
  default=$XDG_RUNTIME_DIR/trelvix-dev
else
  default=$(absolute "${TMPDIR:-/tmp}")/trelvix-dev-$(id -u)
fi
# A refused path is refused to a new directory beside it too: the advice names another place.
anywhere="set DEV_DIR to a new directory on a path that only you and root can change"
[ "$(id -u)" != 0 ] || anywhere="set DEV_DIR to a new directory on a path that only root can change"
if [ -n "${DEV_DIR:-}" ]; then
  dev=$(absolute "$DEV_DIR") mode=
  elsewhere="unset DEV_DIR for the default, $default, or $anywhere"
  [ "$dev" != "$default" ] || elsewhere=$anywhere
else
  dev=$default mode=700 elsewhere=$anywhere
  if [ "$dev" != "${XDG_RUNTIME_DIR:-}/trelvix-dev" ] && [ -n "${TMPDIR:-}" ] && [ "$(absolute "$TMPDIR")" != /tmp ]; then
    elsewhere="unset TMPDIR for the default /tmp/trelvix-dev-$(id -u), or $anywhere"
  fi
fi
# KUBECONFIG is a list of files separated by ":": no export line can name a kubeconfig below such a path.
[[ $dev != *:* ]] || { echo "DEV_DIR=$dev is not used: it holds a \":\", which separates files in KUBECONFIG, so kubectl would not find its kubeconfig; nothing was made: set DEV_DIR to a path without \":\"" >&2; exit 1; }
owned_claim "DEV_DIR=$dev" "$dev" .trelvix-dev-run dev-run.sh "set DEV_DIR to a new or empty directory" "$mode" "$elsewhere"
owned_empty "$dev"
echo "== DEV_DIR=$dev"

targets=()
[ -n "$trelvix" ] || { targets+=(trelvix); trelvix=$build/cmd/trelvix/trelvix; }
[ -n "$devserver" ] || { targets+=(trelvix-devserver); devserver=$build/devserver/trelvix-devserver; }
if ((${#targets[@]})); then
  build_lock "$build" "set BUILD_DIR to another tree"
  echo "== building ${targets[*]} in $build"
  (owned_unlocked cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null)
  (owned_unlocked cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}")
fi
for binary in "$trelvix" "$devserver"; do
  [ -x "$binary" ] || { echo "no executable at $binary" >&2; exit 1; }
done

data=$dev/data
kubeconfig=$dev/kubeconfig
# Made anew, as every file the script writes here: never through a name that appeared; with its
# mode given, as the controller gives its own.
# shellcheck disable=SC2154 # set by owned-dir.sh
mkdir -m "$owned_dir_mode" -- "$data"

# The programs run in sessions of their own, so that a Ctrl-C reaches only this script,
# which stops the controller before the server: a server that goes first breaks the
# controller's watch, which it reports as an error. They do not hold DEV_DIR's lock, and end
# with the script however it ends (SIGKILL included): the kernel sends them SIGTERM, and one
# whose script ended before the signal was armed does not start.
pids=() interrupted=
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
stopped() {
  if [ -n "${controller:-}" ]; then
    echo "== stopped the controller and the API server; the documents stay in $data"
  else
    echo "== stopped the API server"
  fi
}
# A signal ends the script as the normal end does, with the closing line.
on_exit() {
  local running=${#pids[@]}
  stop_all
  [ -z "$interrupted" ] || ((running == 0)) || stopped
}
trap on_exit EXIT
trap 'interrupted=1; exit 130' INT
trap 'interrupted=1; exit 143' TERM
trap 'interrupted=1; exit 129' HUP

declare -A names=() logs=()
# start <name> <log> <command>...: stdout goes to <log>.out, stderr to <log>.log.
start() {
  local name=$1 log=$2 out err script=$BASHPID
  shift 2
  owned_create "$log.out"
  out=$owned_fd
  owned_create "$log.log"
  err=$owned_fd
  owned_unlocked setsid setpriv --pdeathsig TERM -- bash -c "$run_if_parent" start "$script" "$@" \
    >&"$out" 2>&"$err" {out}>&- {err}>&- &
  exec {out}>&- {err}>&-
  pids+=($!)
  names[$!]=$name
  logs[$!]=$log.log
}

# Ends the script with the end of the log of a program that exited.
exited() {
  local pid=$1 status=$2 i
  for i in "${!pids[@]}"; do [ "${pids[i]}" != "$pid" ] || unset 'pids[i]'; done
  pids=("${pids[@]}")
  if [ -s "${logs[$pid]}" ]; then
    echo "the ${names[$pid]} exited with status $status; the end of its log (${logs[$pid]}):" >&2
    tail -n 30 "${logs[$pid]}" | sed '$a\' >&2
  else
    ((status <= 128)) || status="$status (signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128))))"
    echo "the ${names[$pid]} exited with status $status and wrote nothing to its log (${logs[$pid]}): $(dev_dir_state "$pid")" >&2
  fi
  exit 1
}
# What DEV_DIR's disk and permissions show for a program that failed without a word, the likely
# causes when its log could not be written, and what to do.
dev_dir_state() {
  local binary=$trelvix size avail itotal iavail owner mode ro=
  [ "$1" != "${server:-}" ] || binary=$devserver
  read -r size avail itotal iavail < <(df -B1 --output=size,avail,itotal,iavail -- "$dev" 2>/dev/null | tail -n 1) || true
  read -r owner mode < <(stat -c '%U %a' -- "$dev")
  ! findmnt -n -o OPTIONS -T "$dev" 2>/dev/null | tr , '\n' | grep -q -x ro || ro=", on a file system mounted read-only"
  if [ -n "$ro" ] || [ ! -w "$dev" ]; then
    echo "DEV_DIR=$dev cannot be written (owner $owner, mode $mode$ro): make it writable or set DEV_DIR to a directory that you can write"
  elif [[ $avail =~ ^[0-9]+$ ]] && { ((avail < 1048576)) || { ((itotal > 0)) && ((iavail == 0)); }; }; then
    echo "DEV_DIR=$dev is on a full disk ($(numfmt --to=iec "$avail") free of $(numfmt --to=iec "$size"), $iavail of $itotal" \
      "inodes free): free space there (df -h $dev) or set DEV_DIR to a directory on another disk"
  else
    echo "DEV_DIR=$dev has ${avail:+$(numfmt --to=iec "$avail") }free space and you can write it, so neither is the cause;" \
      "see whether the program starts at all: $binary --help"
  fi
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
kubectl=$(command -v kubectl) || kubectl=
if [ -n "$kubectl" ]; then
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
# Both programs run: another run may rebuild them now, which replaces the files, not what runs.
build_unlock "$build"
field() { grep -m1 'probe servers listening' "$dev/trelvix.log" | sed 's/\x1b\[[0-9;]*m//g' | sed -n "s/.* $1=\"\\{0,1\\}\([^\" ]*\).*/\1/p"; }
echo "   metrics: http://$(field metrics-address)/metrics"
echo "   health:  http://$(field health-address)/healthz  http://$(field health-address)/readyz"

# A document that cannot be written (a full disk) ends the wait as soon as the controller
# logs it, with the path and the reason from its log.
# No command substitution while polling: bash 5.2 can fail to parse its INT trap ("unexpected
# EOF") when Ctrl-C comes while it reads one.
documents_written() {
  local links failed
  shopt -s nullglob
  links=("$data"/nodes/*.yaml)
  shopt -u nullglob
  ((${#links[@]} >= expected)) && return
  grep -a -F -- "$data/" "$dev/trelvix.log" | grep -a -q -F error || return 1
  failed=$(sed 's/\x1b\[[0-9;]*m//g' "$dev/trelvix.log" | sed -n 's/.* error="\([^"]*\)".*/\1/p' |
    grep -m1 -F -- "$data/") || return 1
  case $failed in
    *"No space left on device" | *"Disk quota exceeded")
      echo "the controller cannot write the documents, the disk is full: $failed (in $dev/trelvix.log);" \
        "free space there (df -h $data) or set DEV_DIR to a directory on another disk" >&2 ;;
    *)
      echo "the controller cannot write the documents: $failed (in $dev/trelvix.log);" \
        "set DEV_DIR to a directory that it can write" >&2 ;;
  esac
  exit 1
}
wait_for "$expected node documents" documents_written

echo "== node documents ($expected), linked from $data/nodes"
for link in "$data"/nodes/*.yaml; do
  echo "--- $link -> $(readlink "$link")"
  cat "$link"
done

if [ "${KEEP_RUNNING:-}" = 1 ]; then
  # A line to paste into another shell, whatever DEV_DIR is.
  echo "== running; in another shell: export KUBECONFIG=$(printf '%q' "$kubeconfig")"
  if [ -n "$kubectl" ]; then
    echo "   then, for example: kubectl edit divoz shop"
  else
    # The server started here asks for no certificate and no token: plain HTTP reaches it.
    echo "   then, for example: curl -sS -H 'Accept: application/yaml' $url/apis/orvel.corvane.io/v1/namespaces/default/divozes/shop"
    echo "   (kubectl is not installed, and Debian 12 does not package it: it comes from the Kubernetes project's apt" \
      "repository, pkgs.k8s.io, or as a release binary from dl.k8s.io)"
  fi
  echo "   press Ctrl-C to stop the controller and the API server"
  while :; do
    check_running "$server"
    check_running "$controller"
    sleep 0.5
  done
else
  stop_all
  stopped
fi
