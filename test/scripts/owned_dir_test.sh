#!/usr/bin/env bash
# The rule for the directories the scripts empty (scripts/owned-dir.sh), through dev-run.sh with
# programs that never run or stand-ins for them (nothing is built), as root and as other users:
# - default ACLs that let another user write what is made in DEV_DIR: refused, naming the
#   default ACL and setfacl -k; and after a path refusal, the advice names a DEV_DIR that passes;
#   where every user and a group may write, one remedy (chmod go-w) clears both;
# - group write (with passwd and group files of the test's own, in a private mount namespace):
#   accepted only for the user's own private group, under umask 002; a group that lists no
#   member, which another uid has all the same, is refused; so is the user's own where the
#   groups cannot be listed, saying why; what a run makes under umask 002 gets 0755, which
#   its rule takes even there;
# - a path refused after the run made a level of it: the line names that level, left empty;
# - another user who puts a link where a missing level of DEV_DIR is about to be made, below a
#   sticky directory: nothing is made through it;
# - a lock file whose second name is the temporary it was made from: taken; any other: refused;
# - a run that is stopped: the refusal says so, and the commands it gives let it go on and end it;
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
# The scripts that run, in a copy that the other users can reach wherever the checkout lies
# (below /root, mode 700, they could not).
copy_scripts "$src" "$work/repo"
cp -r "$src/deploy" "$src/examples" "$work/repo/"
src=$work/repo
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
  esac
}

if [ -z "$can_run" ]; then
  echo "== SKIP: default ACLs, the advice after a path refusal, races: cannot run as nobody and uid 4242 here"
