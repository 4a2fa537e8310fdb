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
so the goal is resident memory after the patches within 64 MiB of the baseline's.

With --stalled (say v2) the second run adds, beside the --watches ones, a full-object watch on
each version given that never reads (a 4 KiB receive buffer): it falls behind, the server ends
it with a 410 ERROR event (checked at the end, by reading what it was sent), and the memory is
read SETTLE seconds after the last patch. The baseline is the run with only the --watches ones.
Goals: resident memory then within 64 MiB of the baseline's (what the server freed is given
back, not kept by the allocator), and the peak within the bound the server promises: resident
memory before the patches plus the history's bound plus one watch's bound (64 MiB) for each
watch that stalls.

--server-cpus (say 6,7) runs the server and the watchers on those cores, and --load N adds N
busy loops there, as on a busy machine where a watch falls behind for a moment; the patches are
sent from the other cores. Usage:

  bench/devserver_history.py BUILD_DIR [--patches 3000] [--size 200000] [--watches v1,v2]
      [--stalled v2] [--settle 10] [--server-cpus 6,7] [--load 2] [-- SERVER_ARG...]

Arguments after -- are passed to the server (say --history-bytes 64Mi).
"""

import argparse
import contextlib
import ctypes
import http.client
import json
import multiprocessing
import multiprocessing.connection
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import yaml

from widget_server import ROOT, send, start, status_kib

GROUP = "example.test"
GOAL = 300e6
WATCH_GOAL = 64 * 1024 * 1024
# The server's bounds: StoreOptions::history_bytes (--history-bytes) and ::watch_bytes.
HISTORY_BYTES = 128 << 20
WATCH_BYTES = 64 << 20
# How long the bench waits for a watch to open or to see the last patch before it gives up.
WAIT_SECONDS = 600
MIB = 1024.0 * 1024.0


def widgets(version):
    return "/apis/%s/%s/namespaces/default/widgets" % (GROUP, version)


def watch_path(version, since):
    return "%s?watch=1&timeoutSeconds=3600&resourceVersion=%s" % (widgets(version), since)


def two_version_crd(path):
    """The Widget CRD serving v2 beside v1 (the storage version)."""
    with open(os.path.join(ROOT, "devserver/testdata/widget-crd.yaml")) as f:
        crd = yaml.safe_load(f)
    v2 = dict(crd["spec"]["versions"][0], name="v2", storage=False)
    crd["spec"]["versions"].append(v2)
    with open(path, "w") as f:
        yaml.safe_dump(crd, f)


def history_bound(server_args):
    """The history's bound the server runs with: its --history-bytes, or the default."""
    bound = HISTORY_BYTES
    for i, arg in enumerate(server_args):
        value = None
        if arg.startswith("--history-bytes="):
            value = arg.split("=", 1)[1]
        elif arg == "--history-bytes" and i + 1 < len(server_args):
            value = server_args[i + 1]
        if value is not None:
            m = re.fullmatch(r"(\d+)(Ki|Mi|Gi)?", value)
            if not m:
                raise SystemExit("--history-bytes %r is not a size" % value)
            bound = int(m.group(1)) << {None: 0, "Ki": 10, "Mi": 20, "Gi": 30}[m.group(2)]
    return bound


