#!/usr/bin/python3
"""Resident memory of the controller at rest against the JSON of the objects it caches.

For each count in --objects: starts trelvix-devserver with the Divoz CRD, creates that many
realistic Divoz objects (two clusters of five nodes, the shape of bench/divoz_bench), starts
trelvix against it, waits until every node document is written, waits REST seconds and reads
the controller's resident memory, split into anonymous memory (heap, stacks) and pages of
the binary and its shared libraries. The JSON total is the size of the items of the server's list
body, as the controller received them. Goal: RSS <= 2 x JSON + 20 MB.

  bench/memory.py BUILD_DIR [--objects 1000 10000] [--rest 3] [--heap-profile DIR]

With --heap-profile the controller runs under gperftools' tcmalloc with HEAPPROFILE set, and
the last profile written at rest is named (read it with
google-pprof --text --inuse_space BUILD_DIR/cmd/trelvix/trelvix PROFILE).
"""

import argparse
import glob
import json
import os
import shutil
import tempfile
import time

import devcluster

NODES = 10


def node(obj, c, n):
    ident = "o%d-c%d-n%d" % (obj, c, n)
    return {
        "actual": ident,
        "uid": "6f1c2b1e-0000-4000-8000-%d" % (100000000000 + obj * 100 + n),
        "labels": {"zone": "a" if n % 2 else "b", "tier": "web"},
        "flags": {"tls": True, "replicas": n},
        "settings": {"log": {"level": "info"}},
        "limits": {"cpu": "500m", "ram": "1Gi"},
        "raw": {"profile::web::port": 8080, "profile::base::ntp": ["pool.ntp.org"]},
        "podPhase": "Running",
        "ready": n % 3 != 0,
        "minion": "worker-%d" % (n % 4),
        "ip": "10.1.%d.%d" % (c, n),
        "fqdn": ident + ".svc.cluster.local",
        "ports": [{"name": "http", "protocol": "TCP", "port": 8080}],
    }


def divoz(i):
    clusters = []
    for c in range(2):
        clusters.append({
            "name": "db" if c else "web",
            "actual": "shop-%d-%s" % (i, "db" if c else "web"),
            "limits": {"cpu": "2"},
            "nodes": [node(i, c, n) for n in range(5)],
            "endpoints": [{
                "name": "public",
                "addresses": [{"ip": "192.0.2.10", "fqdn": "shop.example.test"}],
                "ports": [{"name": "https", "protocol": "TCP", "port": 443}],
                "backends": [{"node": "n0", "ready": True}],
            }],
        })
    return {
        "apiVersion": "orvel.corvane.io/v1",
        "kind": "Divoz",
        "metadata": {"name": "shop-%d" % i, "namespace": "default",
                     "finalizers": ["orvel.corvane.io/trelvix"]},
        "instance": {
            "actual": "shop-%d" % i,
            "labels": {"team": "commerce"},
            "raw": {"profile::base::ntp": ["pool.ntp.org"]},
            "clusters": clusters,
            "dependencies": {"cache": {"actual": "cache", "namespace": "default"}},
        },
    }


def items_json_bytes(conn):
    conn.request("GET", devcluster.DIVOZES)
    resp = conn.getresponse()
    body = resp.read()
    if resp.status != 200:
        raise SystemExit("list failed: %d" % resp.status)
    items = json.loads(body)["items"]
    return sum(len(json.dumps(it, separators=(",", ":"))) for it in items)


def rollup_kib(pid, field):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(build, objects, rest, heap_dir):
    work = tempfile.mkdtemp(prefix="trelvix-memory-")
    procs = []
    try:
        kubeconfig = os.path.join(work, "kubeconfig")
        conn = devcluster.start_devserver(build, kubeconfig, procs)
        devcluster.create(conn, (divoz(i) for i in range(objects)))
        json_bytes = items_json_bytes(conn)

        env = dict(os.environ)
        if heap_dir:
            os.makedirs(heap_dir, exist_ok=True)
            env["LD_PRELOAD"] = "libtcmalloc.so.4"
            env["HEAPPROFILE"] = os.path.join(heap_dir, "trelvix-%d" % objects)
            # Dumps every two seconds; the last one before the reading shows the state at rest.
            env["HEAP_PROFILE_TIME_INTERVAL"] = "2"
            env["HEAP_PROFILE_ALLOCATION_INTERVAL"] = str(1 << 40)
            env["HEAP_PROFILE_INUSE_INTERVAL"] = str(1 << 40)
        data = os.path.join(work, "data")
        ctl = devcluster.start_controller(build, kubeconfig, data, procs, env)
        start = time.monotonic()
        devcluster.wait_for_links(ctl, data, objects * NODES, 0.05)
        elapsed = time.monotonic() - start
        time.sleep(max(rest, 5.0) if heap_dir else rest)
        rss = devcluster.rss_kib(ctl.pid) * 1024
        anon = rollup_kib(ctl.pid, "Anonymous") * 1024
        profile = None
        if heap_dir:
            dumps = sorted(glob.glob(env["HEAPPROFILE"] + ".*.heap"))
            profile = dumps[-1] if dumps else None
        return elapsed, rss, anon, json_bytes, profile
    finally:
        devcluster.stop(procs, 30)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--objects", type=int, nargs="+", default=[1000, 10000])
    ap.add_argument("--rest", type=float, default=3.0)
    ap.add_argument("--heap-profile", default="")
    args = ap.parse_args()
    mib = 1024.0 * 1024.0
    for n in args.objects:
        elapsed, rss, anon, js, profile = measure(args.build, n, args.rest, args.heap_profile)
        goal = 2 * js + 20e6
        print("objects %d (%.1f KB JSON each): documents written in %.1f s; JSON %.1f MiB, "
              "resident %.1f MiB = %.2f x JSON; goal 2 x JSON + 20 MB = %.1f MiB: %s"
              % (n, js / n / 1000.0, elapsed, js / mib, rss / mib, rss / js, goal / mib,
                 "met" if rss <= goal else "missed"), flush=True)
        print("  anonymous %.1f MiB, binary and libraries %.1f MiB" % (anon / mib, (rss - anon) / mib),
              flush=True)
        if profile:
            print("  heap profile: %s" % profile, flush=True)


if __name__ == "__main__":
    main()
