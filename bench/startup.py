#!/usr/bin/python3
"""Time from process start to all node documents written, and resident memory at rest.

Starts trelvix-devserver with the Divoz CRD, creates OBJECTS objects of NODES nodes each,
starts trelvix against it, waits until every link exists, then waits REST seconds and reads
the controller's resident memory. The controller's log gives the time of its list and of its
updates. Then the bare cost of the same work, timed alone: the same documents written and
linked the same way (write to a temporary name, rename; link to a temporary name, rename), and
one update per object adding a finalizer, sent one after another on one kept-alive
connection. Usage:

  bench/startup.py BUILD_DIR [--objects 1000] [--nodes 10] [--rest 3]
"""

import argparse
import datetime
import json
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


def log_times(path):
    """Seconds from the controller's first log line to its list and to its first and last
    update."""
    def at(line):
        return datetime.datetime.fromisoformat(line["time"].replace("Z", "+00:00")).timestamp()
    lines = []
    with open(path) as f:
        for text in f:
            try:
                lines.append(json.loads(text))
            except ValueError:
                pass
    start = at(lines[0])
    listed = [at(l) - start for l in lines if l.get("msg") == "listed objects"]
    updates = [at(l) - start for l in lines if l.get("msg") == "update resource"]
    return listed[0] if listed else None, updates


def bare_files(data, work):
    """Writes and links the controller's documents again the way it does; returns seconds."""
    docs = []
    instances = os.path.join(data, "instances")
    for ns in sorted(os.listdir(instances)):
        for inst in sorted(os.listdir(os.path.join(instances, ns))):
            d = os.path.join(instances, ns, inst)
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    docs.append((ns, inst, name, f.read()))
    out = os.path.join(work, "bare")
    nodes = os.path.join(out, "nodes")
    os.makedirs(nodes)
    start = time.monotonic()
    made = set()
    for ns, inst, name, body in docs:
        d = os.path.join(out, "instances", ns, inst)
        if d not in made:
            os.makedirs(d, exist_ok=True)
            made.add(d)
        path = os.path.join(d, name)
        tmp = path + ".tmp-0"
        fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        os.write(fd, body)
        os.rename(tmp, path)
        os.close(fd)
        link = os.path.join(nodes, name)
        os.symlink(path, link + ".tmp-0")
        os.rename(link + ".tmp-0", link)
    return time.monotonic() - start


def bare_updates(conn):
    """One update per object, each adding a finalizer; returns seconds."""
    conn.request("GET", devcluster.DIVOZES)
    resp = conn.getresponse()
    items = json.loads(resp.read())["items"]
    bodies = []
    for obj in items:
        obj["metadata"].setdefault("finalizers", []).append("bench.example/bare")
        bodies.append((obj["metadata"]["name"], json.dumps(obj).encode()))
    start = time.monotonic()
    for name, body in bodies:
        conn.request("PUT", devcluster.DIVOZES + "/" + name, body=body,
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise SystemExit("update failed: %d" % resp.status)
    return time.monotonic() - start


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
        log_path = os.path.join(work, "trelvix.log")
        with open(log_path, "w") as log:
            start = time.monotonic()
            ctl = devcluster.start_controller(args.build, kubeconfig, data, procs, log=log,
                                              level="debug")
            devcluster.wait_for_links(ctl, data, want, 0.01)
            elapsed = time.monotonic() - start
            time.sleep(args.rest)
            rss = devcluster.rss_kib(ctl.pid)
            devcluster.stop([ctl], 20)
        print("objects %d, nodes each %d: all %d documents written %.2f s after process start"
              % (args.objects, args.nodes, want, elapsed))
        print("resident memory at rest: %.1f MiB" % (rss / 1024.0))
        listed, updates = log_times(log_path)
        if listed is not None and updates:
            print("  list done at %.2f s; %d updates from %.2f s to %.2f s (%.2f ms per object,"
                  " its files included)"
                  % (listed, len(updates), updates[0], updates[-1],
                     (updates[-1] - updates[0]) * 1000.0 / max(1, len(updates) - 1)))
        files = bare_files(data, work)
        puts = bare_updates(conn)
        bare = files + puts
        print("bare cost: files %.2f s + %d updates %.2f s (%.2f ms each) = %.2f s"
              % (files, args.objects, puts, puts * 1000.0 / args.objects, bare))
        print("start-up against the bare cost: %.2fx (goal <= 2x)" % (elapsed / bare))
    finally:
        devcluster.stop(procs, 20)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