else
  # Where the advice leads: the default under an XDG_RUNTIME_DIR or TMPDIR of the user's.
  nogroup=$(getent group 65534 | cut -d: -f1) || true
  nogroup=${nogroup:+group $nogroup }
  nogroup=${nogroup:-a group without a name }"(gid 65534)"
  mkdir -m 700 "$work/xdg"
  mkdir -m 1777 "$work/tmp"
  mkdir "$work/mine"
  # name | runs as | the user's environment | DEV_DIR, relative to <dir> ("" for the default) |
  #   DEV_DIR named | how <dir> is made | texts of the refusal, ; between them | the advice
  #   followed: the settings that then pass, and the DEV_DIR claimed, after ->
  rows=(
    "a DEV_DIR whose default ACL lets nobody write|root|XDG_RUNTIME_DIR=$work/xdg|dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && set_acl \"\$1/dev\" default 65534 7|is not used: its default ACL lets user nobody (uid 65534) write what is made in it;remove it (setfacl -k \$1/dev, from the package acl), or unset DEV_DIR for the default, $work/xdg/trelvix-dev, or|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a new DEV_DIR below a default ACL that lets nobody write|root|XDG_RUNTIME_DIR=$work/xdg|acl/dev|acl/dev|mkdir \"\$1/acl\" && set_acl \"\$1/acl\" default 65534 7|is not used: on its path, \$1/acl has a default ACL that lets user nobody (uid 65534) write what is made in it;nothing was made: remove it (setfacl -k \$1/acl, from the package acl), or unset DEV_DIR for the default, $work/xdg/trelvix-dev|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a DEV_DIR whose default ACL lets every user write, no mask (setfacl -d -m o::rwx)|root|XDG_RUNTIME_DIR=$work/xdg|dev|dev|mkdir \"\$1/dev\" && setfacl -d -m o::rwx \"\$1/dev\"|is not used: its default ACL lets every user write what is made in it;remove it (setfacl -k \$1/dev, from the package acl), or unset DEV_DIR for the default, $work/xdg/trelvix-dev|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a DEV_DIR with its mark whose default ACL lets every user write, with a mask (the attribute)|root|XDG_RUNTIME_DIR=$work/xdg|dev|dev|mkdir \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && set_default_other \"\$1/dev\" mask 7|is not used: its default ACL lets every user write what is made in it;remove it (setfacl -k \$1/dev, from the package acl)|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a new DEV_DIR two levels below a default ACL that lets every user write, no mask (the attribute)|root|XDG_RUNTIME_DIR=$work/xdg|acl/a/dev|acl/a/dev|mkdir \"\$1/acl\" && set_default_other \"\$1/acl\" - 6|on its path, \$1/acl has a default ACL that lets every user write what is made in it;nothing was made: remove it (setfacl -k \$1/acl, from the package acl), or unset DEV_DIR for the default, $work/xdg/trelvix-dev|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "the default below a TMPDIR whose default ACL lets every user write, with a mask (setfacl -d -m o::rwx,m::rwx)|root|TMPDIR=\$1/tmp||tmp/trelvix-dev-0|mkdir -m 1777 \"\$1/tmp\" && setfacl -d -m o::rwx,m::rwx \"\$1/tmp\"|on its path, \$1/tmp has a default ACL that lets every user write what is made in it;nothing was made: remove it (setfacl -k \$1/tmp, from the package acl), or unset TMPDIR for the default /tmp/trelvix-dev-0|DEV_DIR=$work/mine/dev->$work/mine/dev"
    "nobody's DEV_DIR whose default ACL lets every user write, with a mask, run by nobody|nobody|TMPDIR=$work/tmp|dev|dev|mkdir \"\$1/dev\" && set_default_other \"\$1/dev\" mask 7 && chown nobody \"\$1/dev\"|its default ACL lets every user write what is made in it;setfacl -k \$1/dev|TMPDIR=$work/tmp->$work/tmp/trelvix-dev-65534"
    "a DEV_DIR whose default ACL lets uid 4242 write, run by nobody|nobody|TMPDIR=$work/tmp|dev|dev|mkdir \"\$1/dev\" && set_acl \"\$1/dev\" default 4242 7 && chown nobody \"\$1/dev\"|its default ACL lets a user without a name (uid 4242) write;setfacl -k \$1/dev|"
    "a DEV_DIR below nobody's directory|root|XDG_RUNTIME_DIR=$work/xdg|pp/dev|pp/dev|mkdir \"\$1/pp\" && chown nobody \"\$1/pp\"|on its path, \$1/pp is owned by nobody (uid 65534);nothing was removed or written: unset DEV_DIR for the default, $work/xdg/trelvix-dev, or set DEV_DIR to a new directory on a path that only root can change|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a DEV_DIR below uid 4242's directory, run by nobody|nobody|TMPDIR=$work/tmp|pp/dev|pp/dev|mkdir \"\$1/pp\" && chown 4242 \"\$1/pp\"|nothing was removed or written: unset DEV_DIR for the default, $work/tmp/trelvix-dev-65534, or set DEV_DIR to a new directory on a path that only you and root can change|TMPDIR=$work/tmp->$work/tmp/trelvix-dev-65534"
    "a DEV_DIR through nobody's link|root|XDG_RUNTIME_DIR=$work/xdg|link/dev|link/dev|chmod 1777 \"\$1\" && mkdir \"\$1/real\" && ${as_nobody[*]} ln -s \"\$1/real\" \"\$1/link\"|(a symbolic link) is owned by nobody (uid 65534);: unset DEV_DIR for the default, $work/xdg/trelvix-dev, or set DEV_DIR|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "the default below a TMPDIR that every user can write|root|TMPDIR=\$1/tmp||tmp/trelvix-dev-0|mkdir -m 777 \"\$1/tmp\"|(mode 777, no sticky bit);chmod o-w \$1/tmp (or chmod +t \$1/tmp, as /tmp), or unset TMPDIR for the default /tmp/trelvix-dev-0, or set DEV_DIR to a new directory on a path that only root can change|DEV_DIR=$work/mine/dev->$work/mine/dev"
    "the default below a TMPDIR that every user and another group can write: one remedy for both|root|TMPDIR=\$1/tmp||tmp/trelvix-dev-0|mkdir -m 777 \"\$1/tmp\" && chgrp 65534 \"\$1/tmp\"|\$1/tmp is writable by every user, $nogroup, not your own private group (mode 777, no sticky bit);chmod go-w \$1/tmp (or chmod +t \$1/tmp, as /tmp), or unset TMPDIR|DEV_DIR=$work/mine/dev->$work/mine/dev"
    "a DEV_DIR that every user can write, with a default ACL that lets nobody write: one remedy for both|root|XDG_RUNTIME_DIR=$work/xdg|dev|dev|mkdir -m 777 \"\$1/dev\" && set_acl \"\$1/dev\" default 65534 7|is not used: it is writable by every user (mode 777), and its default ACL lets user nobody (uid 65534);(setfacl -k \$1/dev, from the package acl, and chmod o-w \$1/dev)|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
    "a DEV_DIR that every user and another group can write: one remedy for both|root|XDG_RUNTIME_DIR=$work/xdg|dev|dev|mkdir -m 777 \"\$1/dev\" && chgrp 65534 \"\$1/dev\"|is writable by every user, $nogroup, not your own private group (mode 777), who could plant links in it: chmod go-w it, or|XDG_RUNTIME_DIR=$work/xdg->$work/xdg/trelvix-dev"
  )
  for i in "${!rows[@]}"; do
    IFS='|' read -r name who environment setting named make texts follow <<<"${rows[i]}"
    echo "== $name"
    dir=$work/row-$i
    mkdir "$dir"
    bash -c "$(declare -f set_acl set_default_other); $make" _ "$dir"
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

