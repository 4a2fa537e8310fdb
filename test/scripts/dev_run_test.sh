#!/usr/bin/env bash
# Runs scripts/dev-run.sh with prebuilt binaries (nothing is built):
# - to its end: every document is written (the README's worked example among them) and
#   both programs are stopped;
# - again in the same directory: it is emptied (links in it removed, not what they point to)
#   and the run works; a non-empty directory that the script did not make, one whose mark is
#   not a regular file of its own, and a path that is no directory are refused before anything
#   is built or started, with a message that says what to do, and left as they were;
# - with a bind mount or a tmpfs inside its directory (in a private mount namespace; skipped
#   where none can be made): refused, the mounted files and the directory left as they were;
#   a directory that is itself a mount point is emptied and the run works;
# - with a server or a controller that exits at once: the script stops at once (the wait
#   for the server or the documents is far longer than the program needs to fail) and prints
#   the end of the program's log;
# - with KEEP_RUNNING=1, interrupted as a terminal's Ctrl-C does (SIGINT to its process
#   group): the controller stops before the server, so it logs no error; without kubectl, the
#   next step it prints instead (curl) reads the object when pasted;
# - on a path that another user can change (their parent, their link, a TMPDIR every user can
#   write, group or ACL write), also while they swap it for a link: refused, nothing written
#   through the links they plant; killed with SIGKILL: nothing left running, the next run works;
#   another user's shared locks on every file: the run goes on, or refuses at once.
#   dev_run_test.sh <source dir> <trelvix binary> <trelvix-devserver binary>
set -euo pipefail
src=$1
trelvix=$2
devserver=$3
work=$(mktemp -d /tmp/trelvix-dev-run-test-XXXXXX)
# Process groups of the runs started in the background: stopped, if still there, on the way out.
background=()
cleanup() {
  local group
  for group in "${background[@]}"; do kill -INT -- "-$group" 2>/dev/null || true; done
  wait
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # for the runs as another user
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# The script and the programs run from copies that nobody can reach wherever the checkout and
# its build tree lie (below /root, mode 700, it could not).
readme=$src/README.md
copy_scripts "$src" "$work/repo"
cp -r "$src/deploy" "$src/examples" "$work/repo/"
mkdir "$work/programs"
# A second name where the file system allows, else a copy (the controller's is large).
for program in "$trelvix" "$devserver"; do
  ln -- "$program" "$work/programs/" 2>/dev/null || cp -- "$program" "$work/programs/"
done
src=$work/repo trelvix=$work/programs/${trelvix##*/} devserver=$work/programs/${devserver##*/}
export TRELVIX_BINARY=$trelvix TRELVIX_DEVSERVER_BINARY=$devserver DEV_TIMEOUT=3600
unset KEEP_RUNNING BUILD_DIR
plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
# Fails when a program that dev-run.sh started in <dev dir> still runs.
none_left() {
  local dev=$1
  if ps -eo args= | grep -F -e "--kubeconfig $dev/kubeconfig" | grep -v -q grep; then
    fail "a program of $dev still runs: $(ps -eo pid=,args= | grep -F -e "$dev/kubeconfig" | grep -v grep)"
  fi
}

echo "== a run to its end"
dev=$work/run
DEV_DIR=$dev bash "$src/scripts/dev-run.sh" >"$work/run.out" 2>&1 || { cat "$work/run.out"; fail "dev-run.sh failed"; }
! grep -q '^== building' "$work/run.out" || fail "built something although both binaries were given"
expected=$(sed -n 's/^== node documents (\([0-9]*\)).*/\1/p' "$work/run.out")
[ -n "$expected" ] && [ "$expected" -gt 0 ] || { cat "$work/run.out"; fail "no documents listed"; }
links=$(find "$dev/data/nodes" -name '*.yaml' -type l | wc -l)
[ "$links" = "$expected" ] || fail "$links links, want $expected"
! plain "$dev/trelvix.log" | grep -a -q '^ERROR' || fail "errors logged: $(plain "$dev/trelvix.log" | grep -a '^ERROR')"
none_left "$dev"
# The README's worked example is this run's document of examples/divoz-inst-a.yaml.
/usr/bin/python3 - "$readme" "$dev/data/nodes/db-0.yaml" <<'PY' || fail "the README's worked example is not the document written"
import sys, yaml
readme = open(sys.argv[1]).read()
section = readme[readme.index("### A worked example"):]
block = section[section.index("```yaml\n") + 8:]
block = block[:block.index("```")]
written = open(sys.argv[2]).read()
assert block == written, (block, written)
assert yaml.safe_load(written)["orvel::v1::node"]["fqdn"] == "db-0"
PY

echo "== a second run in the same directory, with a link out of it"
# The first run's files go, and so do a stray file and the links, but not what they point to.
mkdir -p "$work/outside"
echo keep >"$work/outside/file"
echo stale >"$dev/stale"
ln -s "$work/outside" "$dev/link-to-dir"
ln -s "$work/outside/file" "$dev/data/link-to-file"
DEV_DIR=$dev bash "$src/scripts/dev-run.sh" >"$work/again.out" 2>&1 || { cat "$work/again.out"; fail "the second run failed"; }
grep -q "^== node documents ($expected)" "$work/again.out" || { cat "$work/again.out"; fail "the second run listed no documents"; }
for f in stale link-to-dir data/link-to-file; do
  [ ! -e "$dev/$f" ] && [ ! -L "$dev/$f" ] || fail "$f is still in DEV_DIR"
done
[ "$(cat "$work/outside/file")" = keep ] || fail "the file behind a link in DEV_DIR was removed"
none_left "$dev"

# What is in directory $1: names, types, modes, owners and links, with the contents of its files.
tree() {
  find "$1" -printf '%P %y %m %u %s %l\n' | sort
  find "$1" -type f -exec md5sum -- {} + | sort
}
# Runs dev-run.sh refused: status 1, the message names DEV_DIR ($2), contains $3 and says what
# to do, and nothing is built or started (a run that is not refused finds no programs and ends).
#   refused <setting: DEV_DIR=path, or XDG_RUNTIME_DIR or TMPDIR for the default> <DEV_DIR named>
#           <text> <what the case is> [<command that runs it as another user>...]
refused() {
  local setting=$1 dev=$2 text=$3 name=$4 status=0
  shift 4
  (unset DEV_DIR XDG_RUNTIME_DIR
   env "$setting" TRELVIX_BINARY="$work/never-run" TRELVIX_DEVSERVER_BINARY="$work/never-run" "$@" bash "$src/scripts/dev-run.sh") >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "$name: status $status, want 1"; }
  grep -q -F "DEV_DIR=$dev " "$work/out" || { cat "$work/out"; fail "$name: the message names neither DEV_DIR nor $dev"; }
  grep -q -F -- "$text" "$work/out" || { cat "$work/out"; fail "$name: the message does not say \"$text\""; }
  grep -q -E 'set DEV_DIR to a|unmount' "$work/out" || { cat "$work/out"; fail "$name: the message does not say what to do"; }
  ! grep -q '^==' "$work/out" || { cat "$work/out"; fail "$name: something was built or started"; }
}

# A directory that the script did not make, or not a directory: refused before anything is
# built or started, and left as it was (and so is another name of its mark).
# name | what DEV_DIR is, made in <dir> | text of the refusal
not_made=(
  "a directory with a file|mkdir -p \"\$1\" && echo mine >\"\$1/file\"|is not empty and was not made by dev-run.sh"
  "a directory with only a hidden directory|mkdir -p \"\$1/.git\"|is not empty and was not made by dev-run.sh"
  "a file|echo mine >\"\$1\"|is not a directory (it is a file); set DEV_DIR to a new or empty directory"
  "a dangling link|ln -s \"\$1.missing\" \"\$1\"|is not a directory (it is a symbolic link to nothing)"
  "a link to a file|echo mine >\"\$1.target\" && ln -s \"\$1.target\" \"\$1\"|is not a directory (it is a symbolic link to a file)"
  "a link to a directory with a file|mkdir -p \"\$1.target\" && echo mine >\"\$1.target/file\" && ln -s \"\$1.target\" \"\$1\"|is not empty and was not made by dev-run.sh"
  "a directory whose mark is a link|mkdir -p \"\$1\" && ln -s /etc/hostname \"\$1/.trelvix-dev-run\"|its .trelvix-dev-run is not a regular file (it is a symbolic link to a file)"
  "a directory whose mark is a directory|mkdir -p \"\$1/.trelvix-dev-run\" && echo mine >\"\$1/file\"|its .trelvix-dev-run is not a regular file (it is a directory)"
  "a directory whose mark is a FIFO|mkdir -p \"\$1\" && mkfifo \"\$1/.trelvix-dev-run\" && echo mine >\"\$1/file\"|its .trelvix-dev-run is not a regular file (it is a FIFO)"
  "a directory whose mark is another name of someone's file|mkdir -p \"\$1\" && echo precious >\"\$1.notes\" && ln \"\$1.notes\" \"\$1/.trelvix-dev-run\" && echo mine >\"\$1/file\"|its .trelvix-dev-run is not a regular file of its own (it has 2 hard links)"
)
for i in "${!not_made[@]}"; do
  IFS='|' read -r name make text <<<"${not_made[i]}"
  echo "== DEV_DIR is $name"
  mkdir "$work/refused-$i"
  dev=$work/refused-$i/dev
  bash -c "$make" _ "$dev"
  before=$(tree "$work/refused-$i")
  refused "DEV_DIR=$dev" "$dev" "$text" "$name"
  after=$(tree "$work/refused-$i")
  [ "$before" = "$after" ] || fail "$name: DEV_DIR changed: $(diff <(echo "$before") <(echo "$after"))"
done

# Directories of another user, on a path that another user can change, or that others may write:
# refused before anything is removed or written, naming the part of the path, and left as they
# were, links planted in them included. Run as root and as nobody (with setpriv).
# nobody must also reach the script and the programs (their copies are where nobody can).
nobody_why=$("${as_nobody[@]}" sh -c 'for f in "$@"; do [ -r "$f" ] || { echo "nobody cannot read $f"; exit 1; }; done' \
  _ "$src/scripts/dev-run.sh" "$trelvix" "$devserver" 2>&1) || nobody_why=${nobody_why:-setpriv failed}
nobody_why=${nobody_why:+${nobody_why%%$'\n'*}}
if [ -n "$nobody_why" ]; then
  echo "== SKIP: directories of another user: cannot run as nobody here ($nobody_why)"
else
  # grant_write <path> <uid>: an ACL entry that lets the user write <path> (no setfacl needed).
  grant_write() {
    /usr/bin/python3 - "$@" <<'PY'
import os, struct, sys
entries = [(1, 7, 0xFFFFFFFF), (2, 7, int(sys.argv[2])), (4, 5, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF)]
acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)
os.setxattr(sys.argv[1], "system.posix_acl_access", acl)
PY
  }
  # plant <dir>: as nobody, a link to the root-owned file victim beside <dir> for each name that
  # dev-run.sh and the API server write in it, and a FIFO for one.
  plant() {
    local n
    echo precious >"$1.victim"
    chmod 600 "$1.victim"
    for n in .trelvix-dev-run.lock devserver.out devserver.log trelvix.out kubeconfig kubeconfig.tmp data; do
      $nobody ln -s "$1.victim" "$1/$n"
    done
    $nobody mkfifo "$1/trelvix.log"
  }
  export -f fail grant_write plant
  # name | runs as (root or nobody) | setting, relative to <dir> | DEV_DIR named, relative to <dir> |
  #   how <dir> is made ($nobody runs a command as nobody) | text of the refusal
  owners=(
    "another user's directory with its mark, run by root|root|DEV_DIR=dev|dev|chmod 1777 \"\$1\" && \$nobody sh -c 'mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && echo theirs >\"\$1/dev/file\"' _ \"\$1\"|is owned by nobody (uid 65534), not by you, root (uid 0)"
    "a mark of another user in the user's own directory|root|DEV_DIR=dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && chown nobody \"\$1/dev/.trelvix-dev-run\"|its .trelvix-dev-run is owned by nobody (uid 65534)"
    "another user's link to the user's own directory|root|DEV_DIR=dev|dev|chmod 1777 \"\$1\" && mkdir \"\$1/mine\" && \$nobody ln -s \"\$1/mine\" \"\$1/dev\"|/dev (a symbolic link) is owned by nobody (uid 65534), not by you or root"
    "root's directory with its mark, run by nobody|nobody|DEV_DIR=dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\"|is owned by root (uid 0), not by you, nobody (uid 65534)"
    "the default, made by another user|nobody|TMPDIR=tmp|tmp/trelvix-dev-65534|mkdir -m 1777 \"\$1/tmp\" && mkdir -m 700 \"\$1/tmp/trelvix-dev-65534\"|is owned by root (uid 0), not by you"
    "the default with another mode|root|XDG_RUNTIME_DIR=xdg|xdg/trelvix-dev|mkdir -m 700 \"\$1/xdg\" && mkdir -m 755 \"\$1/xdg/trelvix-dev\"|has mode 755, not 700"
    "a directory every user can write|root|DEV_DIR=dev|dev|mkdir -m 1777 \"\$1/dev\"|is writable by every user (mode 1777)"
    "a directory that cannot be made|nobody|DEV_DIR=parent/dev|parent/dev|mkdir \"\$1/parent\"|cannot be made (Permission denied)"
    "a directory whose parent another user owns|root|DEV_DIR=pp/dev|pp/dev|mkdir -p \"\$1/pp/dev\" && echo x >\"\$1/pp/dev/.trelvix-dev-run\" && chown nobody \"\$1/pp\"|/pp is owned by nobody (uid 65534), not by you or root"
    "the default under a TMPDIR every user can write, without the sticky bit|root|TMPDIR=tmp|tmp/trelvix-dev-0|mkdir -m 777 \"\$1/tmp\"|/tmp is writable by every user (mode 777, no sticky bit)"
    "a path through another user's link|root|DEV_DIR=link/dev|link/dev|chmod 1777 \"\$1\" && mkdir \"\$1/mine\" && \$nobody ln -s \"\$1/mine\" \"\$1/link\"|/link (a symbolic link) is owned by nobody (uid 65534), not by you or root"
    "a directory with a mark that a group lets another user write, links planted|root|DEV_DIR=dev|dev|mkdir -m 2770 \"\$1/dev\" && chgrp nogroup \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && plant \"\$1/dev\"|is writable by group nogroup (gid 65534), not your own private group (mode 2770)"
    "a directory whose group others are in, run by nobody|nobody|DEV_DIR=dev|dev|mkdir -m 2770 \"\$1/dev\" && chown nobody:nogroup \"\$1/dev\"|is writable by group nogroup (gid 65534), not your own private group"
    "a directory with a mark whose ACL lets another user write, links planted|root|DEV_DIR=dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && grant_write \"\$1/dev\" 65534 && plant \"\$1/dev\"|is writable by user nobody (uid 65534) (mode 775)"
    "a parent whose ACL lets another user write|root|DEV_DIR=acl/dev|acl/dev|mkdir \"\$1/acl\" && grant_write \"\$1/acl\" 65534|/acl is writable by user nobody (uid 65534) (mode 775, no sticky bit)"
    "a directory of mode 300, run by nobody|nobody|DEV_DIR=dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && chown -R nobody \"\$1/dev\" && chmod 300 \"\$1/dev\"|cannot be emptied: you cannot list, write or enter it (mode 300): chmod u+rwx it"
    "a directory with a mark whose lock file is a directory|root|DEV_DIR=dev|dev|mkdir -p \"\$1/dev/.trelvix-dev-run.lock\" && echo x >\"\$1/dev/.trelvix-dev-run\"|its .trelvix-dev-run.lock is not a regular file (it is a directory), so it is not the lock file that dev-run.sh makes; remove it (rm -r"
    "a directory with a mark and an immutable file|root|DEV_DIR=dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && (umask 077 && : >\"\$1/dev/.trelvix-dev-run.lock\") && echo old >\"\$1/dev/kept\" && chattr +i \"\$1/dev/kept\"|/dev/kept cannot be removed (Operation not permitted); it or its directory has the immutable or append-only attribute (lsattr -d shows it): chattr -i -a it and run again"
  )
  for i in "${!owners[@]}"; do
    IFS='|' read -r name who setting named make text <<<"${owners[i]}"
    dir=$work/owner-$i
    mkdir "$dir"
    if ! why=$(nobody="${as_nobody[*]}" bash -c "$make" _ "$dir" 2>&1); then
      echo "== SKIP: DEV_DIR is $name: it cannot be made here (${why%%$'\n'*})"
      continue
    fi
    echo "== DEV_DIR is $name"
    before=$(tree "$dir")
    runner=()
    [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work")
    refused "${setting%%=*}=$dir/${setting#*=}" "$dir/$named" "$text" "$name" "${runner[@]}"
    after=$(tree "$dir")
    [ "$before" = "$after" ] || fail "$name: it changed: $(diff <(echo "$before") <(echo "$after"))"
    find "$dir" -type f -exec chattr -i {} + 2>/dev/null || true
  done
fi

# Another user swaps DEV_DIR for a link to root's private directory vic, over and over, while
# root's run claims it: a parent of DEV_DIR is theirs, or the default's TMPDIR is writable by
# every user without the sticky bit. The run refuses whatever it meets, and vic keeps its files.
#   name | setting, relative to <dir> | DEV_DIR named | how <dir> is made | the entry swapped
races=(
  "a parent owned by another user|DEV_DIR=pp/dev|pp/dev|mkdir \"\$1/pp\" && chown nobody \"\$1/pp\"|pp/dev"
  "TMPDIR writable by every user without the sticky bit|TMPDIR=tmp|tmp/trelvix-dev-0|mkdir -m 777 \"\$1/tmp\"|tmp/trelvix-dev-0"
)
if [ -z "$nobody_why" ]; then
  for i in "${!races[@]}"; do
    IFS='|' read -r name setting named make swapped <<<"${races[i]}"
    echo "== DEV_DIR swapped for a link while it is claimed: $name"
    dir=$work/race-$i
    mkdir "$dir"
    bash -c "$make" _ "$dir"
    mkdir -m 700 "$dir/vic" "$dir/vic/sub"
    echo a >"$dir/vic/a" && echo b >"$dir/vic/b" && echo c >"$dir/vic/sub/c"
    # The first run made DEV_DIR and its mark (as the issue's user did), then the swaps begin.
    mkdir -m 700 "$dir/$swapped"
    echo "made by scripts/dev-run.sh" >"$dir/$swapped/.trelvix-dev-run"
    before=$(tree "$dir")
    "${as_nobody[@]}" bash -c 'cd "$1" && for ((n = 0; n < 100000; n++)); do [ ! -e stop ] || break
        mv "$2" "$2.real" && ln -s "$1/vic" "$2" && rm "$2" && mv "$2.real" "$2"; done' _ "$dir" "$swapped" &
    swapper=$!
    refused "${setting%%=*}=$dir/${setting#*=}" "$dir/$named" "nothing was removed or written" "$name"
    touch "$dir/stop"
    wait "$swapper" || fail "$name: the swaps failed"
    rm "$dir/stop"
    after=$(tree "$dir")
    [ "$before" = "$after" ] || fail "$name: it changed: $(diff <(echo "$before") <(echo "$after"))"
  done
else
  echo "== SKIP: DEV_DIR swapped while it is claimed: cannot run as nobody here ($nobody_why)"
fi

# Directories that are claimed although they look odd: the run empties them and goes on (here
# to "no executable", the binaries being missing).
#   name | runs as | how DEV_DIR ($1) is made | what must not be in it afterwards
if [ -n "$nobody_why" ]; then
  echo "== SKIP: directories that are claimed, as nobody: cannot run as nobody here ($nobody_why)"
else
  accepted=(
    "a directory that root's own group may write|root|mkdir -m 2770 \"\$1\"|"
    "a mark of mode 000, run by nobody|nobody|mkdir \"\$1\" && echo x >\"\$1/.trelvix-dev-run\" && chmod 000 \"\$1/.trelvix-dev-run\" && chown -R nobody \"\$1\"|"
    "a process id file of an earlier version that is a directory|root|mkdir -p \"\$1/.trelvix-dev-run.pid\" && echo x >\"\$1/.trelvix-dev-run\"|.trelvix-dev-run.pid"
  )
  for i in "${!accepted[@]}"; do
    IFS='|' read -r name who make gone <<<"${accepted[i]}"
    echo "== DEV_DIR is $name"
    dev=$work/accepted-$i
    bash -c "$make" _ "$dev"
    runner=()
    [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work")
    status=0
    DEV_DIR=$dev TRELVIX_BINARY="$work/never-run" TRELVIX_DEVSERVER_BINARY="$work/never-run" "${runner[@]}" \
      bash "$src/scripts/dev-run.sh" >"$work/out" 2>&1 || status=$?
    [ "$status" = 1 ] && [ "$(head -n 1 "$work/out")" = "== DEV_DIR=$dev" ] && grep -q "^no executable at $work/never-run" "$work/out" ||
      { cat "$work/out"; fail "$name: not claimed (status $status)"; }
    [ -z "$gone" ] || [ ! -e "$dev/$gone" ] || fail "$name: $gone was not removed"
  done
fi

echo "== the arguments"
# name | arguments | status | the stream with the message | text in it
arguments=(
  "--help|--help|0|out|KEEP_RUNNING=1"
  "an unknown argument|--no-such|2|err|unknown argument: --no-such"
  "an argument beside --help|--help extra|2|err|unknown argument: --help"
)
for a in "${arguments[@]}"; do
  IFS='|' read -r name args want stream text <<<"$a"
  status=0
  # shellcheck disable=SC2086
  DEV_DIR=$work/args/dev BUILD_DIR=$work/never-built bash "$src/scripts/dev-run.sh" $args >"$work/args.out" 2>"$work/args.err" ||
    status=$?
  other=err
  [ "$stream" = out ] || other=out
  [ "$status" = "$want" ] || { cat "$work/args.out" "$work/args.err"; fail "$name: status $status, want $want"; }
  grep -q -F -- "$text" "$work/args.$stream" || { cat "$work/args.$stream"; fail "$name: no \"$text\""; }
  grep -q -F -- "usage: " "$work/args.$stream" && grep -q -F -- "DEV_DIR=" "$work/args.$stream" ||
    { cat "$work/args.$stream"; fail "$name: no usage with the settings"; }
  [ ! -s "$work/args.$other" ] || { cat "$work/args.$other"; fail "$name: output on std$other"; }
  [ ! -e "$work/args" ] && [ ! -e "$work/never-built" ] || fail "$name: something was made"
done

echo "== no cmake"
mkdir "$work/no-cmake"
for tool in /usr/bin/* /usr/sbin/*; do
  [ "${tool##*/}" = cmake ] || [ -e "$work/no-cmake/${tool##*/}" ] || ln -s "$tool" "$work/no-cmake/"
done
status=0
(unset TRELVIX_BINARY; PATH=$work/no-cmake DEV_DIR=$work/no-cmake-dev bash "$src/scripts/dev-run.sh") >"$work/out" 2>&1 ||
  status=$?
[ "$status" = 1 ] && [ "$(cat "$work/out")" = "cmake is missing, which builds the programs: run scripts/install-deps.sh" ] ||
  { cat "$work/out"; fail "without cmake: status $status"; }
[ ! -e "$work/no-cmake-dev" ] || fail "without cmake: DEV_DIR was made"

# Something mounted inside the directory that the script made. rm --one-file-system would
# empty a mount point that it is given, and a bind mount of the same file system at any depth,
# so the script refuses and leaves the mounted files and the directory as they were. The
# mounts are made in a private mount namespace, which takes them along when it ends.
# mounted <DEV_DIR as given> <mount point in DEV_DIR> <bind or tmpfs>
mounted() {
  local given=$1 at=$2 how=$3 dev=$work/run source=$work/mine
  mkdir "$dev/$at"
  if [ "$how" = bind ]; then
    mount --bind "$source" "$dev/$at"
  else
    mount -t tmpfs trelvix-test "$dev/$at"
    echo precious >"$dev/$at/notes.txt"
  fi
  local before after
  before=$(tree "$dev")
  refused "DEV_DIR=$given" "$given" "is not used: something is mounted inside it" "$at"
  grep -q -x -F "  $dev/$at ($(findmnt -n -o FSTYPE --mountpoint "$dev/$at"))" "$work/out" ||
    { cat "$work/out"; fail "$at: the mount is not named"; }
  after=$(tree "$dev")
  [ "$before" = "$after" ] || fail "$at: DEV_DIR changed: $(diff <(echo "$before") <(echo "$after"))"
  umount "$dev/$at"
  rmdir "$dev/$at"
}
# DEV_DIR itself a mount point is no mount inside it, nor is a mount beside it whose name
# starts with its own: the script empties DEV_DIR and runs to its end.
own_mount() {
  local dev=$work/own/dev
  mkdir -p "$dev" "$dev-2"
  mount -t tmpfs -o mode=0755 trelvix-test "$dev"
  mount -t tmpfs trelvix-test "$dev-2"
  echo precious >"$dev-2/notes.txt"
  DEV_DIR=$dev bash "$src/scripts/dev-run.sh" >"$work/own.out" 2>&1 || { cat "$work/own.out"; fail "a run in a mount point failed"; }
  echo stale >"$dev/stale"
  DEV_DIR=$dev bash "$src/scripts/dev-run.sh" >"$work/own.out" 2>&1 || { cat "$work/own.out"; fail "a second run in a mount point failed"; }
  [ ! -e "$dev/stale" ] || fail "the mount point DEV_DIR was not emptied"
  [ "$(cat "$dev-2/notes.txt")" = precious ] || fail "a mount beside DEV_DIR changed"
}
# A DEV_DIR on a read-only file system, new or left by an earlier run: refused with the cause.
read_only() {
  local dev=$work/ro-$1
  mkdir "$dev"
  mount -t tmpfs -o mode=0755 trelvix-test "$dev"
  [ "$1" = new ] || echo "made by scripts/dev-run.sh" >"$dev/.trelvix-dev-run"
  mount -o remount,ro "$dev"
  refused "DEV_DIR=$dev" "$dev" "cannot be written (Read-only file system)" "read-only, $1"
}
# A data directory without room: said as soon as the controller logs it, not when the wait
# ends (DEV_TIMEOUT is far longer than the run needs).
full() {
  local dev=$work/full status=0
  mkdir "$dev"
  # Room for the script's own files and a few of the controller's, not for 4 documents.
  mount -t tmpfs -o mode=0755,nr_inodes=13 trelvix-test "$dev"
  DEV_DIR=$dev DEV_TIMEOUT=60 bash "$src/scripts/dev-run.sh" >"$work/full.out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/full.out"; fail "a full data directory: status $status, want 1"; }
  grep -q "^the controller cannot write the documents, the disk is full: .*$dev/data/.*: No space left on device (in $dev/trelvix.log); free space there" "$work/full.out" ||
    { cat "$work/full.out"; fail "a full data directory is not reported"; }
  ! grep -q 'timed out' "$work/full.out" || { cat "$work/full.out"; fail "a full data directory waited for the time-out"; }
}
in_namespace() {
  env work="$work" src="$src" unshare -m --propagation private -- bash -c \
    "set -euo pipefail; $(declare -f fail tree refused mounted own_mount read_only full none_left); \"\$@\"" _ "$@"
}
mkdir "$work/mine" "$work/probe"
echo precious >"$work/mine/notes.txt"
if ! why=$(unshare -m --propagation private -- sh -c 'mount -t tmpfs trelvix-test "$1" && mount --bind "$1" "$1"' _ "$work/probe" 2>&1); then
  echo "== SKIP: mounts inside DEV_DIR: no private mount namespace with mounts can be made here (${why:-unshare -m failed})"
else
  # name | DEV_DIR as given | mount point in DEV_DIR | bind or tmpfs
  mount_cases=(
    "a bind mount deep inside|$work/run|data/shared|bind"
    "a bind mount at the top|$work/run|mnt|bind"
    "a tmpfs|$work/run|t|tmpfs"
    "a bind mount whose name has a space, a tab and a backslash, DEV_DIR given as a link|$work/run-link|data/my share"$'\t'"\\x|bind"
  )
  ln -s "$work/run" "$work/run-link"
  mine_before=$(tree "$work/mine")
  for c in "${mount_cases[@]}"; do
    IFS='|' read -r name given at how <<<"$c"
    echo "== DEV_DIR holds $name"
    in_namespace mounted "$given" "$at" "$how"
  done
  [ "$(tree "$work/mine")" = "$mine_before" ] || fail "the files of a bind mount changed"
  echo "== DEV_DIR is a mount point, beside another"
  in_namespace own_mount
  for age in new "of an earlier run"; do
    echo "== DEV_DIR is read-only, $age"
    in_namespace read_only "${age// /-}"
  done
  echo "== the data directory is full"
  in_namespace full
fi

# name | program replaced | log | text of the program's own error
cases=(
  "API server|TRELVIX_DEVSERVER_BINARY|devserver.log|unknown or incomplete option \"--no-such-flag\""
  "controller|TRELVIX_BINARY|trelvix.log|unknown flag: --no-such-flag"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name variable log text <<<"$c"
  echo "== the $name exits at once"
  dev=$work/early-${variable,,}
  wrapper=$work/${variable,,}-wrapper
  printf '#!/bin/sh\nexec %q --no-such-flag "$@"\n' "${!variable}" >"$wrapper"
  chmod +x "$wrapper"
  status=0
  env "$variable=$wrapper" DEV_DIR="$dev" DEV_TIMEOUT=60 bash "$src/scripts/dev-run.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "the $name exiting: status $status, want 1"; }
  grep -q "^the $name exited with status [1-9][0-9]*; the end of its log ($dev/$log):\$" "$work/out" ||
    { cat "$work/out"; fail "no report that the $name exited"; }
  grep -q -F -- "$text" "$work/out" || { cat "$work/out"; fail "the end of the $name's log is not shown"; }
  none_left "$dev"
done

# Starts dev-run.sh with the settings given, in a process group of its own with SIGINT at its
# default (background jobs ignore it), and interrupts it as a terminal's Ctrl-C does (SIGINT to
# the group) once it prints a line that starts with <line>: status 130, and the closing line.
# DEV_DIR is $work/<name>, the output $work/<name>.out. The command in while_running, when
# set, runs before the interrupt.
#   interrupted <name> <line> <setting>...
while_running=()
interrupted() {
  local name=$1 until=$2 script line status=0
  shift 2
  mkfifo "$work/$name.fifo"
  env DEV_DIR="$work/$name" "$@" env --default-signal=INT setsid bash "$src/scripts/dev-run.sh" >"$work/$name.fifo" 2>&1 &
  script=$!
  background+=("$script")
  exec 3<"$work/$name.fifo"
  : >"$work/$name.out"
  while IFS= read -r line <&3; do
    printf '%s\n' "$line" >>"$work/$name.out"
    [[ $line != "$until"* ]] || break
  done
  [[ ${line:-} == "$until"* ]] || { cat "$work/$name.out"; fail "$name: dev-run.sh ended before \"$until\""; }
  ((${#while_running[@]} == 0)) || "${while_running[@]}" "$work/$name.out"
  kill -INT -- "-$script"
  cat <&3 >>"$work/$name.out"
  exec 3<&-
  wait "$script" || status=$?
  [ "$status" = 130 ] || { cat "$work/$name.out"; fail "$name: interrupted: status $status, want 130"; }
  [ "$(tail -n 1 "$work/$name.out")" = "== stopped the controller and the API server; the documents stay in $work/$name/data" ] ||
    { cat "$work/$name.out"; fail "$name: interrupted: no closing line"; }
  none_left "$work/$name"
}

echo "== KEEP_RUNNING=1 and Ctrl-C"
interrupted keep "   press Ctrl-C" KEEP_RUNNING=1
dev=$work/keep
! plain "$dev/trelvix.log" | grep -a -q '^ERROR' || fail "errors logged on Ctrl-C: $(plain "$dev/trelvix.log" | grep -a '^ERROR')"
plain "$dev/trelvix.log" | grep -a -q 'stopping trelvix' || fail "the controller did not stop by itself"
if command -v kubectl >/dev/null; then
  grep -q -x -F "   then, for example: kubectl edit divoz shop" "$work/keep.out" || { cat "$work/keep.out"; fail "no kubectl line"; }
fi

echo "== KEEP_RUNNING=1 without kubectl: the line it prints instead, pasted, reads the object"
# Every program on PATH but kubectl, as links.
/usr/bin/python3 - "$work/no-kubectl" <<'PY'
import os, sys
os.mkdir(sys.argv[1])
for d in os.environ["PATH"].split(":"):
    try:
        names = os.listdir(d)
    except OSError:
        continue
    for name in names:
        link = os.path.join(sys.argv[1], name)
        if name != "kubectl" and not os.path.lexists(link):
            os.symlink(os.path.join(os.path.abspath(d), name), link)
PY
# paste_curl <output>: the line after "then, for example:" run in a shell of its own, where the
# object comes back as YAML (read with PyYAML), and where kubectl comes from is said.
paste_curl() {
  local line
  line=$(sed -n 's/^   then, for example: //p' "$1")
  [[ $line == "curl "* ]] || { cat "$1"; fail "without kubectl: no curl line to paste: $line"; }
  (cd / && env -i PATH="$work/no-kubectl" bash -c "$line") >"$work/shop.yaml" || { cat "$1"; fail "without kubectl: the pasted line failed"; }
  /usr/bin/python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); assert (d["kind"], d["metadata"]["name"]) == ("Divoz", "shop"), d' \
    "$work/shop.yaml" || fail "without kubectl: the pasted line did not read the divoz shop: $(head -c 300 "$work/shop.yaml")"
  grep -q -x -F "   (kubectl is not installed, and Debian 12 does not package it: it comes from the Kubernetes project's apt repository, pkgs.k8s.io, or as a release binary from dl.k8s.io)" "$1" ||
    { cat "$1"; fail "without kubectl: it does not say where kubectl comes from"; }
  ! grep -q kubectl\ edit "$1" || { cat "$1"; fail "without kubectl: kubectl is named as a next step"; }
}
while_running=(paste_curl)
interrupted keep-no-kubectl "   press Ctrl-C" KEEP_RUNNING=1 PATH="$work/no-kubectl"
while_running=()
grep -q '^divoz created from examples/divoz-shop.yaml' "$work/keep-no-kubectl.out" ||
  { cat "$work/keep-no-kubectl.out"; fail "without kubectl: the examples were not created with plain HTTP"; }

echo "== Ctrl-C while waiting for the documents"
# A controller that says it listens and never writes a document.
printf '#!/bin/sh\necho "INFO probe servers listening metrics-address=127.0.0.1:1 health-address=127.0.0.1:2" >&2\nexec sleep 3600\n' \
  >"$work/silent"
chmod +x "$work/silent"
interrupted waiting "   health:" TRELVIX_BINARY="$work/silent"
! grep -q 'integer expression' "$work/waiting.out" || { cat "$work/waiting.out"; fail "interrupted while waiting: a shell error"; }

echo "== two runs started together"
# One holds the directory; the other refuses at once, naming it, and leaves its files alone:
# the kubeconfig that the holder printed still reaches its server. Both write to one FIFO.
dev=$work/together
mkfifo "$work/together.fifo"
runs=()
for _ in 1 2; do
  # A run whose files the other removed waits for them: not for an hour.
  KEEP_RUNNING=1 DEV_DIR=$dev DEV_TIMEOUT=60 env --default-signal=INT setsid bash "$src/scripts/dev-run.sh" \
    >"$work/together.fifo" 2>&1 &
  runs+=($!)
  background+=($!)
done
exec 3<"$work/together.fifo"
: >"$work/together.out"
running=0 refusal=
while IFS= read -r line <&3; do
  printf '%s\n' "$line" >>"$work/together.out"
  [[ $line != "== running;"* ]] || running=$((running + 1))
  if [[ $line == "DEV_DIR=$dev is in use by another run"* ]]; then
    refusal=$line
  elif [[ $line == "DEV_DIR=$dev "* ]]; then
    cat "$work/together.out"
    fail "a run refused for another reason"
  fi
  ((running < 2)) || { cat "$work/together.out"; fail "two runs ran in one DEV_DIR"; }
  [[ ! $line =~ ^(the .* exited with status|timed out|.*cannot) ]] || { cat "$work/together.out"; fail "a run failed"; }
  ((running == 0)) || [ -z "$refusal" ] || break
done
[ -n "$refusal" ] && ((running == 1)) || { cat "$work/together.out"; fail "no run refused"; }
status=0
wait -n -p loser "${runs[@]}" || status=$?
[ "$status" = 1 ] || { cat "$work/together.out"; fail "the refused run: status $status, want 1"; }
holder=${runs[0]}
[ "$loser" != "$holder" ] || holder=${runs[1]}
[ "$refusal" = "DEV_DIR=$dev is in use by another run of dev-run.sh (process id $holder): stop it (kill $holder) or wait for it to end, or set DEV_DIR to a new or empty directory" ] ||
  fail "the refusal does not name the run that holds DEV_DIR ($holder): $refusal"
[ "$(grep -c '^== DEV_DIR=' "$work/together.out")" = 1 ] ||
  { cat "$work/together.out"; fail "the refused run went on"; }
# The line that the README has the user paste into another shell.
paste=$(sed -n 's/^== running; in another shell: //p' "$work/together.out")
[ "$paste" = "export KUBECONFIG=$dev/kubeconfig" ] || { cat "$work/together.out"; fail "no line to paste, or not the kubeconfig: $paste"; }
if [ -x /usr/bin/kubectl ]; then
  (unset KUBECONFIG; eval "$paste"; /usr/bin/kubectl get divozes -A >/dev/null) ||
    fail "the running one's kubeconfig, from the line to paste, no longer reaches its server"
fi
kill -INT -- "-$holder"
cat <&3 >>"$work/together.out"
exec 3<&-
status=0
wait "$holder" || status=$?
[ "$status" = 130 ] || { cat "$work/together.out"; fail "the holder: status $status, want 130"; }
none_left "$dev"

echo "== dev-run.sh killed with SIGKILL while running, then run again"
# The programs it started get SIGTERM from the kernel and end; they hold no lock, so the next
# run claims the directory and runs to its end.
dev=$work/killed
mkfifo "$work/killed.fifo"
KEEP_RUNNING=1 DEV_DIR=$dev setsid bash "$src/scripts/dev-run.sh" >"$work/killed.fifo" 2>&1 &
script=$!
background+=("$script")
exec 3<"$work/killed.fifo"
: >"$work/killed.out"
while IFS= read -r line <&3; do
  printf '%s\n' "$line" >>"$work/killed.out"
  [[ $line != "== running;"* ]] || break
done
[[ ${line:-} == "== running;"* ]] || { cat "$work/killed.out"; fail "killed: dev-run.sh ended before it ran"; }
programs=$(ps -eo pid=,args= | grep -F -e "--kubeconfig $dev/kubeconfig" | grep -v grep | awk '{print $1}')
[ "$(wc -w <<<"$programs")" = 2 ] || fail "killed: want the API server and the controller, found: $programs"
kill -KILL "$script"
wait "$script" || true
cat <&3 >/dev/null
exec 3<&-
# Each ends on its SIGTERM; tail returns when the process is gone (a minute at most).
for pid in $programs; do
  timeout 60 tail --pid="$pid" -s 0.1 -f /dev/null || fail "killed: process $pid still runs a minute after dev-run.sh died"
done
none_left "$dev"
DEV_DIR=$dev bash "$src/scripts/dev-run.sh" >"$work/killed.out" 2>&1 || { cat "$work/killed.out"; fail "the run after a killed one failed"; }
grep -q "^== node documents ($expected)" "$work/killed.out" || { cat "$work/killed.out"; fail "the run after a killed one listed no documents"; }

# locked <name> <holder: root or nobody> <DEV_DIR> <setting> <want: ran or refused>: runs dev-run.sh
# as the other user while the holder keeps its shared locks (hold_py). It must not wait for them: with
# DEV_TIMEOUT it ends by itself, and timeout(1) makes a run that hangs fail, not pass.
locked() {
  local name=$1 holder=$2 dev=$3 setting=$4 want=$5 line status=0 runner=() by=() holder_pid
  [ "$holder" = root ] && runner=("${as_nobody[@]}" env HOME="$work") || by=("${as_nobody[@]}")
  coproc HOLDER { exec "${by[@]}" /usr/bin/python3 -c "$hold_py" "$dev"; }
  # bash unsets HOLDER_PID once it has reaped the holder.
  holder_pid=$HOLDER_PID
  read -r line <&"${HOLDER[0]}" || fail "$name: the holder did not start"
  [[ $line == "held "[1-9]* ]] || fail "$name: the holder took no lock: $line"
  (unset DEV_DIR XDG_RUNTIME_DIR; env "$setting" DEV_TIMEOUT=120 "${runner[@]}" timeout 300 bash "$src/scripts/dev-run.sh") \
    >"$work/locked.out" 2>&1 || status=$?
  exec {HOLDER[1]}>&-
  wait "$holder_pid" || true
  if [ "$want" = ran ]; then
    [ "$status" = 0 ] && grep -q "^== node documents ($expected)" "$work/locked.out" ||
      { cat "$work/locked.out"; fail "$name: status $status, want a run to its end"; }
  else
    [ "$status" = 1 ] && grep -q -x -F "DEV_DIR=$dev is in use: a process that you cannot see holds its lock ($dev/.trelvix-dev-run.lock); root can find it (fuser -v $dev/.trelvix-dev-run.lock), or set DEV_DIR to a new or empty directory" "$work/locked.out" ||
      { cat "$work/locked.out"; fail "$name: status $status, want a refusal that says who can find the holder"; }
  fi
}

# The default DEV_DIR, made anew with mode 700: under XDG_RUNTIME_DIR, and where none is set
# (as nobody, where setpriv works) under TMPDIR. Each run names it first.
mkdir -m 700 "$work/xdg"
mkdir -m 1777 "$work/tmp"
defaults=("root|XDG_RUNTIME_DIR=$work/xdg|$work/xdg/trelvix-dev")
if [ -z "$nobody_why" ]; then
  defaults+=("nobody|TMPDIR=$work/tmp|$work/tmp/trelvix-dev-65534")
else
  echo "== SKIP: the default DEV_DIR, as nobody: cannot run as nobody here ($nobody_why)"
fi
for d in "${defaults[@]}"; do
  IFS='|' read -r who setting dev <<<"$d"
  echo "== the default DEV_DIR, as $who"
  runner=()
  [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work/tmp")
  (unset DEV_DIR XDG_RUNTIME_DIR; env "$setting" "${runner[@]}" bash "$src/scripts/dev-run.sh") >"$work/default.out" 2>&1 ||
    { cat "$work/default.out"; fail "a run as $who with the default DEV_DIR failed"; }
  [ "$(head -n 1 "$work/default.out")" = "== DEV_DIR=$dev" ] || { cat "$work/default.out"; fail "the default is not named first"; }
  [ "$(stat -c '%U %a' "$dev")" = "$who 700" ] || fail "the default DEV_DIR: $(stat -c '%U %a' "$dev"), want $who 700"
  [ -n "$(find "$dev/data/nodes" -name '*.yaml' -type l)" ] || fail "the default DEV_DIR holds no documents"
  none_left "$dev"
done

# Another user's shared locks on every file of a DEV_DIR and on the directory: root's run, which
# nobody can reach (mode 755), goes on; nobody's, where root holds them, its lock file included,
# refuses at once.
if [ -z "$nobody_why" ]; then
  echo "== nobody's shared locks on every file of root's DEV_DIR"
  locked "nobody's locks" nobody "$work/run" "DEV_DIR=$work/run" ran
  echo "== root's shared locks on every file of nobody's DEV_DIR"
  locked "root's locks" root "$work/tmp/trelvix-dev-65534" "TMPDIR=$work/tmp" refused
else
  echo "== SKIP: another user's locks: cannot run as nobody here ($nobody_why)"
fi
echo "ok"
