#!/usr/bin/python3
"""Time from process start to all node documents written, and resident memory at rest.

Starts trelvix-devserver with the Divoz CRD, creates OBJECTS objects of NODES nodes each,
starts trelvix against it, waits until every link exists, then waits REST seconds and reads
the controller's resident memory. Usage:

  bench/startup.py BUILD_DIR [--objects 1000] [--nodes 10] [--rest 3]
"""

import argparse
import http.client
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
        server = subprocess.Popen(
            [os.path.join(args.build, "devserver/trelvix-devserver"), "--address", "127.0.0.1:0",
             "--crd", os.path.join(ROOT, "deploy/crd-divoz.yaml"), "--kubeconfig", kubeconfig],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(server)
        ready, _, _ = select.select([server.stdout], [], [], 20)
        line = server.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            raise SystemExit("devserver did not start")
        host, port = line.split("//", 1)[1].strip().split(":")
        conn = http.client.HTTPConnection(host, int(port))
        for i in range(args.objects):
            conn.request("POST", "/apis/orvel.corvane.io/v1/namespaces/default/divozes",
                         body=json.dumps(divoz(i, args.nodes)), headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            if resp.status >= 300:
                raise SystemExit("create failed: %d" % resp.status)

        data = os.path.join(work, "data")
        want = args.objects * args.nodes
        start = time.monotonic()
        ctl = subprocess.Popen(
            [os.path.join(args.build, "cmd/trelvix/trelvix"), "--kubeconfig", kubeconfig,
             "--output-data-dir", data, "--metrics-address", "127.0.0.1:0",
             "--health-address", "127.0.0.1:0", "--log-level", "warning"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(ctl)
        nodes = os.path.join(data, "nodes")
        while True:
            if ctl.poll() is not None:
                raise SystemExit("the controller ended with %d" % ctl.returncode)
            if os.path.isdir(nodes) and len(os.listdir(nodes)) >= want:
                break
            time.sleep(0.01)
        elapsed = time.monotonic() - start
        time.sleep(args.rest)
        print("objects %d, nodes each %d: all %d documents written %.2f s after process start"
              % (args.objects, args.nodes, want, elapsed))
        print("resident memory at rest: %.1f MiB" % (rss_kib(ctl.pid) / 1024.0))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