# A refusal that comes after the run made a level of the path names what it made, empty, rather
# than saying that nothing was written.
echo "== a path refused after a level of it was made"
dir=$work/made-first
mkdir -p "$dir/pp"
chown 65534 "$dir/pp"
dev DEV_DIR="$dir/new/../pp/dev"
refused "a path refused after a level was made" "$dir/new/../pp/dev" "on its path, $dir/pp is owned by" \
  "; nothing was removed or written but the empty directory $dir/new, which this run made: unset DEV_DIR"
[ -d "$dir/new" ] && [ -z "$(ls -A "$dir/new")" ] && [ -z "$(ls -A "$dir/pp")" ] ||
  fail "a path refused after a level was made: not what the line says: $(ls -AR "$dir")"

# A lock file with a second name: the temporary it was made from, as a run killed between
# naming it and removing the temporary leaves it (or another run sees it meanwhile), is taken and
# goes as DEV_DIR is emptied; any other name is refused.
#   name | the second name | claimed or the text of the refusal
seconds=(
  "its temporary|.trelvix-dev-run.lock.Ab12Cd|claimed"
  "another file|notes.txt|its .trelvix-dev-run.lock is not a regular file of its own (it has 2 hard links)"
)
for i in "${!seconds[@]}"; do
  IFS='|' read -r name second want <<<"${seconds[i]}"
  echo "== a lock file whose second name is $name"
  dir=$work/second-$i
  mkdir "$dir"
  echo x >"$dir/.trelvix-dev-run"
  (umask 077 && echo precious >"$dir/$second")
  ln "$dir/$second" "$dir/.trelvix-dev-run.lock"
  dev DEV_DIR="$dir"
  if [ "$want" = claimed ]; then
    claimed "a lock whose second name is $name" "$dir"
    [ ! -e "$dir/$second" ] && [ "$(stat -c %h "$dir/.trelvix-dev-run.lock")" = 1 ] || fail "the lock's temporary stayed"
  else
    refused "a lock whose second name is $name" "$dir" "$want"
    [ "$(cat "$dir/$second")" = precious ] || fail "the lock's other name was written"
  fi
done

# Group write. The test's users, in passwd and group files of its own that a private mount
# namespace puts in place for each run: scrpriv (4243) with its private group, scrshare (4244),
# a group that lists no member and is no one's primary group, which uid 4242 has all the same,
# scrpair (4245), whose private group lists nobody, and scrdup (4246), whose private group lists
# no one but has a second line of its gid (groupadd -o) that lists nobody, as another line of
# root's gid 0 does: looking up the gid gives the first line alone.
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
printf '%s\n' "scrpriv:x:4243:4243::/nonexistent:/usr/sbin/nologin" "scrpair:x:4245:4245::/nonexistent:/usr/sbin/nologin" \
  "scrdup:x:4246:4246::/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
printf '%s\n' "scrpriv:x:4243:" "scrshare:x:4244:" "scrpair:x:4245:nobody" "scrdup:x:4246:" "scrdup2:x:4246:nobody" \
  "trxdup:x:0:nobody" >>"$work/group"
chmod 644 "$work/passwd" "$work/group"
# in-ns <umask> <command>...: the command with the test's users and groups, under <umask>.
cat >"$work/bin/in-ns" <<EOF
#!/bin/sh
exec unshare -m --propagation private -- sh -c 'mount --bind "\$1" /etc/passwd && mount --bind "\$2" /etc/group && umask "\$3" && shift 3 && exec "\$@"' \\
  _ "$work/passwd" "$work/group" "\$@"
EOF
chmod 755 "$work/bin/in-ns"
if [ -z "$can_run" ] || ! why=$("$work/bin/in-ns" 022 getent passwd scrpriv 2>&1); then
  echo "== SKIP: group write: no private mount namespace with the test's users here (${why:-cannot run as other users})"
