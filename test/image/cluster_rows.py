#!/usr/bin/env python3
"""The image's root file system run as a pod of deploy/deployment.yaml would run it, under each
uid and group of the table: in a network namespace of its own (so that the Deployment's ports
are free), against trelvix-devserver with TLS and a token given as a service account's, the
root read-only with the service account's files and the Deployment's emptyDirs mounted as
the kubelet mounts them, every capability dropped. Each row must be ready, write the
examples' documents, and exit 0 on SIGTERM.

  unshare --net cluster_rows.py <source dir> <image root> <trelvix-devserver> <work dir>
"""

import base64
import json
import os
import select
import signal
import stat
import subprocess
import sys
import time
import urllib.request

import yaml

src, rootfs, devserver, work = sys.argv[1:5]
os.makedirs(work, exist_ok=True)
TOKEN = "image-test-token"
API_PORT = 6443
# The examples' node documents, as the e2e tests commit them.
DOCUMENTS = {
    "db-0.yaml": "inst-a",
    "db-0.shop.default.svc.yaml": "shop",
    "web-0.shop.default.svc.yaml": "shop",
    "web-1.shop.default.svc.yaml": "shop",
}

# name, uid, gid, the pod's fsGroup (None: none), data: "emptyDir" as the kubelet makes it
# (0777, or 2777 with the fsGroup as its group), or "image": the image's own directory, as a
# container engine's anonymous volume copies it.
ROWS = [
    ("the image's user, as deploy/ runs it", 65532, 65532, 65532, "emptyDir"),
    ("the image's user, no fsGroup", 65532, 65532, None, "emptyDir"),
    ("an arbitrary uid with gid 0 and an fsGroup, as a policy assigns them", 1000650000, 0, 1000650000, "emptyDir"),
    ("an arbitrary uid with gid 0, no fsGroup", 1000650000, 0, None, "emptyDir"),
    ("1000:1000 with an fsGroup", 1000, 1000, 1000, "emptyDir"),
    ("1000:1000, no fsGroup", 1000, 1000, None, "emptyDir"),
    ("1000:1000 on a copy of the image's data directory", 1000, 1000, None, "image"),
    ("root", 0, 0, None, "emptyDir"),
    ("root with an fsGroup", 0, 0, 2000, "emptyDir"),
]

failures = []

# Into the root, as the row's user with its groups, every capability out of the bounding set
# and no new privileges (the Deployment drops ALL and forbids escalation): the program then
# starts with none, root too.
LAUNCH = """
import ctypes, os, sys
root, uid, gid, groups = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
libc = ctypes.CDLL(None, use_errno=True)
cap = 0
while libc.prctl(24, cap, 0, 0, 0) == 0:  # PR_CAPBSET_DROP, up to the last one the kernel has
    cap += 1
os.chroot(root)
os.chdir("/")
os.setgroups([int(g) for g in groups.split(",")])
os.setgid(gid)
os.setuid(uid)
if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
    raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
os.execve(sys.argv[5], sys.argv[5:], os.environ)
"""


def fail(row, what):
    failures.append("%s: %s" % (row, what))
    print("FAIL: %s: %s" % (row, what), file=sys.stderr, flush=True)


