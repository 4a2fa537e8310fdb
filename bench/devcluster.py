"""The development API server and the controller as processes, for the end-to-end benchmarks."""

import http.client
import json
import os
import select
import signal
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


def wait_for_links(ctl, data, want, poll):
    """Waits until `want` node links exist under data/nodes."""
    nodes = os.path.join(data, "nodes")
    while True:
        if ctl.poll() is not None:
            raise SystemExit("the controller ended with %d" % ctl.returncode)
        if os.path.isdir(nodes) and len(os.listdir(nodes)) >= want:
            return
        time.sleep(poll)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stop(procs, timeout):
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