else
  # What the kernel will let nobody do there: the second lines give it the gids.
  groups=" $("$work/bin/in-ns" 022 id -G nobody) "
  [[ $groups == *" 0 "* && $groups == *" 4246 "* ]] || fail "the second lines of gids 0 and 4246 do not give nobody those gids: $groups"
  # name | runs as (uid) | umask | DEV_DIR, relative to <dir> | how <dir> is made ($1; $as4242
  #   runs a command as uid 4242 with the group scrshare) | the text of the refusal, or
  #   "claimed" and the mode of DEV_DIR then
  rows=(
    "a group that lists no member, which uid 4242 has, links planted|0|022|dev|mkdir -m 2770 \"\$1/dev\" && chgrp 4244 \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && echo precious >\"\$1/victim\" && chmod 600 \"\$1/victim\" && for n in .trelvix-dev-run.lock devserver.out devserver.log data; do \$as4242 ln -s \"\$1/victim\" \"\$1/dev/\$n\"; done|is writable by group scrshare (gid 4244), not your own private group (mode 2770), who could plant links in it: chmod g-w it"
    "a group that lists no member, run by scrpriv|4243|002|dev|mkdir -m 2770 \"\$1/dev\" && echo x >\"\$1/dev/.trelvix-dev-run\" && chown -R 4243:4244 \"\$1/dev\" && \$as4242 touch \"\$1/dev/planted\"|is writable by group scrshare (gid 4244), not your own private group (mode 2770)"
    "a directory on the way that a group without members may write, run by scrpriv|4243|002|gw/dev|mkdir -m 2775 \"\$1/gw\" && chown 4243:4244 \"\$1/gw\"|on its path, \$1/gw is writable by group scrshare (gid 4244), not your own private group (mode 2775, no sticky bit), who could replace what follows it; nothing was removed or written: chmod g-w \$1/gw, or unset DEV_DIR"
    "scrpriv's own private group, under umask 002: DEV_DIR made with 0755 less the umask|4243|002|home/dev|mkdir -m 2775 \"\$1/home\" && chown 4243:4243 \"\$1/home\"|claimed 2755"
    "a private group that lists another member, run by its user|4245|002|home/dev|mkdir -m 2775 \"\$1/home\" && chown 4245:4245 \"\$1/home\"|on its path, \$1/home is writable by group scrpair (gid 4245), not your own private group (mode 2775, no sticky bit)"
    "a private group whose second line lists another user, run by its user|4246|002|home/dev|mkdir -m 2775 \"\$1/home\" && chown 4246:4246 \"\$1/home\"|on its path, \$1/home is writable by group scrdup (gid 4246), not your own private group (mode 2775, no sticky bit)"
    "root's group, whose second line lists nobody, run by root|0|022|dd|mkdir -m 2770 \"\$1/dd\" && chgrp 0 \"\$1/dd\"|is writable by group root (gid 0), not your own private group (mode 2770), who could plant links in it: chmod g-w it"
  )
  for i in "${!rows[@]}"; do
    IFS='|' read -r name who mask setting make want <<<"${rows[i]}"
    echo "== $name"
    dir=$work/group-$i
    mkdir "$dir"
    as4242="setpriv --reuid 4242 --regid 4244 --clear-groups" bash -c "$make" _ "$dir"
    before=$(tree "$dir")
    runner=("$work/bin/in-ns" "$mask")
    [ "$who" = 0 ] || runner+=(setpriv --reuid "$who" --regid "$who" --init-groups env HOME="$work")
    dev TMPDIR="$work/tmp" "DEV_DIR=$dir/$setting" -- "${runner[@]}"
    if [[ $want == "claimed "* ]]; then
      claimed "$name" "$dir/$setting"
      [ "$(stat -c %a "$dir/$setting")" = "${want#claimed }" ] || fail "$name: DEV_DIR has mode $(stat -c %a "$dir/$setting")"
    else
      refused "$name" "$dir/$setting" "${want//\$1/$dir}"
      [ "$(tree "$dir")" = "$before" ] || fail "$name: it changed: $(diff <(echo "$before") <(tree "$dir"))"
    fi
  done
  # Where the databases cannot be listed whole (as from LDAP without enumeration), no one else
  # can be ruled out: scrpriv's own group is then refused as any other.
  echo "== scrpriv's own private group, under umask 002, where getent cannot list the groups"
  mkdir "$work/no-enum" "$work/group-no-enum"
  printf '#!/bin/sh\n[ $# -ge 2 ] || { echo "enumeration not supported" >&2; exit 2; }\nexec /usr/bin/getent "$@"\n' >"$work/no-enum/getent"
  chmod 755 "$work/no-enum/getent"
  mkdir -m 2775 "$work/group-no-enum/home" && chown 4243:4243 "$work/group-no-enum/home"
  dev PATH="$work/no-enum:$PATH" TMPDIR="$work/tmp" "DEV_DIR=$work/group-no-enum/home/dev" -- "$work/bin/in-ns" 002 \
    setpriv --reuid 4243 --regid 4243 --init-groups env HOME="$work"
  refused "no enumeration" "$work/group-no-enum/home/dev" "on its path, $work/group-no-enum/home is writable by group scrpriv (gid 4243), your primary group, but the group database cannot be listed whole, so nobody else can be ruled out (mode 2775, no sticky bit)"
  # What the run makes there under umask 002 it makes with 0755 less the umask: its own rule
  # never refuses it.
  echo "== a level and DEV_DIR that scrpriv's run makes under umask 002, where getent cannot list the groups"
  mkdir -m 755 "$work/group-no-enum/own" && chown 4243:4243 "$work/group-no-enum/own"
  dev PATH="$work/no-enum:$PATH" TMPDIR="$work/tmp" "DEV_DIR=$work/group-no-enum/own/new/dev" -- "$work/bin/in-ns" 002 \
    setpriv --reuid 4243 --regid 4243 --init-groups env HOME="$work"
  claimed "made under umask 002, no enumeration" "$work/group-no-enum/own/new/dev"
  for made in new new/dev; do
    [ "$(stat -c %a "$work/group-no-enum/own/$made")" = 755 ] ||
      fail "made under umask 002: $made has mode $(stat -c %a "$work/group-no-enum/own/$made"), not 755"
  done
