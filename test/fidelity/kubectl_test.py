"""kubectl (the real client) against trelvix-devserver over TLS with a bearer token."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess, wait_until  # noqa: E402

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
TOKEN = "fidelity-token"

WIDGET = """apiVersion: example.test/v1
kind: Widget
metadata:
  name: {name}
  labels:
    app: "{app}"
spec:
  size: {size}
"""


class KubectlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD, token=TOKEN, tls=True)
        cls.files = tempfile.mkdtemp(prefix="trelvix-kubectl-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)
        code = cls.server.stop()
        assert code == 0, "devserver exited with %r on SIGTERM" % code

    def kubectl(self, *args, check=True, extra=()):
        cmd = ["kubectl", "--cache-dir", os.path.join(self.server.dir, "cache"), *extra, *args]
        r = subprocess.run(cmd, env=self.server.env(), capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            self.fail("%s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def write(self, name, app="a", size=1):
        path = os.path.join(self.files, name + ".yaml")
        with open(path, "w") as f:
            f.write(WIDGET.format(name=name, app=app, size=size))
        return path

    def get(self, name):
        return json.loads(self.kubectl("get", "widget", name, "-o", "json").stdout)

    def test_create_then_apply_twice(self):
        path = self.write("applied", size=1)
        self.assertIn("created", self.kubectl("create", "-f", path).stdout)
        self.assertIn("configured", self.kubectl("apply", "-f", path).stdout)
        self.assertIn("unchanged", self.kubectl("apply", "-f", path).stdout)
        first = self.get("applied")
        self.assertEqual(first["metadata"]["generation"], 1)
        self.assertIn("kubectl.kubernetes.io/last-applied-configuration",
                      first["metadata"]["annotations"])

        self.write("applied", size=2)
        self.assertIn("configured", self.kubectl("apply", "-f", path).stdout)
        second = self.get("applied")
        self.assertEqual(second["spec"]["size"], 2)
        self.assertEqual(second["metadata"]["generation"], 2)
        self.assertEqual(second["metadata"]["uid"], first["metadata"]["uid"])
        self.assertGreater(int(second["metadata"]["resourceVersion"]),
                           int(first["metadata"]["resourceVersion"]))

    def test_patch_merge_and_short_name(self):
        self.kubectl("create", "-f", self.write("patched"))
        self.kubectl("patch", "widget", "patched", "--type", "merge",
                     "-p", '{"spec":{"color":"blue"}}')
        self.assertEqual(self.get("patched")["spec"], {"size": 1, "color": "blue"})
        names = self.kubectl("get", "wd", "-o", "name").stdout.split()
        self.assertIn("widget.example.test/patched", names)

    def test_delete_waits_for_finalizer(self):
        self.kubectl("create", "-f", self.write("final"))
        self.kubectl("patch", "widget", "final", "--type", "merge",
                     "-p", '{"metadata":{"finalizers":["example.test/hold"]}}')
        self.assertIn("deleted", self.kubectl("delete", "widget", "final", "--wait=false").stdout)
        held = self.get("final")
        self.assertIn("deletionTimestamp", held["metadata"])
        self.assertEqual(held["metadata"]["deletionGracePeriodSeconds"], 0)
        self.kubectl("patch", "widget", "final", "--type", "merge",
                     "-p", '{"metadata":{"finalizers":null}}')
        r = self.kubectl("get", "widget", "final", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('Error from server (NotFound): widgets.example.test "final" not found',
                      r.stderr)

    def test_watch_sees_changes(self):
        self.kubectl("create", "-f", self.write("watched"))
        cmd = ["kubectl", "--cache-dir", os.path.join(self.server.dir, "cache"), "get", "widgets",
               "--watch", "--output-watch-events", "-o", "json", "--request-timeout", "20s"]
        proc = subprocess.Popen(cmd, env=self.server.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        decoder = json.JSONDecoder()
        text, events = "", []

        def read_events(until):
            nonlocal text
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not until():
                ready, _, _ = select.select([proc.stdout], [], [], 0.5)
                if not ready:
                    continue
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                text += chunk.decode()
                while True:
                    text = text.lstrip()
                    try:
                        event, end = decoder.raw_decode(text)
                    except ValueError:
                        break
                    events.append((event["type"], event["object"]["metadata"]["name"]))
                    text = text[end:]

        try:
            read_events(lambda: ("ADDED", "watched") in events)  # listed, then watching
            self.kubectl("patch", "widget", "watched", "--type", "merge",
                         "-p", '{"spec":{"size":7}}')
            self.kubectl("delete", "widget", "watched")
            read_events(lambda: ("DELETED", "watched") in events)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()
        mine = [e for e in events if e[1] == "watched"]
        self.assertEqual(mine, [("ADDED", "watched"), ("MODIFIED", "watched"),
                                ("DELETED", "watched")])

    def test_selectors_and_chunks(self):
        for name, app in (("sel-a", "x"), ("sel-b", "y"), ("sel-c", "x")):
            self.kubectl("create", "-f", self.write(name, app=app))
        by_label = self.kubectl("get", "widgets", "-l", "app=x", "-o", "name").stdout.split()
        self.assertEqual(sorted(by_label), ["widget.example.test/sel-a", "widget.example.test/sel-c"])
        by_field = self.kubectl("get", "widgets", "--field-selector", "metadata.name=sel-b",
                                "-o", "name").stdout.split()
        self.assertEqual(by_field, ["widget.example.test/sel-b"])
        chunked = self.kubectl("get", "widgets", "--all-namespaces", "--chunk-size", "1",
                               "-o", "name").stdout.split()
        self.assertTrue({"widget.example.test/sel-a", "widget.example.test/sel-b",
                         "widget.example.test/sel-c"} <= set(chunked))

    def test_errors_reach_kubectl_as_statuses(self):
        path = self.write("conflicted")
        self.kubectl("create", "-f", path)
        r = self.kubectl("create", "-f", path, check=False)
        self.assertIn('widgets.example.test "conflicted" already exists', r.stderr)

        stale = self.get("conflicted")
        self.kubectl("patch", "widget", "conflicted", "--type", "merge", "-p", '{"spec":{"size":3}}')
        stale_path = os.path.join(self.files, "stale.json")
        with open(stale_path, "w") as f:
            json.dump(stale, f)
        r = self.kubectl("replace", "-f", stale_path, check=False)
        self.assertIn('Operation cannot be fulfilled on widgets.example.test "conflicted": the '
                      "object has been modified; please apply your changes to the latest "
                      "version and try again", r.stderr)

        r = self.kubectl("get", "widgets", check=False, extra=("--token", "wrong"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Unauthorized", r.stderr)

    def test_namespaces(self):
        self.assertIn("namespace/default", self.kubectl("get", "ns", "-o", "name").stdout.split())
        self.kubectl("create", "namespace", "team-a")  # sent as protobuf
        self.kubectl("create", "-f", self.write("in-team"), "-n", "team-a")
        r = self.kubectl("create", "-f", self.write("nowhere"), "-n", "missing", check=False)
        self.assertIn('namespaces "missing" not found', r.stderr)
        self.assertEqual(self.kubectl("get", "widgets", "-n", "team-a", "-o", "name").stdout.split(),
                         ["widget.example.test/in-team"])
        self.kubectl("delete", "namespace", "team-a")
        r = self.kubectl("get", "widget", "in-team", "-n", "team-a", check=False)
        self.assertIn('namespaces "team-a" not found', r.stderr)  # kubectl asks after a 404
        r = self.kubectl("delete", "namespace", "default", check=False)
        self.assertIn("this namespace may not be deleted", r.stderr)


if __name__ == "__main__":
    if not shutil.which("kubectl") or not BINARY:
        print("kubectl or the devserver binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
