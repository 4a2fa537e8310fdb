"""The development API server and the controller as processes, for the end-to-end benchmarks."""

import http.client
import json
import os
import select
import signal
import struct
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIVOZES = "/apis/orvel.corvane.io/v1/namespaces/default/divozes"


def start_devserver(build, kubeconfig, procs):
    """Starts trelvix-devserver with the Divoz CRD; returns a connection to it."""
    server = subprocess.Popen(
        [os.path.join(build, "devserver/trelvix-devserver"), "--address", "127.0.0.1:0",
         "--crd", os.path.join(ROOT, "deploy/crd-divoz.yaml"), "--kubeconfig", kubeconfig],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(server)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline() if ready else ""
    if not line.startswith("listening on "):
        raise SystemExit("devserver did not start")
    host, port = line.split("//", 1)[1].strip().split(":")
    return http.client.HTTPConnection(host, int(port))


def reconnect(conn):
    """A fresh connection to the server of `conn`: the server closes a kept-alive connection
    left idle past its keep-alive timeout (30 s), as one is while a large start-up runs."""
    conn.close()
    return http.client.HTTPConnection(conn.host, conn.port)


def create(conn, objects):
    for obj in objects:
        conn.request("POST", DIVOZES, body=json.dumps(obj),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        if resp.status >= 300:
            raise SystemExit("create failed: %d" % resp.status)


def start_controller(build, kubeconfig, data, procs, env=None, log=None, level="warning"):
    """With `log` (an open file) the controller writes JSON log lines at `level` to it."""
    args = [os.path.join(build, "cmd/trelvix/trelvix"), "--kubeconfig", kubeconfig,
            "--output-data-dir", data, "--metrics-address", "127.0.0.1:0",
            "--health-address", "127.0.0.1:0", "--log-level", level]
    if log is not None:
        args += ["--log-format", "json"]
    out = log if log is not None else subprocess.DEVNULL
    ctl = subprocess.Popen(args, stdout=out, stderr=out, env=env)
    procs.append(ctl)
    return ctl


class _LinkEvents:
    """Names moved into a directory, as inotify reports them (through libc: the standard
    library has no binding); None from open() where inotify is not to be had."""

    IN_MOVED_TO = 0x80
    IN_Q_OVERFLOW = 0x4000
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000

    @classmethod
    def open(cls, path):
        try:
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(cls.IN_NONBLOCK | cls.IN_CLOEXEC)
        except (OSError, AttributeError):
            return None
        if fd < 0:
            return None
        if libc.inotify_add_watch(fd, os.fsencode(path), cls.IN_MOVED_TO) < 0:
            os.close(fd)
            return None
        return cls(fd)

    def __init__(self, fd):
        self.fd = fd
        self.overflowed = False

    def read(self, timeout):
        """The names moved in since the last call, waiting up to `timeout` for the first."""
        names = []
        if not select.select([self.fd], [], [], timeout)[0]:
            return names
        while True:
            try:
                buf = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                return names
            at = 0
            while at < len(buf):
                _, mask, _, size = struct.unpack_from("iIII", buf, at)
                name = buf[at + 16:at + 16 + size].rstrip(b"\0")
                at += 16 + size
                if mask & self.IN_Q_OVERFLOW:
                    self.overflowed = True
                elif name:
                    names.append(name)

    def close(self):
        os.close(self.fd)


def wait_for_links(ctl, data, want, poll):
    """Waits until `want` node links exist under data/nodes. The links are counted as the
    kernel reports them renamed into place, not by listing the directory: a listing of
    100,000 entries every few milliseconds takes a core and the directory's lock from the
    controller. The directory is listed once, after the watch is set, for the links made
    before; without inotify (or when its queue overflowed) listings are spaced so that they
    take at most a twentieth of the time."""
    nodes = os.path.join(data, "nodes")

    def running():
        if ctl.poll() is not None:
            raise SystemExit("the controller ended with %d" % ctl.returncode)

    while not os.path.isdir(nodes):
        running()
        time.sleep(poll)
    events = _LinkEvents.open(nodes)
    try:
        seen = set()
        listed = False
        pause = poll
        while True:
            running()
            if events is None or events.overflowed or not listed:
                # Links are only renamed into place, never removed, while the controller
                # starts: the names listed and the names reported make the count.
                began = time.monotonic()
                seen.update(os.fsencode(n) for n in os.listdir(nodes))
                pause = max(poll, 20 * (time.monotonic() - began))
                listed = True
                if events is not None and events.overflowed:
                    events.close()
                    events = None
            if len(seen) >= want:
                return
            if events is None:
                time.sleep(pause)
            else:
                seen.update(events.read(poll))
    finally:
        if events is not None:
            events.close()


def log_lines(log_path):
    """The controller's JSON log lines, passing over any that are not JSON."""
    with open(log_path) as f:
        for text in f:
            try:
                yield json.loads(text)
            except ValueError:
                continue


def metrics_port(log_path):
    """The metrics port the controller logged at start, or None."""
    for line in log_lines(log_path):
        if "metrics-port" in line:
            return line["metrics-port"]
    return None


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system CPU seconds of the process so far, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def stop(procs, timeout):
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