fi

# Another user puts a link to the runner's private vic where the first missing level of DEV_DIR
# is about to be made, below a sticky directory, and takes it away again, over and over. Each
# run makes that level itself or refuses; none makes anything in vic.
#   runs as | the other user
races=("root|${as_nobody[*]}" "nobody|${other[*]}")
if [ -z "$can_run" ]; then
  echo "== SKIP: a link raced in at a missing level: cannot run as nobody and uid 4242 here"
else
  for r in "${races[@]}"; do
    IFS='|' read -r who them <<<"$r"
    echo "== a link raced in at a missing level below a sticky directory, run by $who"
    dir=$work/race-$who
    mkdir "$dir" "$dir/st"
    chmod 1777 "$dir/st"
    mkdir -m 700 "$dir/vic"
    chown "$who" "$dir/vic"
    dev=$dir/st/new/dev
    $them bash -c 'until [ -e "$1/stop" ]; do ln -s "$1/vic" "$1/st/new" 2>/dev/null; rm -f "$1/st/new" 2>/dev/null; done' _ "$dir" &
    flipper=$!
    background+=("$flipper")
    as "$who"
    for ((n = 0; n < 25; n++)); do
      dev DEV_DIR="$dev" -- "${runner[@]}"
      if [ "$(head -n 1 "$work/out")" = "== DEV_DIR=$dev" ]; then
        claimed "a raced link, run $n" "$dev"
      else
        refused "a raced link, run $n" "$dev"
      fi
      [ -z "$(ls -A "$dir/vic")" ] || fail "a raced link, run $n: made in vic: $(ls -A "$dir/vic")"
      rm -rf "$dir/st/new"
    done
    touch "$dir/stop"
    wait "$flipper"
  done
fi

