#!/usr/bin/python3
"""The controller's CPU per byte of node documents as one cluster grows.

One Divoz with one cluster of N nodes, every node a backend of one endpoint: each document
lists every node and every backend, so the bytes of a pass grow with N squared. For each
size the controller runs against the development API server until both passes of the object
(the second started by its own finalizer update) have ended; then it is stopped and its user
and system CPU time taken. The same run with a cluster of one node gives the start-up cost,
which is subtracted. Each build is run in turn, RUNS times, the controller on one core and the
server on another. Prints CPU per byte at each size and the ratio of the largest size to the
smallest per run, with min/median/max, for all CPU time and for user time alone (the
system time is mostly the kernel storing the written bytes). With --callgrind the
controller runs under callgrind and its user-space instructions are counted instead.

With --first-pass N the object is instead one cluster of N nodes of bench/memory.py's shape
(labels, flags, settings, limits, raw values, ports), every node a backend of one endpoint,
and the figure is the controller's CPU time (user and system, all threads, start-up
included) from its start until all N documents exist. Usage:

  bench/cluster_growth.py BUILD_DIR [BUILD_DIR...] [--sizes 250,1000] [--runs 5]
                          [--core 5] [--server-core 6] [--callgrind] [--first-pass 1000]

With two build directories (say the main branch's and a change's) the runs alternate.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

import devcluster
import memory

GOAL = 1.3  # CPU per byte at the largest size against the smallest
FIRST_PASS_GOAL = 1.0  # CPU seconds until all documents of the --first-pass object exist


def divoz(nodes):
    return {
        "apiVersion": "orvel.corvane.io/v1",
        "kind": "Divoz",
        "metadata": {"namespace": "default", "name": "grow"},
        "instance": {
            "actual": "grow",
            "clusters": [{
                "name": "c",
                "actual": "grow-c",
                "nodes": [{"actual": "grow-%d" % n, "fqdn": "grow-%d.c.example" % n,
                           "ip": "10.%d.%d.%d" % (n // 65536, n // 256 % 256, n % 256),
                           "ready": n % 3 != 0, "labels": {"index": str(n)},
                           "ports": [{"name": "http", "protocol": "TCP", "port": 8080}]}
                          for n in range(nodes)],
                "endpoints": [{"name": "all",
                               "addresses": [{"ip": "192.0.2.1", "fqdn": "grow.example"}],
                               "ports": [{"name": "http", "protocol": "TCP", "port": 80}],
                               "backends": [{"node": "grow-%d" % n} for n in range(nodes)]}],
            }],
        },
    }


def realistic_divoz(nodes):
    """One cluster of `nodes` nodes of bench/memory.py's shape, all backends of one endpoint."""
    members = [memory.node(0, 0, n) for n in range(nodes)]
    obj = divoz(0)
    cluster = obj["instance"]["clusters"][0]
    cluster["limits"] = {"cpu": "2"}
    cluster["nodes"] = members
    cluster["endpoints"][0]["backends"] = [{"node": m["actual"]} for m in members]
    obj["instance"]["labels"] = {"team": "commerce"}
    obj["instance"]["raw"] = {"profile::base::ntp": ["pool.ntp.org"]}
    return obj


