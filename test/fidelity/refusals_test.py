"""Bodies a real server refuses before it stores them, against plain HTTP, the Python client
and kubectl: type fields that do not name the resource, bodies over the request limit of its
body reader and objects over the request limit of its storage. The expected answers are the
real server's: its decoder, its create and update handlers, its validation of custom objects
and etcd's error passed on."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess  # noqa: E402

try:
    from kubernetes import client, config
except ImportError:  # pragma: no cover - reported as a skip below
    client = None

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
GROUP, VERSION, PLURAL = "example.test", "v1", "widgets"
WIDGETS = "/apis/example.test/v1/namespaces/default/widgets"
BODY_LIMIT = 3 * 1024 * 1024
EXPECTED = "does not match the expected API version (example.test/v1)"


def widget(name, **spec):
    return {"apiVersion": "example.test/v1", "kind": "Widget",
            "metadata": {"name": name}, "spec": spec or {"size": 1}}


class RefusalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD)
        cls.host = urllib.parse.urlparse(cls.server.url).netloc
        cls.files = tempfile.mkdtemp(prefix="trelvix-refusals-")
        cls.api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        cls.api = client.CustomObjectsApi(cls.api_client)

    @classmethod
    def tearDownClass(cls):
        cls.api_client.close()
        shutil.rmtree(cls.files, ignore_errors=True)
        assert cls.server.stop() == 0

    def http(self, method, path, body):
        """Sends the text `body` as it is; answers (status, JSON body)."""
        conn = http.client.HTTPConnection(self.host, timeout=30)
        try:
            conn.request(method, path, body=body.encode(),
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def failure(self, call):
        """The status code and Status body of a call the Python client saw refused."""
        with self.assertRaises(client.ApiException) as refused:
            call()
        return refused.exception.status, json.loads(refused.exception.body)

    def kubectl(self, *args):
        r = subprocess.run(["kubectl", "--cache-dir", os.path.join(self.server.dir, "cache"),
                            *args], env=self.server.env(), capture_output=True, text=True,
                           timeout=60)
        return r.returncode, r.stderr

    def write(self, name, text):
        path = os.path.join(self.files, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def create(self, body):
        return self.api.create_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, body)

    def get(self, name):
        return self.api.get_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, name)

    def test_type_fields_over_http_quote_the_body_as_sent(self):
        text = '{ "apiVersion": "example.test/v1",\n  "metadata": {"name": "quoted"} }'
        code, status = self.http("POST", WIDGETS, text)
        self.assertEqual((code, status["reason"]), (400, "BadRequest"))
        self.assertEqual(status["message"],
                         "Widget in version \"v1\" cannot be handled as a Widget: Object 'Kind' "
                         "is missing in '%s'" % text)
        code, status = self.http("POST", WIDGETS, '\n{"apiVersion": 1, "kind": "Widget"}')
        self.assertEqual(code, 400)
        self.assertEqual(status["message"],
                         "the object provided is unrecognized (must be of type Widget): couldn't "
                         "get version/kind; json parse error: json: cannot unmarshal number into "
                         "Go struct field .apiVersion of type string "
                         "(0a7b2261706956657273696f6e223a20312c20226b696e64223a20225769 ...)")

    def test_type_fields_through_the_python_client(self):
        stored = self.create(widget("typed"))
        no_version = widget("typed-2")
        del no_version["apiVersion"]
        other_group = widget("typed-2")
        other_group["apiVersion"] = "example.other/v1"
        wrong_kind = widget("typed-2")
        wrong_kind["kind"] = "Gadget"
        cases = [
            (no_version, 400, "the API version in the data () " + EXPECTED),
            (other_group, 400, "the API version in the data (example.other/v1) " + EXPECTED),
            (wrong_kind, 422, 'Gadget.example.test "typed-2" is invalid: kind: Invalid value: '
                              '"Gadget": must be Widget'),
        ]
        for body, code, message in cases:
            with self.subTest(body=body):
                got, status = self.failure(lambda: self.create(body))
                self.assertEqual((got, status["message"]), (code, message))
                # A replace is read by the same decoder.
                replaced = dict(body, metadata=dict(stored["metadata"]))
                got, status = self.failure(lambda: self.api.replace_namespaced_custom_object(
                    GROUP, VERSION, "default", PLURAL, "typed", replaced))
                self.assertEqual((got, status["message"]),
                                 (code, message.replace("typed-2", "typed")))
        self.assertEqual(status["details"], {
            "name": "typed", "group": "example.test", "kind": "Gadget",
            "causes": [{"reason": "FieldValueInvalid", "field": "kind",
                        "message": 'Invalid value: "Gadget": must be Widget'}]})
        self.assertEqual(self.get("typed"), stored)

    def test_type_fields_through_kubectl(self):
        # kubectl refuses such files itself; --raw sends them as they are.
        no_version = self.write("no-version.json", '{"kind":"Widget","metadata":{"name":"k"}}')
        wrong_kind = self.write("wrong-kind.json", json.dumps(dict(widget("k"), kind="Gadget")))
        code, err = self.kubectl("create", "--raw", WIDGETS, "-f", no_version)
        self.assertNotEqual(code, 0)
        self.assertIn("Error from server (BadRequest): the API version in the data () " + EXPECTED,
                      err)
        code, err = self.kubectl("create", "--raw", WIDGETS, "-f", wrong_kind)
        self.assertNotEqual(code, 0)
        # kubectl builds this line from the Status details: kind, name and causes.
        self.assertIn('The Gadget "k" is invalid: kind: Invalid value: "Gadget": must be Widget',
                      err)

    def test_size_limits(self):
        def sized(name, total):
            """A widget whose JSON text is `total` bytes long."""
            body = widget(name, fill="")
            body["spec"]["fill"] = "x" * (total - len(json.dumps(body, separators=(",", ":"))))
            return body

        over_body = sized("sized", BODY_LIMIT + 1)
        over_storage = sized("sized", 2 * 1024 * 1024)
        code, err = self.kubectl("create", "-f", self.write("over-body.json", json.dumps(
            over_body, separators=(",", ":"))))
        self.assertNotEqual(code, 0)
        self.assertRegex(err, r"Error from server \(RequestEntityTooLarge\): error when creating "
                              r"\S+: Request entity too large: limit is 3145728")
        code, err = self.kubectl("create", "-f", self.write("over-storage.json",
                                                            json.dumps(over_storage)))
        self.assertNotEqual(code, 0)
        self.assertRegex(err, r"Error from server: error when creating \S+: etcdserver: request "
                              r"is too large")

        stored = self.create(widget("sized"))
        got, status = self.failure(lambda: self.create(over_body))
        self.assertEqual((got, status["reason"], status["message"]),
                         (413, "RequestEntityTooLarge", "Request entity too large: limit is 3145728"))
        grown = dict(over_storage, metadata=dict(stored["metadata"]))
        got, status = self.failure(lambda: self.api.replace_namespaced_custom_object(
            GROUP, VERSION, "default", PLURAL, "sized", grown))
        self.assertEqual(got, 500)
        self.assertEqual(status["message"], "etcdserver: request is too large")
        self.assertNotIn("reason", status)  # an error the real server does not classify
        self.assertEqual(self.get("sized"), stored)


if __name__ == "__main__":
    if not BINARY or not CRD or client is None or shutil.which("kubectl") is None:
        print("skipped: needs TRELVIX_DEVSERVER, TRELVIX_WIDGET_CRD, python3-kubernetes and "
              "kubectl")
        sys.exit(SKIP)
    unittest.main()
