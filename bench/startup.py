#!/usr/bin/python3
"""Time from process start to all node documents written, and resident memory at rest.

Starts trelvix-devserver with the Divoz CRD, creates OBJECTS objects of NODES nodes each,
starts trelvix against it, waits until every link exists, then waits REST seconds and reads
the controller's resident memory. Usage:

  bench/startup.py BUILD_DIR [--objects 1000] [--nodes 10] [--rest 3]
"""

import argparse
import os
import shutil
import tempfile
import time

import devcluster


def divoz(i, nodes):
    name = "inst-%d" % i
    return {
        "apiVersion": "orvel.corvane.io/v1",
        "kind": "Divoz",
        "metadata": {"namespace": "default", "name": name},
        "instance": {
            "actual": name,
            "clusters": [{
                "name": "c",
                "actual": name + "-c",
                "nodes": [{"actual": "%s-%d" % (name, n), "fqdn": "%s-%d.example" % (name, n),
                           "ip": "10.0.%d.%d" % (n, i % 250), "ready": True,
                           "ports": [{"name": "http", "protocol": "TCP", "port": 8080}]}
                          for n in range(nodes)],
            }],
        },
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--objects", type=int, default=1000)
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--rest", type=float, default=3.0)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="trelvix-startup-")
    procs = []
    try:
        kubeconfig = os.path.join(work, "kubeconfig")
        conn = devcluster.start_devserver(args.build, kubeconfig, procs)
        devcluster.create(conn, (divoz(i, args.nodes) for i in range(args.objects)))

        data = os.path.join(work, "data")
        want = args.objects * args.nodes
        start = time.monotonic()
        ctl = devcluster.start_controller(args.build, kubeconfig, data, procs)
        devcluster.wait_for_links(ctl, data, want, 0.01)
        elapsed = time.monotonic() - start
        time.sleep(args.rest)
        print("objects %d, nodes each %d: all %d documents written %.2f s after process start"
              % (args.objects, args.nodes, want, elapsed))
        print("resident memory at rest: %.1f MiB" % (devcluster.rss_kib(ctl.pid) / 1024.0))
    finally:
        devcluster.stop(procs, 20)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
