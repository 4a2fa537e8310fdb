"""kubectl against trelvix-devserver serving the Divoz CRD: server dry runs, explain, and the
schema's pruning and validation as a real API server applies them."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess  # noqa: E402

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
SOURCE = os.environ.get("TRELVIX_SOURCE_DIR", "")
CRD = os.path.join(SOURCE, "deploy", "crd-divoz.yaml")
EXAMPLES = os.path.join(SOURCE, "examples")

QUANTITY = (r"^(\+|-)?(([0-9]+(\.[0-9]*)?)|(\.[0-9]+))(([KMGTPE]i)|[numkMGTPE]|"
            r"([eE](\+|-)?(([0-9]+(\.[0-9]*)?)|(\.[0-9]+))))?$")


class SchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD)
        cls.files = tempfile.mkdtemp(prefix="trelvix-schema-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)
        assert cls.server.stop() == 0

    def kubectl(self, *args, check=True):
        cmd = ["kubectl", "--cache-dir", os.path.join(self.server.dir, "cache"), *args]
        r = subprocess.run(cmd, env=self.server.env(), capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            self.fail("%s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def write(self, name, doc):
        path = os.path.join(self.files, name + ".json")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def divoz(self, name, instance):
        return self.write(name, {"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz",
                                 "metadata": {"name": name, "namespace": "default"},
                                 "instance": instance})

    def get(self, name):
        r = self.kubectl("get", "divoz", name, "-o", "json", check=False)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def version(self):
        """The server's resourceVersion now (a list reports it)."""
        out = self.kubectl("get", "divozes", "-A", "-o", "json").stdout
        return json.loads(out)["metadata"]["resourceVersion"]

    def test_server_dry_runs_store_nothing(self):
        before = self.version()
        r = self.kubectl("apply", "--dry-run=server", "-f", EXAMPLES)
        self.assertIn("divoz.orvel.corvane.io/inst-a created (server dry run)", r.stdout)
        self.assertIn("divoz.orvel.corvane.io/shop created (server dry run)", r.stdout)
        self.assertIsNone(self.get("inst-a"))
        self.assertEqual(self.version(), before, "a dry run used a resourceVersion")

        self.kubectl("apply", "-f", os.path.join(EXAMPLES, "divoz-inst-a.yaml"))
        stored = self.get("inst-a")
        before = self.version()
        cases = [
            (("label", "divoz", "inst-a", "dry=run"), "labeled (server dry run)"),
            (("annotate", "divoz", "inst-a", "dry=run"), "annotated (server dry run)"),
            (("patch", "divoz", "inst-a", "--type", "merge", "-p",
              '{"instance":{"phase":"dry"}}'), "inst-a patched"),  # kubectl adds no suffix here
            (("delete", "divoz", "inst-a"), "deleted (server dry run)"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.kubectl(*args, "--dry-run=server")
                self.assertIn(text, r.stdout)
                self.assertEqual(self.get("inst-a"), stored)
                self.assertEqual(self.version(), before)

        # With a finalizer the dry-run delete shows the deletion mark, and stores none.
        self.kubectl("patch", "divoz", "inst-a", "--type", "merge",
                     "-p", '{"metadata":{"finalizers":["example.test/hold"]}}')
        held = self.get("inst-a")
        r = self.kubectl("delete", "divoz", "inst-a", "--dry-run=server", "--wait=false")
        self.assertIn("deleted (server dry run)", r.stdout)
        self.assertEqual(self.get("inst-a"), held)
        self.kubectl("patch", "divoz", "inst-a", "--type", "merge",
                     "-p", '{"metadata":{"finalizers":null}}')
        self.kubectl("delete", "divoz", "inst-a")

    def test_explain_lists_the_schema(self):
        out = self.kubectl("explain", "divoz.instance.clusters").stdout
        self.assertIn("FIELD: clusters <[]Object>", out)
        for field in ("limits\t<Object>", "nodes\t<[]Object>", "raw\t<map[string]Object>",
                      "labels\t<map[string]string>"):
            self.assertIn(field, out)
        out = self.kubectl("explain", "divoz.instance.clusters.nodes.ports").stdout
        self.assertIn("port\t<integer>", out)

    def test_refused_writes_name_their_fields(self):
        self.kubectl("create", "-f", self.divoz("refused", {"limits": {"cpu": "2"}}))
        cases = [
            ('{"instance":{"limits":{"cpu":"lots"}}}',
             ['The Divoz "refused" is invalid: instance.limits.cpu: Invalid value: "lots": '
              "instance.limits.cpu in body should match '%s'" % QUANTITY]),
            ('{"instance":{"clusters":[{"limits":{"ram":"1Gib"}}]}}',
             ['The Divoz "refused" is invalid: instance.clusters[0].limits.ram: Invalid value: '
              '"1Gib"']),
            ('{"instance":{"limits":{"rootfs":true},"phase":3}}',
             ['* instance.limits.rootfs: Invalid value: "boolean": instance.limits.rootfs in '
              'body must be of type integer,string: "boolean"',
              '* instance.phase: Invalid value: "integer": instance.phase in body must be of '
              'type string: "integer"']),
            ('{"instance":{"clusters":[{"nodes":[{"ready":"yes"}]}]}}',
             ["instance.clusters[0].nodes[0].ready: Invalid value: \"string\""]),
        ]
        for patch, texts in cases:
            with self.subTest(patch=patch):
                r = self.kubectl("patch", "divoz", "refused", "--type", "merge", "-p", patch,
                                 check=False)
                self.assertNotEqual(r.returncode, 0)
                for text in texts:
                    self.assertIn(text, r.stderr)
                self.assertEqual(self.get("refused")["instance"], {"limits": {"cpu": "2"}})
        # Numbers and quantities of every form pass.
        self.kubectl("patch", "divoz", "refused", "--type", "merge",
                     "-p", '{"instance":{"limits":{"cpu":2,"ram":"1.5Gi","rootfs":"1e3"}}}')

    def test_nulls_and_unknown_fields(self):
        doc = self.divoz("nulls", {"phase": None, "raw": {"keep": None, "n": 1},
                                   "clusters": [{"name": "c", "flags": {"off": None},
                                                 "limits": {"cpu": None}}],
                                   "bogus": 1})
        # kubectl asks for strict field validation by default: the unknown field is refused.
        r = self.kubectl("create", "-f", doc, check=False)
        self.assertIn('Divoz in version "v1" cannot be handled as a Divoz: strict decoding '
                      'error: unknown field "instance.bogus"', r.stderr)
        self.assertIsNone(self.get("nulls"))
        r = self.kubectl("create", "--validate=warn", "-f", doc)
        self.assertIn('unknown field "instance.bogus"', r.stderr)
        # Pruned: the unknown field and the nulls of fields that are not nullable. Kept: the
        # nulls of raw values, which replace an earlier level's value.
        self.assertEqual(self.get("nulls")["instance"],
                         {"raw": {"keep": None, "n": 1},
                          "clusters": [{"name": "c", "flags": {"off": None}, "limits": {}}]})


if __name__ == "__main__":
    if not shutil.which("kubectl") or not BINARY or not SOURCE:
        print("kubectl or the devserver binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
