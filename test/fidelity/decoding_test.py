"""How trelvix-devserver reads request bodies, against the Python client, kubectl and plain
HTTP (where a client cannot send the bytes): numbers, strings that are not UTF-8, duplicate
member names, unknown metadata fields, JSON patches and server-side apply. The server
serves the Divoz CRD (a schema) and the Widget CRD (no schema, no subresources)."""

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
SOURCE = os.environ.get("TRELVIX_SOURCE_DIR", "")
WIDGET_CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
DIVOZES = "/apis/orvel.corvane.io/v1/namespaces/default/divozes"
WIDGETS = "/apis/example.test/v1/namespaces/default/widgets"
PORT = "instance.clusters[0].nodes[0].ports[0].port"
# The type fields that begin a body written as text.
WIDGET_TYPE = '"apiVersion":"example.test/v1","kind":"Widget",'
DIVOZ_TYPE = '"apiVersion":"orvel.corvane.io/v1","kind":"Divoz",'


def divoz_text(name, instance_text):
    """A Divoz body as text, so that the instance keeps its literal form."""
    return ('{"apiVersion":"orvel.corvane.io/v1","kind":"Divoz","metadata":{"name":"%s"},'
            '"instance":%s}' % (name, instance_text))


def port_instance(literal):
    return '{"clusters":[{"name":"c","nodes":[{"ports":[{"port":%s}]}]}]}' % literal


class DecodingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="trelvix-decoding-")
        crds = os.path.join(cls.files, "crds.yaml")
        with open(crds, "w") as out:
            for path in (os.path.join(SOURCE, "deploy", "crd-divoz.yaml"), WIDGET_CRD):
                with open(path) as f:
                    out.write(f.read() + "\n---\n")
        cls.server = DevServerProcess(BINARY, crds)
        cls.host = urllib.parse.urlparse(cls.server.url).netloc
        cls.api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        cls.api = client.CustomObjectsApi(cls.api_client)

    @classmethod
    def tearDownClass(cls):
        cls.api_client.close()
        shutil.rmtree(cls.files, ignore_errors=True)
        assert cls.server.stop() == 0

    def http(self, method, path, body, content_type="application/json", parse=True):
        """Sends `body` (text or bytes) as it is; answers (status, JSON body, warnings)."""
        conn = http.client.HTTPConnection(self.host, timeout=30)
        try:
            data = body.encode() if isinstance(body, str) else body
            conn.request(method, path, body=data, headers={"Content-Type": content_type})
            r = conn.getresponse()
            text = r.read()
            warnings = [self.unquote_warning(w) for w in r.headers.get_all("Warning") or []]
            return r.status, json.loads(text) if parse else text, warnings
        finally:
            conn.close()

    @staticmethod
    def unquote_warning(header):
        prefix = '299 - "'
        assert header.startswith(prefix) and header.endswith('"'), header
        return header[len(prefix):-1].replace('\\"', '"').replace("\\\\", "\\")

    def call(self, method, path, body, query=(), content_type="application/json"):
        """The Python client's own request path; answers (status, body, warnings)."""
        try:
            data, status, headers = self.api_client.call_api(
                path, method, query_params=list(query), body=body, response_type="object",
                header_params={"Content-Type": content_type, "Accept": "application/json"},
                _return_http_data_only=False)
        except client.ApiException as e:
            return e.status, json.loads(e.body), []
        warnings = headers.getlist("Warning") if hasattr(headers, "getlist") else []
        return status, data, [self.unquote_warning(w) for w in warnings]

    def get(self, path):
        status, body, _ = self.http("GET", path, "")
        return body if status == 200 else None

    def test_integral_numbers_are_integers(self):
        # (literal, stored in a `type: integer` field or None when refused, stored where the
        # schema leaves the type open)
        big = 12345678901234567890
        cases = [
            ("3", 3, 3),
            ("3.0", 3, 3),
            ("3.000", 3, 3),
            ("8.08e3", 8080, 8080),
            ("1E2", 100, 100),
            ("-0.0", 0, 0),
            ("-7.0", -7, -7),
            ("9007199254740991.0", 9007199254740991, 9007199254740991),
            ("9007199254740992.0", None, 9007199254740992),  # past what a double holds exactly
            ("3.5", None, 3.5),
            ("1e300", None, 1e300),
            ("%d" % big, None, float(big)),  # past int64: a double
        ]
        for i, (literal, typed, open_) in enumerate(cases):
            with self.subTest(literal=literal):
                status, body, _ = self.http("POST", DIVOZES,
                                            divoz_text("num-%d" % i, port_instance(literal)))
                if typed is None:
                    self.assertEqual(status, 422, body)
                    self.assertEqual(body["details"]["causes"][0]["field"], PORT)
                    self.assertIn('must be of type integer: "number"', body["message"])
                else:
                    self.assertEqual(status, 201, body)
                    for got in (body, self.get(DIVOZES + "/num-%d" % i)):
                        port = got["instance"]["clusters"][0]["nodes"][0]["ports"][0]["port"]
                        self.assertEqual((port, type(port)), (typed, int))
                w = '{' + WIDGET_TYPE + '"metadata":{"name":"num-%d"},"spec":{"n":%s}}' % (
                    i, literal)
                status, body, _ = self.http("POST", WIDGETS, w)
                self.assertEqual(status, 201, body)
                n = self.get(WIDGETS + "/num-%d" % i)["spec"]["n"]
                self.assertEqual((n, type(n)), (open_, type(open_)))
        # The Python client sends floats as floats: the same answers, int-or-string included.
        body = {"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz",
                "metadata": {"name": "num-client"},
                "instance": {"limits": {"cpu": 2.0},
                             "clusters": [{"nodes": [{"ports": [{"port": 22.0}]}]}]}}
        made = self.api.create_namespaced_custom_object("orvel.corvane.io", "v1", "default",
                                                        "divozes", body)
        self.assertEqual(made["instance"]["limits"]["cpu"], 2)
        self.assertIs(type(made["instance"]["clusters"][0]["nodes"][0]["ports"][0]["port"]), int)
        body["metadata"]["name"] = "num-client-half"
        body["instance"]["limits"]["cpu"] = 2.5
        with self.assertRaises(client.ApiException) as refused:
            self.api.create_namespaced_custom_object("orvel.corvane.io", "v1", "default",
                                                     "divozes", body)
        self.assertEqual(refused.exception.status, 422)
        self.assertIn("instance.limits.cpu", refused.exception.body)

    def test_strings_that_are_not_utf8_become_replacement_characters(self):
        # (the bytes inside a JSON string, the text stored)
        cases = [
            (b"\xff", "\ufffd"),
            (b"a\xc3", "a\ufffd"),  # a two-byte sequence cut short
            (b"\xe2\x82", "\ufffd\ufffd"),
            (b"\xed\xa0\x80", "\ufffd" * 3),  # an encoded surrogate
            (b"\xc0\x80", "\ufffd" * 2),  # overlong
            (b"\xf4\x90\x80\x80", "\ufffd" * 4),  # past U+10FFFF
            (b"\\ud800", "\ufffd"),
            (b"\\udc00z", "\ufffdz"),
            (b"\\ud800\\u0041", "\ufffdA"),
            (b"\\ud800\\ud800\\udc00", "\ufffd\U00010000"),
            (b"\\ud83d\\ude00 \xc3\xa9", "\U0001F600 \u00e9"),  # valid text stays as it is
        ]
        for i, (raw, text) in enumerate(cases):
            with self.subTest(raw=raw):
                body = (b'{' + DIVOZ_TYPE.encode() +
                        b'"metadata":{"name":"utf-%d"},"instance":{"phase":"' % i + raw +
                        b'","labels":{"' + raw + b'":"v"}}}')
                status, made, _ = self.http("POST", DIVOZES, body)
                self.assertEqual(status, 201, made)
                for got in (made, self.get(DIVOZES + "/utf-%d" % i)):
                    self.assertEqual(got["instance"]["phase"], text)
                    self.assertEqual(got["instance"]["labels"], {text: "v"})
        # The Python client writes lone surrogates as escapes, in names and values.
        body = {"apiVersion": "example.test/v1", "kind": "Widget",
                "metadata": {"name": "utf-client"}, "spec": {"\ud800k": "v\udfff"}}
        made = self.api.create_namespaced_custom_object("example.test", "v1", "default",
                                                        "widgets", body)
        self.assertEqual(made["spec"], {"\ufffdk": "v\ufffd"})

    def test_nesting_is_bounded(self):
        # (levels of the array in spec; the body adds two, status). Once 200000 levels
        # overflowed the server's stack.
        cases = [(1998, 201), (1999, 400), (200000, 400)]
        for levels, code in cases:
            with self.subTest(levels=levels):
                body = '{' + WIDGET_TYPE + '"metadata":{"name":"deep-%d"},"spec":{"d":%s1%s}}' % (
                    levels, "[" * levels, "]" * levels)
                # Python's json reads no such depth: the answer is checked as text.
                status, got, _ = self.http("POST", WIDGETS, body, parse=False)
                self.assertEqual(status, code, got[:300])
                if code == 400:
                    self.assertIn(b"nesting deeper than 2000 levels", got)
        status, got, _ = self.http("GET", WIDGETS + "/deep-1998", "", parse=False)
        self.assertEqual(status, 200)
        self.assertIn(b"[" * 1998 + b"1" + b"]" * 1998, got)
        # The deepest a connection's thread goes, whose stack is smaller than the default: a
        # JSON patch that adds, copies and tests a value nested nearly as deep as a body may be.
        deep = "[" * 1990 + "1" + "]" * 1990
        patch = ('[{"op":"add","path":"/spec/f","value":%s},'
                 '{"op":"copy","from":"/spec/f","path":"/spec/g"},'
                 '{"op":"test","path":"/spec/g","value":%s}]') % (deep, deep)
        status, got, _ = self.http("PATCH", WIDGETS + "/deep-1998", patch,
                                   "application/json-patch+json", parse=False)
        self.assertEqual(status, 200, got[:300])
        self.assertIn(b'"g":' + deep.encode(), got)

    def test_duplicate_fields(self):
        strict = '?fieldValidation=Strict'

        def current(path):
            return self.get(path)["metadata"]["resourceVersion"]

        self.http("POST", DIVOZES, divoz_text("dup-put", '{"phase":"a"}'))
        self.http("POST", WIDGETS,
                  '{' + WIDGET_TYPE + '"metadata":{"name":"dup-w"},"spec":{"n":1}}')
        handled = 'Divoz in version "v1" cannot be handled as a Divoz: strict decoding error: '
        # (method, path, body or a function of the current version, content type,
        #  status, the strict error or the warnings, a check of the stored object)
        cases = [
            ("POST", DIVOZES + strict, divoz_text("dup-1", '{"phase":"a","phase":"b"}'), None,
             400, handled + 'duplicate field "instance.phase"', None),
            ("POST", DIVOZES, divoz_text("dup-2", '{"phase":"a","phase":"b"}'), None,
             201, ['duplicate field "instance.phase"'],
             lambda: self.get(DIVOZES + "/dup-2")["instance"]["phase"] == "b"),
            ("POST", DIVOZES + "?fieldValidation=Warn",
             divoz_text("dup-3", '{"clusters":[{"name":"x","name":"y"}]}'), None,
             201, ['duplicate field "instance.clusters[0].name"'],
             lambda: self.get(DIVOZES + "/dup-3")["instance"]["clusters"] == [{"name": "y"}]),
            ("POST", DIVOZES + "?fieldValidation=Ignore",
             divoz_text("dup-4", '{"phase":"a","phase":"b","bogus":1}'), None, 201, [],
             lambda: self.get(DIVOZES + "/dup-4")["instance"] == {"phase": "b"}),
            ("POST", DIVOZES + strict,
             '{' + DIVOZ_TYPE + '"metadata":{"name":"dup-5","labels":{"a":"1","a":"2"}},'
             '"instance":{}}', None,
             400, handled + 'duplicate field "metadata.labels.a"', None),
            # The decoder's errors first, then the unknown fields.
            ("POST", DIVOZES + strict, divoz_text("dup-6", '{"bogus":1,"phase":"a","phase":"b"}'),
             None, 400,
             handled + 'duplicate field "instance.phase", unknown field "instance.bogus"', None),
            ("POST", DIVOZES, divoz_text("dup-7", '{"phase":"a","bogus":1,"phase":"b"}'), None,
             201, ['duplicate field "instance.phase"', 'unknown field "instance.bogus"'], None),
            ("PUT", DIVOZES + "/dup-put" + strict,
             lambda: '{' + DIVOZ_TYPE + '"metadata":{"name":"dup-put","resourceVersion":"%s"},'
                     '"instance":{"phase":"b","phase":"c"}}' % current(DIVOZES + "/dup-put"),
             None, 400, handled + 'duplicate field "instance.phase"', None),
            ("PUT", DIVOZES + "/dup-put",
             lambda: '{' + DIVOZ_TYPE + '"metadata":{"name":"dup-put","resourceVersion":"%s"},'
                     '"instance":{"phase":"b","phase":"c"}}' % current(DIVOZES + "/dup-put"),
             None, 200, ['duplicate field "instance.phase"'],
             lambda: self.get(DIVOZES + "/dup-put")["instance"]["phase"] == "c"),
            # A patch's answer does not name the kind.
            ("PATCH", DIVOZES + "/dup-put" + strict, '{"instance":{"phase":"d","phase":"e"}}',
             "application/merge-patch+json", 400,
             'strict decoding error: duplicate field "instance.phase"', None),
            ("PATCH", DIVOZES + "/dup-put", '{"instance":{"phase":"d","phase":"e"}}',
             "application/merge-patch+json", 200, ['duplicate field "instance.phase"'],
             lambda: self.get(DIVOZES + "/dup-put")["instance"]["phase"] == "e"),
            ("PATCH", DIVOZES + "/dup-put" + strict,
             '[{"op":"replace","path":"/instance","value":{"phase":"f","phase":"g"}}]',
             "application/json-patch+json", 400,
             'strict decoding error: json patch duplicate field "[0].value.phase"', None),
            ("PATCH", DIVOZES + "/dup-put",
             '[{"op":"replace","path":"/instance","value":{"phase":"f","phase":"g"}}]',
             "application/json-patch+json", 200, ['json patch duplicate field "[0].value.phase"'],
             lambda: self.get(DIVOZES + "/dup-put")["instance"]["phase"] == "g"),
            ("POST", WIDGETS + strict, '{' + WIDGET_TYPE + '"metadata":{"name":"dup-8"},"spec":{},'
             '"spec":{"n":2}}',
             None, 400,
             'Widget in version "v1" cannot be handled as a Widget: strict decoding error: '
             'duplicate field "spec"', None),
            ("PATCH", WIDGETS + "/dup-w", '{"spec":{"n":2},"spec":{"n":3}}',
             "application/merge-patch+json", 200, ['duplicate field "spec"'],
             lambda: self.get(WIDGETS + "/dup-w")["spec"] == {"n": 3}),
        ]
        for method, path, body, ctype, code, answer, stored in cases:
            with self.subTest(method=method, path=path, body=body):
                text = body() if callable(body) else body
                status, got, warnings = self.http(method, path, text,
                                                  ctype or "application/json")
                self.assertEqual(status, code, got)
                if code == 400:
                    self.assertEqual(got["reason"], "BadRequest")
                    self.assertEqual(got["message"], answer)
                else:
                    self.assertEqual(warnings, answer)
                if stored:
                    self.assertTrue(stored())
        self.assertIsNone(self.get(DIVOZES + "/dup-1"))

    def test_unknown_metadata_fields_are_pruned(self):
        meta = {"namespace": "default", "labels": {"a": "b"}, "foo": 1,
                "ownerReferences": [{"apiVersion": "v1", "kind": "ConfigMap", "name": "o",
                                     "uid": "u-1", "bar": True}],
                "managedFields": [{"manager": "m", "operation": "Update", "baz": 2}]}
        unknown = ['unknown field "metadata.foo"',
                   'unknown field "metadata.ownerReferences[0].bar"',
                   'unknown field "metadata.managedFields[0].baz"']
        # (fieldValidation, status, warnings)
        cases = [("Strict", 400, None), ("Warn", 201, unknown), ("Ignore", 201, []),
                 (None, 201, unknown)]
        for i, (validation, code, warned) in enumerate(cases):
            with self.subTest(validation=validation):
                name = "meta-%d" % i
                body = {"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz",
                        "metadata": dict(meta, name=name), "instance": {}}
                query = [("fieldValidation", validation)] if validation else []
                status, got, warnings = self.call("POST", DIVOZES, body, query)
                self.assertEqual(status, code, got)
                if code == 400:
                    self.assertEqual(got["message"],
                                     'Divoz in version "v1" cannot be handled as a Divoz: strict '
                                     'decoding error: ' + ", ".join(unknown))
                    self.assertIsNone(self.get(DIVOZES + "/" + name))
                    continue
                self.assertEqual(warnings, warned)
                stored = self.get(DIVOZES + "/" + name)["metadata"]
                self.assertNotIn("foo", stored)
                self.assertEqual(stored["labels"], {"a": "b"})
                self.assertEqual(stored["ownerReferences"],
                                 [{"apiVersion": "v1", "kind": "ConfigMap", "name": "o",
                                   "uid": "u-1"}])
                self.assertEqual(stored["managedFields"],
                                 [{"manager": "m", "operation": "Update"}])
        # A merge patch that brings one in, and kubectl's strict default.
        status, got, warnings = self.call("PATCH", DIVOZES + "/meta-1",
                                          {"metadata": {"qux": 1}},
                                          content_type="application/merge-patch+json")
        self.assertEqual((status, warnings), (200, ['unknown field "metadata.qux"']))
        self.assertNotIn("qux", got["metadata"])
        path = os.path.join(self.files, "meta.json")
        with open(path, "w") as f:
            json.dump({"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz",
                       "metadata": {"name": "meta-kubectl", "namespace": "default", "foo": 1},
                       "instance": {}}, f)
        r = subprocess.run(["kubectl", "--cache-dir", os.path.join(self.files, "cache"),
                            "create", "-f", path], env=self.server.env(), capture_output=True,
                           text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('strict decoding error: unknown field "metadata.foo"', r.stderr)

    def json_patch(self, name, ops_text, query=""):
        return self.http("PATCH", DIVOZES + "/" + name + query, ops_text,
                         "application/json-patch+json")

    def test_json_patch_as_the_servers_library_applies_it(self):
        seed = divoz_text("jp", '{"phase":"a","labels":{"a<b":"x"},"clusters":[{"name":"c",'
                                '"nodes":[{"ports":[{"port":8080}]}]},{"name":"d"},{"name":"e"}]}')
        self.assertEqual(self.http("POST", DIVOZES, seed)[0], 201)
        port = "/instance/clusters/0/nodes/0/ports/0/port"

        def names():
            return [c["name"] for c in self.get(DIVOZES + "/jp")["instance"]["clusters"]]

        # (operations, the cause of the 422 or None when applied, a check after it), in order.
        # Where the RFC answers otherwise: numbers and strings are compared as written, the
        # root takes no add, indices count from the end and read "01" and "+1", a missing
        # value is null, a missing member reads as null, a null put in by the patch does not,
        # and "~2" is no escape.
        cases = [
            ('[{"op":"test","path":"%s","value":8080.0}]' % port,
             "testing value %s failed: test failed" % port, None),
            ('[{"op":"test","path":"%s","value":8080}]' % port, None, None),
            ('[{"op":"test","path":"/instance/labels/a<b","value":"x"}]', None, None),
            ('[{"op":"test","path":"/instance/labels","value":{"a<b":"x"}}]', None, None),
            ('[{"op":"add","path":"","value":{}}]',
             'add operation does not apply: doc is missing path: "": missing value', None),
            ('[{"op":"test","path":"/instance/clusters/-1/name","value":"e"},'
             '{"op":"test","path":"/instance/clusters/01/name","value":"d"},'
             '{"op":"test","path":"/instance/clusters/+2/name","value":"e"}]', None, None),
            ('[{"op":"test","path":"/instance/clusters/-4","value":{}}]',
             "error in test for path: '/instance/clusters/-4': Unable to access invalid "
             "index: -4: invalid index referenced", None),
            ('[{"op":"test","path":"/instance/reason","value":null}]', None, None),
            # A null the patch put in is a value: a test without one fails on it.
            ('[{"op":"add","path":"/instance/reason","value":null},'
             '{"op":"test","path":"/instance/reason"}]',
             "testing value /instance/reason failed: test failed", None),
            ('[{"op":"add","path":"/instance/clusters/-1","value":{"name":"f"}}]', None,
             lambda: names() == ["c", "d", "e", "f"]),
            ('[{"op":"remove","path":"/instance/clusters/-1"},'
             '{"op":"replace","path":"/instance/clusters/01/name","value":"D"}]', None,
             lambda: names() == ["c", "D", "e"]),
            ('[{"op":"add","path":"/instance/labels/k~2","value":"v"}]', None,
             lambda: self.get(DIVOZES + "/jp")["instance"]["labels"] == {"a<b": "x", "k~2": "v"}),
            # A null where the schema takes none is pruned.
            ('[{"op":"add","path":"/instance/reason"}]', None,
             lambda: "reason" not in self.get(DIVOZES + "/jp")["instance"]),
            ('[{"op":"copy","from":"/instance/nope","path":"/instance/phase"}]', None,
             lambda: "phase" not in self.get(DIVOZES + "/jp")["instance"]),
            ('[{"op":"remove","path":"/instance/reason"}]',
             "error in remove for path: '/instance/reason': Unable to remove nonexistent key: "
             "reason: missing value", None),
            ('[{"op":"move","from":"/instance","path":"/instance/x"}]',
             "move operation does not apply: doc is missing destination path: /instance/x: "
             "missing value", None),
            ('[{"op":"frob","path":"/instance"}]', "Unexpected kind: frob", None),
        ]
        for ops, cause, check in cases:
            with self.subTest(ops=ops):
                before = self.get(DIVOZES + "/jp")
                status, got, _ = self.json_patch("jp", ops)
                if cause is None:
                    self.assertEqual(status, 200, got)
                    if check:
                        self.assertTrue(check())
                    continue
                self.assertEqual((status, got["reason"]), (422, "Invalid"), got)
                self.assertEqual(got["message"],
                                 "the server rejected our request due to an error in our request")
                self.assertEqual(got["details"]["causes"],
                                 [{"reason": "UnexpectedServerResponse", "message": cause}])
                self.assertEqual(self.get(DIVOZES + "/jp"), before)

        # kubectl writes '<' escaped, as the server does (and 8080.0 as 8080), and prints the
        # cause of a failure.
        def kubectl(ops):
            return subprocess.run(["kubectl", "--cache-dir", os.path.join(self.files, "cache"),
                                   "patch", "divoz", "jp", "--type=json", "-p", ops],
                                  env=self.server.env(), capture_output=True, text=True,
                                  timeout=60)
        r = kubectl('[{"op":"test","path":"/instance/labels/a<b","value":"x"},'
                    '{"op":"add","path":"/instance/clusters/-1","value":{"name":"g"}}]')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(names(), ["c", "D", "e", "g"])
        r = kubectl('[{"op":"test","path":"%s","value":8080.0},'
                    '{"op":"test","path":"/instance/clusters/0/name","value":"z"}]' % port)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("testing value /instance/clusters/0/name failed: test failed", r.stderr)

    def test_json_patch_limits_and_strictness(self):
        self.assertEqual(self.http("POST", DIVOZES, divoz_text("jps", '{"phase":"a"}'))[0], 201)
        extra = '[{"op":"replace","path":"/instance/phase","value":"%s","extra":1}]'
        unknown = 'json patch unknown field "[0].extra"'
        # (query, the value written, status, the 400's message or the warnings)
        cases = [
            ("?fieldValidation=Strict", "b", 400, "strict decoding error: " + unknown),
            ("?fieldValidation=Warn", "c", 200, [unknown]),
            ("", "d", 200, [unknown]),  # Warn is the default
            ("?fieldValidation=Ignore", "e", 200, []),
        ]
        for query, phase, code, answer in cases:
            with self.subTest(query=query):
                status, got, warnings = self.json_patch("jps", extra % phase, query)
                self.assertEqual(status, code, got)
                stored = self.get(DIVOZES + "/jps")["instance"]["phase"]
                if code == 400:
                    self.assertEqual((got["reason"], got["message"]), ("BadRequest", answer))
                    self.assertEqual(stored, "a")
                else:
                    self.assertEqual((warnings, stored), (answer, phase))
        # kubectl patch sends no fieldValidation, and prints the warning.
        r = subprocess.run(["kubectl", "--cache-dir", os.path.join(self.files, "cache"),
                            "patch", "divoz", "jps", "--type=json", "-p", extra % "k"],
                           env=self.server.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Warning: " + unknown, r.stderr)
        self.assertEqual(self.get(DIVOZES + "/jps")["instance"]["phase"], "k")
        # The patch's errors first, then the object's; a failed operation before either.
        status, got, _ = self.json_patch(
            "jps", '[{"op":"add","path":"/instance/bogus","value":1,"op":"add"}]',
            "?fieldValidation=Strict")
        self.assertEqual((status, got["message"]), (400, 'strict decoding error: json patch '
                                                          'duplicate field "[0].op", unknown '
                                                          'field "instance.bogus"'))
        status, got, _ = self.json_patch(
            "jps", '[{"op":"test","path":"/instance/phase","value":"z","extra":1}]',
            "?fieldValidation=Strict")
        self.assertEqual(status, 422, got)

        # Null operations fail as they are applied, after the count is checked.
        for count, code in [(10000, 422), (10001, 413)]:
            with self.subTest(count=count):
                status, got, _ = self.json_patch("jps", "[" + ",".join(["null"] * count) + "]")
                self.assertEqual(status, code)
                if code == 413:
                    self.assertEqual((got["reason"], got["message"]), (
                        "RequestEntityTooLarge",
                        "Request entity too large: The allowed maximum operations in a JSON "
                        "patch is 10000, got 10001"))

    def test_server_side_apply_is_refused_with_its_reason(self):
        self.assertEqual(
            self.http("POST", WIDGETS, '{' + WIDGET_TYPE + '"metadata":{"name":"ssa"}}')[0], 201)
        reason = "server-side apply is not served by this development server"
        # (content type, status, text in the message)
        cases = [
            ("application/apply-patch+yaml", 415, reason),
            ("application/strategic-merge-patch+json", 415,
             "accepted media types include: application/json-patch+json, "
             "application/merge-patch+json"),
        ]
        for ctype, code, text in cases:
            with self.subTest(ctype=ctype):
                status, got, _ = self.http("PATCH", WIDGETS + "/ssa?fieldManager=t", "{}", ctype)
                self.assertEqual((status, got["reason"]), (code, "UnsupportedMediaType"))
                self.assertIn(text, got["message"])
        path = os.path.join(self.files, "ssa.json")
        with open(path, "w") as f:
            json.dump({"apiVersion": "example.test/v1", "kind": "Widget",
                       "metadata": {"name": "ssa", "namespace": "default"}, "spec": {"n": 1}}, f)
        r = subprocess.run(["kubectl", "--cache-dir", os.path.join(self.files, "cache"),
                            "apply", "--server-side", "-f", path], env=self.server.env(),
                           capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(reason, r.stderr)


if __name__ == "__main__":
    if client is None or not BINARY or not SOURCE or not WIDGET_CRD or not shutil.which("kubectl"):
        print("python3-kubernetes, kubectl or the devserver binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
