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
