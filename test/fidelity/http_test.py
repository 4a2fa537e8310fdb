"""What plain HTTP requests get from trelvix-devserver where a client chooses the bytes:
query values holding an unencoded "=", the Accept header (YAML, metadata-only objects,
406 NotAcceptable), watches that stream the initial list and the watch forms of a kind served
in two versions. Bodies are read with Python's json and PyYAML; the negotiated requests also
go through the Python client."""

import http.client
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess, wait_until  # noqa: E402

try:
    import yaml
    from kubernetes import client, config
except ImportError:  # pragma: no cover - reported as a skip below
    client = None

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
WIDGETS = "/apis/example.test/v1/namespaces/%s/widgets"
META_LIST = "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io"
META_ONE = "application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io"
NOT_ACCEPTABLE = ("only the following media types are accepted: application/json, "
                  "application/yaml, application/vnd.kubernetes.protobuf")


def widget(name, labels=None, **spec):
    return {"apiVersion": "example.test/v1", "kind": "Widget",
            "metadata": {"name": name, "labels": labels or {}}, "spec": spec or {"size": 1}}


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD)
        cls.host = urllib.parse.urlparse(cls.server.url).netloc
        cls.api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        cls.core = client.CoreV1Api(cls.api_client)

    @classmethod
    def tearDownClass(cls):
        cls.api_client.close()
        assert cls.server.stop() == 0

    def request(self, method, path, body=None, accept=None):
        """(status, content type, body bytes); the path is sent as it stands."""
        conn = http.client.HTTPConnection(self.host, timeout=30)
        try:
            headers = {"Content-Type": "application/json"}
            if accept is not None:
                headers["Accept"] = accept
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            conn.close()

    def namespace(self, name, *widgets):
        self.core.create_namespace({"metadata": {"name": name}})
        for w in widgets:
            status, _, body = self.request("POST", WIDGETS % name, w)
            self.assertEqual(status, 201, body)

    def names(self, path):
        status, _, body = self.request("GET", path)
        self.assertEqual(status, 200, body)
        return sorted(i["metadata"]["name"] for i in json.loads(body)["items"])

    def test_unencoded_equals_selects_as_encoded(self):
        self.namespace("query", widget("w-a", {"sel": "y", "app": "a"}),
                       widget("w-b", {"sel": "n", "app": "b"}))
        cases = [
            ("labelSelector", "sel=y", ["w-a"]),
            ("labelSelector", "sel==y", ["w-a"]),
            ("labelSelector", "app!=a", ["w-b"]),
            ("labelSelector", "sel=y,app=a", ["w-a"]),
            ("fieldSelector", "metadata.name=w-b", ["w-b"]),
            ("fieldSelector", "metadata.name!=w-b", ["w-a"]),
        ]
        for param, selector, want in cases:
            with self.subTest(param=param, selector=selector):
                raw = "%s?%s=%s" % (WIDGETS % "query", param, selector)
                encoded = "%s?%s" % (WIDGETS % "query", urllib.parse.urlencode({param: selector}))
                self.assertNotEqual(raw, encoded)
                self.assertEqual(self.names(raw), want)
                self.assertEqual(self.names(encoded), want)

    def test_yaml_answers_read_back_as_the_json_ones(self):
        tricky = widget("tricky", {"app": "a"}, size=1, big=9007199254740993, neg=-5, half=0.5,
                        tiny=1.5e-300, huge=1e300, truth=True, nothing=None,
                        texts=["yes", "no", "on", "~", "null", "", "1", "0x1F", "1e3", "1:20",
                               "2024-01-02", "a: b", "#x", "- x", " lead", "trail ", "x\ny",
                               "tab\t", "quote\"'", "back\\slash", "\u00e9\u2028\u0085\x7f\x01",
                               "\U0001F600", "<<", "=", "?", "*a", "&a", "!t", "%p", "@", "`"],
                        nested={"list": [[1, [2]], {"k": []}, {}], "yes": {"no": "off"}})
        self.namespace("yaml", tricky)
        path = WIDGETS % "yaml"
        for what, url in [("one", path + "/tricky"), ("list", path)]:
            with self.subTest(what):
                status, ctype, body = self.request("GET", url, accept="application/yaml")
                self.assertEqual((status, ctype), (200, "application/yaml"), body)
                _, _, as_json = self.request("GET", url)
                self.assertEqual(yaml.safe_load(body.decode()), json.loads(as_json))
        status, ctype, body = self.request("GET", path + "/missing", accept="application/yaml")
        self.assertEqual((status, ctype), (404, "application/yaml"))
        self.assertEqual(yaml.safe_load(body)["reason"], "NotFound")
        status, ctype, body = self.request("POST", path, widget("made"), accept="application/yaml")
        self.assertEqual((status, ctype), (201, "application/yaml"))
        self.assertEqual(yaml.safe_load(body)["metadata"]["name"], "made")

    def test_accept_lists(self):
        self.namespace("accept", widget("one"))
        one, many = WIDGETS % "accept" + "/one", WIDGETS % "accept"
        table = ("application/json;as=Table;v=v1;g=meta.k8s.io,"
                 "application/json;as=Table;v=v1beta1;g=meta.k8s.io,application/json")
        metadata_client = ("application/vnd.kubernetes.protobuf;as=PartialObjectMetadataList;"
                           "g=meta.k8s.io;v=v1," + META_LIST + ",application/json")
        cases = [
            # (Accept, path, status, content type, kind or message)
            ("*/*", one, 200, "application/json", "Widget"),
            ("application/*", one, 200, "application/json", "Widget"),
            ("text/html, */*;q=0.1", one, 200, "application/json", "Widget"),
            ("application/json;q=0.5, application/yaml", one, 200, "application/yaml", "Widget"),
            ("application/vnd.kubernetes.protobuf, application/json", one, 200,
             "application/json", "Widget"),
            ("application/json;stream=other, application/yaml", one, 200, "application/yaml",
             "Widget"),
            (table, many, 200, "application/json", "WidgetList"),
            (metadata_client, many, 200, "application/json", "PartialObjectMetadataList"),
            (META_ONE, one, 200, "application/json", "PartialObjectMetadata"),
            ("application/json;as=PartialObjectMetadata;v=v1beta1;g=meta.k8s.io", one, 200,
             "application/json", "PartialObjectMetadata"),
            ("application/json;as=PartialObjectMetadata;v=v2;g=meta.k8s.io", one, 406, None,
             NOT_ACCEPTABLE),
            ("text/html", one, 406, None, NOT_ACCEPTABLE),
            ("application/vnd.kubernetes.protobuf", many, 406, None, NOT_ACCEPTABLE),
            ("nonsense", one, 406, None, NOT_ACCEPTABLE),
            (META_LIST, one, 406, None, "you requested PartialObjectMetadataList, but the "
             "requested object is not a list (*unstructured.Unstructured)"),
            (META_ONE, many, 406, None, "you requested PartialObjectMetadata, but the requested "
             "object is a list (*unstructured.UnstructuredList)"),
        ]
        for accept, path, status, ctype, want in cases:
            with self.subTest(accept=accept, path=path):
                got_status, got_type, body = self.request("GET", path, accept=accept)
                self.assertEqual(got_status, status, body)
                doc = yaml.safe_load(body) if got_type == "application/yaml" else json.loads(body)
                if status == 200:
                    self.assertEqual(got_type, ctype)
                    self.assertEqual(doc["kind"], want)
                else:
                    self.assertEqual((doc["kind"], doc["code"], doc["reason"], doc["message"]),
                                     ("Status", 406, "NotAcceptable", want))

    def test_metadata_only_objects(self):
        self.namespace("meta", widget("m-1", {"app": "m"}, size=3), widget("m-2"))
        full = json.loads(self.request("GET", WIDGETS % "meta")[2])
        # Through the Python client, as its metadata-only callers send it.
        r = self.api_client.call_api(WIDGETS % "meta", "GET", header_params={"Accept": META_LIST},
                                     _preload_content=False, _return_http_data_only=True)
        meta = json.loads(r.data)
        self.assertEqual((meta["kind"], meta["apiVersion"]),
                         ("PartialObjectMetadataList", "meta.k8s.io/v1"))
        self.assertEqual(meta["metadata"]["resourceVersion"], full["metadata"]["resourceVersion"])
        self.assertEqual(meta["items"], [{"kind": "PartialObjectMetadata",
                                          "apiVersion": "meta.k8s.io/v1",
                                          "metadata": i["metadata"]} for i in full["items"]])
        status, _, body = self.request("GET", WIDGETS % "meta" + "/m-1", accept=META_ONE)
        self.assertEqual(status, 200)
        one = json.loads(body)
        self.assertEqual(set(one), {"kind", "apiVersion", "metadata"})
        self.assertEqual(one["metadata"]["labels"], {"app": "m"})
        # A write answered as a list is refused before anything changes.
        status, _, body = self.request("POST", WIDGETS % "meta", widget("m-3"), accept=META_LIST)
        self.assertEqual(status, 406, body)
        self.assertEqual(self.names(WIDGETS % "meta"), ["m-1", "m-2"])
        self.assertEqual(self.request("GET", WIDGETS % "meta" + "/m-3", accept=META_LIST)[0], 404)

    def watch(self, query, accept=None):
        """An open watch response whose event lines are read with `next_event`."""
        conn = http.client.HTTPConnection(self.host, timeout=30)
        headers = {"Accept": accept} if accept else {}
        conn.request("GET", query, headers=headers)
        r = conn.getresponse()
        self.addCleanup(conn.close)
        return r

    @staticmethod
    def next_event(response):
        line = response.readline()
        assert line, "the watch ended"
        return json.loads(line)

    def test_metadata_only_watch(self):
        self.namespace("metawatch", widget("mw-1"))
        rv = json.loads(self.request("GET", WIDGETS % "metawatch")[2])["metadata"]["resourceVersion"]
        r = self.watch(WIDGETS % "metawatch" + "?watch=1&resourceVersion=" + rv, accept=META_ONE)
        self.assertEqual(r.getheader("Content-Type"), "application/json;stream=watch")
        self.assertEqual(self.request("POST", WIDGETS % "metawatch", widget("mw-2"))[0], 201)
        event = self.next_event(r)
        self.assertEqual((event["type"], event["object"]["kind"], event["object"]["apiVersion"],
                          event["object"]["metadata"]["name"]),
                         ("ADDED", "PartialObjectMetadata", "meta.k8s.io/v1", "mw-2"))
        self.assertEqual(set(event["object"]), {"kind", "apiVersion", "metadata"})
        # A watch cannot stream YAML: the refusal names the streaming types, in YAML.
        status, ctype, body = self.request("GET", WIDGETS % "metawatch" + "?watch=1",
                                           accept="application/yaml")
        self.assertEqual((status, ctype), (406, "application/yaml"))
        self.assertEqual(yaml.safe_load(body)["message"],
                         "only the following media types are accepted: application/json;"
                         "stream=watch, application/vnd.kubernetes.protobuf;stream=watch")

    def test_streaming_list_ends_with_the_bookmark(self):
        self.namespace("stream", widget("s-1"), widget("s-2", {"app": "x"}))
        before = json.loads(self.request("GET", WIDGETS % "stream")[2])["metadata"]
        stream = ("?watch=1&sendInitialEvents=true&resourceVersionMatch=NotOlderThan"
                  "&allowWatchBookmarks=true")
        # From no version, and from one older than the server's history: both get the state.
        for rv in ["", "&resourceVersion=1"]:
            with self.subTest(rv=rv):
                r = self.watch(WIDGETS % "stream" + stream + rv)
                self.assertEqual(r.status, 200)
                added = [self.next_event(r), self.next_event(r)]
                self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in added],
                                 [("ADDED", "s-1"), ("ADDED", "s-2")])
                end = self.next_event(r)
                self.assertEqual(end["type"], "BOOKMARK")
                self.assertEqual(end["object"]["kind"], "Widget")
                self.assertEqual(end["object"]["metadata"]["annotations"],
                                 {"k8s.io/initial-events-end": "true"})
                self.assertGreaterEqual(int(end["object"]["metadata"]["resourceVersion"]),
                                        int(before["resourceVersion"]))
        # Then changes, metadata-only for a metadata-only watch, the bookmark included.
        r = self.watch(WIDGETS % "stream" + stream + "&labelSelector=app=x", accept=META_ONE)
        first, end = self.next_event(r), self.next_event(r)
        self.assertEqual((first["object"]["kind"], first["object"]["metadata"]["name"]),
                         ("PartialObjectMetadata", "s-2"))
        self.assertEqual((end["type"], end["object"]["kind"]),
                         ("BOOKMARK", "PartialObjectMetadata"))
        self.assertEqual(self.request("POST", WIDGETS % "stream", widget("s-3", {"app": "x"}))[0],
                         201)
        event = self.next_event(r)
        while event["type"] == "BOOKMARK":
            event = self.next_event(r)
        self.assertEqual((event["type"], event["object"]["kind"], event["object"]["metadata"]["name"]),
                         ("ADDED", "PartialObjectMetadata", "s-3"))
        self.assertNotIn("spec", event["object"])

    def test_watch_without_initial_events(self):
        self.namespace("quiet", widget("q-1"))
        rv = json.loads(self.request("GET", WIDGETS % "quiet")[2])["metadata"]["resourceVersion"]
        r = self.watch(WIDGETS % "quiet" + "?watch=1&sendInitialEvents=false&resourceVersionMatch="
                       "NotOlderThan&allowWatchBookmarks=true&resourceVersion=" + rv)
        self.assertEqual(self.request("POST", WIDGETS % "quiet", widget("q-2"))[0], 201)
        event = self.next_event(r)
        while event["type"] == "BOOKMARK":
            event = self.next_event(r)
        self.assertEqual((event["type"], event["object"]["metadata"]["name"]), ("ADDED", "q-2"))

    def test_boolean_parameters(self):
        for value, watch in [("true", True), ("yes", True), ("", True), ("FALSE", False),
                             ("0", False)]:
            with self.subTest(value=value):
                r = self.watch(WIDGETS % "default" + "?watch=" + value)
                self.assertEqual(r.getheader("Content-Type"),
                                 "application/json;stream=watch" if watch else "application/json")

    def test_list_and_watch_options_refused(self):
        path = WIDGETS % "default" + "?"
        rvm = "resourceVersionMatch"
        needs_match = (rvm, "FieldValueForbidden", "Forbidden: sendInitialEvents requires "
                       "setting resourceVersionMatch to NotOlderThan")
        needs_bookmarks = ("allowWatchBookmarks", "FieldValueForbidden", "Forbidden: "
                           "sendInitialEvents requires setting allowWatchBookmarks to true")
        needs_initial = (rvm, "FieldValueForbidden", "Forbidden: resourceVersionMatch is "
                         "forbidden for watch unless sendInitialEvents is provided")
        exact = (rvm, "FieldValueNotSupported",
                 'Unsupported value: "Exact": supported values: "NotOlderThan"')
        not_for_list = ("sendInitialEvents", "FieldValueForbidden",
                        "Forbidden: sendInitialEvents is forbidden for list")
        needs_version = (rvm, "FieldValueForbidden", "Forbidden: resourceVersionMatch is "
                         "forbidden unless resourceVersion is provided")
        cases = [
            ("watch=1&sendInitialEvents=true&resourceVersionMatch=NotOlderThan",
             [needs_bookmarks]),
            ("watch=1&sendInitialEvents=false&resourceVersionMatch=NotOlderThan",
             [needs_bookmarks]),
            ("watch=1&sendInitialEvents=true&allowWatchBookmarks=true", [needs_match]),
            ("watch=1&sendInitialEvents=true&allowWatchBookmarks=true&resourceVersionMatch=Exact",
             [needs_match, exact]),
            ("watch=1&sendInitialEvents=true", [needs_match, needs_bookmarks]),
            ("watch=1&resourceVersionMatch=NotOlderThan&allowWatchBookmarks=true",
             [needs_initial]),
            ("watch=1&resourceVersionMatch=Exact&resourceVersion=1", [needs_initial, exact]),
            # A list takes no initial events, whatever the rest.
            ("sendInitialEvents=true", [not_for_list]),
            ("watch=false&sendInitialEvents=false&resourceVersionMatch=NotOlderThan"
             "&allowWatchBookmarks=true", [needs_version, not_for_list]),
            # Before the fields a field selector names.
            ("fieldSelector=spec.foo%3Dx&sendInitialEvents=true", [not_for_list]),
            ("watch=1&fieldSelector=spec.foo%3Dx&sendInitialEvents=true",
             [needs_match, needs_bookmarks]),
        ]
        for query, causes in cases:
            with self.subTest(query):
                status, _, body = self.request("GET", path + query)
                self.assertEqual(status, 422, body)
                doc = json.loads(body)
                self.assertEqual((doc["reason"], doc["details"]["kind"], doc["details"]["group"]),
                                 ("Invalid", "ListOptions", "meta.k8s.io"))
                self.assertEqual([(c["field"], c["reason"], c["message"])
                                  for c in doc["details"]["causes"]], causes)
                listed = ", ".join("%s: %s" % (c[0], c[2]) for c in causes)
                self.assertEqual(doc["message"], 'ListOptions.meta.k8s.io "" is invalid: ' +
                                 (listed if len(causes) == 1 else "[" + listed + "]"))
        # A number or a selector that cannot be read is refused before any of that, list or
        # watch, a number in the words of Go's strconv.ParseInt (which takes a sign); a field
        # the type does not have only after it.
        def parse_int(value, why):
            return 'strconv.ParseInt: parsing "%s": %s' % (value, why)
        for query, message in [
                ("timeoutSeconds=abc", parse_int("abc", "invalid syntax")),
                ("watch=1&timeoutSeconds=abc&sendInitialEvents=true",
                 parse_int("abc", "invalid syntax")),
                ("timeoutSeconds=%2B5&limit=5x", parse_int("5x", "invalid syntax")),
                ("limit=99999999999999999999",
                 parse_int("99999999999999999999", "value out of range")),
                ("fieldSelector=spec.foo&sendInitialEvents=true",
                 'invalid selector: "spec.foo": field selectors take = , == or != only'),
                ("labelSelector=a%20in%20b&sendInitialEvents=true",
                 'unable to parse requirement: found "b", expected a parenthesised value list'),
                ("fieldSelector=spec.foo%3Dx", "field label not supported: spec.foo")]:
            with self.subTest(query):
                status, _, body = self.request("GET", path + query)
                doc = json.loads(body)
                self.assertEqual((status, doc["reason"], doc["message"]),
                                 (400, "BadRequest", message))


