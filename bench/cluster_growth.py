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
controller runs under callgrind and its user-space instructions are counted instead. Usage:

  bench/cluster_growth.py BUILD_DIR [BUILD_DIR...] [--sizes 250,1000] [--runs 5]
                          [--core 5] [--server-core 6] [--callgrind]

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

GOAL = 1.3  # CPU per byte at the largest size against the smallest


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
    d = os.path.join(data, "instances", "default", "grow")
    return sum(os.path.getsize(os.path.join(d, name)) for name in os.listdir(d))


def run(build, nodes, core, server_core, callgrind):
    """The cost of one controller run over one object of `nodes` nodes, and the bytes it
    wrote: (user s, system s) of CPU, or with `callgrind` (instructions, 0)."""
    work = tempfile.mkdtemp(prefix="trelvix-growth-", dir="/dev/shm" if os.path.isdir(
        "/dev/shm") else None)
    procs = []
    try:
        os.sched_setaffinity(0, {server_core})
        kubeconfig = os.path.join(work, "kubeconfig")
        conn = devcluster.start_devserver(build, kubeconfig, procs)
        devcluster.create(conn, [divoz(nodes)])
        data = os.path.join(work, "data")
        log_path = os.path.join(work, "trelvix.log")
        cg_out = os.path.join(work, "callgrind.out") if callgrind else None
        os.sched_setaffinity(0, {core})
        with open(log_path, "w") as log:
            ctl = start_controller(build, kubeconfig, data, log, cg_out)
        procs.append(ctl)
        os.sched_setaffinity(0, {server_core})
        devcluster.wait_for_links(ctl, data, nodes, 0.05)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--sizes", default="250,1000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--core", type=int, default=5)
    ap.add_argument("--server-core", type=int, default=6)
    ap.add_argument("--callgrind", action="store_true",
                    help="count the controller's instructions instead of its CPU time")
    args = ap.parse_args()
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
