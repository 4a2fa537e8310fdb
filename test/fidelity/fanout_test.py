"""500 watches of trelvix-devserver, plain HTTP read by http.client in processes of their own
and each line by Python's json, through a burst of writes from several connections at once:
every watcher gets every event exactly once, in the order of the resourceVersions. The time
the server takes is bench/devserver_watches.py's to measure, not this test's."""

import http.client
import json
import multiprocessing
import os
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import DevServerProcess  # noqa: E402

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")
WIDGETS = "/apis/example.test/v1/namespaces/default/widgets"
WATCHES = 500
PROCESSES = 5
WRITERS = 4
PATCHES = 50
# Bounds for a server that hangs, so that the test ends; each wait ends on an event first.
WATCH_SECONDS = 120
WAIT_SECONDS = 90


def send(conn, method, path, body=None, content_type="application/json"):
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": content_type})
    resp = conn.getresponse()
    answer = resp.read()
    if resp.status >= 300:
        raise AssertionError("%s %s: %d %s" % (method, path, resp.status, answer[:300]))
    return json.loads(answer)


def patch(conn, name, size):
    return send(conn, "PATCH", "%s/%s" % (WIDGETS, name), {"spec": {"size": size}},
                "application/merge-patch+json")


def watcher(host, since, report):
    """One watch from `since`: reports ("open",) on the probe's event, then what it saw up to
    the end marker: (type, name, resourceVersion) for each event line."""
    seen = []
    try:
        conn = http.client.HTTPConnection(host, timeout=WATCH_SECONDS + 30)
        conn.request("GET", "%s?watch=1&resourceVersion=%s&timeoutSeconds=%d"
                     % (WIDGETS, since, WATCH_SECONDS))
        resp = conn.getresponse()
        if resp.status != 200:
            report.put(("done", ["status %d" % resp.status]))
            return
        for line in resp:
            event = json.loads(line)
            meta = event["object"]["metadata"]
            seen.append((event["type"], meta["name"], meta["resourceVersion"]))
            if meta["name"] == "probe":
                report.put(("open",))
            if meta["name"] == "end":
                break
        conn.close()
    except (OSError, http.client.HTTPException, ValueError, KeyError) as e:
        seen.append("error: %r" % e)
    report.put(("done", seen))


def watcher_process(host, since, count, report):
    threads = [threading.Thread(target=watcher, args=(host, since, report)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class FanOutTest(unittest.TestCase):
    def setUp(self):
        self.server = DevServerProcess(BINARY, CRD)
        self.addCleanup(self.server.stop)
        self.host = urllib.parse.urlparse(self.server.url).netloc
        self.conn = http.client.HTTPConnection(self.host, timeout=WAIT_SECONDS)

    def test_every_watcher_sees_every_event_once_in_order(self):
        names = ["w%d" % i for i in range(WRITERS)] + ["probe"]
        for name in names:
            created = send(self.conn, "POST", WIDGETS, {
                "apiVersion": "example.test/v1", "kind": "Widget",
                "metadata": {"name": name}, "spec": {"size": 0}})
        since = created["metadata"]["resourceVersion"]

        ctx = multiprocessing.get_context("fork")
        report = ctx.Queue()
        procs = [ctx.Process(target=watcher_process, daemon=True,
                             args=(self.host, since, WATCHES // PROCESSES, report))
                 for _ in range(PROCESSES)]
        for p in procs:
            p.start()
        self.addCleanup(lambda: [p.kill() for p in procs])

        # Every watch is open and waiting once it has the probe's change: the burst then
        # goes out to all of them at once, not from the history to each as it comes.
        expected = [("MODIFIED", "probe", patch(self.conn, "probe", 1)["metadata"]["resourceVersion"])]
        opened = 0
        while opened < WATCHES:
            msg = report.get(timeout=WAIT_SECONDS)
            self.assertEqual(msg[0], "open", "a watch ended before the burst: %r" % (msg,))
            opened += 1

        written = [[] for _ in range(WRITERS)]

        def write(i):
            c = http.client.HTTPConnection(self.host, timeout=WAIT_SECONDS)
            for n in range(1, PATCHES + 1):
                rv = patch(c, "w%d" % i, n)["metadata"]["resourceVersion"]
                written[i].append(("MODIFIED", "w%d" % i, rv))

        writers = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
        for t in writers:
            t.start()
        for t in writers:
            t.join()
        end = send(self.conn, "POST", WIDGETS, {
            "apiVersion": "example.test/v1", "kind": "Widget",
            "metadata": {"name": "end"}, "spec": {"size": 0}})
        self.assertEqual(sum(len(w) for w in written), WRITERS * PATCHES)
        expected += sorted((e for w in written for e in w), key=lambda e: int(e[2]))
        expected.append(("ADDED", "end", end["metadata"]["resourceVersion"]))

        wrong = []
        for _ in range(WATCHES):
            msg = report.get(timeout=WAIT_SECONDS)
            self.assertEqual(msg[0], "done")
            if msg[1] != expected:
                wrong.append(msg[1])
        for p in procs:
            p.join(timeout=WAIT_SECONDS)
        if wrong:
            first = wrong[0]
            missing = len([e for e in expected if e not in first])
            self.fail("%d of %d watchers did not see the %d events once and in order; the "
                      "first saw %d lines, %d missing, starting %r"
                      % (len(wrong), WATCHES, len(expected), len(first), missing, first[:3]))
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