class TwoVersionWatchTest(unittest.TestCase):
    """Watches of a kind served in v1 (stored) and v2, in each form: every line holds the
    object as a GET in the watch's version and form answers it. An object that leaves a
    label selection goes as DELETED as it was, at the version of the change that moved it
    out; one that enters goes as ADDED as it is."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trelvix-two-versions-")
        with open(CRD) as f:
            crd = yaml.safe_load(f)
        crd["spec"]["versions"].append(dict(crd["spec"]["versions"][0], name="v2", storage=False))
        path = os.path.join(cls.dir, "widget-crd.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(crd, f)
        cls.server = DevServerProcess(BINARY, path)
        cls.host = urllib.parse.urlparse(cls.server.url).netloc

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0
        shutil.rmtree(cls.dir, ignore_errors=True)

    def request(self, method, path, body=None, content_type="application/json"):
        conn = http.client.HTTPConnection(self.host, timeout=30)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers={"Content-Type": content_type})
            r = conn.getresponse()
            data = r.read()
            self.assertLess(r.status, 300, data)
            return json.loads(data)
        finally:
            conn.close()

    def test_each_line_is_the_get_in_its_version_and_form(self):
        path = "/apis/example.test/%s/namespaces/default/widgets"
        created = self.request("POST", path % "v1", widget("w", {"app": "a"}, size=1))
        since = created["metadata"]["resourceVersion"]
        # Version, Accept and label selector of each watch.
        forms = [("v1", None, ""), ("v2", None, ""), ("v2", META_LIST, ""),
                 ("v1", META_ONE, ""), ("v2", META_ONE, ""), ("v2", None, "app=a"),
                 ("v1", META_ONE, "app=a"), ("v2", META_LIST, "app=a"), ("v2", None, "app=b")]
        watches = []
        for version, accept, labels in forms:
            conn = http.client.HTTPConnection(self.host, timeout=30)
            self.addCleanup(conn.close)
            conn.request("GET", "%s?watch=1&timeoutSeconds=30&resourceVersion=%s&labelSelector=%s"
                         % (path % version, since, labels),
                         headers={"Accept": accept} if accept else {})
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            watches.append(r)

        # Each change, and the object after it as a GET in each version answers it.
        merge = "application/merge-patch+json"
        changes = [{"spec": {"size": 2}},
                   {"metadata": {"labels": {"app": "b"}}},  # out of app=a, into app=b
                   {"spec": {"size": 3}}]
        states = []
        for change in changes:
            self.request("PATCH", path % "v1" + "/w", change, merge)
            states.append({v: self.request("GET", path % v + "/w") for v in ("v1", "v2")})
        self.request("DELETE", path % "v1" + "/w")

        def shaped(obj, accept):
            if accept == META_ONE:
                return {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                        "metadata": obj["metadata"]}
            return obj  # the list shape streams whole objects

        def at(obj, rv):
            obj = json.loads(json.dumps(obj))
            obj["metadata"]["resourceVersion"] = rv
            return obj

        for (version, accept, labels), r in zip(forms, watches):
            with self.subTest(version=version, accept=accept, labels=labels):
                s = [shaped(state[version], accept) for state in states]
                rv = [state["v1"]["metadata"]["resourceVersion"] for state in states]
                if labels == "":
                    want = [("MODIFIED", s[0]), ("MODIFIED", s[1]), ("MODIFIED", s[2]),
                            ("DELETED", s[2])]
                elif labels == "app=a":
                    want = [("MODIFIED", s[0]), ("DELETED", at(s[0], rv[1]))]
                else:
                    want = [("ADDED", s[1]), ("MODIFIED", s[2]), ("DELETED", s[2])]
                got = [json.loads(r.readline()) for _ in want]
                # The delete's own version is in no answer: the line's, past the last change.
                if want[-1][1] is s[2]:
                    deleted_rv = got[-1]["object"]["metadata"]["resourceVersion"]
                    self.assertGreater(int(deleted_rv), int(rv[2]))
                    want[-1] = ("DELETED", at(s[2], deleted_rv))
                self.assertEqual([(e["type"], e["object"]) for e in got], want)
                if labels == "app=a":
                    self.assertEqual(got[-1]["object"]["metadata"]["labels"], {"app": "a"})

        # The objects a watch from no version starts with are in its version and form too.
        self.request("POST", path % "v1", widget("w2", {"app": "a"}, size=1))
        stored = self.request("GET", path % "v2" + "/w2")
        for accept in (None, META_LIST, META_ONE):
            with self.subTest(initial=accept):
                conn = http.client.HTTPConnection(self.host, timeout=30)
                self.addCleanup(conn.close)
                conn.request("GET", path % "v2" + "?watch=1&timeoutSeconds=30",
                             headers={"Accept": accept} if accept else {})
                self.assertEqual(json.loads(conn.getresponse().readline()),
                                 {"type": "ADDED", "object": shaped(stored, accept)})


class ConnectionReuseTest(unittest.TestCase):
    """One kept-alive connection as Python's http.client uses it, and pipelined requests on a
    raw socket whose answers http.client parses: a body the server answered without reading
    is dropped, never read as the next request, and each request gets its own answer; an
    answer of unknown length to HTTP/1.0 is read to the close, and OPTIONS * is answered as
    Go's server answers it."""

    @classmethod
    def setUpClass(cls):
        cls.servers = {tls: DevServerProcess(BINARY, CRD, token="sekrit", tls=tls)
                       for tls in (False, True)}

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            assert server.stop() == 0

    def connect(self, tls):
        host = urllib.parse.urlparse(self.servers[tls].url).netloc
        if not tls:
            return http.client.HTTPConnection(host, timeout=30)
        return http.client.HTTPSConnection(host, timeout=30,
                                           context=ssl._create_unverified_context())

    def test_a_refused_create_then_a_get_on_the_same_connection(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                conn = self.connect(tls)
                self.addCleanup(conn.close)
                body = json.dumps(widget("refused", note="x" * 6000))
                conn.request("POST", WIDGETS % "default", body=body,
                             headers={"Authorization": "Bearer wrong",
                                      "Content-Type": "application/json"})
                r = conn.getresponse()
                self.assertEqual((r.status, json.loads(r.read())["reason"]),
                                 (401, "Unauthorized"))
                sock = conn.sock
                self.assertIsNotNone(sock, "the server closed the connection")
                conn.request("GET", "/version", headers={"Authorization": "Bearer sekrit"})
                r = conn.getresponse()
                self.assertEqual(r.status, 200)
                self.assertEqual(json.loads(r.read())["major"], "1")
                self.assertIs(conn.sock, sock)

    def raw(self, tls):
        host, port = urllib.parse.urlparse(self.servers[tls].url).netloc.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=30)
        if tls:
            s = ssl._create_unverified_context().wrap_socket(s)
        self.addCleanup(s.close)
        return s

    def test_a_watch_on_http10_is_its_lines_then_the_close(self):
        """HTTP/1.0 has no chunked coding: as from Go's server, the lines as they are, ended by
        the close, though the client asked to keep the connection."""
        for tls in (False, True):
            with self.subTest(tls=tls):
                s = self.raw(tls)
                s.sendall(b"GET /api/v1/namespaces?watch=1&timeoutSeconds=1 HTTP/1.0\r\n"
                          b"Connection: keep-alive\r\nAuthorization: Bearer sekrit\r\n\r\n")
                r = http.client.HTTPResponse(s)
                r.begin()
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.getheader("Transfer-Encoding"))
                self.assertIsNone(r.getheader("Connection"))
                self.assertTrue(r.will_close)
                body = r.read()
                self.assertTrue(body.endswith(b"\n"), body)
                events = [json.loads(line) for line in body.splitlines()]
                self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in events],
                                 [("ADDED", "default"), ("ADDED", "kube-public"),
                                  ("ADDED", "kube-system")])
                self.assertEqual(s.recv(1), b"", "the connection stayed open")

    def test_options_star_is_answered_before_any_handler(self):
        """Go's server answers OPTIONS * itself: 200, Content-Length: 0, the token unasked, and
        the connection goes on."""
        for tls in (False, True):
            with self.subTest(tls=tls):
                conn = self.connect(tls)
                self.addCleanup(conn.close)
                conn.request("OPTIONS", "*")
                r = conn.getresponse()
                self.assertEqual((r.status, r.getheader("Content-Length"), r.read()),
                                 (200, "0", b""))
                self.assertIsNone(r.getheader("Content-Type"))
                sock = conn.sock
                conn.request("GET", "/version", headers={"Authorization": "Bearer sekrit"})
                r = conn.getresponse()
                self.assertEqual((r.status, json.loads(r.read())["major"]), (200, "1"))
                self.assertIs(conn.sock, sock)

    def test_pipelined_requests_answered_in_order(self):
        auth = b"Authorization: Bearer sekrit\r\n"
        body = json.dumps(widget("piped")).encode()
        create = (b"POST " + (WIDGETS % "default").encode() + b" HTTP/1.1\r\nHost: x\r\n" +
                  auth + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                  % len(body) + body)
        get = (b"GET " + (WIDGETS % "default").encode() + b"/piped HTTP/1.1\r\nHost: x\r\n" +
               auth + b"\r\n")
        version = b"GET /version HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n"
        lf_only = b"GET /version HTTP/1.1\nHost: x\nAuthorization: Bearer sekrit\n\n"
        host, port = urllib.parse.urlparse(self.servers[False].url).netloc.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=30) as s:
            s.sendall(create + get + version * 3 + lf_only)
            reader = s.makefile("rb")

            class OneReader:  # every answer read from the same buffered stream, left open
                def makefile(self, *_):
                    return self

                def __getattr__(self, name):
                    return getattr(reader, name)

                def close(self):
                    pass

            got = []
            for _ in range(6):
                r = http.client.HTTPResponse(OneReader())
                r.begin()
                got.append((r.status, json.loads(r.read())))
        self.assertEqual([status for status, _ in got], [201, 200, 200, 200, 200, 200])
        self.assertEqual(got[1][1]["metadata"]["name"], "piped")
        self.assertEqual(got[1][1]["metadata"]["uid"], got[0][1]["metadata"]["uid"])
        for _, version_doc in got[2:]:
            self.assertEqual(version_doc["major"], "1")


