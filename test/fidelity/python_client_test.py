"""The Python Kubernetes client (CustomObjectsApi and its watch) against trelvix-devserver."""

import os
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess, wait_until  # noqa: E402

try:
    from kubernetes import client, config, watch
except ImportError:  # pragma: no cover - reported as a skip below
    client = None

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
GROUP, VERSION, PLURAL = "example.test", "v1", "widgets"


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


if __name__ == "__main__":
    if client is None or not BINARY:
        print("python3-kubernetes or the devserver binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
