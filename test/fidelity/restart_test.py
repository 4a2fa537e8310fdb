"""The controller (the trelvix binary) across restarts of the trelvix-devserver process: a
fresh store, a store kept with --state, and a state file older than what the controller saw
(so the server has not reached the controller's resourceVersion). In every case the
controller must list again and take on the objects created after the restart."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess, free_port, wait_until  # noqa: E402

DEVSERVER = os.environ.get("TRELVIX_DEVSERVER", "")
CONTROLLER = os.environ.get("TRELVIX_BINARY", "")
SOURCE = os.environ.get("TRELVIX_SOURCE_DIR", "")
CRD = os.path.join(SOURCE, "deploy", "crd-divoz.yaml")
FINALIZER = "orvel.corvane.io/trelvix"
NEW_OBJECTS = 30


def divoz(name):
    return {"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz",
            "metadata": {"name": name, "namespace": "default"},
            "instance": {"actual": name, "uid": "u-" + name,
                         "clusters": [{"name": "c", "actual": name + "-c", "uid": "u-c-" + name,
                                       "nodes": [{"actual": name + "-0", "uid": "u-n-" + name,
                                                  "fqdn": name + "-0", "ip": "10.0.0.1"}]}]}}


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trelvix-restart-")
        self.address = "127.0.0.1:%d" % free_port()
        self.data = os.path.join(self.dir, "data")
        self.server = None
        self.controller = None

    def tearDown(self):
        if self.controller and self.controller.poll() is None:
            self.controller.terminate()
            self.controller.wait(timeout=20)
        if self.server:
            self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_server(self, state=None):
        self.server = DevServerProcess(DEVSERVER, CRD, address=self.address, state=state,
                                       workdir=self.dir)

    def stop_server(self):
        self.assertEqual(self.server.stop(), 0)

    def start_controller(self):
        self.log = open(os.path.join(self.dir, "trelvix.log"), "w")
        self.addCleanup(self.log.close)
        self.controller = subprocess.Popen(
            [CONTROLLER, "--kubeconfig", self.server.kubeconfig, "--output-data-dir", self.data,
             "--metrics-address", "127.0.0.1:0", "--health-address", "127.0.0.1:0",
             "--log-format", "json", "--log-level", "debug"],
            stdout=self.log, stderr=subprocess.STDOUT, env={"PATH": "/usr/bin:/bin"})

    def kubectl(self, *args, stdin=None):
        env = self.server.env()
        cmd = ["kubectl", "--cache-dir", os.path.join(self.dir, "cache"), *args]
        r = subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, "%s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def create(self, names):
        items = {"apiVersion": "v1", "kind": "List", "items": [divoz(n) for n in names]}
        self.kubectl("create", "-f", "-", stdin=json.dumps(items))

    def objects(self):
        out = json.loads(self.kubectl("get", "divozes", "-o", "json"))
        return {o["metadata"]["name"]: o for o in out["items"]}

    def taken_on(self, names):
        """Every object has the finalizer and its node document link."""
        def done():
            objects = self.objects()
            for n in names:
                o = objects.get(n)
                if o is None or FINALIZER not in o["metadata"].get("finalizers", []):
                    return False
                if not os.path.islink(os.path.join(self.data, "nodes", n + "-0.yaml")):
                    return False
            return True
        return wait_until(done, timeout=90, step=0.2)

    def controller_log(self):
        with open(os.path.join(self.dir, "trelvix.log")) as f:
            return f.read()

    def lists(self):
        """How many full lists the controller has made."""
        n = 0
        for line in self.controller_log().splitlines():
            try:
                n += json.loads(line).get("msg") == "listed objects"
            except ValueError:
                pass
        return n

    def run_scenario(self, mode):
        state = os.path.join(self.dir, "state.json") if mode != "fresh" else None
        self.start_server(state)
        self.start_controller()
        self.create(["before"])
        self.assertTrue(self.taken_on(["before"]), self.controller_log())
        seen = self.objects()["before"]["metadata"]["resourceVersion"]

        if mode == "stale":
            # The server comes back from a state older than what the controller has seen.
            self.stop_server()
            shutil.copy(state, state + ".old")
            self.start_server(state)
            self.create(["while-%d" % i for i in range(5)])
            self.assertTrue(self.taken_on(["while-%d" % i for i in range(5)]))
            self.stop_server()
            shutil.copy(state + ".old", state)
        else:
            self.stop_server()
        lists = self.lists()
        self.start_server(state)
        if mode != "state":
            # Its version is older than the fresh store's first, or newer than the old state's
            # last: either way only a new list gets the controller on. Waiting for it also
            # keeps the old state's reused versions out of the way of its watch.
            self.assertTrue(wait_until(lambda: self.lists() > lists, timeout=60),
                            self.controller_log())

        after = self.objects()
        if mode == "fresh":
            self.assertEqual(after, {})
        else:
            self.assertEqual(after["before"]["metadata"]["resourceVersion"], seen)
        names = ["after-%d" % i for i in range(NEW_OBJECTS)]
        self.create(names)
        self.assertTrue(self.taken_on(names), self.controller_log())
        for n in names:
            self.assertGreater(int(self.objects()[n]["metadata"]["resourceVersion"]), int(seen))
        if mode != "fresh":
            # An object from before the restart still gets its finalizer released.
            self.kubectl("delete", "divoz", "before", "--timeout=60s")
            self.assertFalse(os.path.lexists(os.path.join(self.data, "nodes", "before-0.yaml")))

    def test_fresh_store(self):
        self.run_scenario("fresh")

    def test_state_kept(self):
        self.run_scenario("state")

    def test_state_older_than_the_controller(self):
        self.run_scenario("stale")


if __name__ == "__main__":
    if not shutil.which("kubectl") or not DEVSERVER or not CONTROLLER or not SOURCE:
        print("kubectl, the devserver or the controller binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