def eventually(predicate, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


# What only root may write: the image's files are root's and not writable by others, but
# /tmp, the data directory and the home of the image's user.
def check_image_tree():
    own = {"/tmp": (0, 0o1777), "/var/lib/trelvix/data": (0, 0o1777),
           "/home/nonroot": (65532, 0o755)}
    for top, dirs, files in os.walk(rootfs):
        for path in [top] + [os.path.join(top, f) for f in files]:
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                continue
            rel = "/" + os.path.relpath(path, rootfs).removeprefix(".")
            rel = rel if rel == "/" else rel.rstrip("/")
            want_uid, want_mode = own.get(rel, (0, None))
            mode = stat.S_IMODE(st.st_mode)
            if st.st_uid != want_uid or (want_mode is not None and mode != want_mode) or (
                    want_mode is None and mode & 0o022):
                fail("the image", "%s is uid %d, mode %o" % (rel, st.st_uid, mode))
            if st.st_gid != want_uid:
                fail("the image", "%s is gid %d" % (rel, st.st_gid))
    for level in ("/", "/var", "/var/lib", "/var/lib/trelvix"):
        st = os.lstat(rootfs + level)
        if (st.st_uid, stat.S_IMODE(st.st_mode)) != (0, 0o755):
            fail("the image", "the level %s is uid %d, mode %o, not root's 755" % (
                level, st.st_uid, stat.S_IMODE(st.st_mode)))


def start_devserver():
    kubeconfig = os.path.join(work, "kubeconfig")
    proc = subprocess.Popen(
        [devserver, "--address", "127.0.0.1:%d" % API_PORT, "--tls", "--token", TOKEN,
         "--crd", os.path.join(src, "deploy/crd-divoz.yaml"), "--kubeconfig", kubeconfig],
        stdout=subprocess.PIPE, stderr=open(os.path.join(work, "devserver.log"), "w"), text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline() if ready else ""
    if not line.startswith("listening on "):
        proc.kill()
        sys.exit("trelvix-devserver did not start: %r" % line)
    return proc, kubeconfig


def service_account(kubeconfig):
    """The files the kubelet projects for a service account: token, ca.crt, namespace."""
    config = yaml.safe_load(open(kubeconfig))
    cluster = config["clusters"][0]["cluster"]
    assert cluster["server"] == "https://127.0.0.1:%d" % API_PORT, cluster["server"]
    sa = os.path.join(work, "serviceaccount")
    os.makedirs(sa)
    for name, data in (("token", TOKEN.encode()),
                       ("ca.crt", base64.b64decode(cluster["certificate-authority-data"])),
                       ("namespace", b"trelvix-system")):
        with open(os.path.join(sa, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(sa, name), 0o644)
    os.chmod(sa, 0o755)
    return sa


def mount_points():
    """A layer under the image with the mount points a runtime makes on the container's root:
    the image's own directories stay on top."""
    extra = os.path.join(work, "mountpoints")
    for d in ("var/run/secrets/kubernetes.io/serviceaccount", "proc", "dev"):
        os.makedirs(os.path.join(extra, d), mode=0o755)
    for top, dirs, _ in os.walk(extra):
        for d in [top] + [os.path.join(top, x) for x in dirs]:
            os.chmod(d, 0o755)
    return extra


def passwd_home(uid):
    for line in open(os.path.join(rootfs, "etc/passwd")):
        f = line.rstrip("\n").split(":")
        if len(f) >= 6 and f[2] == str(uid):
            return f[5]
    return "/"


def run_row(row, deployment, sa, extra):
    name, uid, gid, fs_group, data = row
    container = deployment["spec"]["template"]["spec"]["containers"][0]
    volumes = {v["name"]: v for v in deployment["spec"]["template"]["spec"]["volumes"]}
    merged = os.path.join(work, "root")
    os.makedirs(merged, exist_ok=True)
    # The kubelet's emptyDir: 0777, or with an fsGroup its group and setgid.
    empty = "mode=2777,gid=%d" % fs_group if fs_group is not None else "mode=0777"
    script = ["set -e", "mount --make-rprivate /",
              'mount -t overlay overlay -o ro,lowerdir="$1":"$2" "$3"']
    data_dir = None
    for m in container["volumeMounts"]:
        assert "emptyDir" in volumes[m["name"]], m
        opts = empty
        if m["mountPath"] == "/var/lib/trelvix/data":
            data_dir = m["mountPath"]
            if data == "image":
                st = os.stat(rootfs + m["mountPath"])
                opts = "mode=%o,uid=%d,gid=%d" % (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        script.append('mount -t tmpfs -o %s tmpfs "$3%s"' % (opts, m["mountPath"]))
    assert data_dir, "no volume at the data directory"
    script += [
        'sa="$3/var/run/secrets/kubernetes.io/serviceaccount"',
        'mount --bind "$4" "$sa" && mount -o remount,bind,ro "$sa"',
        'mount -t proc proc "$3/proc"',
        'mount -t tmpfs -o mode=0755 tmpfs "$3/dev"',
        'for d in null zero full random urandom tty; do : >"$3/dev/$d"; mount --bind "/dev/$d" "$3/dev/$d"; done',
        'shift 4',
        'exec "$@"',
    ]
    groups = sorted({gid} | ({fs_group} if fs_group is not None else set()))
    env = {"PATH": "/usr/local/bin:/usr/bin", "HOME": passwd_home(uid),
           "KUBERNETES_SERVICE_HOST": "127.0.0.1", "KUBERNETES_SERVICE_PORT": str(API_PORT)}
    argv = (["unshare", "--mount", "/bin/sh", "-c", "\n".join(script), "sh", rootfs, extra, merged, sa,
             "env", "-i"] + ["%s=%s" % kv for kv in env.items()] +
            [sys.executable, "-c", LAUNCH, merged, str(uid), str(gid), ",".join(map(str, groups)),
             "/usr/local/bin/trelvix"] + container["args"])
    log_path = os.path.join(work, "row-%d.log" % ROWS.index(row))
    log = open(log_path, "w")
    proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
    print("== %s (%d:%d%s, %s)" % (name, uid, gid, ", fsGroup %d" % fs_group if fs_group is not None else "",
                                    data), flush=True)

    def say(what):
        log.flush()
        fail(name, "%s\n%s" % (what, open(log_path).read()[-3000:]))

    data_seen = "/proc/%d/root%s" % (proc.pid, data_dir)
    nodes = os.path.join(data_seen, "nodes")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def ready():
        try:
            with opener.open("http://127.0.0.1:8081/readyz", timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def written():
        try:
            return len(os.listdir(nodes)) == len(DOCUMENTS)
        except OSError:
            return False

    try:
        # The probe answers before the controller is made: the documents tell that it runs.
        if not eventually(lambda: proc.poll() is not None or (written() and ready())) or proc.poll() is not None:
            say("did not get ready with its %d node documents in %s (exit %s)" % (len(DOCUMENTS), nodes, proc.poll()))
            return
        for doc, owner in DOCUMENTS.items():
            path = os.path.join(data_seen, "instances/default", owner, doc)
            want = open(os.path.join(src, "test/e2e/testdata", doc)).read()
            if not eventually(lambda: os.path.exists(path) and open(path).read() == want, 10):
                say("%s is not the example's document" % path)
                return
            if os.stat(path).st_uid != uid:
                say("%s belongs to uid %d" % (path, os.stat(path).st_uid))
            link = os.readlink(os.path.join(nodes, doc))
            if link != os.path.join(data_dir, "instances/default", owner, doc):
                say("nodes/%s leads to %s" % (doc, link))
        ids = open("/proc/%d/status" % proc.pid).read()
        uids = [l.split()[1:] for l in ids.splitlines() if l.startswith(("Uid:", "Gid:", "Groups:", "CapEff:"))]
        want = [[str(uid)] * 4, [str(gid)] * 4, list(map(str, groups)), ["0000000000000000"]]
        if uids != want:
            say("runs as %s, not %s" % (uids, want))
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                say("no exit 20 s after SIGTERM")
                return
        log.close()
    if proc.returncode != 0:
        say("exit %d after SIGTERM" % proc.returncode)
        return
    lines = [json.loads(l) for l in open(log_path) if l.startswith("{")]
    bad = [l for l in lines if l.get("level") in ("error", "fatal")]
    if bad:
        say("logged %s" % bad[0])
        return
    print("ok: ready, %d documents, exit 0 on SIGTERM" % len(DOCUMENTS), flush=True)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    check_image_tree()
    deployment = yaml.safe_load(open(os.path.join(src, "deploy/deployment.yaml")))
    server, kubeconfig = start_devserver()
    try:
        sa = service_account(kubeconfig)
        extra = mount_points()
        env = dict(os.environ, HOME=work)
        subprocess.run(["kubectl", "--kubeconfig", kubeconfig, "apply", "-f", os.path.join(src, "examples")],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        for row in ROWS:
            run_row(row, deployment, sa, extra)
    finally:
        server.terminate()
        server.wait(20)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("ok: %d rows" % len(ROWS))


main()
