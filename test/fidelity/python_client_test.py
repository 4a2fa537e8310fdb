"""The Python Kubernetes client (CustomObjectsApi and its watch) against trelvix-devserver."""

import json
import os
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess, wait_until  # noqa: E402

try:
    from kubernetes import client, config, watch
    from urllib3.connection import HTTPConnection
except ImportError:  # pragma: no cover - reported as a skip below
    client = None

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
SOURCE = os.environ.get("TRELVIX_SOURCE_DIR", "")
GROUP, VERSION, PLURAL = "example.test", "v1", "widgets"
NS = "lagging"  # where the watches that fall behind the history are
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def widget(name, **spec):
    return {"apiVersion": "example.test/v1", "kind": "Widget",
            "metadata": {"name": name}, "spec": spec or {"size": 1}}


class PythonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD, token="py-token", tls=True)
        api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        cls.api = client.CustomObjectsApi(api_client)
        cls.core = client.CoreV1Api(api_client)

    @classmethod
    def tearDownClass(cls):
        cls.api.api_client.close()
        assert cls.server.stop() == 0

    def create(self, name, ns="default", **spec):
        return self.api.create_namespaced_custom_object(GROUP, VERSION, ns, PLURAL, widget(name, **spec))

    def get(self, name, ns="default"):
        return self.api.get_namespaced_custom_object(GROUP, VERSION, ns, PLURAL, name)

    def test_create_list_replace_delete(self):
        made = self.create("crud", size=1)
        self.assertEqual(made["metadata"]["generation"], 1)
        self.assertTrue(made["metadata"]["uid"])
        names = [i["metadata"]["name"] for i in
                 self.api.list_namespaced_custom_object(GROUP, VERSION, "default", PLURAL)["items"]]
        self.assertIn("crud", names)

        made["spec"]["size"] = 2
        replaced = self.api.replace_namespaced_custom_object(GROUP, VERSION, "default", PLURAL,
                                                             "crud", made)
        self.assertEqual(replaced["metadata"]["generation"], 2)
        with self.assertRaises(client.ApiException) as stale:
            self.api.replace_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, "crud", made)
        self.assertEqual(stale.exception.status, 409)
        self.assertIn("the object has been modified", stale.exception.body)

        self.api.delete_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, "crud")
        with self.assertRaises(client.ApiException) as gone:
            self.get("crud")
        self.assertEqual(gone.exception.status, 404)

    def test_paging_and_cluster_wide_list(self):
        self.core.create_namespace({"metadata": {"name": "paging"}})
        for i in range(5):
            self.create("page-%d" % i, ns="paging")
        seen, token = [], None
        while True:
            page = self.api.list_namespaced_custom_object(GROUP, VERSION, "paging", PLURAL,
                                                          limit=2, _continue=token)
            seen += [i["metadata"]["name"] for i in page["items"]]
            token = page["metadata"].get("continue")
            if not token:
                break
        self.assertEqual(seen, ["page-%d" % i for i in range(5)])
        everywhere = self.api.list_cluster_custom_object(GROUP, VERSION, PLURAL)
        self.assertEqual(sum(i["metadata"]["namespace"] == "paging" for i in everywhere["items"]), 5)

    def test_finalizer_deletion(self):
        body = widget("held")
        body["metadata"]["finalizers"] = ["example.test/hold"]
        self.api.create_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, body)
        self.api.delete_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, "held")
        held = self.get("held")
        self.assertIn("deletionTimestamp", held["metadata"])
        held["metadata"]["finalizers"] = []
        self.api.replace_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, "held", held)
        with self.assertRaises(client.ApiException) as gone:
            self.get("held")
        self.assertEqual(gone.exception.status, 404)

    def test_watch_stream(self):
        self.core.create_namespace({"metadata": {"name": "watched"}})
        start = self.api.list_namespaced_custom_object(GROUP, VERSION, "watched", PLURAL)
        rv = start["metadata"]["resourceVersion"]
        events = []
        w = watch.Watch()

        def consume():
            for ev in w.stream(self.api.list_namespaced_custom_object, GROUP, VERSION, "watched",
                               PLURAL, resource_version=rv, timeout_seconds=10):
                events.append((ev["type"], ev["object"]["metadata"]["name"]))
                if ev["type"] == "DELETED":
                    w.stop()

        t = threading.Thread(target=consume)
        t.start()
        try:
            made = self.create("streamed", ns="watched")
            made["spec"]["size"] = 9
            self.api.replace_namespaced_custom_object(GROUP, VERSION, "watched", PLURAL, "streamed", made)
            self.api.delete_namespaced_custom_object(GROUP, VERSION, "watched", PLURAL, "streamed")
        finally:
            t.join(timeout=30)
        self.assertFalse(t.is_alive())
        self.assertEqual(events, [("ADDED", "streamed"), ("MODIFIED", "streamed"),
                                  ("DELETED", "streamed")])

    def test_watch_ends_at_timeout(self):
        w = watch.Watch()
        got = list(w.stream(self.api.list_namespaced_custom_object, GROUP, VERSION, "kube-public",
                            PLURAL, timeout_seconds=1))
        self.assertEqual(got, [])


