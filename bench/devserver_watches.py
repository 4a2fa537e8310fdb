#!/usr/bin/python3
"""Many open watches and many requests against the development API server, as a user runs it.

Starts trelvix-devserver (the build's binary, or --server PATH) with the Widget CRD.

  watches: opens each count of watches given (`?watch=1&timeoutSeconds=25` on widgets, one
    connection each), checks which of them deliver a probe change, then times a plain GET on a
    fresh connection and WRITERS writers sending PATCHES merge patches each (every patch a
    change, so an event), one widget per writer, and times a GET again while the writes run.
    Prints the time of the writes, the GET latencies and how many watchers saw every event.
    Watchers are plain HTTP connections, kubectl get -w processes, or threads of the python3
    kubernetes client (--watcher http|kubectl|python).
  requests: sends REQUESTS small GETs on one kept-alive connection and prints the server's
    resident memory (VmRSS) after the first CHECKPOINT of them and after the last. Goal: the
    last within 10 MiB of the first.

Usage:
  bench/devserver_watches.py BUILD_DIR watches [--counts 70,100,500] [--watcher http]
  bench/devserver_watches.py BUILD_DIR requests [--requests 1000000] [--checkpoint 100000]
  [--server PATH] [-- SERVER_ARG...]
"""

import argparse
import http.client
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP, VERSION, PLURAL, NAMESPACE = "example.test", "v1", "widgets", "default"
WIDGETS = "/apis/%s/%s/namespaces/%s/%s" % (GROUP, VERSION, NAMESPACE, PLURAL)
WATCH_SECONDS = 25
GET_TIMEOUT = 10.0
RSS_GOAL_KIB = 10 * 1024


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(binary, work, server_args):
    kubeconfig = os.path.join(work, "kubeconfig")
    server = subprocess.Popen(
        [binary, "--address", "127.0.0.1:0",
         "--crd", os.path.join(ROOT, "devserver/testdata/widget-crd.yaml"),
         "--kubeconfig", kubeconfig] + server_args,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline() if ready else ""
    if not line.startswith("listening on "):
        server.kill()
        raise SystemExit("devserver did not start")
    host, port = line.split("//", 1)[1].strip().split(":")
    return server, host, int(port), kubeconfig


def send(conn, method, path, body=None, content_type="application/json"):
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": content_type})
    resp = conn.getresponse()
    answer = resp.read()
    if resp.status >= 300:
        raise SystemExit("%s %s: %d %s" % (method, path, resp.status, answer[:200]))
    return answer


class Watcher:
    """One watch; records the resourceVersion of every MODIFIED event it reads."""

    def __init__(self):
        self.seen = set()
        self.status = None
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)

    def saw(self, rv):
        with self.lock:
            self.seen.add(rv)
            self.changed.notify_all()

    def wait_for(self, rv, deadline):
        with self.lock:
            while rv not in self.seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True


def http_watch(host, port, watcher):
    try:
        conn = http.client.HTTPConnection(host, port, timeout=WATCH_SECONDS + 20)
        conn.request("GET", "%s?watch=1&timeoutSeconds=%d" % (WIDGETS, WATCH_SECONDS))
        resp = conn.getresponse()
        watcher.status = resp.status
        for line in resp:
            event = json.loads(line)
            if event["type"] == "MODIFIED":
                watcher.saw(event["object"]["metadata"]["resourceVersion"])
        conn.close()
    except (OSError, http.client.HTTPException, ValueError) as e:
        watcher.status = "error: %s" % e


