#!/usr/bin/python3
"""Resident memory of the development API server while one large object is rewritten.

Starts trelvix-devserver (the build's binary, as a user runs it) with the Widget CRD, creates
one Widget and sends PATCHES merge patches to it, each setting spec.data to a different value
of SIZE bytes, one after another on one kept-alive connection. Every change is an event in the
server's history, which keeps the object and the object before it: this reads how much of that
the server holds. Prints the server's resident memory (VmRSS) before the first patch and after
the last, and its peak (VmHWM). Goal: resident memory after the patches under 300 MB with the
server's default settings.

With --watches (say v1,v2) the Widget CRD serves v1 and v2, and the run is made twice: first
with no watch (the baseline), then with one full-object watch open on each version given, each
read in a process of its own as the events come; the memory is read once every watch has
received the last patch. What an event keeps for its watches counts in the history's bound,
so the goal is resident memory after the patches within 64 MiB of the baseline's. Usage:

  bench/devserver_history.py BUILD_DIR [--patches 3000] [--size 200000] [--watches v1,v2]
      [-- SERVER_ARG...]

Arguments after -- are passed to the server (say --history-bytes 64Mi).
"""

import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import sys
import tempfile

import yaml

from widget_server import ROOT, send, start, status_kib

GROUP = "example.test"
GOAL = 300e6
WATCH_GOAL = 64 * 1024 * 1024
# How long the bench waits for a watch to open or to see the last patch before it gives up.
WAIT_SECONDS = 600
MIB = 1024.0 * 1024.0


def widgets(version):
    return "/apis/%s/%s/namespaces/default/widgets" % (GROUP, version)


def two_version_crd(path):
    """The Widget CRD serving v2 beside v1 (the storage version)."""
    with open(os.path.join(ROOT, "devserver/testdata/widget-crd.yaml")) as f:
        crd = yaml.safe_load(f)
    v2 = dict(crd["spec"]["versions"][0], name="v2", storage=False)
    crd["spec"]["versions"].append(v2)
    with open(path, "w") as f:
        yaml.safe_dump(crd, f)


def watcher(host, port, version, since, patches, opened, done):
    """Reads a watch on VERSION from SINCE until it has seen PATCHES changes, then sets DONE."""
    conn = http.client.HTTPConnection(host, port, timeout=WAIT_SECONDS)
    conn.request("GET", "%s?watch=1&timeoutSeconds=3600&resourceVersion=%s"
                 % (widgets(version), since))
    resp = conn.getresponse()
    if resp.status != 200:
        raise SystemExit("watch on %s: %d" % (version, resp.status))
    opened.set()
    want = ('"apiVersion":"%s/%s"' % (GROUP, version)).encode()
    seen = 0
    for line in resp:
        # Not parsed: the check that it is a change in the watch's version keeps up with the
        # server, so the watch reads as the events come.
        if not line.endswith(b',"type":"MODIFIED"}\n') or want not in line[:200]:
            raise SystemExit("watch on %s: unexpected line %r" % (version, line[:200]))
        seen += 1
        if seen == patches:
            done.set()
    conn.close()


def run(args, crd, versions):
    """One server and its patches; answers the resident memory before, after and at peak."""
    work = tempfile.mkdtemp(prefix="trelvix-devserver-history-")
    server = None
    watchers = []
    try:
        server, host, port, _ = start(os.path.join(args.build, "devserver/trelvix-devserver"),
                                      work, args.server_args, crd=crd)
        conn = http.client.HTTPConnection(host, port)
        created = json.loads(send(
            conn, "POST", widgets("v1"),
            {"apiVersion": GROUP + "/v1", "kind": "Widget", "metadata": {"name": "big"},
             "spec": {"data": ""}}, "application/json"))
        since = created["metadata"]["resourceVersion"]
        ctx = multiprocessing.get_context("fork")
        for version in versions:
            opened, done = ctx.Event(), ctx.Event()
            p = ctx.Process(target=watcher,
                            args=(host, port, version, since, args.patches, opened, done))
            p.start()
            watchers.append((p, done))
            if not opened.wait(WAIT_SECONDS):
                raise SystemExit("the watch on %s did not open" % version)
        before = status_kib(server.pid, "VmRSS")
        for _ in range(args.patches):
            # Random hex: every value differs, so every patch is a change and an event.
            value = os.urandom(args.size // 2 + 1).hex()[:args.size]
            send(conn, "PATCH", widgets("v1") + "/big", {"spec": {"data": value}},
                 "application/merge-patch+json")
        stored = json.loads(send(conn, "GET", widgets("v1") + "/big", None, "application/json"))
        if stored["spec"]["data"] != value:
            raise SystemExit("the last patch is not what the server answers")
        for p, done in watchers:
            if not done.wait(WAIT_SECONDS) or not p.is_alive():
                raise SystemExit("a watch did not see every patch")
        rss = status_kib(server.pid, "VmRSS") * 1024
        peak = status_kib(server.pid, "VmHWM") * 1024
    finally:
        for p, _ in watchers:
            p.terminate()
            p.join()
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    print("%d merge patches of %d bytes, %s: resident %.1f MiB before, %.1f MiB after,"
          " peak %.1f MiB"
          % (args.patches, args.size,
             "watches on " + ",".join(versions) if versions else "no watch",
             before * 1024 / MIB, rss / MIB, peak / MIB), flush=True)
    return rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--patches", type=int, default=3000)
    ap.add_argument("--size", type=int, default=200000)
    ap.add_argument("--watches", default="",
                    help="versions to watch, comma-separated (v1, v2): runs a baseline first")
    ap.add_argument("server_args", nargs="*")
    args = ap.parse_args()
    versions = [v for v in args.watches.split(",") if v]

    if not versions:
        rss = run(args, None, [])
        print("goal under %.0f MB (%.1f MiB): %s"
              % (GOAL / 1e6, GOAL / MIB, "met" if rss < GOAL else "missed"), flush=True)
        return 0 if rss < GOAL else 1

    work = tempfile.mkdtemp(prefix="trelvix-devserver-history-crd-")
    try:
        crd = os.path.join(work, "widget-crd.yaml")
        two_version_crd(crd)
        baseline = run(args, crd, [])
        watched = run(args, crd, versions)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    over = watched - baseline
    met = over <= WATCH_GOAL
    print("with the watches: %.1f MiB over the baseline (%.2f times); goal at most %.0f MiB: %s"
          % (over / MIB, watched / baseline, WATCH_GOAL / MIB, "met" if met else "missed"),
          flush=True)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
