#!/usr/bin/python3
"""Many open watches and many requests against the development API server, as a user runs it.

Starts trelvix-devserver (the build's binary, or --server PATH) with the Widget CRD.

  watches: opens each count of watches given (`?watch=1&timeoutSeconds=25` on widgets, one
    connection each, read in 8 processes of their own), checks which of them deliver a probe
    change, times a GET /version and a PATCH on fresh connections, then WRITERS writers send
    PATCHES merge patches each (every patch a change, so an event), one widget per writer, and
    the GET and PATCH are timed again while they run (the PATCH over and over: its median).
    Prints the time of the writes, the latencies, how many watchers saw every event exactly
    once and in order, and the server's CPU time (user+system, /proc) from the first write
    until every watcher has seen the last. A run with no watches comes first, the baseline:
    the CPU per event per watch is what a run's CPU exceeds it by, over events x watches
    (goal: at most 15 us at 500 watches), and the PATCH during the writes is set against
    the baseline's (goal: at most 3x).
    Watchers are plain HTTP connections, kubectl get -w processes, or threads of the python3
    kubernetes client (--watcher http|kubectl|python). --object-bytes gives each widget an
    annotation of that size; --server-cpus pins the server (e.g. 0,1) and the bench with its
    watchers to the other cores.
  floor: what one write(2) of an event's line (about 250 bytes, plus --object-bytes) costs
    this process on a loopback TCP socket, pinned as --server-cpus pins the server:
    to one socket read as fast as it comes, and in turn to each of --counts sockets, each read
    by a thread of its own in processes on the other cores (each write then wakes its reader,
    as a watch's does). On loopback the receiver's TCP processing runs in the writer's system
    call, so this is the floor of a watch's write.
  requests: sends REQUESTS small GETs on one kept-alive connection and prints the server's
    resident memory (VmRSS) after the first CHECKPOINT of them and after the last. Goal: the
    last within 10 MiB of the first.
  heads: the server's CPU per request for the exact heads kubectl, the Python client and curl
    send (each HEAD_REQUESTS times on one kept-alive connection, after 500 to warm up), pinned
    as --server-cpus pins it, in ROUNDS rounds; with --against OTHER (another build's binary)
    the two alternate, and each head's median is set against OTHER's (goal: at most 1.05x).

Usage:
  bench/devserver_watches.py BUILD_DIR watches [--counts 70,100,500] [--watcher http]
      [--writers 4] [--patches 150] [--object-bytes 0] [--server-cpus 0,1]
  bench/devserver_watches.py BUILD_DIR floor [--counts 500] [--object-bytes 0] [--server-cpus 0,1]
  bench/devserver_watches.py BUILD_DIR requests [--requests 1000000] [--checkpoint 100000]
  bench/devserver_watches.py BUILD_DIR heads [--head-requests 20000] [--rounds 6]
      [--against OTHER_BINARY] [--server-cpus 3]
  [--server PATH] [-- SERVER_ARG...]
"""

import argparse
import ctypes
import http.client
import json
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from widget_server import send, start, status_kib

GROUP, VERSION, PLURAL, NAMESPACE = "example.test", "v1", "widgets", "default"
WIDGETS = "/apis/%s/%s/namespaces/%s/%s" % (GROUP, VERSION, NAMESPACE, PLURAL)
WATCH_SECONDS = 25
GET_TIMEOUT = 10.0
CPU_GOAL_US = 15.0
PATCH_GOAL_RATIO = 3.0
RSS_GOAL_KIB = 10 * 1024
HEADS_GOAL_RATIO = 1.05
WATCH_PROCESSES = 8


def http_watch(ctx, saw):
    conn = http.client.HTTPConnection(ctx["host"], ctx["port"], timeout=WATCH_SECONDS + 20)
    conn.request("GET", "%s?watch=1&timeoutSeconds=%d" % (WIDGETS, WATCH_SECONDS))
    resp = conn.getresponse()
    if resp.status != 200:
        return resp.status
    for line in resp:
        event = json.loads(line)
        if event["type"] == "MODIFIED":
            meta = event["object"]["metadata"]
            if saw(meta["name"], meta["resourceVersion"]):
                break
    conn.close()
    return 200


