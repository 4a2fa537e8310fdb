"""The development API server with the Widget CRD, as the devserver benches start it, and a
plain-HTTP request that fails the bench on an error answer."""

import json
import os
import select
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(binary, work, server_args, stderr=subprocess.DEVNULL, crd=None):
    """Starts BINARY (with CRD, the Widget's by default); returns the process, its host and
    port, and its kubeconfig's path."""
    kubeconfig = os.path.join(work, "kubeconfig")
    server = subprocess.Popen(
        [binary, "--address", "127.0.0.1:0",
         "--crd", crd or os.path.join(ROOT, "devserver/testdata/widget-crd.yaml"),
         "--kubeconfig", kubeconfig] + server_args,
        stdout=subprocess.PIPE, stderr=stderr, text=True)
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
