#!/usr/bin/env python3
"""The scripts' rule for a directory's writers (scripts/owned-dir.sh) and the controller's own
(its start, controllers/orvel/files.cc) held to one table of directory layouts: owner, group and
its members, mode with the sticky bit, access ACL with its mask, default ACL. Each layout is used

  a. as a level above a directory that exists: the controller's data directory and DEV_DIR.
     Both rules give the same verdict and name the same part and the same writers;
  b. as the directory itself: the controller takes any directory of its user's (a pod's emptyDir
     is root's and 0777), the scripts refuse one that others may write or whose default ACL lets
     them write what is made in it; the row says which;
  c. as the level a new DEV_DIR is made in: the scripts name the level's writers (as in a.) and
     those its default ACL lets write what is made in it (as in b.), and make DEV_DIR with 0755
     less the umask.

Every refusal of the scripts is then followed as its line says (each `chmod ... P` and
`setfacl -k P`, as root), and the next run must pass. Each run is inside a private mount
namespace with passwd and group files of the test's own, so that the groups and their members
are the table's wherever it runs.

  dir_rules_test.py <source dir> <trelvix binary>
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

src, binary = sys.argv[1], sys.argv[2]

# name | runs as | umask | owner:group | mode | access ACL (setfacl -m) | default ACL (setfacl -d -m) |
#   the writers of a level (both rules) | the writers of the directory itself (the scripts'), those
#   of its default ACL as "new ..."; writers as "every", "user:UID", "group:GID"
ROWS = """
root's own 0755|root|022|root:root|755||||
a group's 0775|root|022|root:nogroup|775|||group:65534|group:65534
a group's 0775 with a default ACL alone, m::rx|root|022|root:nogroup|775||m::rx|group:65534|group:65534
a group's 0775 with a default ACL alone, g::rx,o::rx|root|022|root:nogroup|775||g::rx,o::rx|group:65534|group:65534
a group's 0775 with an access ACL, m::rx|root|022|root:nogroup|775|m::rx|||
a group's 0775 with an access ACL, g::rx,o::rx|root|022|root:nogroup|775|g::rx,o::rx|||
a group's 0775 with an access and a default ACL, m::rx|root|022|root:nogroup|775|m::rx|m::rx||
a named user in the access ACL|root|022|root:root|755|u:4547:rwx||user:4547|user:4547
a named user that the mask holds back|root|022|root:root|755|u:4547:rwx,m::rx|||
a named group in the access ACL|root|022|root:root|755|g:nogroup:rwx||group:65534|group:65534
every user and a group, a default ACL whose other entry writes|root|022|root:nogroup|777||o::rwx|every,group:65534|every,group:65534,new group:65534,new every
a group's 0775, a default ACL that names a user|root|022|root:nogroup|775||u:4547:rwx|group:65534|group:65534,new user:4547,new group:65534
a group's 0775, a default ACL o::r|root|022|root:nogroup|775||o::r|group:65534|group:65534,new group:65534
root's 0755, a default ACL that lets a group write|root|022|root:root|755||g:nogroup:rwx||new group:65534
root's 1777|root|022|root:root|1777||||every
a group's 1777, a default ACL whose other entry writes|root|022|root:nogroup|1777||o::rwx||every,group:65534,new group:65534,new every
root's 0777|root|022|root:root|777|||every|every
root's 0777, a default ACL that names a user, run by nobody|nobody|022|root:root|777||u:4547:rwx|every,group:0|every,group:0,new user:4547,new group:0,new every
nogroup's 0775, run by nobody|nobody|022|nobody:nogroup|775|||group:65534|group:65534
nogroup's 0775 with a default ACL alone, m::rx, run by nobody|nobody|022|root:nogroup|775||m::rx|group:65534|group:65534
scrpriv's own private group, under umask 002|scrpriv|002|scrpriv:scrpriv|2775||||
scrpriv's own private group with a default ACL alone, m::rx|scrpriv|002|scrpriv:scrpriv|2775||m::rx||
root's 0775 of scrpriv's own private group|scrpriv|002|root:scrpriv|775||||
a group without members, run by scrpriv|scrpriv|002|scrpriv:scrshare|2775|||group:4244|group:4244
a group without members with a default ACL alone, g::rx,o::rx, run by scrpriv|scrpriv|002|root:scrshare|775||g::rx,o::rx|group:4244|group:4244
a named user in scrpriv's access ACL|scrpriv|002|scrpriv:scrpriv|2755|u:4547:rwx||user:4547|user:4547
a private group that lists another member, run by its user|scrpair|002|scrpair:scrpair|2775|||group:4245|group:4245
"""

# The users and groups of the runs: scrpriv (4243) with its own private group, scrshare (4244),
# a group that lists no member and is no one's primary group, and scrpair (4245), a private
# group that lists nobody too; root's group lists no one, so it is root's own.
PASSWD = """root:x:0:0:root:/root:/bin/bash
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
scrpriv:x:4243:4243::/nonexistent:/usr/sbin/nologin
scrpair:x:4245:4245::/nonexistent:/usr/sbin/nologin
"""
GROUP = """root:x:0:
nogroup:x:65534:
scrpriv:x:4243:
scrshare:x:4244:
scrpair:x:4245:nobody
"""
USERS = {"root": [], "nobody": ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"],
         "scrpriv": ["setpriv", "--reuid", "4243", "--regid", "4243", "--init-groups"],
         "scrpair": ["setpriv", "--reuid", "4245", "--regid", "4245", "--init-groups"]}
OWNERS = {"root": 0, "nobody": 65534, "scrpriv": 4243, "nogroup": 65534, "scrshare": 4244, "scrpair": 4245}

work = tempfile.mkdtemp(prefix="trelvix-dir-rules-test-", dir="/tmp")
failures = []


def fail(what):
    print("FAIL: " + what, file=sys.stderr)
    sys.exit(1)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def setup():
    os.chmod(work, 0o755)  # for the runs as other users
    # The scripts and the controller from copies that the other users can reach wherever the
    # checkout and its build tree lie (below /root, mode 700, they could not).
    repo = os.path.join(work, "repo")
    shutil.copytree(os.path.join(src, "scripts"), os.path.join(repo, "scripts"))
    run(["git", "-C", repo, "init", "-q"], check=True)
    run(["git", "-C", repo, "add", "scripts"], check=True)
    shutil.copy(binary, os.path.join(work, "trelvix"))
    with open(os.path.join(work, "kubeconfig"), "w") as f:
        # Nothing listens there: a start that accepts its data directory goes on to the manager,
        # which is where the test stops it.
        f.write("apiVersion: v1\nkind: Config\nclusters:\n- cluster: {server: 'http://127.0.0.1:9'}\n"
                "  name: c\ncontexts:\n- context: {cluster: c, user: u}\n  name: c\n"
                "current-context: c\nusers:\n- name: u\n  user: {}\n")
    for name, text in (("passwd", PASSWD), ("group", GROUP)):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    for name in ("kubeconfig", "passwd", "group"):
        os.chmod(os.path.join(work, name), 0o644)


def in_ns(mask, who):
    """The command line that runs what follows it as <who> under <mask>, with the test's users."""
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && umask "$3" && shift 3 && exec "$@"',
            "_", os.path.join(work, "passwd"), os.path.join(work, "group"), mask] + USERS[who]