# A run that is stopped holds its DEV_DIR: the refusal says that it is stopped and how to end
# it, and the commands it gives end it, with what it started. Alone (SIGSTOP), or with its
# process group as Ctrl-Z stops a shell's job (SIGTSTP, which a group of its own that is
# orphaned ignores), the sleep it waits for included.
#   name | how it is started | how it is stopped ($1: its process id) | how kill reaches it
stops=(
  "SIGSTOP|bash|kill -STOP \$1|\$1"
  "Ctrl-Z|setsid bash|kill -STOP -- -\$1|-- -\$1"
)
for s in "${stops[@]}"; do
  IFS='|' read -r name how stop target <<<"$s"
  echo "== a run that is stopped ($name)"
  dev=$work/stopped-${name//[^a-zA-Z]/}
  mkfifo "$dev.fifo"
  # shellcheck disable=SC2086
  DEV_DIR=$dev DEV_TIMEOUT=3600 TRELVIX_BINARY="$work/bin/controller" TRELVIX_DEVSERVER_BINARY="$work/bin/controller" \
    $how "$src/scripts/dev-run.sh" >"$dev.fifo" 2>&1 &
  run=$!
  background+=("$run")
  exec 3<"$dev.fifo"
  until IFS= read -r line <&3 && [ "$line" = "== starting the development API server" ]; do :; done
  bash -c "$stop" _ "$run"
  # Stopped once the kernel says so.
  for ((n = 0; n < 1000000; n++)); do
    read -r line </proc/"$run"/stat
    line=${line##*) }
    [ "${line%% *}" != T ] || break
  done
  [ "${line%% *}" = T ] || fail "$name: the run did not stop"
  target=${target//\$1/$run}
  dev DEV_DIR="$dev"
  want="DEV_DIR=$dev is in use by another run of dev-run.sh (process id $run), which is stopped"
  [[ $(cat "$work/out") == "$want"*": fg in the terminal it was started from brings it back, and Ctrl-C there then ends it; kill -CONT $target lets it go on in the background instead, where Ctrl-C does not reach it and kill $target ends it; or set DEV_DIR to a new or empty directory" ]] ||
    { cat "$work/out"; fail "$name: the refusal does not say that the run is stopped, with the commands for it"; }
  # The commands given, in their order: it goes on, and is ended.
  # shellcheck disable=SC2086
  kill -CONT $target
  for ((n = 0; n < 1000000; n++)); do
    read -r line </proc/"$run"/stat
    line=${line##*) }
    [ "${line%% *}" = T ] || break
  done
  # shellcheck disable=SC2086
  kill $target
  status=0
  wait "$run" || status=$?
  cat <&3 >/dev/null
  exec 3<&-
  [ "$status" = 143 ] || fail "$name: the run ended with status $status, want 143"
  ! ps -eo args= | grep -F -e "--kubeconfig $dev/kubeconfig" | grep -v -q grep || fail "$name: a program of the run still runs"
done

# SIGKILL 0 to 6 ms after dev-run.sh says it starts each program, with stand-ins that sleep until
# they are stopped. The test is the runs' subreaper: what a run leaves becomes its child, and it
# waits for each to end (a minute at most: only one left running takes that long).
mkdir -p -m 1777 "$work/tmp"
whos=(root)
if [ -n "$can_run" ]; then whos+=(nobody); else echo "== SKIP: SIGKILL after a program's start, as nobody: cannot run as nobody here"; fi
for who in "${whos[@]}"; do
  echo "== SIGKILL 0 to 6 ms after each program's start, as $who"
  as "$who"
  PATH=$work/bin:$PATH DEV_DIR=$work/tmp/killed-$who DEV_TIMEOUT=3600 TRELVIX_BINARY=$work/bin/controller \
    TRELVIX_DEVSERVER_BINARY=$work/bin/server /usr/bin/python3 - "$src/scripts/dev-run.sh" "${runner[@]}" <<'PY' || fail "SIGKILL after a program's start, as $who"
import ctypes, os, signal, subprocess, sys, time
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a subreaper")
def left():
    pids = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            pids.update(f.read().split())
    return {p: open(f"/proc/{p}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace") for p in pids}
def timeout(*_):
    raise TimeoutError
signal.signal(signal.SIGALRM, timeout)
for line in ("== starting the development API server", "== running the controller"):
    for ms in range(7):
        run = subprocess.Popen(sys.argv[2:] + ["bash", sys.argv[1]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = []
        for said in run.stdout:
            out.append(said)
            if said.startswith(line):
                break
        else:
            sys.exit(f"dev-run.sh ended before {line!r}: {''.join(out)}")
        time.sleep(ms / 1000)
        run.kill()
        run.wait()
        run.stdout.close()
        signal.alarm(60)
        try:
            while True:
                os.wait()
        except ChildProcessError:
            pass
        except TimeoutError:
            running = left()
            for pid in running:
                os.kill(int(pid), signal.SIGKILL)
            sys.exit(f"killed {ms} ms after {line!r}: left running: {running}")
        signal.alarm(0)
PY
done
echo "ok"