def die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def kubectl_watch(ctx, saw):
    proc = subprocess.Popen(
        ["kubectl", "--kubeconfig", ctx["kubeconfig"], "get", PLURAL, "-n", NAMESPACE, "-w",
         "--watch-only", "--request-timeout", "%ds" % (WATCH_SECONDS + 20), "--no-headers",
         "-o", "custom-columns=NAME:.metadata.name,RV:.metadata.resourceVersion"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        env=dict(os.environ, HOME=ctx["work"]), preexec_fn=die_with_parent)
    done = False
    try:
        for line in proc.stdout:
            name, rv = line.split()
            if saw(name, rv):
                done = True
                break
    finally:
        proc.kill()
    code = proc.wait()
    return 0 if done else code


def python_watch(ctx, saw):
    import kubernetes
    w = kubernetes.watch.Watch()
    for event in w.stream(ctx["api"].list_namespaced_custom_object, GROUP, VERSION, NAMESPACE,
                          PLURAL, timeout_seconds=WATCH_SECONDS,
                          _request_timeout=WATCH_SECONDS + 20):
        if event["type"] == "MODIFIED":
            meta = event["object"]["metadata"]
            if saw(meta["name"], meta["resourceVersion"]):
                w.stop()
    return 200


WATCH = {"http": http_watch, "kubectl": kubectl_watch, "python": python_watch}


def watch_worker(kind, ids, ctx, expected, queue):
    """Runs the watchers `ids` on threads of this process; reports to `queue` when each first
    sees the probe change and, at its end, the writes it saw."""
    if kind == "python":
        import kubernetes
        ctx["api"] = kubernetes.client.CustomObjectsApi(
            kubernetes.config.new_client_from_config(config_file=ctx["kubeconfig"]))
        ctx["api"].api_client.rest_client.pool_manager.connection_pool_kw["maxsize"] = len(ids)

    def run(i):
        seen, probed = [], [False]

        def saw(name, rv):
            if name == "probe":
                if not probed[0]:
                    probed[0] = True
                    queue.put(("probe", i))
                return False
            if not name.startswith("w"):
                return False
            seen.append(rv)
            return len(seen) >= expected

        try:
            status = WATCH[kind](ctx, saw)
        except Exception as e:  # each client raises its own errors: report, do not hide
            status = "error: %s" % e
        queue.put(("done", i, status, seen))

    threads = [threading.Thread(target=run, args=(i,)) for i in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Reports:
    """What the watcher processes report, read on a thread of this one."""

    def __init__(self, queue):
        self.queue = queue
        self.probed, self.done = set(), {}
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            msg = self.queue.get()
            with self.cond:
                if msg[0] == "probe":
                    self.probed.add(msg[1])
                else:
                    self.done[msg[1]] = (msg[2], msg[3])
                self.cond.notify_all()

    def wait(self, predicate, deadline):
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(host, port, method, path, body=None, content_type="application/json"):
    """Seconds a request takes on a fresh connection, or None when it times out."""
    began = time.monotonic()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=GET_TIMEOUT)
        send(conn, method, path, body, content_type)
        conn.close()
    except (OSError, http.client.HTTPException):
        return None
    return time.monotonic() - began


def timed_get(host, port):
    return timed(host, port, "GET", "/version")


def timed_patch(host, port):
    return timed(host, port, "PATCH", WIDGETS + "/single", {"spec": {"size": time.monotonic_ns()}},
                 "application/merge-patch+json")


def fmt_seconds(s):
    return "timed out (>%.0f s)" % GET_TIMEOUT if s is None else "%.1f ms" % (s * 1000)


def in_order(rvs):
    """True when every resourceVersion comes once, each after the one before."""
    return all(int(a) < int(b) for a, b in zip(rvs, rvs[1:]))


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def widget(name, args):
    meta = {"name": name}
    if args.object_bytes:
        meta["annotations"] = {"bench/padding": "x" * args.object_bytes}
    return {"apiVersion": "%s/%s" % (GROUP, VERSION), "kind": "Widget", "metadata": meta,
            "spec": {"size": 0}}


def start_pinned(args, work):
    """Starts the server on --server-cpus (its threads inherit the mask) and moves this process,
    and so the watcher processes it forks, to the other cores."""
    if not args.server_cpus:
        return start(args.server, work, args.server_args, stderr=subprocess.PIPE)
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, args.server_cpus)
    try:
        started = start(args.server, work, args.server_args, stderr=subprocess.PIPE)
    finally:
        os.sched_setaffinity(0, mine - args.server_cpus or mine)
    return started