def cpu_so_far(pid):
    """User and system CPU seconds of a running process, all threads, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def stop_for_cpu(ctl):
    """Stops the controller and returns its (user, system) CPU seconds, all threads
    included, to the microsecond (clock ticks of /proc are too coarse here)."""
    ctl.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(ctl.pid, 0)
    ctl.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime, usage.ru_stime


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("no instruction count in " + path)


def start_controller(build, kubeconfig, data, log, callgrind_out):
    """As devcluster.start_controller, optionally under callgrind (user-space instructions)."""
    args = [os.path.join(build, "cmd/trelvix/trelvix"), "--kubeconfig", kubeconfig,
            "--output-data-dir", data, "--metrics-address", "127.0.0.1:0",
            "--health-address", "127.0.0.1:0", "--log-level", "info", "--log-format", "json"]
    if callgrind_out:
        args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + callgrind_out] + args
    return subprocess.Popen(args, stdout=log, stderr=log)


def passes(port):
    body = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30).read()
    total = 0
    for line in body.decode().splitlines():
        if line.startswith("controller_runtime_reconcile_total{"):
            total += float(line.rsplit(" ", 1)[1])
    return int(total)


def doc_bytes(data):
    """The bytes of the documents; a pass still running may have temporaries beside them."""
    d = os.path.join(data, "instances", "default", "grow")
    return sum(os.path.getsize(os.path.join(d, name)) for name in os.listdir(d)
               if name.endswith(".yaml"))


def run(build, nodes, core, server_core, callgrind, first_pass=False):
    """The cost of one controller run over one object of `nodes` nodes, and the bytes it
    wrote: (user s, system s) of CPU, or with `callgrind` (instructions, 0). With
    `first_pass` the object is realistic_divoz's and the cost is taken when its documents
    exist, the bytes being those of one pass."""
    work = tempfile.mkdtemp(prefix="trelvix-growth-", dir="/dev/shm" if os.path.isdir(
        "/dev/shm") else None)
    procs = []
    try:
        os.sched_setaffinity(0, {server_core})
        kubeconfig = os.path.join(work, "kubeconfig")
        conn = devcluster.start_devserver(build, kubeconfig, procs)
        devcluster.create(conn, [realistic_divoz(nodes) if first_pass else divoz(nodes)])
        data = os.path.join(work, "data")
        log_path = os.path.join(work, "trelvix.log")
        cg_out = os.path.join(work, "callgrind.out") if callgrind else None
        os.sched_setaffinity(0, {core})
        with open(log_path, "w") as log:
            ctl = start_controller(build, kubeconfig, data, log, cg_out)
        procs.append(ctl)
        os.sched_setaffinity(0, {server_core})
        devcluster.wait_for_links(ctl, data, nodes, 0.01 if first_pass else 0.05)
        if first_pass:
            return cpu_so_far(ctl.pid), doc_bytes(data)
        port = None
        while port is None:
            port = devcluster.metrics_port(log_path)
            time.sleep(0.05)
        # Both passes, then the controller is idle: its CPU time stays put.
        while passes(port) < 2:
            time.sleep(0.05)
        written = doc_bytes(data) * passes(port)
        cost = stop_for_cpu(ctl)
        if callgrind:
            cost = (callgrind_total(cg_out), 0)
        return cost, written
    finally:
        devcluster.stop(procs, 20)
        shutil.rmtree(work, ignore_errors=True)


def summary(values):
    return "min %.3g / median %.3g / max %.3g" % (min(values), statistics.median(values),
                                                   max(values))


def first_pass(args):
    n = args.first_pass
    cpu = {b: [] for b in args.builds}
    base = {b: [] for b in args.builds}
    for r in range(args.runs):
        for b in args.builds:
            start_up, _ = run(b, 1, args.core, args.server_core, False, True)
            cost, written = run(b, n, args.core, args.server_core, False, True)
            cpu[b].append(sum(cost))
            base[b].append(sum(start_up))
            print("run %d %s: %d nodes: %.2f s user + %.2f s system until all %d documents "
                  "(%d bytes) exist; one node: %.2f s" % (r + 1, b, n, cost[0], cost[1], n,
                                                          written, sum(start_up)), flush=True)
    for b in args.builds:
        print(b)
        print("  CPU s until all documents of %d nodes exist: %s (goal: at most %.1f)"
              % (n, summary(cpu[b]), FIRST_PASS_GOAL))
        print("  the same for one node (start-up): %s" % summary(base[b]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--sizes", default="250,1000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--core", type=int, default=5)
    ap.add_argument("--server-core", type=int, default=6)
    ap.add_argument("--callgrind", action="store_true",
                    help="count the controller's instructions instead of its CPU time")
    ap.add_argument("--first-pass", type=int, default=0, metavar="N",
                    help="CPU time until all documents of one object of N realistic nodes exist")
    args = ap.parse_args()
    if args.first_pass:
        first_pass(args)
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    # CPU (user and system), user alone, or instructions; per byte written, start-up left out.
    kinds = ["instructions"] if args.callgrind else ["cpu", "user"]
    per_byte = {(b, k): {n: [] for n in sizes} for b in args.builds for k in kinds}
    for r in range(args.runs):
        for b in args.builds:
            base, _ = run(b, 1, args.core, args.server_core, args.callgrind)
            for n in sizes:
                cost, written = run(b, n, args.core, args.server_core, args.callgrind)
                if args.callgrind:
                    per_byte[(b, "instructions")][n].append((cost[0] - base[0]) / written)
                    print("run %d %s: %d nodes: %d instructions (start-up %d), %d bytes, %.2f "
                          "per byte" % (r + 1, b, n, cost[0], base[0], written,
                                        per_byte[(b, "instructions")][n][-1]), flush=True)
                    continue
                per_byte[(b, "cpu")][n].append((sum(cost) - sum(base)) * 1e9 / written)
                per_byte[(b, "user")][n].append((cost[0] - base[0]) * 1e9 / written)
                print("run %d %s: %d nodes: %.3f s user + %.3f s system (start-up %.3f + %.3f),"
                      " %d bytes, %.2f ns/byte" % (r + 1, b, n, cost[0], cost[1], base[0], base[1],
                                                   written, per_byte[(b, "cpu")][n][-1]),
                      flush=True)
    small, large = sizes[0], sizes[-1]
    for b in args.builds:
        print(b)
        for k in kinds:
            unit = "instructions" if k == "instructions" else "ns (%s)" % k
            for n in sizes:
                print("  %5d nodes: %s per byte %s" % (n, unit, summary(per_byte[(b, k)][n])))
            ratios = [l / s for s, l in zip(per_byte[(b, k)][small], per_byte[(b, k)][large])]
            print("  %s per byte at %d nodes / at %d: %s (goal: at most %.1f)"
                  % (k, large, small, summary(ratios), GOAL))


if __name__ == "__main__":
    main()
