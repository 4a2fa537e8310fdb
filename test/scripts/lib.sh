# shellcheck shell=bash
# What the tests of scripts/ share. Sourced by each test after `set -euo pipefail`.

fail() { echo "FAIL: $*" >&2; exit 1; }

# The second local user; nobody_works is empty where this machine cannot run as that user.
as_nobody=(setpriv --reuid nobody --regid nogroup --clear-groups)
nobody_works=1
"${as_nobody[@]}" true 2>/dev/null || nobody_works=

# copy_scripts <source dir> <repo>: a new git checkout <repo> that tracks a copy of scripts/.
copy_scripts() {
  mkdir -p "$2/scripts"
  cp -r "$1/scripts/." "$2/scripts/"
  git -C "$2" init -q
  git -C "$2" add scripts
}

# A shared lock on a directory and on each file and directory in it that the process can open,
# held until its standard input ends; it prints "held N" once they are all taken:
# /usr/bin/python3 -c "$hold_py" <dir>.
hold_py='
import fcntl, os, sys
fds = []
for root, dirs, files in os.walk(sys.argv[1]):
    for path in [root] + [os.path.join(root, f) for f in files]:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fds.append(fd)
        except OSError:
            pass
print("held", len(fds), flush=True)
sys.stdin.read()'

# set_acl <path> <access or default> <uid> <perm, 0-7>: an ACL on <path> with one entry for the
# user, as `setfacl [-d] -m u:<uid>:<perm>` makes it, without the package acl.
set_acl() {
  /usr/bin/python3 - "$@" <<'PY'
import os, struct, sys
path, kind, uid, perm = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
mode = os.stat(path).st_mode
entries = [(1, (mode >> 6) & 7, 0xFFFFFFFF), (2, perm, uid), (4, (mode >> 3) & 7, 0xFFFFFFFF),
           (0x10, perm | ((mode >> 3) & 7), 0xFFFFFFFF), (0x20, mode & 7, 0xFFFFFFFF)]
acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)
os.setxattr(path, "system.posix_acl_" + kind, acl)
PY
}

# set_default_other <path> <mask or -> <perm of other, 0-7>: a default ACL on <path> whose other
# entry has <perm>, with a mask entry r-x or without one, as `setfacl -d -m o::<perm>[,m::rx]`
# makes it, without the package acl.
set_default_other() {
  /usr/bin/python3 - "$@" <<'PY'
import os, struct, sys
path, mask, other = sys.argv[1], sys.argv[2], int(sys.argv[3])
entries = [(1, 7, 0xFFFFFFFF), (4, 5, 0xFFFFFFFF)] + ([(0x10, 5, 0xFFFFFFFF)] if mask == "mask" else []) + [(0x20, other, 0xFFFFFFFF)]
acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)
os.setxattr(path, "system.posix_acl_default", acl)
PY
}
