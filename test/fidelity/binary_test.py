"""The command line of trelvix-devserver: start-up failures and the signals that stop it."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devserver_fixture import SKIP, DevServerProcess  # noqa: E402

BINARY = os.environ.get("TRELVIX_DEVSERVER", "")
CRD = os.environ.get("TRELVIX_WIDGET_CRD", "")


class BinaryTest(unittest.TestCase):
    def test_bad_command_lines(self):
        files = tempfile.mkdtemp(prefix="trelvix-binary-")
        self.addCleanup(shutil.rmtree, files, True)
        loose = os.path.join(files, "loose-crd.yaml")
        with open(CRD) as f, open(loose, "w") as out:
            out.write(f.read().replace("x-kubernetes-preserve-unknown-fields: true",
                                       "properties: {spec: {}}"))
        corrupt = os.path.join(files, "corrupt.state")
        with open(corrupt, "w") as f:
            f.write("{not json")
        foreign = os.path.join(files, "foreign.state")
        with open(foreign, "w") as f:
            f.write('{"resourceVersion":"5","objects":[{"type":"other.test/things",'
                    '"object":{"metadata":{"name":"t"}}}]}')
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        cases = [
            (["--address", "127.0.0.1:%d" % port, "--crd", CRD], 1,
             "cannot listen on 127.0.0.1:%d: Address already in use" % port),
            (["--address", "127.0.0.1:0", "--crd", loose], 1,
             "properties[spec].type: Required value: must not be empty for specified object "
             "fields"),
            (["--address", "127.0.0.1:0", "--crd", CRD, "--state", corrupt], 1, "not JSON"),
            (["--address", "127.0.0.1:0", "--crd", CRD, "--state", foreign], 1,
             "other.test/things, which is not served"),
            (["--bogus"], 2, "unknown or incomplete option"),
            (["--address"], 2, "unknown or incomplete option"),
            (["--address", "no-port"], 2, "is not host:port"),
            (["--address", "127.0.0.1:99999"], 2, "is not host:port"),
            (["--max-connections", "0"], 2, "is not a positive number"),
            (["--max-connections", "12x"], 2, "is not a positive number"),
            (["--address", "127.0.0.1:0", "--crd", "/nonexistent/crd.yaml"], 1, "/nonexistent/crd.yaml"),
            (["--address", "127.0.0.1:0", "--crd", CRD, "--kubeconfig", "/nonexistent/dir/kc"], 1,
             "/nonexistent/dir/kc"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("listening on", r.stdout)
            # A message that cannot be written (a full disk under the log) changes nothing
            # but the message: the same status, never an abort.
            with self.subTest(args=args, stderr="/dev/full"), open("/dev/full", "w") as full:
                r = subprocess.run([BINARY, *args], stdout=subprocess.PIPE, stderr=full,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, code)

    def test_interrupt_and_terminate_exit_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                server = DevServerProcess(BINARY, CRD)
                try:
                    with open(server.kubeconfig) as f:
                        self.assertIn(server.url, f.read())
                    self.assertEqual(os.stat(server.kubeconfig).st_mode & 0o777, 0o600)
                    server.proc.send_signal(sig)
                    self.assertEqual(server.proc.wait(timeout=20), 0)
                finally:
                    server.stop()


if __name__ == "__main__":
    if not BINARY:
        print("the devserver binary is missing: skipped")
        sys.exit(SKIP)
    unittest.main()