class ConnectionLimitTest(unittest.TestCase):
    """Over --max-connections a connection is answered at once with 429 and closed, as a
    server shedding load answers; the Python client pools its connections and cannot hold
    them open on purpose, so this is plain HTTP."""

    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD, flags=["--max-connections", "2"])
        cls.host = urllib.parse.urlparse(cls.server.url).netloc

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def get(self, conn):
        conn.request("GET", "/version")
        r = conn.getresponse()
        return r, r.read()

    def test_over_the_limit_is_429_at_once(self):
        held = [http.client.HTTPConnection(self.host, timeout=30) for _ in range(2)]
        for c in held:
            self.addCleanup(c.close)
            self.assertEqual(self.get(c)[0].status, 200)  # kept alive: each holds its place
        extra = http.client.HTTPConnection(self.host, timeout=30)
        self.addCleanup(extra.close)
        r, body = self.get(extra)
        self.assertEqual(r.status, 429)
        self.assertEqual(r.getheader("Retry-After"), "1")
        self.assertEqual(r.getheader("Content-Type"), "application/json")
        self.assertEqual(r.getheader("Connection"), "close")
        status = json.loads(body)
        self.assertEqual({k: status[k] for k in ("kind", "apiVersion", "status", "code", "reason")},
                         {"kind": "Status", "apiVersion": "v1", "status": "Failure", "code": 429,
                          "reason": "TooManyRequests"})
        self.assertEqual(status["details"], {"retryAfterSeconds": 1})
        self.assertIn("refused with 429", self.server.proc.stderr.readline())

        for c in held:
            self.assertEqual(self.get(c)[0].status, 200)
        held[0].close()

        def served():
            c = http.client.HTTPConnection(self.host, timeout=30)
            try:
                return self.get(c)[0].status == 200
            finally:
                c.close()

        self.assertTrue(wait_until(served))