def kubectl_watch(kubeconfig, watcher, procs):
    proc = subprocess.Popen(
        ["kubectl", "--kubeconfig", kubeconfig, "get", PLURAL, "-n", NAMESPACE, "-w",
         "--request-timeout", "%ds" % (WATCH_SECONDS + 20), "--no-headers",
         "-o", "custom-columns=RV:.metadata.resourceVersion"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(proc)
    for line in proc.stdout:
        watcher.saw(line.strip())
    watcher.status = proc.wait()


def python_watch(api, watcher):
    import kubernetes
    try:
        w = kubernetes.watch.Watch()
        for event in w.stream(api.list_namespaced_custom_object, GROUP, VERSION, NAMESPACE,
                              PLURAL, timeout_seconds=WATCH_SECONDS,
                              _request_timeout=WATCH_SECONDS + 20):
            if event["type"] == "MODIFIED":
                watcher.saw(event["object"]["metadata"]["resourceVersion"])
        watcher.status = 200
    except Exception as e:  # the client raises its own and urllib3's errors
        watcher.status = "error: %s" % e


def timed_get(host, port):
    """Seconds a GET /version takes on a fresh connection, or None when it times out."""
    began = time.monotonic()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=GET_TIMEOUT)
        send(conn, "GET", "/version")
        conn.close()
    except (OSError, http.client.HTTPException):
        return None
    return time.monotonic() - began


def fmt_seconds(s):
    return "timed out (>%.0f s)" % GET_TIMEOUT if s is None else "%.1f ms" % (s * 1000)


def run_watches(args, count):
    work = tempfile.mkdtemp(prefix="trelvix-devserver-watches-")
    server = None
    procs = []
    try:
        server, host, port, kubeconfig = start(args.server, work, args.server_args)
        conn = http.client.HTTPConnection(host, port)
        names = ["w%d" % i for i in range(args.writers)] + ["probe"]
        for name in names:
            send(conn, "POST", WIDGETS, {"apiVersion": "%s/%s" % (GROUP, VERSION),
                                         "kind": "Widget", "metadata": {"name": name},
                                         "spec": {"size": 0}})
        api = None
        if args.watcher == "python":
            import kubernetes
            api = kubernetes.client.CustomObjectsApi(
                kubernetes.config.new_client_from_config(config_file=kubeconfig))
            api.api_client.rest_client.pool_manager.connection_pool_kw["maxsize"] = count + 8
        watchers = [Watcher() for _ in range(count)]
        threads = []
        for w in watchers:
            if args.watcher == "http":
                target, targs = http_watch, (host, port, w)
            elif args.watcher == "kubectl":
                target, targs = kubectl_watch, (kubeconfig, w, procs)
            else:
                target, targs = python_watch, (api, w)
            t = threading.Thread(target=target, args=targs, daemon=True)
            t.start()
            threads.append(t)

        # Which watches are open: the ones that deliver a change made now. A client that
        # lists first (kubectl) opens its watch a moment later, so the probe is repeated.
        opened_deadline = time.monotonic() + 10
        probe_rv = None
        while True:
            probe_rv = json.loads(send(conn, "PATCH", WIDGETS + "/probe",
                                       {"spec": {"size": time.monotonic_ns()}},
                                       "application/merge-patch+json"))["metadata"][
                "resourceVersion"]
            step = min(opened_deadline, time.monotonic() + 1)
            if all(w.wait_for(probe_rv, step) for w in watchers):
                break
            if time.monotonic() >= opened_deadline:
                break
        opened = sum(1 for w in watchers if probe_rv in w.seen)

        get_before = timed_get(host, port)
        written = [[] for _ in range(args.writers)]
        get_during = [None]

        def write(i):
            c = http.client.HTTPConnection(host, port)
            for n in range(1, args.patches + 1):
                obj = json.loads(send(c, "PATCH", "%s/w%d" % (WIDGETS, i), {"spec": {"size": n}},
                                      "application/merge-patch+json"))
                written[i].append(obj["metadata"]["resourceVersion"])

        began = time.monotonic()
        writers = [threading.Thread(target=write, args=(i,)) for i in range(args.writers)]
        for t in writers:
            t.start()
        get_during[0] = timed_get(host, port)
        for t in writers:
            t.join()
        write_seconds = time.monotonic() - began

        every = [rv for rvs in written for rv in rvs]
        deadline = time.monotonic() + WATCH_SECONDS + 25
        for w in watchers:
            w.wait_for(every[-1], deadline)  # the last write's event, then the rest are checked
        complete = sum(1 for w in watchers if all(rv in w.seen for rv in every))
        stderr = ""
    finally:
        for p in procs:
            p.kill()
        if server is not None:
            server.terminate()
            try:
                _, stderr = server.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                stderr = ""
        shutil.rmtree(work, ignore_errors=True)
    print("%d %s watches: %d delivered the probe; %d x %d merge patches in %.1f s; GET %s before "
          "the writes, %s during them; %d of %d watchers saw all %d events"
          % (count, args.watcher, opened, args.writers, args.patches, write_seconds,
             fmt_seconds(get_before), fmt_seconds(get_during[0]), complete, count, len(every)),
          flush=True)
    for line in (stderr or "").splitlines()[:3]:
        print("  server: " + line, flush=True)
    return complete == count


def run_requests(args):
    work = tempfile.mkdtemp(prefix="trelvix-devserver-requests-")
    server = None
    try:
        server, host, port, _ = start(args.server, work, args.server_args)
        # A raw socket and one request line reused: the client costs little next to the server.
        sock = socket.create_connection((host, port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b"GET /version HTTP/1.1\r\nHost: bench\r\n\r\n"
        reader = sock.makefile("rb")
        marks = {}
        began = time.monotonic()
        for n in range(1, args.requests + 1):
            sock.sendall(request)
            if not reader.readline().startswith(b"HTTP/1.1 200"):
                raise SystemExit("request %d: not 200" % n)
            length = 0
            while True:
                line = reader.readline()
                if line in (b"\r\n", b""):
                    break
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            reader.read(length)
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


def main():
    argv = sys.argv[1:]
    server_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, server_args = argv[:at], argv[at + 1:]
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("mode", choices=["watches", "requests"])
    ap.add_argument("--server", help="the server binary (default: the build's)")
    ap.add_argument("--counts", default="70,100,500")
    ap.add_argument("--watcher", choices=["http", "kubectl", "python"], default="http")
    ap.add_argument("--writers", type=int, default=4)
    ap.add_argument("--patches", type=int, default=150)
    ap.add_argument("--requests", type=int, default=1000000)
    ap.add_argument("--checkpoint", type=int, default=100000)
    args = ap.parse_args(argv)
    args.server_args = server_args
    if args.server is None:
        args.server = os.path.join(args.build, "devserver/trelvix-devserver")
    if args.mode == "requests":
        return 0 if run_requests(args) else 1
    ok = True
    for count in [int(c) for c in args.counts.split(",")]:
        ok = run_watches(args, count) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
