#!/usr/bin/python3
"""How long the documents take to come back once a refused data directory is put right.

Starts trelvix-devserver with the Divoz CRD, creates OBJECTS objects of NODES nodes each,
starts trelvix with --requeue REQUEUE against it and waits until every link exists. Then puts
another user's directory at the data directory's path (as root: one of uid 65534; else a
file), or with --at at its instances directory (the same) or its nodes directory (a link, as
root of uid 65534), edits every object (a new ip on each node) while it is there, holds it
HOLD seconds, and puts the controller's directory back. Reports the refusal lines logged meanwhile (the
goal: at most one a period, plus the first), and the time from the put-back until the first
and until every document holds the new ip, against the goal of two periods and 2 s. Usage:

  bench/refusal_recovery.py BUILD_DIR [--objects 1000] [--nodes 2] [--requeue 10s] [--hold 60]
                            [--at instances|nodes]
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

import devcluster

REFUSED = "the data directory is refused: "


def divoz(i, nodes, ip):
    name = "o%d" % i
    return {
        "apiVersion": "orvel.corvane.io/v1",
        "kind": "Divoz",
        "metadata": {"namespace": "default", "name": name},
        "instance": {
            "actual": name,
            "clusters": [{
                "name": "c",
                "actual": name + "-c",
                "nodes": [{"actual": "%s-%d" % (name, n), "fqdn": "%s-%d" % (name, n), "ip": ip}
                          for n in range(nodes)],
            }],
        },
    }


def seconds(text):
    units = {"ms": 0.001, "s": 1, "m": 60}
    for unit in ("ms", "s", "m"):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * units[unit]
    return float(text)


def documents(data, objects, nodes):
    return [os.path.join(data, "instances", "default", "o%d" % i, "o%d-%d.yaml" % (i, n))
            for i in range(objects) for n in range(nodes)]


def holding(paths, ip):
    """The documents that do not hold `ip` yet."""
    want = "\n    ip: %s\n" % ip
    out = []
    for p in paths:
        try:
            with open(p) as f:
                if want in f.read():
                    continue
        except OSError:
            pass
        out.append(p)
    return out


def swap(a, b):
    """Exchanges the entries at a and b with one rename (renameat2 RENAME_EXCHANGE)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:
        raise SystemExit("renameat2: %s" % os.strerror(ctypes.get_errno()))


def refusal_lines(log_path):
    return [line for line in devcluster.log_lines(log_path)
            if line.get("msg", "").startswith(REFUSED)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--objects", type=int, default=1000)
    ap.add_argument("--nodes", type=int, default=2)
    ap.add_argument("--requeue", default="10s")
    ap.add_argument("--hold", type=float, default=60)
    ap.add_argument("--at", choices=("instances", "nodes"), default=None)
    args = ap.parse_args()
    period = seconds(args.requeue)

    work = tempfile.mkdtemp(prefix="trelvix-refusal-")
    procs = []
    try:
        kubeconfig = os.path.join(work, "kubeconfig")
        conn = devcluster.start_devserver(args.build, kubeconfig, procs)
        devcluster.create(conn, [divoz(i, args.nodes, "10.0.0.1") for i in range(args.objects)])
        data = os.path.join(work, "data")
        log_path = os.path.join(work, "trelvix.log")
        log = open(log_path, "w")
        ctl = subprocess.Popen(
            [os.path.join(args.build, "cmd/trelvix/trelvix"), "--kubeconfig", kubeconfig,
             "--output-data-dir", data, "--metrics-address", "127.0.0.1:0",
             "--health-address", "127.0.0.1:0", "--log-level", "info", "--log-format", "json",
             "--requeue", args.requeue],
            stdout=log, stderr=log)
        procs.append(ctl)
        devcluster.wait_for_links(ctl, data, args.objects * args.nodes, 0.01)
        paths = documents(data, args.objects, args.nodes)
        while holding(paths, "10.0.0.1"):
            time.sleep(0.05)

        at = os.path.join(data, args.at) if args.at else data
        fresh = at + ".new"
        if args.at == "nodes":
            os.mkdir(at + ".victim")
            os.symlink(at + ".victim", fresh)
            what = "a link"
            if os.geteuid() == 0:
                os.lchown(fresh, 65534, 65534)
                what = "a link of uid 65534"
        elif os.geteuid() == 0:
            os.mkdir(fresh)
            os.chown(fresh, 65534, 65534)
            what = "a directory of uid 65534"
        else:
            with open(fresh, "w") as f:
                f.write("not a directory\n")
            what = "a file"
        swap(fresh, at)
        refused_at = time.monotonic()
        conn = devcluster.reconnect(conn)
        for i in range(args.objects):
            obj = divoz(i, args.nodes, "10.0.0.2")
            conn.request("PATCH", devcluster.DIVOZES + "/o%d" % i,
                         body=json.dumps({"instance": obj["instance"]}),
                         headers={"Content-Type": "application/merge-patch+json"})
            resp = conn.getresponse()
            resp.read()
            if resp.status >= 300:
                raise SystemExit("patch failed: %d" % resp.status)
        time.sleep(max(0.0, args.hold - (time.monotonic() - refused_at)))
        lines = len(refusal_lines(log_path))
        held = time.monotonic() - refused_at

        swap(fresh, at)
        fixed_at = time.monotonic()
        first = None
        while True:
            left = holding(paths, "10.0.0.2")
            if first is None and len(left) < len(paths):
                first = time.monotonic() - fixed_at
            if not left:
                break
            paths = left
            time.sleep(0.01)
        back = time.monotonic() - fixed_at
        if os.path.isdir(fresh) and not os.path.islink(fresh):
            shutil.rmtree(fresh, ignore_errors=True)
        else:
            os.remove(fresh)

        print("objects %d, documents %d, --requeue %s, %s at %s for %.1f s"
              % (args.objects, args.objects * args.nodes, args.requeue, what,
                 args.at or "the path", held))
        print("refusal lines meanwhile: %d (goal: at most %d)" % (lines, int(held / period) + 1))
        print("the first document current %.2f s after the put-back, every one %.2f s after "
              "it (goal: %.1f s)" % (first, back, 2 * period + 2))
    finally:
        devcluster.stop(procs, 20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
