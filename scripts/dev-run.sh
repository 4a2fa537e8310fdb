#!/usr/bin/env bash
# Builds the controller and the development API server, starts the server with the Divoz
# CRD and the example objects, runs the controller against it until every node document is
# written, prints the documents and their paths, then stops both and exits.
#
#   BUILD_DIR=build       where to build (the binaries land in $BUILD_DIR/cmd/trelvix and
#                         $BUILD_DIR/devserver)
#   DEV_DIR=/tmp/trelvix-dev   kubeconfig, logs and the data directory (emptied first)
#   KEEP_RUNNING=1        leave both running after the documents appear; Ctrl-C stops them
#   DEV_TIMEOUT=120       seconds to wait for the server and for the documents
#   CMAKE_BUILD_PARALLEL_LEVEL   build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
dev=${DEV_DIR:-/tmp/trelvix-dev}
timeout=${DEV_TIMEOUT:-120}

echo "== building trelvix and trelvix-devserver in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target trelvix trelvix-devserver
trelvix=$root/$build/cmd/trelvix/trelvix
devserver=$root/$build/devserver/trelvix-devserver

rm -rf "$dev"
mkdir -p "$dev"
data=$dev/data
kubeconfig=$dev/kubeconfig

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits until the command succeeds or the time is up.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}

echo "== starting the development API server"
"$devserver" --address 127.0.0.1:0 --crd deploy/crd-divoz.yaml --kubeconfig "$kubeconfig" \
  >"$dev/devserver.out" 2>"$dev/devserver.log" &
pids+=($!)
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
expected=$(/usr/bin/python3 - examples/*.yaml <<'EOF'
import sys, yaml
count = 0
for path in sys.argv[1:]:
    for doc in yaml.safe_load_all(open(path)):
        for cluster in (doc or {}).get("instance", {}).get("clusters") or []:
            count += sum(1 for n in cluster.get("nodes") or [] if n.get("actual"))
print(count)
EOF
)

echo "== running the controller (log: $dev/trelvix.log)"
"$trelvix" --kubeconfig "$kubeconfig" --output-data-dir "$data" --requeue 30s \
  --metrics-address 127.0.0.1:0 --health-address 127.0.0.1:0 --log-level info \
  >"$dev/trelvix.out" 2>"$dev/trelvix.log" &
pids+=($!)
controller=$!

# The controller logs the addresses it bound (port 0 picks free ones).
wait_for "the controller's listeners" grep -q 'probe servers listening' "$dev/trelvix.log"
field() { grep -m1 'probe servers listening' "$dev/trelvix.log" | sed 's/\x1b\[[0-9;]*m//g' | sed -n "s/.* $1=\"\\{0,1\\}\([^\" ]*\).*/\1/p"; }
echo "   metrics: http://$(field metrics-address)/metrics"
echo "   health:  http://$(field health-address)/healthz  http://$(field health-address)/readyz"

documents_written() {
  kill -0 "$controller" 2>/dev/null || { echo "the controller ended:" >&2; cat "$dev/trelvix.log" >&2; exit 1; }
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
  wait "$controller" || true
else
  stop_all
  echo "== stopped the controller and the API server; the documents stay in $data"
fi