def cpu_seconds(pid):
    """The CPU time (user + system) of process PID so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def watcher(host, port, version, since, patches, report):
    """Reads a watch on VERSION from SINCE until it has seen PATCHES changes; tells REPORT
    "opened", then "done", or what went wrong, and then ends."""
    conn = http.client.HTTPConnection(host, port, timeout=WAIT_SECONDS)
    conn.request("GET", watch_path(version, since))
    resp = conn.getresponse()
    if resp.status != 200:
        report.send("watch on %s: %d" % (version, resp.status))
        return
    report.send("opened")
    want = ('"apiVersion":"%s/%s"' % (GROUP, version)).encode()
    seen = 0
    for line in resp:
        # Not parsed: the check that it is a change in the watch's version keeps up with the
        # server, so the watch reads as the events come.
        if not line.endswith(b',"type":"MODIFIED"}\n') or want not in line[:200]:
            report.send("watch on %s: unexpected line %r" % (version, line[:200]))
            return
        seen += 1
        if seen == patches:
            report.send("done")
    report.send("watch on %s: the stream ended after %d of %d changes" % (version, seen, patches))


class Watcher:
    """A watcher process and what it reported."""

    def __init__(self, ctx, host, port, version, since, patches):
        self.version = version
        self.done = False
        self.report, theirs = ctx.Pipe(duplex=False)
        self.process = ctx.Process(target=watcher,
                                   args=(host, port, version, since, patches, theirs))
        self.process.start()
        theirs.close()

    def expect(self, what):
        """Waits until the watcher reports WHAT; fails at once when it reports anything else
        or its process ends first."""
        ready = multiprocessing.connection.wait([self.report, self.process.sentinel],
                                                WAIT_SECONDS)
        if self.report in ready:
            try:
                message = self.report.recv()
            except EOFError:
                message = None
            if message == what:
                self.done = what == "done"
                return
            if message is not None:
                raise SystemExit(message)
        if ready:
            self.process.join()
            raise SystemExit("the watch on %s ended (exit status %s) before it was %s"
                             % (self.version, self.process.exitcode, what))
        raise SystemExit("the watch on %s was not %s within %d s"
                         % (self.version, what, WAIT_SECONDS))

    def check(self):
        """Fails at once when the watcher reported a fault or ended."""
        if not self.done and (self.report.poll() or not self.process.is_alive()):
            self.expect("done")
        elif self.done and self.report.poll():
            raise SystemExit(self.report.recv())

    def wait_done(self):
        if not self.done:
            self.expect("done")

    def stop(self):
        self.process.terminate()
        self.process.join()


class StalledWatch:
    """A watch that reads nothing after its answer's head: a 4 KiB receive buffer, filled at
    once, so that the server cannot send it the events and it falls behind."""

    def __init__(self, host, port, version, since):
        self.version = version
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(WAIT_SECONDS)
        sock.connect((host, port))
        self.conn = http.client.HTTPConnection(host, port, timeout=WAIT_SECONDS)
        self.conn.sock = sock
        self.conn.request("GET", watch_path(version, since))
        self.resp = self.conn.getresponse()
        if self.resp.status != 200:
            raise SystemExit("stalled watch on %s: %d" % (version, self.resp.status))

    def check_expired(self, last_version):
        """Reads what the server sent: events older than LAST_VERSION, then the 410 ERROR."""
        for line in self.resp:
            event = json.loads(line)
            if event["type"] == "ERROR":
                if event["object"].get("code") != 410:
                    raise SystemExit("stalled watch on %s: %r" % (self.version, event))
                return
            if event["object"]["metadata"]["resourceVersion"] == last_version:
                raise SystemExit("the stalled watch on %s did not fall behind" % self.version)
        raise SystemExit("the stalled watch on %s ended without its 410" % self.version)

    def close(self):
        self.conn.close()


@contextlib.contextmanager
def on_cpus(cpus):
    """Runs the block, and the processes it starts, on CPUS (all when empty)."""
    mine = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        if cpus:
            os.sched_setaffinity(0, mine - cpus or mine)


def run(args, crd, versions, stalled=(), settle=0.0):
    """One server and its patches; answers the resident memory before, after and at peak."""
    work = tempfile.mkdtemp(prefix="trelvix-devserver-history-")
    server = None
    watchers = []
    stalls = []
    try:
        ctx = multiprocessing.get_context("fork")
        with on_cpus(args.server_cpus):
            server, host, port, _ = start(os.path.join(args.build, "devserver/trelvix-devserver"),
                                          work, args.server_args, crd=crd)
            conn = http.client.HTTPConnection(host, port)
            created = json.loads(send(
                conn, "POST", widgets("v1"),
                {"apiVersion": GROUP + "/v1", "kind": "Widget", "metadata": {"name": "big"},
                 "spec": {"data": ""}}, "application/json"))
            since = created["metadata"]["resourceVersion"]
            for version in versions:
                watchers.append(Watcher(ctx, host, port, version, since, args.patches))
                watchers[-1].expect("opened")
        for version in stalled:
            stalls.append(StalledWatch(host, port, version, since))
        before = status_kib(server.pid, "VmRSS")
        cpu_before = cpu_seconds(server.pid)
        for _ in range(args.patches):
            # Random hex: every value differs, so every patch is a change and an event.
            value = os.urandom(args.size // 2 + 1).hex()[:args.size]
            send(conn, "PATCH", widgets("v1") + "/big", {"spec": {"data": value}},
                 "application/merge-patch+json")
            for w in watchers:
                w.check()
        last_patch = time.monotonic()
        cpu = cpu_seconds(server.pid) - cpu_before
        stored = json.loads(send(conn, "GET", widgets("v1") + "/big", None, "application/json"))
        if stored["spec"]["data"] != value:
            raise SystemExit("the last patch is not what the server answers")
        last_version = stored["metadata"]["resourceVersion"]
        for w in watchers:
            w.wait_done()
        time.sleep(max(0.0, last_patch + settle - time.monotonic()))
        rss = status_kib(server.pid, "VmRSS") * 1024
        peak = status_kib(server.pid, "VmHWM") * 1024
        for s in stalls:
            s.check_expired(last_version)
    finally:
        for s in stalls:
            s.close()
        for w in watchers:
            w.stop()
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    what = []
    if versions:
        what.append("watches on " + ",".join(versions))
    if stalled:
        what.append("stalled watches on " + ",".join(stalled))
    print("%d merge patches of %d bytes, %s: resident %.1f MiB before, %.1f MiB %s,"
          " peak %.1f MiB; server CPU %.2f ms a patch"
          % (args.patches, args.size, ", ".join(what) or "no watch", before * 1024 / MIB,
             rss / MIB, "%g s after the last patch" % settle if settle else "after",
             peak / MIB, cpu * 1000 / args.patches), flush=True)
    return before * 1024, rss, peak


def die_with_parent():
    """A busy loop ends with the bench, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def cpus(text):
    return {int(c) for c in text.split(",") if c}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--patches", type=int, default=3000)
    ap.add_argument("--size", type=int, default=200000)
    ap.add_argument("--watches", default="",
                    help="versions to watch, comma-separated (v1, v2): runs a baseline first")
    ap.add_argument("--stalled", default="",
                    help="versions of watches that never read, beside --watches")
    ap.add_argument("--settle", type=float, default=10.0,
                    help="seconds after the last patch the memory is read, with --stalled")
    ap.add_argument("--server-cpus", default="", help="cores of the server and the watchers")
    ap.add_argument("--load", type=int, default=0, help="busy loops on --server-cpus")
    ap.add_argument("server_args", nargs="*")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.server_cpus = cpus(args.server_cpus)
    if args.load and not args.server_cpus:
        raise SystemExit("--load needs --server-cpus")
    versions = [v for v in args.watches.split(",") if v]
    stalled = [v for v in args.stalled.split(",") if v]

    if not versions and not stalled:
        _, rss, _ = run(args, None, [])
        print("goal under %.0f MB (%.1f MiB): %s"
              % (GOAL / 1e6, GOAL / MIB, "met" if rss < GOAL else "missed"), flush=True)
        return 0 if rss < GOAL else 1

    work = tempfile.mkdtemp(prefix="trelvix-devserver-history-crd-")
    loads = []
    try:
        with on_cpus(args.server_cpus):
            for _ in range(args.load):
                loads.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                              preexec_fn=die_with_parent))
        crd = os.path.join(work, "widget-crd.yaml")
        two_version_crd(crd)
        if not stalled:
            _, baseline, _ = run(args, crd, [])
            _, watched, _ = run(args, crd, versions)
        else:
            _, baseline, _ = run(args, crd, versions, settle=args.settle)
            before, watched, peak = run(args, crd, versions, stalled, settle=args.settle)
    finally:
        for p in loads:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    over = watched - baseline
    met = over <= WATCH_GOAL
    print("with the %s: %.1f MiB over the baseline (%.2f times); goal at most %.0f MiB: %s"
          % ("stalled watches" if stalled else "watches", over / MIB, watched / baseline,
             WATCH_GOAL / MIB, "met" if met else "missed"), flush=True)
    if stalled:
        bound = before + history_bound(args.server_args) + len(stalled) * WATCH_BYTES
        peak_met = peak <= bound
        print("peak %.1f MiB; goal at most %.1f MiB (%.1f before the patches, the history's"
              " %.0f MiB and %d x %.0f MiB for the stalled watches): %s"
              % (peak / MIB, bound / MIB, before / MIB, history_bound(args.server_args) / MIB,
                 len(stalled), WATCH_BYTES / MIB, "met" if peak_met else "missed"), flush=True)
        met = met and peak_met
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