class HistoryBoundTest(unittest.TestCase):
    """A server whose history holds 1 MiB: every change of a 600 KB object keeps it twice,
    before and after, so only the newest change is kept, alone over the bound."""

    DATA = 600000

    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD, flags=["--history-bytes", "1Mi"])
        api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        cls.api = client.CustomObjectsApi(api_client)
        client.CoreV1Api(api_client).create_namespace({"metadata": {"name": NS}})

    @classmethod
    def tearDownClass(cls):
        cls.api.api_client.close()
        assert cls.server.stop() == 0

    def test_versions_past_the_history_are_expired(self):
        self.api.create_namespaced_custom_object(GROUP, VERSION, "default", PLURAL,
                                                 widget("big", data=""))
        at = {}
        for fill in "abc":
            done = self.api.patch_namespaced_custom_object(
                GROUP, VERSION, "default", PLURAL, "big", {"spec": {"data": fill * self.DATA}})
            at[fill] = done["metadata"]["resourceVersion"]

        def exact(rv):
            return self.api.list_namespaced_custom_object(
                GROUP, VERSION, "default", PLURAL, resource_version_match="Exact",
                resource_version=rv)

        def watch_from(rv):
            w = watch.Watch()
            for ev in w.stream(self.api.list_namespaced_custom_object, GROUP, VERSION, "default",
                               PLURAL, resource_version=rv, timeout_seconds=10):
                w.stop()
                return ev["type"], ev["object"]["spec"]["data"]
            return None

        # The change to "c" is the history: the state before it, at "b", is still known.
        self.assertEqual([i["spec"]["data"] for i in exact(at["b"])["items"]],
                         ["b" * self.DATA])
        self.assertEqual(watch_from(at["b"]), ("MODIFIED", "c" * self.DATA))
        with self.assertRaises(client.ApiException) as listed:
            exact(at["a"])
        self.assertEqual(listed.exception.status, 410)
        self.assertEqual(json.loads(listed.exception.body)["reason"], "Expired")
        with self.assertRaises(client.ApiException) as watched:
            watch_from(at["a"])
        self.assertEqual(watched.exception.status, 410)
        self.assertTrue(watched.exception.reason.startswith("Expired: too old resource version"),
                        watched.exception.reason)

    def watch_changes(self, name, changes):
        """Watches `name` (in NS) from now on while it is rewritten `changes` times, the
        watch's client not reading from when it sees the object ADDED until the changes are
        sent; its socket buffer is kept small, so that the server's writes then block. Answers
        the first letter of the data of each MODIFIED event seen and the exception that ended
        the stream, or None."""
        api_client = config.new_client_from_config(config_file=self.server.kubeconfig)
        api_client.rest_client.pool_manager.connection_pool_kw["socket_options"] = (
            HTTPConnection.default_socket_options + [(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)])
        api = client.CustomObjectsApi(api_client)
        rv = api.list_namespaced_custom_object(
            GROUP, VERSION, NS, PLURAL)["metadata"]["resourceVersion"]
        opened, sent = threading.Event(), threading.Event()
        seen, ended = [], []

        def consume():
            w = watch.Watch()
            try:
                for ev in w.stream(api.list_namespaced_custom_object, GROUP, VERSION, NS,
                                   PLURAL, resource_version=rv, timeout_seconds=60,
                                   field_selector="metadata.name=" + name):
                    if ev["type"] == "ADDED":
                        opened.set()
                        sent.wait()
                    elif ev["type"] == "MODIFIED":
                        seen.append(ev["object"]["spec"]["data"][:1])
                        if len(seen) == changes:
                            w.stop()
            except client.ApiException as e:
                ended.append(e)
            finally:
                opened.set()

        t = threading.Thread(target=consume)
        t.start()
        try:
            self.api.create_namespaced_custom_object(GROUP, VERSION, NS, PLURAL,
                                                     widget(name, data=""))
            self.assertTrue(opened.wait(30))
            for i in range(changes):
                self.api.patch_namespaced_custom_object(
                    GROUP, VERSION, NS, PLURAL, name,
                    {"spec": {"data": LETTERS[i % 26] * self.DATA}})
        finally:
            sent.set()
            t.join(timeout=60)
            api_client.close()
        self.assertFalse(t.is_alive())
        return seen, ended[0] if ended else None

    def test_a_watch_behind_the_history_keeps_its_events_up_to_its_bound(self):
        # The history keeps only the newest change; the watch's own queue holds 64 MiB of
        # changes, each counted with the object before and after it: 20 fit.
        seen, ended = self.watch_changes("within", 20)
        self.assertIsNone(ended)
        self.assertEqual("".join(seen), LETTERS[:20])
        # 120 do not, with room for a server's send buffer of up to some 16 MiB: the watch
        # ends with 410 after what it kept, without a gap before it.
        seen, ended = self.watch_changes("over", 120)
        self.assertIsNotNone(ended)
        self.assertEqual(ended.status, 410)
        self.assertEqual(ended.reason,
                         "Expired: The resourceVersion for the provided watch is too old.")
        self.assertGreater(len(seen), 0)
        self.assertLess(len(seen), 120)
        self.assertEqual(seen, [LETTERS[i % 26] for i in range(len(seen))])


