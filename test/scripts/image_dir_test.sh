#!/usr/bin/env bash
# scripts/build-image.sh and its IMAGE_DIR, in a copy of the scripts that git tracks, with
# umoci, skopeo and dpkg replaced by stand-ins (no image is packed):
# - a new IMAGE_DIR and the default one are made and marked; a second run into its own
#   IMAGE_DIR replaces what is in it;
# - a directory with a user's files, the repository, a directory of it, /, a file, another
#   user's directory, one whose default ACL lets every user write what is made in it (or a new
#   one below such a parent) and one with a mount inside (in a private mount namespace) are refused
#   before anything is removed or written, with a line that names IMAGE_DIR and says what to
#   do, and are left as they were; so are a directory that a group lets another user write and
#   one below such a level, whatever default ACL they have;
# - links, a second name of a file of root's, or another user's directory put where the image's
#   root file system gets its modes and owners (by a stand-in for the step before): the build
#   ends there, and nothing outside the root file system changes;
# - as nobody it is told, before anything is made, the sudo line to run, which root's run of it
#   (as sudo runs it) follows to an image, leaving nobody's checkout as it was; run by itself in
#   a checkout of nobody's, root refuses the default IMAGE_DIR and a build tree of nobody's;
# - --help prints the settings and an unknown argument the usage (status 2), touching nothing.
#   image_dir_test.sh <source dir> <trelvix binary>
set -euo pipefail
src=$1
binary=$2
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d /tmp/trelvix-image-dir-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # for the run as another user

repo=$work/repo
copy_scripts "$src" "$repo"
mkdir "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/umoci"
printf '#!/bin/sh\n' >"$work/bin/skopeo"
printf '#!/bin/sh\n[ "$1" = --print-architecture ] && echo amd64 || exit 1\n' >"$work/bin/dpkg"
chmod +x "$work/bin/umoci" "$work/bin/skopeo" "$work/bin/dpkg"
export PATH=$work/bin:$PATH SOURCE_DATE_EPOCH=1700000000 TRELVIX_BINARY=$binary
unset IMAGE_DIR BUILD_DIR IMAGE_SOURCE

# What is in directory $1: names, types, modes, owners and links, with the contents of its files.
tree() {
  find "$1" -printf '%P %y %m %s %u %l\n' | sort
  find "$1" -type f -exec md5sum -- {} + | sort
}
build() { bash "$repo/scripts/build-image.sh" "$@" >"$work/out" 2>&1; }
# An IMAGE_DIR after a run: the mark, the root file system, the library list; nothing else left.
image_made() {
  local dir=$1 name=$2
  [ -f "$dir/.trelvix-image" ] && [ -x "$dir/rootfs/usr/local/bin/trelvix" ] && [ -s "$dir/libraries.txt" ] ||
    { cat "$work/out"; ls -la "$dir"; fail "$name: no image in $dir"; }
  [ ! -e "$dir/stale" ] || fail "$name: a file of the earlier run stayed"
}

echo "== a new IMAGE_DIR, then again"
IMAGE_DIR=$work/new build || { cat "$work/out"; fail "a new IMAGE_DIR: build-image.sh failed"; }
image_made "$work/new" "a new IMAGE_DIR"
echo stale >"$work/new/stale"
IMAGE_DIR=$work/new build || { cat "$work/out"; fail "again: build-image.sh failed"; }
image_made "$work/new" "again"
echo "== the default IMAGE_DIR"
build || { cat "$work/out"; fail "the default IMAGE_DIR: build-image.sh failed"; }
image_made "$repo/build/image" "the default IMAGE_DIR"