def writers(text):
    return [("every" if m.group(0) == "every user" else
             ("user:" if m.group(1) == "uid" else "group:") + m.group(2))
            for m in re.finditer(r"every user|\b(uid|gid) (\d+)", text)]


def script_verdict(line):
    """("accepted",) or ("refused", the part named, its writers and, as "new ...", its default ACL's)."""
    m = re.search(r"on its path, (\S+) (?:is writable by (.*?) \(mode .*?\)|has a default ACL that lets (.*?)"
                  r" write what is made in it)(?:, who could replace what follows it, and its default ACL lets"
                  r" (.*?) write what is made in it)?", line)
    if m:
        return ("refused", m.group(1), writers(m.group(2) or "") + ["new " + w for w in writers(m.group(3) or m.group(4) or "")])
    m = re.search(r"^DEV_DIR=(\S+) (?:is not used: )?(?:it )?(?:is writable by (.*?) \(mode \d+\))?"
                  r"(?:,? and )?(?:its default ACL lets (.*?) write what is made in it)?", line)
    if m and (m.group(2) or m.group(3)):
        return ("refused", m.group(1), writers(m.group(2) or "") + ["new " + w for w in writers(m.group(3) or "")])
    return ("other", line)


def dev_run(who, mask, dev):
    """dev-run.sh with programs that are never run: ("accepted",) once it claims DEV_DIR, else its verdict."""
    env = {"PATH": os.environ["PATH"], "HOME": work, "DEV_DIR": dev,
           "TRELVIX_BINARY": os.path.join(work, "never-run"), "TRELVIX_DEVSERVER_BINARY": os.path.join(work, "never-run")}
    r = run(in_ns(mask, who) + ["bash", os.path.join(work, "repo", "scripts", "dev-run.sh")], env=env)
    lines = r.stdout.splitlines()
    if lines and lines[0] == "== DEV_DIR=" + dev:
        return ("accepted",), r.stdout
    if r.returncode == 1 and len(lines) == 1:
        return script_verdict(lines[0]), r.stdout
    return ("other", r.stdout), r.stdout


