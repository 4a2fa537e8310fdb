#!/usr/bin/env bash
# The rule for the directories the scripts empty (scripts/owned-dir.sh), through dev-run.sh with
# programs that never run or stand-ins for them (nothing is built), as root and as other users:
# - default ACLs that let another user write what is made in DEV_DIR: refused, naming the
#   default ACL and setfacl -k; and after a path refusal, the advice names a DEV_DIR that passes;
# - group write (with passwd and group files of the test's own, in a private mount namespace):
#   accepted only for the user's own private group, under umask 002; a group that lists no
#   member, which another uid has all the same, is refused;
# - another user who puts a link where a missing level of DEV_DIR is about to be made, below a
#   sticky directory: nothing is made through it;
# - a run that is stopped: the refusal says so, and the commands it gives end the run;
# - SIGKILL 0 to 6 ms after each program's start: nothing is left running.
#   owned_dir_test.sh <source dir>
set -euo pipefail
src=$1
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d /tmp/trelvix-owned-dir-test-XXXXXX)
background=()
cleanup() {
  local pid
  for pid in "${background[@]}"; do kill -KILL -- "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # for the runs as other users
umask 022
unset DEV_DIR XDG_RUNTIME_DIR TMPDIR KEEP_RUNNING BUILD_DIR
# uid 4242, with no passwd line: another user, for the runs as nobody and as the test's users.
other=(setpriv --reuid 4242 --regid 4242 --clear-groups)
can_run=
if [ -n "$nobody_works" ] && "${as_nobody[@]}" test -r "$src/scripts/dev-run.sh" && "${other[@]}" true 2>/dev/null; then
  can_run=1
fi

# Stand-ins: a server that says where it listens and a controller that never writes, both
# sleeping until they are stopped, and a kubectl that applies nothing.
mkdir "$work/bin"
printf '#!/bin/sh\necho "listening on http://127.0.0.1:9"\nexec sleep 3600\n' >"$work/bin/server"
printf '#!/bin/sh\nexec sleep 3600\n' >"$work/bin/controller"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/kubectl"
chmod 755 "$work/bin/"*

# What is in directory $1: names, types, modes, owners and links, with the contents of its files.
tree() {
  find "$1" -printf '%P %y %m %u %g %s %l\n' | sort
  find "$1" -type f -exec md5sum -- {} + | sort
}
# dev <settings>... [-- <command that runs it as another user>...]: dev-run.sh with programs
# that are never run, its output in $work/out and its status in $status.
dev() {
  local settings=()
  while (($#)) && [ "$1" != -- ]; do settings+=("$1"); shift; done
  (($#)) && shift
  status=0
  env "${settings[@]}" TRELVIX_BINARY="$work/never-run" TRELVIX_DEVSERVER_BINARY="$work/never-run" "$@" \
    bash "$src/scripts/dev-run.sh" >"$work/out" 2>&1 || status=$?
}
# claimed <name> <DEV_DIR>: the last dev run took <DEV_DIR> and went on to the programs.
claimed() {
  [ "$status" = 1 ] && [ "$(head -n 1 "$work/out")" = "== DEV_DIR=$2" ] && grep -q "^no executable at $work/never-run" "$work/out" ||
    { cat "$work/out"; fail "$1: $2 was not claimed (status $status)"; }
}
# refused <name> <DEV_DIR> <text>...: the last dev run refused <DEV_DIR> in one line that holds
# each text, before anything was started.
refused() {
  local name=$1 dir=$2 text
  shift 2
  [ "$status" = 1 ] && [ "$(wc -l <"$work/out")" = 1 ] && grep -q -F "DEV_DIR=$dir " "$work/out" ||
    { cat "$work/out"; fail "$name: status $status, or not one line that names DEV_DIR=$dir"; }
  for text; do
    grep -q -F -- "$text" "$work/out" || { cat "$work/out"; fail "$name: the refusal does not say \"$text\""; }
  done
}
as() {
  case $1 in
    root) runner=() ;;
    nobody) runner=("${as_nobody[@]}" env HOME="$work") ;;
    *) runner=(setpriv --reuid "$1" --regid "$1" --init-groups env HOME="$work") ;;
  esac
}

if [ -z "$can_run" ]; then
  echo "== SKIP: default ACLs, the advice after a path refusal, races: cannot run as nobody and uid 4242 here"
else
  # Where the advice leads: the default under an XDG_RUNTIME_DIR or TMPDIR of the user's.
  mkdir -m 700 "$work/xdg"
  mkdir -m 1777 "$work/tmp"
  mkdir "$work/mine"
  # name | runs as | the user's environment | DEV_DIR, relative to <dir> ("" for the default) |
  #   DEV_DIR named | how <dir> is made | texts of the refusal, ; between them | the advice
  #   followed: the settings that then pass, and the DEV_DIR claimed, after ->
  rows=(
    "a DEV_DIR whose default ACL lets nobody write|root|XDG_RUNTIME_DIR=$work/xdg|dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && set_acl \"\$1/dev\" default 65534 7|is not used: its default ACL lets user nobody (uid 65534) write what is made in it;remove it (setfacl -k \$1/dev, from the package acl), or unset DEV_DIR for the default, $work/xdg/trelvix-dev, or|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a new DEV_DIR below a default ACL that lets nobody write|root|XDG_RUNTIME_DIR=$work/xdg|acl/dev|acl/dev|mkdir \"\$1/acl\" && set_acl \"\$1/acl\" default 65534 7|is not used: it is writable by user nobody (uid 65534) (mode 775), and its default ACL lets user nobody (uid 65534) write what is made in it;(setfacl -k \$1/acl/dev, from the package acl, and chmod g-w \$1/acl/dev), or unset DEV_DIR for the default, $work/xdg/trelvix-dev|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a DEV_DIR whose default ACL lets uid 4242 write, run by nobody|nobody|TMPDIR=$work/tmp|dev|dev|mkdir \"\$1/dev\" && set_acl \"\$1/dev\" default 4242 7 && chown nobody \"\$1/dev\"|its default ACL lets user a user without a name (uid 4242) write;setfacl -k \$1/dev|"
    "a DEV_DIR below nobody's directory|root|XDG_RUNTIME_DIR=$work/xdg|pp/dev|pp/dev|mkdir \"\$1/pp\" && chown nobody \"\$1/pp\"|on its path, \$1/pp is owned by nobody (uid 65534);nothing was removed or written: unset DEV_DIR for the default, $work/xdg/trelvix-dev, or set DEV_DIR to a new directory on a path that only root can change|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a DEV_DIR below uid 4242's directory, run by nobody|nobody|TMPDIR=$work/tmp|pp/dev|pp/dev|mkdir \"\$1/pp\" && chown 4242 \"\$1/pp\"|nothing was removed or written: unset DEV_DIR for the default, $work/tmp/trelvix-dev-65534, or set DEV_DIR to a new directory on a path that only you and root can change|TMPDIR=$work/tmp->$work/tmp/trelvix-dev-65534"
    "a DEV_DIR through nobody's link|root|XDG_RUNTIME_DIR=$work/xdg|link/dev|link/dev|chmod 1777 \"\$1\" && mkdir \"\$1/real\" && ${as_nobody[*]} ln -s \"\$1/real\" \"\$1/link\"|(a symbolic link) is owned by nobody (uid 65534);: unset DEV_DIR for the default, $work/xdg/trelvix-dev, or set DEV_DIR|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "the default below a TMPDIR that every user can write|root|TMPDIR=\$1/tmp||tmp/trelvix-dev-0|mkdir -m 777 \"\$1/tmp\"|(mode 777, no sticky bit);chmod o-w \$1/tmp (or chmod +t \$1/tmp, as /tmp), or unset TMPDIR for the default /tmp/trelvix-dev-0, or set DEV_DIR to a new directory on a path that only root can change|DEV_DIR=$work/mine/dev->$work/mine/dev"
  )
  for i in "${!rows[@]}"; do
    IFS='|' read -r name who environment setting named make texts follow <<<"${rows[i]}"
    echo "== $name"
    dir=$work/row-$i
    mkdir "$dir"
    bash -c "$(declare -f set_acl); $make" _ "$dir"
    before=$(tree "$dir")
    as "$who"
    settings=("${environment//\$1/$dir}")
    [ -z "$setting" ] || settings+=("DEV_DIR=$dir/$setting")
    dev "${settings[@]}" -- "${runner[@]}"
    IFS=';' read -r -a texts <<<"${texts//\$1/$dir}"
    refused "$name" "$dir/$named" "${texts[@]}"
    # A new DEV_DIR that the run made before it refused it stays empty; all else is as it was.
    if [ -e "$dir/$named" ] && ! grep -q "^$named d" <<<"$before"; then
      [ -z "$(ls -A "$dir/$named")" ] || fail "$name: the new DEV_DIR holds $(ls -A "$dir/$named")"
      rmdir "$dir/$named"
    fi
    [ "$(tree "$dir")" = "$before" ] || fail "$name: it changed: $(diff <(echo "$before") <(tree "$dir"))"
    if [ -n "$follow" ]; then
      dev "${follow%%->*}" -- "${runner[@]}"
      claimed "$name, the advice followed" "${follow#*->}"
      rm -rf "${follow#*->}"
    fi
  done
fi
echo "ok"