echo "== the arguments"
# name | arguments | status | the stream with the message | text in it
arguments=(
  "--help|--help|0|1|IMAGE_DIR=\$BUILD_DIR/image"
  "an unknown argument|--no-such|2|2|unknown argument: --no-such"
)
for a in "${arguments[@]}"; do
  IFS='|' read -r name args want stream text <<<"$a"
  status=0
  # shellcheck disable=SC2086
  IMAGE_DIR=$work/args bash "$repo/scripts/build-image.sh" $args >"$work/args.1" 2>"$work/args.2" || status=$?
  [ "$status" = "$want" ] || { cat "$work/args.1" "$work/args.2"; fail "$name: status $status, want $want"; }
  grep -q -F -- "$text" "$work/args.$stream" && grep -q -F "usage: " "$work/args.$stream" ||
    { cat "$work/args.$stream"; fail "$name: no usage with \"$text\""; }
  [ ! -s "$work/args.$((3 - stream))" ] || fail "$name: output on the other stream"
  [ ! -e "$work/args" ] || fail "$name: IMAGE_DIR was made"
done

# name | runs as | IMAGE_DIR ("repo" and "$1" stand for the copy and the case's directory) |
#   how it is made | text of the refusal
cases=(
  "a directory with a user's files|root|\$1/out|mkdir -p \"\$1/out/photos\" && echo h >\"\$1/out/photos/1.jpg\" && echo n >\"\$1/out/notes.txt\"|is not empty and was not made by build-image.sh"
  "a directory with a user's file and a mark that is another name of it|root|\$1/out|mkdir \"\$1/out\" && echo n >\"\$1/out/notes.txt\" && ln \"\$1/out/notes.txt\" \"\$1/out/.trelvix-image\"|its .trelvix-image is not a regular file of its own (it has 2 hard links)"
  "the repository, with a mark in it|root|repo|touch \"\$2/.trelvix-image\"|is or holds the repository ($repo)"
  "scripts, with a mark in it|root|scripts|touch \"\$2/scripts/.trelvix-image\"|holds files of the repository (such as scripts/"
  "a file|root|\$1/out|echo n >\"\$1/out\"|is not a directory (it is a file)"
  "the root directory|root|/|:|is or holds the repository ($repo)"
  "another user's directory with its mark|root|\$1/out|chmod 1777 \"\$1\" && \$nobody sh -c 'mkdir \"\$1/out\" && echo x >\"\$1/out/.trelvix-image\" && echo n >\"\$1/out/notes.txt\"' _ \"\$1\"|is owned by nobody (uid 65534), not by you, root (uid 0)"
  "a name that starts with -|root|-x|:|starts with \"-\", as an option does: name it ./-x if that directory is meant"
  "a directory with its mark below another user's directory|root|\$1/pp/out|mkdir -p \"\$1/pp/out\" && echo x >\"\$1/pp/out/.trelvix-image\" && chown nobody \"\$1/pp\"|/pp is owned by nobody (uid 65534), not by you or root"
  "a directory whose default ACL lets every user write, no mask (setfacl -d -m o::rwx)|root|\$1/out|mkdir \"\$1/out\" && setfacl -d -m o::rwx \"\$1/out\"|is not used: its default ACL lets every user write what is made in it, who could plant links there: remove it (setfacl -k \$1/out, from the package acl)"
  "a directory with its mark whose default ACL lets every user write, with a mask (the attribute)|root|\$1/out|mkdir \"\$1/out\" && echo x >\"\$1/out/.trelvix-image\" && set_default_other \"\$1/out\" mask 7|is not used: its default ACL lets every user write what is made in it"
  "a new directory below a default ACL that lets every user write, with a mask (setfacl -d -m o::rwx,m::rwx)|root|\$1/p/out|mkdir \"\$1/p\" && setfacl -d -m o::rwx,m::rwx \"\$1/p\"|is not used: on its path, \$1/p has a default ACL that lets every user write what is made in it, who could plant links there; nothing was made: remove it (setfacl -k \$1/p, from the package acl)"
  "a new directory below a default ACL that lets every user write, no mask (the attribute)|root|\$1/p/out|mkdir \"\$1/p\" && set_default_other \"\$1/p\" - 7|on its path, \$1/p has a default ACL that lets every user write what is made in it"
  "a directory with its mark that a group lets another user write, links planted|root|\$1/out|mkdir -m 2770 \"\$1/out\" && chgrp nogroup \"\$1/out\" && echo x >\"\$1/out/.trelvix-image\" && echo precious >\"\$1/victim\" && chmod 600 \"\$1/victim\" && for n in .trelvix-image.lock libraries.txt trelvix-image.tar oci rootfs; do \$nobody ln -s \"\$1/victim\" \"\$1/out/\$n\"; done|is writable by group nogroup (gid 65534), not your own private group (mode 2770)"
  "a directory that a group lets another user write, with a default ACL alone (setfacl -d -m g::rx,o::rx)|root|\$1/out|mkdir -m 775 \"\$1/out\" && chgrp nogroup \"\$1/out\" && setfacl -d -m g::rx,o::rx \"\$1/out\"|is writable by group nogroup (gid 65534), not your own private group (mode 775), who could plant links in it: chmod g-w it"
  "a directory below a level that a group lets another user write, with a default ACL alone (setfacl -d -m m::rx), where that user made it|root|\$1/gw/out|mkdir -m 775 \"\$1/gw\" && chgrp nogroup \"\$1/gw\" && setfacl -d -m m::rx \"\$1/gw\" && \$nobody mkdir \"\$1/gw/out\"|on its path, \$1/gw is writable by group nogroup (gid 65534), not your own private group (mode 775, no sticky bit), who could replace what follows it; nothing was removed or written: chmod g-w \$1/gw, or"
)
for i in "${!cases[@]}"; do
  IFS='|' read -r name who dir make text <<<"${cases[i]}"
  if [ "$who" = nobody ] || [[ $make == *nobody* ]] && [ -z "$nobody_works" ]; then
    echo "== SKIP: IMAGE_DIR is $name: setpriv cannot run as nobody here"
    continue
  fi
  echo "== IMAGE_DIR is $name"
  case_dir=$work/case-$i
  mkdir "$case_dir"
  nobody="${as_nobody[*]}" bash -c "$(declare -f set_default_other); $make" _ "$case_dir" "$repo"
  [ "$dir" != repo ] || dir=$repo
  dir=${dir//\$1/$case_dir}
  text=${text//\$1/$case_dir}
  runner=()
  [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work")
  before=$(tree "$case_dir"; tree "$repo")
  status=0
  IMAGE_DIR=$dir "${runner[@]}" bash "$repo/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "$name: status $status, want 1"; }
  [ "$(wc -l <"$work/out")" = 1 ] && grep -q -F "IMAGE_DIR=$dir " "$work/out" && grep -q -F -- "$text" "$work/out" ||
    { cat "$work/out"; fail "$name: the line does not name IMAGE_DIR or say \"$text\""; }
  [[ $(cat "$work/out") == *"set IMAGE_DIR to a new or empty directory of root's (such as /root/trelvix-image)" ]] || { cat "$work/out"; fail "$name: it does not say what to do"; }
  after=$(tree "$case_dir"; tree "$repo")
  [ "$before" = "$after" ] || fail "$name: it changed: $(diff <(echo "$before") <(echo "$after"))"
  rm -f "$repo/.trelvix-image" "$repo/scripts/.trelvix-image"
done

# A process that holds the lock without being a run (as what a killed run started would): the
# refusal names it, running, with the command that frees the directory. Another user's locks on
# every file of the default IMAGE_DIR and on the directory: the run does not wait for them.
echo "== a process that is no run holds IMAGE_DIR's lock"
coproc HOLDER { exec /usr/bin/python3 -c "$hold_py" "$work/new"; }
# bash unsets HOLDER_PID once it has reaped the holder.
holder_pid=$HOLDER_PID
read -r line <&"${HOLDER[0]}"
status=0
IMAGE_DIR=$work/new timeout 60 bash "$repo/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
[ "$status" = 1 ] && [ "$(wc -l <"$work/out")" = 1 ] &&
  grep -q -F "IMAGE_DIR=$work/new is in use: processes hold the lock of a run of build-image.sh ($work/new/.trelvix-image.lock): $holder_pid (" "$work/out" &&
  grep -q -F "; stop them (kill $holder_pid) or wait for them to end, or set IMAGE_DIR to a new or empty directory of root's" "$work/out" ||
  { cat "$work/out"; fail "a holder that is no run: status $status, or it is not named"; }
kill -0 "$holder_pid" || fail "the holder named is not running"
exec {HOLDER[1]}>&-
wait "$holder_pid" || true
if [ -n "$nobody_works" ]; then
  echo "== nobody's shared locks on every file of the default IMAGE_DIR"
  coproc HOLDER { exec "${as_nobody[@]}" /usr/bin/python3 -c "$hold_py" "$repo/build/image"; }
  holder_pid=$HOLDER_PID
  read -r line <&"${HOLDER[0]}"
  [[ $line == "held "[1-9]* ]] || fail "nobody took no lock: $line"
  timeout 60 bash "$repo/scripts/build-image.sh" >"$work/out" 2>&1 || { cat "$work/out"; fail "with nobody's locks: build-image.sh failed"; }
  exec {HOLDER[1]}>&-
  wait "$holder_pid" || true
  image_made "$repo/build/image" "with nobody's locks"

  # nobody swaps IMAGE_DIR, below its own directory, for a link to root's private vic while
  # root's run claims it: refused whatever it meets, and vic keeps its files.
  echo "== IMAGE_DIR swapped for a link while it is claimed"
  dir=$work/race
  mkdir -p "$dir/pp/out" && chown nobody "$dir/pp"
  echo x >"$dir/pp/out/.trelvix-image"
  mkdir -m 700 "$dir/vic" "$dir/vic/sub"
  echo a >"$dir/vic/a" && echo c >"$dir/vic/sub/c"
  before=$(tree "$dir")
  "${as_nobody[@]}" bash -c 'cd "$1" && for ((n = 0; n < 100000; n++)); do [ ! -e stop ] || break
      mv pp/out pp/out.real && ln -s "$1/vic" pp/out && rm pp/out && mv pp/out.real pp/out; done' _ "$dir" &
  swapper=$!
  status=0
  IMAGE_DIR=$dir/pp/out bash "$repo/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
  touch "$dir/stop"
  wait "$swapper" || fail "the swaps failed"
  rm "$dir/stop"
  [ "$status" = 1 ] && grep -q -F "IMAGE_DIR=$dir/pp/out is not used: on its path, $dir/pp is owned by nobody (uid 65534)" "$work/out" ||
    { cat "$work/out"; fail "a swapped IMAGE_DIR: status $status, or not refused for its parent"; }
  [ "$(tree "$dir")" = "$before" ] || fail "a swapped IMAGE_DIR: it changed: $(diff <(echo "$before") <(tree "$dir"))"
fi

# The modes and owners that the image's root file system is given, with links in their way: a
# stand-in for objcopy, the step before, puts one in place of an entry that gets a mode or an
# owner of its own (or a second name of a file of root's), as another user who could swap
# IMAGE_DIR's tree would. Such a path is refused above; here the build is on a path the rule
# accepts, and must end at the link, changing nothing outside the root file system.
#   the entry replaced | what is put there | how ($1: the victim, a directory of mode 755 with a
#   file of mode 600, both root's; $2: the entry)
plants=(
  "tmp|a link to a directory|ln -s \"\$1\" \"\$2\""
  "var/lib/trelvix/data|a link to a directory|ln -s \"\$1\" \"\$2\""
  "home/nonroot|a link to a file|ln -s \"\$1/file\" \"\$2\""
  "usr/local/bin/trelvix|a link to a file|ln -s \"\$1/file\" \"\$2\""
  "usr/local/bin/trelvix|a second name of a file|ln \"\$1/file\" \"\$2\""
  "home/nonroot|a directory of nobody's|mkdir \"\$2\" && chown nobody \"\$2\""
  "var|a tree of nobody's|mkdir -p \"\$2/lib/trelvix/data\" && chown -R nobody \"\$2\""
)
mkdir "$work/plant" "$work/victim"
printf '#!/bin/sh\n%q "$@" || exit\nroot=${3%%/usr/local/bin/trelvix}\nrm -rf "$root/$PLANT_AT" && sh -c "$PLANT" _ %q "$root/$PLANT_AT"\n' \
  "$(command -v objcopy)" "$work/victim" >"$work/plant/objcopy"
chmod 755 "$work/plant/objcopy" "$work/victim"
(umask 077 && echo precious >"$work/victim/file")
victim=$(tree "$work/victim"; stat -c '%n %a %u:%g' "$work/victim" "$work/victim/file")
for p in "${plants[@]}"; do
  IFS='|' read -r at what plant <<<"$p"
  echo "== $what at rootfs/$at"
  status=0
  PLANT_AT=$at PLANT=$plant PATH=$work/plant:$PATH IMAGE_DIR=$work/planted bash "$repo/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] && grep -q -F "IMAGE_DIR=$work/planted is not used: its rootfs/$at is " "$work/out" ||
    { cat "$work/out"; fail "$what at rootfs/$at: status $status, or not refused"; }
  now=$(tree "$work/victim"; stat -c '%n %a %u:%g' "$work/victim" "$work/victim/file")
  [ "$now" = "$victim" ] || fail "$what at rootfs/$at: the victim changed: $(diff <(echo "$victim") <(echo "$now"))"
done

# Only root can give the image's directories to its user: another user is told so before
# anything is made, with the sudo line to run. That line, run as sudo runs it (a new
# environment of what it keeps and sets, /root standing for $work/root-home), makes the image
# and leaves the user's checkout as it was. Root takes no IMAGE_DIR on a path that the user can
# change, and builds in no tree of the user's: run by itself in that user's checkout it refuses
# both before anything is made.
# sudo_as_root <the line> <the checkout>
sudo_as_root() {
  local cmd=${1##*"(sudo "} word name envs=() names=() words=() script=
  cmd=${cmd%")"}
  cmd=${cmd//\/root\//$work/root-home/}
  eval "words=($cmd)"
  for word in "${words[@]}"; do
    case $word in
      --preserve-env=*)
        IFS=, read -r -a names <<<"${word#*=}"
        for name in "${names[@]}"; do envs+=("$name=${!name}"); done ;;
      *=*) envs+=("$word") ;;
      *) script=$word ;;
    esac
  done
  (cd "$2" && env -i PATH="$PATH" HOME="$work/root-home" "${envs[@]}" "$script")
}
if [ -n "$nobody_works" ]; then
  mkdir -m 1777 "$work/shared"
  mkdir -m 700 "$work/root-home"
  theirs=$work/theirs built=$work/built
  mkdir "$theirs" "$built"
  cp -r "$repo/scripts" "$theirs/"
  cp -r "$repo/scripts" "$built/"
  mkdir -p "$built/build/cmd/trelvix"
  cp "$binary" "$built/build/cmd/trelvix/"
  chown -R nobody "$theirs" "$built"
  # A cmake that builds the binary by copying it, for the line that names a tree of root's.
  printf '#!/bin/sh\n[ "$1" != --build ] || { mkdir -p "$2/cmd/trelvix" && cp %q "$2/cmd/trelvix/"; }\n' "$binary" >"$work/bin/cmake"
  chmod +x "$work/bin/cmake"
  told="build-image.sh runs as root: the image's files belong to root and its /home/nonroot to uid 65532; run it with sudo"
  image_dir="IMAGE_DIR set to a new directory of root's, as"
  kept="--preserve-env for the settings you gave, which sudo drops"
  # name | the checkout | nobody's settings ("-" for none; neither TRELVIX_BINARY nor
  #   SOURCE_DATE_EPOCH unless named) | what nobody is told | the IMAGE_DIR of root's run of it
  sudo_rows=(
    "a checkout of root's, IMAGE_DIR in a directory every user may write, as /tmp|$repo|TRELVIX_BINARY=$binary IMAGE_DIR=$work/shared/out|$told and $kept (sudo --preserve-env=TRELVIX_BINARY,IMAGE_DIR scripts/build-image.sh)|$work/shared/out"
    "a checkout of root's, no setting|$repo|-|$told (sudo scripts/build-image.sh)|$repo/build/image"
    "a checkout of nobody's, the default IMAGE_DIR|$theirs|TRELVIX_BINARY=$binary|$told and $image_dir $theirs on the way to IMAGE_DIR=build/image is not root's, and $kept (sudo --preserve-env=TRELVIX_BINARY IMAGE_DIR=/root/trelvix-image scripts/build-image.sh)|$work/root-home/trelvix-image"
    "a checkout of nobody's, IMAGE_DIR of root's|$theirs|TRELVIX_BINARY=$binary IMAGE_DIR=$work/roots-image|$told and $kept (sudo --preserve-env=TRELVIX_BINARY,IMAGE_DIR scripts/build-image.sh)|$work/roots-image"
    "a checkout of nobody's, IMAGE_DIR of nobody's|$theirs|TRELVIX_BINARY=$binary IMAGE_DIR=$theirs/out|$told and $image_dir $theirs is not root's, and $kept (sudo --preserve-env=TRELVIX_BINARY IMAGE_DIR=/root/trelvix-image scripts/build-image.sh)|$work/root-home/trelvix-image"
    "a checkout of nobody's with the binary built|$built|-|$told and $image_dir $built on the way to IMAGE_DIR=build/image is not root's, and TRELVIX_BINARY set to the binary built in BUILD_DIR=build, as root builds in no tree that is not root's (sudo IMAGE_DIR=/root/trelvix-image TRELVIX_BINARY=$built/build/cmd/trelvix/trelvix scripts/build-image.sh)|$work/root-home/trelvix-image"
    "a checkout of nobody's with no binary, SOURCE_DATE_EPOCH given|$theirs|SOURCE_DATE_EPOCH=1700000000|$told and $image_dir $theirs on the way to IMAGE_DIR=build/image is not root's, and BUILD_DIR set to a tree of root's, as root builds in no tree that is not root's ($theirs on the way to BUILD_DIR=build is not), and $kept (sudo --preserve-env=SOURCE_DATE_EPOCH IMAGE_DIR=/root/trelvix-image BUILD_DIR=/root/trelvix-build scripts/build-image.sh)|$work/root-home/trelvix-image"
  )
  for r in "${sudo_rows[@]}"; do
    IFS='|' read -r name checkout setting want dir <<<"$r"
    echo "== as nobody, then its sudo line as root: $name"
    [ "$setting" != - ] || setting=
    before=$(tree "$checkout"; tree "$work/shared")
    status=0
    # shellcheck disable=SC2086
    env -u TRELVIX_BINARY -u SOURCE_DATE_EPOCH $setting "${as_nobody[@]}" env HOME="$work" bash "$checkout/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
    [ "$status" = 1 ] && [ "$(cat "$work/out")" = "$want" ] ||
      { cat "$work/out"; fail "$name, as nobody: status $status, or not the one line: $want"; }
    [ "$(tree "$checkout"; tree "$work/shared")" = "$before" ] && [ ! -e "$work/roots-image" ] && [ -z "$(ls "$work/root-home")" ] ||
      fail "$name, as nobody: something was made"
    status=0
    # shellcheck disable=SC2086,SC2163
    (unset TRELVIX_BINARY SOURCE_DATE_EPOCH; export $setting; sudo_as_root "$want" "$checkout") >"$work/out" 2>&1 || status=$?
    [ "$status" = 0 ] || { cat "$work/out"; fail "$name, its sudo line as root: build-image.sh failed"; }
    image_made "$dir" "$name, its sudo line as root"
    # The time given is kept, and no other is carried over.
    time=$(stat -c %Y "$dir/rootfs/usr/local/bin/trelvix")
    if [[ $setting == *SOURCE_DATE_EPOCH=1700000000* ]]; then
      [ "$time" = 1700000000 ] || fail "$name, its sudo line as root: the files have the time $time, not SOURCE_DATE_EPOCH's"
    else
      [ "$time" != 1700000000 ] || fail "$name, its sudo line as root: the files have the time of a SOURCE_DATE_EPOCH not given"
    fi
    if [ "$checkout" != "$repo" ]; then
      [ "$(tree "$checkout"; tree "$work/shared")" = "$before" ] && [ -z "$(find "$checkout" ! -user nobody)" ] ||
        fail "$name, its sudo line as root: nobody's checkout changed: $(find "$checkout" ! -user nobody)"
    fi
    rm -rf "$work/roots-image" "$work/root-home/"* "$work/root-home/".trelvix* "$repo/build"
  done

  echo "== as root in a checkout of nobody's"
  # name | the checkout | settings (TRELVIX_BINARY only where named) | the start of root's one line
  direct=(
    "the default IMAGE_DIR|$theirs|TRELVIX_BINARY=$binary|IMAGE_DIR=build/image is not used: on its path, $theirs is owned by nobody (uid 65534), not by you or root"
    "no TRELVIX_BINARY, BUILD_DIR in the checkout|$built|IMAGE_DIR=$work/roots-image|BUILD_DIR=build is not used: $built/build is owned by nobody (uid 65534), not by root, and root's build would leave files and a lock there that refuse that user's own builds; nothing was built or written: set TRELVIX_BINARY to the binary that user builds (such as $built/build/cmd/trelvix/trelvix), or BUILD_DIR to a tree of root's (such as /root/trelvix-build)"
  )
  for r in "${direct[@]}"; do
    IFS='|' read -r name checkout setting want <<<"$r"
    [ "$setting" != - ] || setting=
    before=$(tree "$checkout")
    status=0
    # shellcheck disable=SC2086
    env -u TRELVIX_BINARY $setting bash "$checkout/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
    [ "$status" = 1 ] && [ "$(wc -l <"$work/out")" = 1 ] && [[ $(cat "$work/out") == "$want"* ]] ||
      { cat "$work/out"; fail "$name: status $status, or not one line that starts: $want"; }
    [ "$(tree "$checkout")" = "$before" ] && [ ! -e "$work/roots-image" ] || fail "$name: something changed"
  done
  rm "$work/bin/cmake"
else
  echo "== SKIP: as nobody, then as root: setpriv cannot run as nobody here"
fi

# A mount inside its own IMAGE_DIR: emptying it would delete the mounted files.
mounted() {
  local dir=$work/new before after status=0
  mount --bind "$work/mine" "$dir/rootfs/tmp"
  before=$(tree "$dir")
  IMAGE_DIR=$dir bash "$repo/scripts/build-image.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "a mount inside: status $status, want 1"; }
  grep -q -F "IMAGE_DIR=$dir is not used: something is mounted inside it" "$work/out" &&
    grep -q -x -F "  $dir/rootfs/tmp ($(findmnt -n -o FSTYPE --mountpoint "$dir/rootfs/tmp"))" "$work/out" ||
    { cat "$work/out"; fail "a mount inside is not named"; }
  after=$(tree "$dir")
  [ "$before" = "$after" ] || fail "a mount inside: IMAGE_DIR changed: $(diff <(echo "$before") <(echo "$after"))"
}
mkdir "$work/mine"
echo precious >"$work/mine/notes.txt"
mine=$(tree "$work/mine")
if ! why=$(unshare -m --propagation private -- mount --bind "$work/mine" "$work/mine" 2>&1); then
  echo "== SKIP: a mount inside IMAGE_DIR: no private mount namespace with mounts can be made here (${why:-unshare -m failed})"
else
  echo "== IMAGE_DIR holds a bind mount"
  env work="$work" repo="$repo" unshare -m --propagation private -- bash -c \
    "set -euo pipefail; $(declare -f fail tree mounted); mounted"
  [ "$(tree "$work/mine")" = "$mine" ] || fail "the files of the bind mount changed"
fi
echo "ok"