def divoz(name):
    return {"apiVersion": "orvel.corvane.io/v1", "kind": "Divoz", "metadata": {"name": name},
            "instance": {}}


def gadget(name):
    return {"apiVersion": "example.test/v1", "kind": "Gadget", "metadata": {"name": name},
            "spec": {"size": 1}}


class ApiConventionsTest(unittest.TestCase):
    """Where a real server's registry for custom resources answers in a particular way:
    updates need a resourceVersion, an immediate delete answers a Status, what generation
    counts, and lists and gets by version. Widgets have no subresources, gadgets a status
    subresource."""

    @classmethod
    def setUpClass(cls):
        crds = [CRD, os.path.join(SOURCE, "devserver/testdata/gadget-crd.yaml"),
                os.path.join(SOURCE, "deploy/crd-divoz.yaml")]
        cls.server = DevServerProcess(BINARY, crds, token="conv-token", tls=True)
        api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        cls.api = client.CustomObjectsApi(api_client)
        cls.core = client.CoreV1Api(api_client)

    @classmethod
    def tearDownClass(cls):
        cls.api.api_client.close()
        assert cls.server.stop() == 0

    def make(self, plural, body, ns="default"):
        group, version = body["apiVersion"].split("/")
        return self.api.create_namespaced_custom_object(group, version, ns, plural, body)

    def get(self, plural, name, group=GROUP, ns="default"):
        return self.api.get_namespaced_custom_object(group, VERSION, ns, plural, name)

    def failure(self, call):
        """The Status body of a refused call."""
        with self.assertRaises(client.ApiException) as refused:
            call()
        body = json.loads(refused.exception.body)
        self.assertEqual(body["code"], refused.exception.status)
        return body

    def raw_get(self, path, query):
        """A GET the client's typed methods cannot send: (status, headers, body)."""
        try:
            r = self.api.api_client.call_api(
                path, "GET", query_params=query, header_params={"Accept": "application/json"},
                auth_settings=["BearerToken"], _preload_content=False,
                _return_http_data_only=False)
            return r[1], dict(r[2]), json.loads(r[0].data)
        except client.ApiException as e:
            return e.status, dict(e.headers or {}), json.loads(e.body)

    def current_version(self):
        return int(self.api.list_namespaced_custom_object(
            GROUP, VERSION, "kube-public", PLURAL)["metadata"]["resourceVersion"])

    def test_update_without_resource_version_is_invalid(self):
        self.make(PLURAL, widget("unconditional"))
        self.make("gadgets", gadget("unconditional"))
        self.make("divozes", divoz("shop"))
        self.core.create_namespace({"metadata": {"name": "uncond"}})

        def no_version(obj):
            obj = dict(obj, metadata=dict(obj["metadata"]))
            obj["metadata"].pop("resourceVersion", None)
            return obj

        def empty_version(obj):
            obj = no_version(obj)
            obj["metadata"]["resourceVersion"] = ""
            return obj

        replace = self.api.replace_namespaced_custom_object
        cases = [
            # (what, group, plural, name, send(body), resource text: the real server names
            #  the resource here, not the kind)
            ("main resource", GROUP, PLURAL, "unconditional",
             lambda b: replace(GROUP, VERSION, "default", PLURAL, "unconditional", no_version(b)),
             'widgets.example.test "unconditional"'),
            ("empty version", GROUP, PLURAL, "unconditional",
             lambda b: replace(GROUP, VERSION, "default", PLURAL, "unconditional",
                               empty_version(b)),
             'widgets.example.test "unconditional"'),
            ("status subresource", GROUP, "gadgets", "unconditional",
             lambda b: self.api.replace_namespaced_custom_object_status(
                 GROUP, VERSION, "default", "gadgets", "unconditional",
                 dict(no_version(b), status={"ready": True})),
             'gadgets.example.test "unconditional"'),
            ("divoz", "orvel.corvane.io", "divozes", "shop",
             lambda b: replace("orvel.corvane.io", VERSION, "default", "divozes", "shop",
                               no_version(b)),
             'divozes.orvel.corvane.io "shop"'),
        ]
        for what, group, plural, name, send, kind_text in cases:
            with self.subTest(what):
                before = self.get(plural, name, group=group)
                changed = dict(before, spec={"size": 7})
                body = self.failure(lambda: send(changed))
                self.assertEqual(body["code"], 422)
                self.assertEqual(body["reason"], "Invalid")
                self.assertEqual(body["message"],
                                 kind_text + " is invalid: metadata.resourceVersion: Invalid "
                                 "value: 0x0: must be specified for an update")
                self.assertEqual(body["details"], {
                    "name": name, "group": group, "kind": plural,
                    "causes": [{"reason": "FieldValueInvalid", "field": "metadata.resourceVersion",
                                "message": "Invalid value: 0x0: must be specified for an update"}]})
                self.assertEqual(self.get(plural, name, group=group), before)  # nothing stored

        # A missing object is not found before anything else; a built-in namespace takes an
        # unconditional update; with its version the update goes through.
        missing = self.failure(lambda: replace(GROUP, VERSION, "default", PLURAL, "nowhere",
                                               widget("nowhere")))
        self.assertEqual(missing["code"], 404)
        self.core.replace_namespace("uncond", {"metadata": {"name": "uncond",
                                                            "labels": {"a": "b"}}})
        self.assertEqual(self.core.read_namespace("uncond").metadata.labels, {"a": "b"})
        before = self.get(PLURAL, "unconditional")
        done = replace(GROUP, VERSION, "default", PLURAL, "unconditional",
                       dict(before, spec={"size": 7}))
        self.assertEqual(done["metadata"]["generation"], before["metadata"]["generation"] + 1)

    def test_delete_answers(self):
        self.core.create_namespace({"metadata": {"name": "deleting"}})

        def held(name):
            body = widget(name)
            body["metadata"]["finalizers"] = ["example.test/hold"]
            return body

        def delete(name, **kw):
            return self.api.delete_namespaced_custom_object(GROUP, VERSION, "deleting", PLURAL,
                                                            name, **kw)

        # (what, body, deletes before the one checked, dry run, answered with a Status,
        #  stays)
        cases = [
            ("no finalizers", widget("plain"), 0, False, True, False),
            ("no finalizers, dry run", widget("plain-dry"), 0, True, True, True),
            ("finalizer", held("held"), 0, False, False, True),
            ("finalizer, deleted again", held("held-again"), 1, False, False, True),
            ("finalizer, dry run", held("held-dry"), 0, True, False, True),
        ]
        for what, body, earlier, dry, status, stays in cases:
            with self.subTest(what):
                made = self.make(PLURAL, body, ns="deleting")
                name = made["metadata"]["name"]
                for _ in range(earlier):
                    delete(name)
                answer = delete(name, dry_run="All") if dry else delete(name)
                if status:
                    self.assertEqual(answer, {
                        "kind": "Status", "apiVersion": "v1", "metadata": {},
                        "status": "Success",
                        "details": {"name": name, "group": GROUP, "kind": PLURAL,
                                    "uid": made["metadata"]["uid"]}})
                else:
                    self.assertEqual(answer["kind"], "Widget")
                    self.assertEqual(answer["metadata"]["uid"], made["metadata"]["uid"])
                    self.assertIn("deletionTimestamp", answer["metadata"])
                if stays:
                    self.assertEqual(self.get(PLURAL, name, ns="deleting")["metadata"]["uid"],
                                     made["metadata"]["uid"])
                else:
                    self.assertEqual(
                        self.failure(lambda: self.get(PLURAL, name, ns="deleting"))["code"], 404)

        # A namespace is answered with itself, Terminating.
        r = self.core.delete_namespace("deleting", _preload_content=False)
        answer = json.loads(r.data)
        self.assertEqual(answer["kind"], "Namespace")
        self.assertEqual(answer["status"]["phase"], "Terminating")

    def test_generation_counts(self):
        ns = "generation"
        self.core.create_namespace({"metadata": {"name": ns}})
        replace = self.api.replace_namespaced_custom_object

        def put(plural):
            return lambda o: replace(GROUP, VERSION, ns, plural, o["metadata"]["name"], o)

        def put_status(o):
            return self.api.replace_namespaced_custom_object_status(
                GROUP, VERSION, ns, "gadgets", o["metadata"]["name"], o)

        def delete(o):
            return self.api.delete_namespaced_custom_object(
                GROUP, VERSION, ns, o["kind"].lower() + "s", o["metadata"]["name"])

        def dry_delete(o):
            return self.api.delete_namespaced_custom_object(
                GROUP, VERSION, ns, o["kind"].lower() + "s", o["metadata"]["name"],
                dry_run="All")

        def edit(**fields):
            def change(o):
                o = json.loads(json.dumps(o))
                for k, v in fields.items():
                    if k == "labels":
                        o["metadata"]["labels"] = v
                    else:
                        o[k] = v
                return o
            return change

        def held(body):
            body["metadata"]["finalizers"] = ["example.test/hold"]
            return body

        # (what, plural, body, change of the stored object, write, generation it then has,
        #  answered with it)
        cases = [
            ("spec", PLURAL, widget("g-spec"), edit(spec={"size": 2}), put(PLURAL), 2),
            ("status without subresource", PLURAL, widget("g-status"),
             edit(status={"ready": True}), put(PLURAL), 2),
            ("labels", PLURAL, widget("g-labels"), edit(labels={"a": "b"}), put(PLURAL), 1),
            ("status through the main resource of a gadget", "gadgets", gadget("g-main"),
             edit(status={"ready": True}), put("gadgets"), 1),
            ("status subresource", "gadgets", gadget("g-sub"), edit(status={"ready": True}),
             put_status, 1),
            ("spec of a gadget", "gadgets", gadget("g-gspec"), edit(spec={"size": 3}),
             put("gadgets"), 2),
            ("deletion starts", PLURAL, held(widget("g-delete")), edit(), delete, 2),
            ("deletion dry run", PLURAL, held(widget("g-dry")), edit(), dry_delete, 2),
        ]
        for what, plural, body, change, write, want in cases:
            with self.subTest(what):
                made = self.make(plural, body, ns=ns)
                self.assertEqual(made["metadata"]["generation"], 1)
                answer = write(change(made))
                self.assertEqual(answer["metadata"]["generation"], want)
                stored = self.get(plural, made["metadata"]["name"], ns=ns)
                dry = write is dry_delete
                self.assertEqual(stored["metadata"]["generation"], 1 if dry else want)

        # Deleting again, and releasing the last finalizer, count nothing more.
        again = delete(self.get(PLURAL, "g-delete", ns=ns))
        self.assertEqual(again["metadata"]["generation"], 2)
        released = self.get(PLURAL, "g-delete", ns=ns)
        released["metadata"]["finalizers"] = []
        gone = replace(GROUP, VERSION, ns, PLURAL, "g-delete", released)
        self.assertEqual(gone["metadata"]["generation"], 2)

    def test_list_options_refused(self):
        self.core.create_namespace({"metadata": {"name": "listopts"}})
        for i in range(3):
            self.make(PLURAL, widget("l-%d" % i), ns="listopts")
        first = self.api.list_namespaced_custom_object(GROUP, VERSION, "listopts", PLURAL, limit=1)
        token, rv = first["metadata"]["continue"], first["metadata"]["resourceVersion"]
        rvm = "resourceVersionMatch"
        unless = (rvm, "FieldValueForbidden", "Forbidden: resourceVersionMatch is forbidden "
                  "unless resourceVersion is provided")
        unknown = (rvm, "FieldValueNotSupported", 'Unsupported value: "Latest": supported '
                   'values: "Exact", "NotOlderThan", ""')
        # (what, the options, the causes of the 422 or the message of a 400)
        cases = [
            ("Exact without a version", dict(resource_version_match="Exact"), [unless]),
            ("NotOlderThan without a version", dict(resource_version_match="NotOlderThan"),
             [unless]),
            ("Exact at 0", dict(resource_version_match="Exact", resource_version="0"),
             [(rvm, "FieldValueForbidden", 'Forbidden: resourceVersionMatch "exact" is '
               'forbidden for resourceVersion "0"')]),
            ("unknown match", dict(resource_version_match="Latest", resource_version=rv),
             [unknown]),
            ("unknown match without a version", dict(resource_version_match="Latest"),
             [unless, unknown]),
            ("match with continue",
             dict(resource_version_match="NotOlderThan", resource_version=rv, _continue=token),
             [(rvm, "FieldValueForbidden", "Forbidden: resourceVersionMatch is forbidden when "
               "continue is provided")]),
            ("continue with a version", dict(resource_version=rv, _continue=token),
             "specifying resource version is not allowed when using continue"),
            ("a timeout that is no number", dict(timeout_seconds="abc"),
             'strconv.ParseInt: parsing "abc": invalid syntax'),
            ("a field the type does not have", dict(field_selector="spec.foo=x"),
             "field label not supported: spec.foo"),
            # The options first, the fields of the selector after them.
            ("Exact without a version, and a field the type does not have",
             dict(resource_version_match="Exact", field_selector="spec.foo=x"), [unless]),
        ]
        for what, options, want in cases:
            with self.subTest(what):
                body = self.failure(lambda: self.api.list_namespaced_custom_object(
                    GROUP, VERSION, "listopts", PLURAL, **options))
                if isinstance(want, str):
                    self.assertEqual((body["code"], body["reason"], body["message"]),
                                     (400, "BadRequest", want))
                    continue
                self.assertEqual((body["code"], body["reason"], body["details"]["kind"],
                                  body["details"]["group"]),
                                 (422, "Invalid", "ListOptions", "meta.k8s.io"))
                self.assertEqual([(c["field"], c["reason"], c["message"])
                                  for c in body["details"]["causes"]], want)
                listed = ", ".join("%s: %s" % (c[0], c[2]) for c in want)
                self.assertEqual(body["message"], 'ListOptions.meta.k8s.io "" is invalid: ' +
                                 (listed if len(want) == 1 else "[" + listed + "]"))
        # Continue with version 0 is no version at all.
        page = self.api.list_namespaced_custom_object(GROUP, VERSION, "listopts", PLURAL,
                                                      resource_version="0", _continue=token)
        self.assertEqual([i["metadata"]["name"] for i in page["items"]], ["l-1", "l-2"])

    def test_lists_by_version(self):
        ns = "byversion"
        self.core.create_namespace({"metadata": {"name": ns}})
        self.make(PLURAL, widget("v-kept"), ns=ns)
        made = self.make(PLURAL, widget("v-changed"), ns=ns)
        old = made["metadata"]["resourceVersion"]
        changed = self.api.replace_namespaced_custom_object(
            GROUP, VERSION, ns, PLURAL, "v-changed", dict(made, spec={"size": 5}))
        self.make(PLURAL, widget("v-later"), ns=ns)
        self.api.delete_namespaced_custom_object(GROUP, VERSION, ns, PLURAL, "v-kept")
        now = self.current_version()

        def state(items):
            return {i["metadata"]["name"]: i["spec"]["size"] for i in items}

        cases = [
            # (what, options, version the list reports, items by name and size)
            ("Exact, older", dict(resource_version_match="Exact", resource_version=old), old,
             {"v-kept": 1, "v-changed": 1}),
            ("Exact, older, paged", dict(resource_version_match="Exact", resource_version=old,
                                         limit=1), old, {"v-kept": 1, "v-changed": 1}),
            ("Exact, now", dict(resource_version_match="Exact", resource_version=str(now)),
             str(now), {"v-changed": 5, "v-later": 1}),
            ("NotOlderThan, older",
             dict(resource_version_match="NotOlderThan", resource_version=old), str(now),
             {"v-changed": 5, "v-later": 1}),
            ("any", dict(resource_version="0"), str(now), {"v-changed": 5, "v-later": 1}),
        ]
        for what, options, want_rv, want in cases:
            with self.subTest(what):
                items, token = [], None
                while True:
                    page = self.api.list_namespaced_custom_object(GROUP, VERSION, ns, PLURAL,
                                                                  _continue=token, **options)
                    self.assertEqual(page["metadata"]["resourceVersion"], want_rv)
                    items += page["items"]
                    token = page["metadata"].get("continue")
                    if not token:
                        break
                    options = dict(limit=options["limit"])  # a continue carries the version
                self.assertEqual(state(items), want)
        self.assertEqual(changed["spec"]["size"], 5)

        # Versions without a state to show: older than the server's start, not reached yet.
        expired = self.failure(lambda: self.api.list_namespaced_custom_object(
            GROUP, VERSION, ns, PLURAL, resource_version_match="Exact", resource_version="1"))
        self.assertEqual((expired["code"], expired["reason"], expired["message"]),
                         (410, "Expired", "The resourceVersion for the provided list is too old."))
        ahead = self.failure(lambda: self.api.list_namespaced_custom_object(
            GROUP, VERSION, ns, PLURAL, resource_version_match="Exact",
            resource_version=str(now + 1000)))
        self.assertEqual((ahead["code"], ahead["reason"]), (504, "Timeout"))

    def test_get_by_version(self):
        ns = "getversion"
        self.core.create_namespace({"metadata": {"name": ns}})
        made = self.make(PLURAL, widget("g-one"), ns=ns)
        base = "/apis/%s/%s/namespaces/%s/%s/" % (GROUP, VERSION, ns, PLURAL)
        now = self.current_version()
        results = {}

        def ask(key, name, rv):
            results[key] = self.raw_get(base + name, [("resourceVersion", rv)])

        # The slow cases wait on the server's own deadline, in parallel.
        waits = [
            ("ahead", "g-one", str(now + 1000)),
            ("ahead, missing object", "g-none", str(now + 1000)),
            ("reached while waiting", "g-one", str(now + 1)),
        ]
        started = time.monotonic()
        threads = [threading.Thread(target=ask, args=c) for c in waits]
        for t in threads:
            t.start()
        changed = self.api.replace_namespaced_custom_object(
            GROUP, VERSION, ns, PLURAL, "g-one", dict(made, spec={"size": 4}))
        for t in threads:
            t.join(timeout=30)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertGreaterEqual(time.monotonic() - started, 2.0)  # the 504s waited

        for key in ("ahead", "ahead, missing object"):
            with self.subTest(key):
                status, headers, body = results[key]
                self.assertEqual(status, 504)
                self.assertEqual(body["reason"], "Timeout")
                self.assertTrue(body["message"].startswith(
                    "Timeout: Too large resource version: %d, current: " % (now + 1000)))
                self.assertEqual(body["details"]["causes"][0]["reason"],
                                 "ResourceVersionTooLarge")
                self.assertEqual(headers.get("Retry-After"), "1")
        status, _, body = results["reached while waiting"]
        self.assertEqual(status, 200)
        self.assertEqual(body["metadata"]["resourceVersion"],
                         changed["metadata"]["resourceVersion"])

        cases = [
            ("any", "0", 200), ("older", made["metadata"]["resourceVersion"], 200),
            ("none", "", 200), ("not a number", "abc", 400),
        ]
        for what, rv, code in cases:
            with self.subTest(what):
                status, _, body = self.raw_get(base + "g-one", [("resourceVersion", rv)])
                self.assertEqual(status, code)
                if code == 200:
                    self.assertEqual(body["spec"]["size"], 4)  # the latest
                else:
                    self.assertEqual(body["message"], 'invalid resource version: "abc"')