def controller(who, mask, data):
    """The controller's start: ("accepted",) once it goes on to start its manager, else its verdict."""
    p = subprocess.Popen(in_ns(mask, who) + [
        os.path.join(work, "trelvix"), "--kubeconfig", os.path.join(work, "kubeconfig"), "--output-data-dir", data,
        "--metrics-address", "127.0.0.1:0", "--health-address", "127.0.0.1:0", "--log-format", "json",
        "--log-level", "info"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env={"PATH": os.environ["PATH"]})
    out, verdict = [], None
    for line in p.stdout:
        out.append(line)
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("msg") == "starting manager":
            verdict = ("accepted",)
            p.terminate()
            break
        if entry.get("level") == "fatal":
            m = re.search(r"unable to create data dir: (\S+) is writable by (.*?) \(mode", entry["msg"])
            verdict = ("refused", m.group(1), writers(m.group(2))) if m else ("other", entry["msg"])
    p.stdout.read()
    p.stdout.close()
    p.wait()
    return verdict or ("other", "".join(out)), "".join(out)


def make(path, row, owner=None):
    """The row's layout at <path>, owned by <owner> when given."""
    os.mkdir(path)
    user, group = row["owner"].split(":")
    os.chown(path, OWNERS[owner or user], OWNERS[group])
    os.chmod(path, int(row["mode"], 8))
    for flag, acl in (("-m", row["access"]), ("-d", row["default"])):
        if acl:
            argv = ["setfacl", "-m", acl, path] if flag == "-m" else ["setfacl", "-d", "-m", acl, path]
            r = run(argv)
            if r.returncode:
                fail(f"{row['name']}: {' '.join(argv)}: {r.stdout}")


def remedy(line, dev):
    """Runs each command that the refusal says to, as written; "it" is DEV_DIR."""
    done = []
    for m in re.finditer(r"(?<!or )\b(chmod [ugoa]+[-+=][rwxt]+|setfacl -k) (\S+?)(?=[,)]|$| )", line):
        path = dev if m.group(2) == "it" else m.group(2)
        argv = m.group(1).split() + [path]
        r = run(argv)
        if r.returncode:
            fail(f"the remedy {' '.join(argv)}: {r.stdout}")
        done.append(" ".join(argv))
    return done


def show(v):
    return "accepted" if v[0] == "accepted" else f"refused at {v[1]}: {', '.join(v[2])}" if v[0] == "refused" else f"other: {v[1]}"


def agree(name, what, want, got_script, got_controller=None):
    if got_script != want or (got_controller is not None and got_controller != want):
        text = f"{name}, {what}: want {show(want)}; the scripts' rule: {show(got_script)}"
        if got_controller is not None:
            text += f"; the controller's: {show(got_controller)}"
        failures.append(text)
        print("MISMATCH: " + text, file=sys.stderr)
        return False
    return True


def follow(name, what, who, mask, dev, out, data=None):
    """The remedy of the scripts' refusal, followed: the next run is claimed (and the controller's start goes on)."""
    done = remedy(out.strip(), dev)
    if not done:
        failures.append(f"{name}, {what}: the refusal names no remedy: {out.strip()}")
        return
    again, text = dev_run(who, mask, dev)
    if again != ("accepted",):
        failures.append(f"{name}, {what}: after {'; '.join(done)} as the line says, the next run is refused: {text.strip()}")
    if data is not None and controller(who, mask, data)[0] != ("accepted",):
        failures.append(f"{name}, {what}: after {'; '.join(done)}, the controller still refuses")


def main():
    setup()
    probe = run(in_ns("022", "nobody") + ["getent", "passwd", "scrpriv"])
    if probe.returncode:
        print("== SKIP: no private mount namespace with the test's users, or no run as another user, here: "
              + probe.stdout.strip())
        return 0
    rows = []
    for text in ROWS.strip().splitlines():
        f = text.split("|")
        if len(f) != 9:
            fail(f"a row of {len(f)} fields, not 9: {text}")
        rows.append(dict(name=f[0], who=f[1], mask=f[2], owner=f[3], mode=f[4], access=f[5], default=f[6],
                         level=[w for w in f[7].split(",") if w], itself=[w for w in f[8].split(",") if w]))
    for i, row in enumerate(rows):
        name, who, mask = row["name"], row["who"], row["mask"]
        print("== " + name, flush=True)
        base = os.path.join(work, f"row-{i}")
        os.mkdir(base)
        # a. a level above: the data directory and DEV_DIR exist, the runner's, 0700 and with no
        # ACL of their own (none inherited from the level's default).
        level = os.path.join(base, "level")
        make(level, row)
        for child in ("dev", "data"):
            path = os.path.join(level, child)
            os.mkdir(path)
            for acl in ("system.posix_acl_access", "system.posix_acl_default"):
                try:
                    os.removexattr(path, acl)
                except OSError:
                    pass
            os.chmod(path, 0o700)
            os.chown(path, OWNERS[who], OWNERS[who])
        want = ("refused", level, row["level"]) if row["level"] else ("accepted",)
        got, out = dev_run(who, mask, os.path.join(level, "dev"))
        ctl, log = controller(who, mask, os.path.join(level, "data"))
        if agree(name, "as a level above", want, got, ctl) and want != ("accepted",):
            follow(name, "as a level above", who, mask, os.path.join(level, "dev"), out, os.path.join(level, "data"))
        # b. the directory itself, the runner's: the controller takes it, the scripts judge it.
        itself = os.path.join(base, "itself")
        make(itself, row, owner=who)
        ctl, log = controller(who, mask, itself)
        if ctl != ("accepted",):
            failures.append(f"{name}, as the data directory itself: the controller refuses it: {show(ctl)}")
        itself_dev = os.path.join(base, "itself-dev")
        make(itself_dev, row, owner=who)
        want = ("refused", itself_dev, row["itself"]) if row["itself"] else ("accepted",)
        got, out = dev_run(who, mask, itself_dev)
        if agree(name, "as DEV_DIR itself", want, got) and want != ("accepted",):
            follow(name, "as DEV_DIR itself", who, mask, itself_dev, out)
        # c. a new DEV_DIR made in it: the level's writers, then its default ACL's. The level is
        # the runner's, who can then make DEV_DIR in it once the remedy is followed.
        new = os.path.join(base, "new")
        make(new, row, owner=who)
        dev = os.path.join(new, "dev")
        named = row["level"] + [w for w in row["itself"] if w.startswith("new ")]
        want = ("refused", new, named) if named else ("accepted",)
        got, out = dev_run(who, mask, dev)
        if agree(name, "as the level a new DEV_DIR is made in", want, got):
            if want != ("accepted",):
                if os.path.exists(dev):
                    failures.append(f"{name}: a refused new DEV_DIR was made")
                follow(name, "as the level a new DEV_DIR is made in", who, mask, dev, out)
            else:
                # Made with 0755 less the umask (the set-group-ID bit of its level kept), never
                # with group write that the rule would refuse.
                got_mode = stat.S_IMODE(os.stat(dev).st_mode) & 0o777
                if got_mode != 0o755 & ~int(mask, 8):
                    failures.append(f"{name}: the new DEV_DIR has mode {got_mode:o} under umask {mask}")
    if failures:
        fail(f"{len(failures)} of the table's uses went wrong:\n  " + "\n  ".join(failures))
    print(f"ok: {len(rows)} layouts")
    return 0


try:
    status = main()
finally:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(status)
