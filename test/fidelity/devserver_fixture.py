"""Starts trelvix-devserver as a process for the fidelity tests."""

import os
import select
import shutil
import subprocess
import socket
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


class DevServerProcess:
    """With `workdir` the directory is the caller's (kept at stop, for a restart in it).
    `crd` is one file or a list of them; `flags` are more of the server's flags."""

    def __init__(self, binary, crd, token=None, tls=False, address="127.0.0.1:0", state=None,
                 workdir=None, flags=()):
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="trelvix-fidelity-")
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        args = [binary, "--address", address, "--kubeconfig", self.kubeconfig]
        for f in [crd] if isinstance(crd, str) else crd:
            args += ["--crd", f]
        if token:
            args += ["--token", token]
        if tls:
            args.append("--tls")
        if state:
            args += ["--state", state]
        args += list(flags)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("devserver did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url = line.split(" ", 2)[2].strip()

    def env(self):
        env = dict(os.environ)
        env["KUBECONFIG"] = self.kubeconfig
        env["HOME"] = self.dir  # keep kubectl's own files out of the real home
        return env

    def stop(self):
        """Stops with SIGTERM and returns the exit status."""
        code = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                code = self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait()
        else:
            code = self.proc.returncode
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return code


def wait_until(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def free_port():
    """A port free right now (for a server that must come back on the same one)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
