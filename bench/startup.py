#!/usr/bin/python3
"""Time from process start to all node documents written, and resident memory at rest.

Starts trelvix-devserver with the Divoz CRD, creates OBJECTS objects of NODES nodes each,
starts trelvix against it, waits until every link exists, then waits REST seconds and reads
the controller's resident memory. The controller's log gives the time of its list and of its
updates; its metrics give how many passes had ended when the last link appeared, and when the
second pass of every object (started by the watch event of its own finalizer update) ended,
and /proc gives its CPU time up to the last link and after, until those second passes ended.
Then the bare cost of the same work, timed alone: the same documents written and linked with
the controller's system calls (see write_docs), and one update per object adding a finalizer,
sent one after another on one kept-alive connection (a fresh one: the server has closed the
one used before while a large start-up ran). The same
bare work is timed once more object by object, each update followed by that object's files, as
a pass orders them: the server then answers each update after a pause, as it does the
controller. Usage:

  bench/startup.py BUILD_DIR [--objects 1000] [--nodes 10] [--rest 3]
"""

import argparse
import datetime
import itertools
import json
import os
import shutil
import tempfile
import time
import urllib.request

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


def reconcile_figures(port):
    """The controller's count of passes and the seconds they took, from its metrics."""
    body = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10).read()
    passes = seconds = 0.0
    for line in body.decode().splitlines():
        if line.startswith("controller_runtime_reconcile_total{"):
            passes += float(line.rsplit(" ", 1)[1])
        elif line.startswith("controller_runtime_reconcile_time_seconds_sum{"):
            seconds += float(line.rsplit(" ", 1)[1])
    return int(passes), seconds


def wait_for_passes(port, want, limit):
    """Polls the metrics until `want` passes have ended (or `limit` seconds passed)."""
    deadline = time.monotonic() + limit
    while True:
        passes, seconds = reconcile_figures(port)
        if passes >= want or time.monotonic() > deadline:
            return passes, seconds
        time.sleep(0.01)


def read_docs(data):
    """The controller's documents: (namespace, instance, file name, bytes), in name order."""
    docs = []
    instances = os.path.join(data, "instances")
    for ns in sorted(os.listdir(instances)):
        for inst in sorted(os.listdir(os.path.join(instances, ns))):
            d = os.path.join(instances, ns, inst)
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    docs.append((ns, inst, name, f.read()))
    return docs


_serial = itertools.count()


def write_docs(out, docs):
    """Writes and links documents with the system calls of the controller's pass: per
    instance directory a look-up (created when missing), per document a temporary file
    renamed into place and a link replaced through a temporary name after removing the fixed
    temporary name an interrupted replacement leaves, and then the directory listed for
    orphans. Temporary names have the controller's length."""
    nodes = os.path.join(out, "nodes")
    by_dir = {}
    for ns, inst, name, body in docs:
        by_dir.setdefault(os.path.join(out, "instances", ns, inst), []).append((name, body))
    for d, files in by_dir.items():
        try:
            os.stat(d)
        except FileNotFoundError:
            os.makedirs(d, exist_ok=True)
        for name, body in files:
            path = os.path.join(d, name)
            tmp = "%s.tmp-%016x" % (path, next(_serial))
            fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            os.write(fd, body)
            os.rename(tmp, path)
            os.close(fd)
            link = os.path.join(nodes, name)
            try:
                os.unlink(link + ".tmp")
            except FileNotFoundError:
                pass
            tmp = "%s.tmp-%016x" % (link, next(_serial))
            os.symlink(path, tmp)
            os.rename(tmp, link)
        os.listdir(d)


def bare_files(docs, out):
    """Writes and links the controller's documents again; returns seconds."""
    os.makedirs(os.path.join(out, "nodes"))
    start = time.monotonic()
    write_docs(out, docs)
    return time.monotonic() - start


def update_bodies(conn, finalizer):
    """Every object with `finalizer` added, as (name, body), in list order."""
    conn.request("GET", devcluster.DIVOZES)
    resp = conn.getresponse()
    items = json.loads(resp.read())["items"]
    bodies = []
    for obj in items:
        obj["metadata"].setdefault("finalizers", []).append(finalizer)
        bodies.append((obj["metadata"]["name"], json.dumps(obj).encode()))
    return bodies


def put(conn, name, body):
    conn.request("PUT", devcluster.DIVOZES + "/" + name, body=body,
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    resp.read()
    if resp.status != 200:
        raise SystemExit("update failed: %d" % resp.status)


def bare_updates(conn):
    """One update per object, each adding a finalizer; returns seconds."""
    bodies = update_bodies(conn, "bench.example/bare")
    start = time.monotonic()
    for name, body in bodies:
        put(conn, name, body)
    return time.monotonic() - start


def bare_interleaved(conn, docs, out):
    """Per object its update, then its files; returns seconds."""
    bodies = update_bodies(conn, "bench.example/interleaved")
    by_object = {}
    for doc in docs:
        by_object.setdefault(doc[1], []).append(doc)
    os.makedirs(os.path.join(out, "nodes"))
    start = time.monotonic()
    for name, body in bodies:
        put(conn, name, body)
        write_docs(out, by_object.get(name, []))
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
            cpu_links = devcluster.cpu_seconds(ctl.pid)
            port = devcluster.metrics_port(log_path)
            at_links = reconcile_figures(port) if port else None
            at_end = wait_for_passes(port, 2 * args.objects, 60) if port else None
            both = time.monotonic() - start
            cpu_end = devcluster.cpu_seconds(ctl.pid)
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
        if at_links and at_end:
            print("  passes ended when the last link appeared: %d (%.2f s of passes); all %d"
                  " passes, the second ones included, ended %.2f s after start (%.2f s of"
                  " passes)" % (at_links[0], at_links[1], at_end[0], both, at_end[1]))
            print("  second round against the first: %.2f s against %.2f s; controller CPU"
                  " (user + system) %.2f + %.2f s until the last link, %.2f + %.2f s after"
                  % (both - elapsed, elapsed, cpu_links[0], cpu_links[1],
                     cpu_end[0] - cpu_links[0], cpu_end[1] - cpu_links[1]))
        docs = read_docs(data)
        files = bare_files(docs, os.path.join(work, "bare"))
        conn = devcluster.reconnect(conn)
        puts = bare_updates(conn)
        bare = files + puts
        print("bare cost: files %.2f s + %d updates %.2f s (%.2f ms each) = %.2f s"
              % (files, args.objects, puts, puts * 1000.0 / args.objects, bare))
        print("start-up against the bare cost: %.2fx (goal <= 2x)" % (elapsed / bare))
        conn = devcluster.reconnect(conn)
        interleaved = bare_interleaved(conn, docs, os.path.join(work, "interleaved"))
        print("bare cost object by object (update, then its files): %.2f s; start-up against"
              " it: %.2fx" % (interleaved, elapsed / interleaved))
    finally:
        devcluster.stop(procs, 20)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