class HeadTooLargeTest(unittest.TestCase):
    """A head over 1 MiB gets the 431 a real server sends, and the server keeps none of it:
    its resident memory comes back to within 20 MiB of before (it used to keep some 500 MiB
    of a 40 MB head)."""

    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD)
        cls.host, port = urllib.parse.urlparse(cls.server.url).netloc.rsplit(":", 1)
        cls.port = int(port)

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def resident_mib(self):
        with open("/proc/%d/status" % self.server.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise AssertionError("no VmRSS")

    def send_head(self, lines):
        """Sends a GET with `lines` header lines while reading the answer; the answer."""
        head = (b"GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                b"X-A: b\r\n" * lines + b"\r\n")
        with socket.create_connection((self.host, self.port), timeout=60) as s:
            def send():
                try:
                    s.sendall(head)
                except OSError:  # the server closed before it took the whole head
                    pass
            sender = threading.Thread(target=send)
            sender.start()
            answer = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                answer += chunk
            sender.join()
        return answer

    def test_refused_with_431_and_the_memory_given_back(self):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        conn.request("GET", "/version")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        before = self.resident_mib()
        answers = []
        # One 40 MB head, then four 20 MB ones at once.
        answers.append(self.send_head(5_000_000))
        threads = [threading.Thread(target=lambda: answers.append(self.send_head(2_500_000)))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for answer in answers:
            self.assertEqual(answer, b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                             b"Content-Type: text/plain; charset=utf-8\r\nConnection: close"
                             b"\r\n\r\n431 Request Header Fields Too Large")
        self.assertTrue(wait_until(lambda: self.resident_mib() < before + 20),
                        "resident %.1f MiB, %.1f before" % (self.resident_mib(), before))
        # A head within the bound is served as before.
        self.assertTrue(self.send_head(50_000).startswith(b"HTTP/1.1 200 OK\r\n"))


if __name__ == "__main__":
    if client is None or not BINARY:
        print("python3-kubernetes, PyYAML or the devserver binary is missing")
        sys.exit(SKIP)
    unittest.main()