class ManyWatchesTest(unittest.TestCase):
    """A hundred watches open at once leave other requests served, and each sees every change."""

    WATCHES, WRITERS, PATCHES = 100, 4, 25

    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(BINARY, CRD)
        api_client = config.new_client_from_config(config_file=cls.server.kubeconfig)
        # One pooled connection per watch, and some for the writers.
        api_client.rest_client.pool_manager.connection_pool_kw["maxsize"] = cls.WATCHES + 10
        cls.api = client.CustomObjectsApi(api_client)

    @classmethod
    def tearDownClass(cls):
        cls.api.api_client.close()
        assert cls.server.stop() == 0

    def test_watches_with_writes_and_a_get(self):
        for name in ["probe"] + ["w%d" % i for i in range(self.WRITERS)]:
            self.api.create_namespaced_custom_object(GROUP, VERSION, "default", PLURAL,
                                                     widget(name, size=0))
        total = self.WRITERS * self.PATCHES

        class Watcher:
            def __init__(self):
                self.open = threading.Event()  # a change made after the start came through
                self.seen = set()
                self.error = None

        def consume(w):
            stream = watch.Watch()
            try:
                for ev in stream.stream(self.api.list_namespaced_custom_object, GROUP, VERSION,
                                        "default", PLURAL, timeout_seconds=60):
                    meta = ev["object"]["metadata"]
                    if ev["type"] != "MODIFIED":
                        continue
                    if meta["name"] == "probe":
                        w.open.set()
                    else:
                        w.seen.add(meta["resourceVersion"])
                        if len(w.seen) == total:
                            stream.stop()
            except Exception as e:  # reported below with the watcher's count
                w.error = e

        watchers = [Watcher() for _ in range(self.WATCHES)]
        threads = [threading.Thread(target=consume, args=(w,)) for w in watchers]
        for t in threads:
            t.start()
        try:
            # A watch is open once it delivers a change made after it started.
            for n in range(1, 200):
                self.api.patch_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, "probe",
                                                        {"spec": {"size": n}})
                if all(w.open.wait(0.1) for w in watchers):
                    break
            self.assertEqual(sum(w.open.is_set() for w in watchers), self.WATCHES)

            got = self.api.get_namespaced_custom_object(GROUP, VERSION, "default", PLURAL, "w0")
            self.assertEqual(got["spec"]["size"], 0)
            written = set()
            lock = threading.Lock()

            def write(i):
                for n in range(1, self.PATCHES + 1):
                    done = self.api.patch_namespaced_custom_object(
                        GROUP, VERSION, "default", PLURAL, "w%d" % i, {"spec": {"size": n}})
                    with lock:
                        written.add(done["metadata"]["resourceVersion"])

            writers = [threading.Thread(target=write, args=(i,)) for i in range(self.WRITERS)]
            for t in writers:
                t.start()
            for t in writers:
                t.join()
            self.assertEqual(len(written), total)
        finally:
            for t in threads:
                t.join(timeout=90)
        self.assertEqual([w.error for w in watchers if w.error], [])
        self.assertEqual(sum(w.seen == written for w in watchers), self.WATCHES)


if __name__ == "__main__":
    if client is None or not BINARY:
        print("python3-kubernetes or the devserver binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