def run_watches(args, count):
    """One run with COUNT watches; answers what it measured, or None when a watcher missed."""
    work = tempfile.mkdtemp(prefix="trelvix-devserver-watches-")
    server = None
    procs = []
    try:
        server, host, port, kubeconfig = start_pinned(args, work)
        conn = http.client.HTTPConnection(host, port)
        names = ["w%d" % i for i in range(args.writers)] + ["probe", "single"]
        for name in names:
            send(conn, "POST", WIDGETS, widget(name, args))
        # Watchers in processes of their own, so that reading hundreds of streams does not
        # slow the writers down.
        ctx = {"host": host, "port": port, "kubeconfig": kubeconfig, "work": work}
        queue = multiprocessing.get_context("fork").Queue()
        reports = Reports(queue)
        per = max(1, -(-count // WATCH_PROCESSES))
        for first in range(0, count, per):
            p = multiprocessing.get_context("fork").Process(
                target=watch_worker, daemon=True,
                args=(args.watcher, range(first, min(count, first + per)), ctx,
                      args.writers * args.patches, queue))
            p.start()
            procs.append(p)

        # Which watches are open: the ones that deliver a change made now. A client that
        # lists first opens its watch a moment later, so the change is made again each second.
        opened_deadline = time.monotonic() + 10
        while count:
            send(conn, "PATCH", WIDGETS + "/probe", {"spec": {"size": time.monotonic_ns()}},
                 "application/merge-patch+json")
            step = min(opened_deadline, time.monotonic() + 1)
            if reports.wait(lambda: len(reports.probed) == count, step):
                break
            if time.monotonic() >= opened_deadline:
                break
        opened = len(reports.probed)

        get_before = timed_get(host, port)
        patch_before = timed_patch(host, port)
        written = [[] for _ in range(args.writers)]

        def write(i):
            c = http.client.HTTPConnection(host, port)
            for n in range(1, args.patches + 1):
                obj = json.loads(send(c, "PATCH", "%s/w%d" % (WIDGETS, i), {"spec": {"size": n}},
                                      "application/merge-patch+json"))
                written[i].append(obj["metadata"]["resourceVersion"])

        cpu_began = cpu_seconds(server.pid)
        began = time.monotonic()
        writers = [threading.Thread(target=write, args=(i,)) for i in range(args.writers)]
        for t in writers:
            t.start()
        get_during = timed_get(host, port)
        patches_during = []
        while any(t.is_alive() for t in writers):
            patches_during.append(timed_patch(host, port))
        for t in writers:
            t.join()
        write_seconds = time.monotonic() - began

        every = set(rv for rvs in written for rv in rvs)
        reports.wait(lambda: len(reports.done) == count, time.monotonic() + WATCH_SECONDS + 25)
        cpu = cpu_seconds(server.pid) - cpu_began
        with reports.cond:
            results = dict(reports.done)
        complete = sum(1 for status, seen in results.values()
                       if len(seen) == len(every) and set(seen) == every and in_order(seen))
        missed = [len(every - set(seen)) for status, seen in results.values()]
        missed = sorted([m for m in missed if m] + [len(every)] * (count - len(results)))
        twice = sum(1 for _, seen in results.values() if len(set(seen)) != len(seen))
        disordered = sum(1 for _, seen in results.values() if not in_order(seen))
        errors = sorted(set(str(status) for status, _ in results.values() if status not in (0, 200)))
        stderr = ""
    finally:
        for p in procs:
            p.kill()
            p.join()
        if server is not None:
            server.terminate()
            try:
                _, stderr = server.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                stderr = ""
        shutil.rmtree(work, ignore_errors=True)
    patch_during = median(patches_during)
    slowest = None if None in patches_during else max(patches_during, default=None)
    print("%d %s watches: %d delivered the probe; %d x %d merge patches in %.1f s; GET %s and "
          "PATCH %s before the writes, %s and %s (median of %d, slowest %s) during them; %d of "
          "%d watchers saw all %d events once and in order; server CPU %.2f s over the writes"
          % (count, args.watcher, opened, args.writers, args.patches, write_seconds,
             fmt_seconds(get_before), fmt_seconds(patch_before), fmt_seconds(get_during),
             fmt_seconds(patch_during), len(patches_during), fmt_seconds(slowest), complete,
             count, len(every), cpu),
          flush=True)
    if missed:
        print("  the others missed %d to %d events" % (missed[0], missed[-1]), flush=True)
    if twice or disordered:
        print("  %d saw an event twice, %d out of order" % (twice, disordered), flush=True)
    for e in errors[:3]:
        print("  watcher: %s" % e, flush=True)
    for line in (stderr or "").splitlines()[:3]:
        print("  server: " + line, flush=True)
    if complete != count:
        return None
    return {"cpu": cpu, "events": len(every), "patch": patch_during}


def report_against(base, run, count):
    """The figures of a run with COUNT watches against the baseline without watches; True when
    they meet the goals."""
    per = (run["cpu"] - base["cpu"]) / (run["events"] * count) * 1e6
    ratio = run["patch"] / base["patch"] if base["patch"] and run["patch"] else float("inf")
    met = per <= CPU_GOAL_US and ratio <= PATCH_GOAL_RATIO
    print("  %d watches: server CPU %.1f us per event per watch (goal at most %.0f); PATCH "
          "during the writes %.1fx its time with no watches (goal at most %.0fx)%s"
          % (count, per, CPU_GOAL_US, ratio, PATCH_GOAL_RATIO,
             "" if count == 500 else "; the goals are set at 500"), flush=True)
    return met or count != 500


def read_answer(reader, what):
    """Reads one 200 answer of known length, or fails the bench."""
    if not reader.readline().startswith(b"HTTP/1.1 200"):
        raise SystemExit("%s: not 200" % what)
    length = 0
    while True:
        line = reader.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    reader.read(length)


def run_requests(args):
    work = tempfile.mkdtemp(prefix="trelvix-devserver-requests-")
    server = None
    try:
        server, host, port, _ = start(args.server, work, args.server_args, stderr=subprocess.PIPE)
        # A raw socket and one request line reused: the client costs little next to the server.
        sock = socket.create_connection((host, port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b"GET /version HTTP/1.1\r\nHost: bench\r\n\r\n"
        reader = sock.makefile("rb")
        marks = {}
        began = time.monotonic()
        for n in range(1, args.requests + 1):
            sock.sendall(request)
            read_answer(reader, "request %d" % n)
            if n == args.checkpoint or n == args.requests:
                marks[n] = status_kib(server.pid, "VmRSS")
        seconds = time.monotonic() - began
        sock.close()
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    first, last = marks[args.checkpoint], marks[args.requests]
    met = last - first <= RSS_GOAL_KIB
    print("%d kept-alive GETs in %.1f s: resident %.1f MiB after %d, %.1f MiB after %d; goal "
          "within 10 MiB: %s" % (args.requests, seconds, first / 1024, args.checkpoint,
                                 last / 1024, args.requests, "met" if met else "missed"),
          flush=True)
    return met


# The heads these clients send, byte for byte as they send them (kubectl's with the bearer token
# it sends over TLS).
CLIENT_HEADS = {
    "kubectl": b"GET " + WIDGETS.encode() + b"?limit=500 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"User-Agent: kubectl/v1.32.4 (linux/amd64) kubernetes/4cb5f07\r\n"
               b"Accept: application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;"
               b"v=v1beta1;g=meta.k8s.io,application/json\r\nAuthorization: Bearer bench\r\n"
               b"Kubectl-Command: kubectl get\r\n"
               b"Kubectl-Session: 7f4fff44-51a1-4a31-b49f-ef61186f91ca\r\n"
               b"Accept-Encoding: gzip\r\n\r\n",
    "python": b"GET " + WIDGETS.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Accept-Encoding: identity\r\nAccept: application/json\r\n"
              b"User-Agent: OpenAPI-Generator/22.6.0/python\r\nauthorization: Bearer bench\r\n"
              b"Content-Type: application/json\r\n\r\n",
    "curl": b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\n"
            b"Accept: */*\r\nAuthorization: Bearer bench\r\n\r\n",
}


def heads_cost(args, binary):
    """The server's CPU microseconds per request of each client head."""
    work = tempfile.mkdtemp(prefix="trelvix-devserver-heads-")
    server = None
    try:
        server, host, port, _ = start_pinned(argparse.Namespace(**{**vars(args), "server": binary}),
                                             work)
        out = {}
        for name, head in CLIENT_HEADS.items():
            sock = socket.create_connection((host, port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            reader = sock.makefile("rb")
            for n in range(500 + args.head_requests):
                if n == 500:
                    began = cpu_seconds(server.pid)
                sock.sendall(head)
                read_answer(reader, name)
            out[name] = (cpu_seconds(server.pid) - began) / args.head_requests * 1e6
            sock.close()
        return out
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


def run_heads(args):
    binaries = [args.server] + ([args.against] if args.against else [])
    costs = {b: [] for b in binaries}
    for r in range(args.rounds):
        for b in binaries if r % 2 == 0 else binaries[::-1]:
            costs[b].append(heads_cost(args, b))
    met = True
    for name in CLIENT_HEADS:
        medians = [sorted(c[name] for c in costs[b])[len(costs[b]) // 2] for b in binaries]
        line = "%-8s %.1f us per request" % (name, medians[0])
        if args.against:
            ratio = medians[0] / medians[1]
            met = met and ratio <= HEADS_GOAL_RATIO
            line += " against %.1f: %.3fx (goal at most %.2fx)" % (medians[1], ratio,
                                                                  HEADS_GOAL_RATIO)
        print(line, flush=True)
    return met


def floor_reader(port, count):
    def read(sock):
        while sock.recv(1 << 20):
            pass

    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    threads = [threading.Thread(target=read, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def write_floor(size, count, writes, writer_cpus):
    """CPU microseconds of this process per send of SIZE bytes, to COUNT sockets in turn, the
    readers forked onto the cores outside WRITER_CPUS."""
    mine = os.sched_getaffinity(0)
    listener = socket.create_server(("127.0.0.1", 0), backlog=count)
    port = listener.getsockname()[1]
    per = max(1, -(-count // WATCH_PROCESSES))
    readers = []
    try:
        if writer_cpus:
            os.sched_setaffinity(0, mine - writer_cpus or mine)
        for first in range(0, count, per):
            p = multiprocessing.get_context("fork").Process(
                target=floor_reader, args=(port, min(per, count - first)), daemon=True)
            p.start()
            readers.append(p)
        if writer_cpus:
            os.sched_setaffinity(0, writer_cpus)
        socks = [listener.accept()[0] for _ in range(count)]
        data = b"x" * size
        began = resource.getrusage(resource.RUSAGE_SELF)
        for n in range(writes):
            socks[n % count].sendall(data)
        ended = resource.getrusage(resource.RUSAGE_SELF)
        for s in socks:
            s.close()
        for p in readers:
            p.join()
    finally:
        os.sched_setaffinity(0, mine)
        listener.close()
    cpu = (ended.ru_utime - began.ru_utime) + (ended.ru_stime - began.ru_stime)
    return cpu / writes * 1e6


def run_floor(args):
    size = args.object_bytes + 250
    for count in [1] + [int(c) for c in args.counts.split(",") if int(c) > 1]:
        writes = max(20000, 40 * count) if size < 8192 else max(5000, 10 * count)
        us = write_floor(size, count, writes, args.server_cpus)
        print("one write of %d bytes to %s: %.1f us of CPU"
              % (size, "a socket read as it comes" if count == 1 else
                 "each of %d sockets in turn, each waking its reader" % count, us), flush=True)
    return True


def cpus(text):
    """The cores of a list such as 0,1 or 0-3."""
    out = []
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1)
    return out


def main():
    argv = sys.argv[1:]
    server_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, server_args = argv[:at], argv[at + 1:]
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("mode", choices=["watches", "floor", "requests", "heads"])
    ap.add_argument("--server", help="the server binary (default: the build's)")
    ap.add_argument("--counts", default="70,100,500")
    ap.add_argument("--watcher", choices=["http", "kubectl", "python"], default="http")
    ap.add_argument("--writers", type=int, default=4)
    ap.add_argument("--patches", type=int, default=150)
    ap.add_argument("--requests", type=int, default=1000000)
    ap.add_argument("--checkpoint", type=int, default=100000)
    ap.add_argument("--head-requests", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--against", help="another server binary to set the heads' cost against")
    ap.add_argument("--object-bytes", type=int, default=0)
    ap.add_argument("--server-cpus", default="",
                    help="cores for the server (e.g. 0,1); the watchers get the others")
    args = ap.parse_args(argv)
    args.server_args = server_args
    if args.server is None:
        args.server = os.path.join(args.build, "devserver/trelvix-devserver")
    if args.mode == "requests":
        return 0 if run_requests(args) else 1
    args.server_cpus = set(cpus(args.server_cpus))
    if args.mode == "floor":
        return 0 if run_floor(args) else 1
    if args.mode == "heads":
        return 0 if run_heads(args) else 1
    base = run_watches(args, 0)
    if base is None:
        return 1
    ok = True
    for count in [int(c) for c in args.counts.split(",") if int(c) > 0]:
        run = run_watches(args, count)
        ok = run is not None and report_against(base, run, count) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
