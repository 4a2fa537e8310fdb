#!/usr/bin/python3
"""Resident memory of the development API server while one large object is rewritten.

Starts trelvix-devserver (the build's binary, as a user runs it) with the Widget CRD, creates
one Widget and sends PATCHES merge patches to it, each setting spec.data to a different value
of SIZE bytes, one after another on one kept-alive connection. Every change is an event in the
server's history, which keeps the object and the object before it: this reads how much of that
the server holds. Prints the server's resident memory (VmRSS) before the first patch and after
the last, and its peak (VmHWM). Goal: resident memory after the patches under 300 MB with the
server's default settings. Usage:

  bench/devserver_history.py BUILD_DIR [--patches 3000] [--size 200000] [-- SERVER_ARG...]

Arguments after -- are passed to the server (say --history-bytes 64Mi).
"""

import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile

from widget_server import send, start, status_kib

WIDGETS = "/apis/example.test/v1/namespaces/default/widgets"
GOAL = 300e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--patches", type=int, default=3000)
    ap.add_argument("--size", type=int, default=200000)
    ap.add_argument("server_args", nargs="*")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="trelvix-devserver-history-")
    server = None
    try:
        server, host, port, _ = start(os.path.join(args.build, "devserver/trelvix-devserver"),
                                      work, args.server_args)
        conn = http.client.HTTPConnection(host, port)
        send(conn, "POST", WIDGETS,
             {"apiVersion": "example.test/v1", "kind": "Widget",
              "metadata": {"name": "big"}, "spec": {"data": ""}}, "application/json")
        before = status_kib(server.pid, "VmRSS")
        for _ in range(args.patches):
            # Random hex: every value differs, so every patch is a change and an event.
            value = os.urandom(args.size // 2 + 1).hex()[:args.size]
            send(conn, "PATCH", WIDGETS + "/big", {"spec": {"data": value}},
                 "application/merge-patch+json")
        stored = json.loads(send(conn, "GET", WIDGETS + "/big", None, "application/json"))
        if stored["spec"]["data"] != value:
            raise SystemExit("the last patch is not what the server answers")
        rss = status_kib(server.pid, "VmRSS") * 1024
        peak = status_kib(server.pid, "VmHWM") * 1024
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)

    mib = 1024.0 * 1024.0
    print("%d merge patches of %d bytes: resident %.1f MiB before, %.1f MiB after, peak %.1f MiB;"
          " goal under %.0f MB (%.1f MiB): %s"
          % (args.patches, args.size, before * 1024 / mib, rss / mib, peak / mib, GOAL / 1e6,
             GOAL / mib, "met" if rss < GOAL else "missed"), flush=True)
    return 0 if rss < GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
