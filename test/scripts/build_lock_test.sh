#!/usr/bin/env bash
# One build at a time in a build tree (scripts/build-tree.sh), in a copy of the scripts with a
# stand-in cmake that records its calls and, when told, holds a build open until released:
# - a second run of each script that builds (build.sh, dev-run.sh, fuzz.sh, build-image.sh,
#   test.sh) waits for the first, naming it, and builds only after it; no cmake holds the
#   lock's descriptor, nor that of DEV_DIR or IMAGE_DIR; a script that the holder starts goes on under its lock;
# - the lock is a file of mode 600 that another user cannot open; a lock that is a link, not
#   a regular file, open to others or another user's is refused, and what it names is left;
# - a run killed with SIGKILL leaves no lock, and the next run names the build that it left
#   running in the tree, with the command that stops it.
#   build_lock_test.sh <source dir>
set -euo pipefail
src=$1
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d /tmp/trelvix-build-lock-test-XXXXXX)
background=()
cleanup() {
  local pid
  for pid in "${background[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  # A stand-in that a failed test left waiting for its release.
  [ ! -f "$work/cmake.pids" ] || while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$work/cmake.pids"
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
umask 022

repo=$work/repo
copy_scripts "$src" "$repo"

# The stand-ins. cmake --build, while $work/hold exists, says "started" on $work/started and
# waits in the tree (where ninja works) for a line on $work/release.
mkdir "$work/bin"
mkfifo "$work/started" "$work/release"
chmod 666 "$work/started" "$work/release"
: >"$work/calls"
: >"$work/modes"
: >"$work/cmake.pids"
chmod 666 "$work/calls" "$work/modes" "$work/cmake.pids"
cat >"$work/bin/cmake" <<EOF
#!/bin/bash
echo \$\$ >>"$work/cmake.pids"
# Only the locks of this test's own trees count: a caller's (test.sh's trees under CI) may be open too.
held=\$(for fd in /proc/self/fd/*; do readlink "\$fd"; done | grep -F "$work/" | grep -c -E '/\.trelvix-(build-lock|[a-z-]+\.lock)\$' || true)
echo "cmake \$* (\$held lock descriptors)" >>"$work/calls"
# The lock files below LOCK_MODES as they are while a script builds.
[ -z "\${LOCK_MODES:-}" ] || find "\$LOCK_MODES" -name '.trelvix-*lock' -printf '%m %f\n' >>"$work/modes"
if [ "\$1" = --build ] && [ -e "$work/hold" ]; then
  cd "\$2"
  echo started >"$work/started"
  read -r _ <"$work/release"
  echo "cmake --build \$2 released" >>"$work/calls"
fi
EOF
for tool in ctest umoci skopeo clang-16 clang++-16; do
  printf '#!/bin/sh\necho "%s $*" >>%q\n' "$tool" "$work/calls" >"$work/bin/$tool"
done
chmod 755 "$work/bin/"*
export PATH=$work/bin:$PATH
unset DEV_DIR IMAGE_DIR BUILD_DIR FUZZ_BUILD_DIR TRELVIX_BINARY TRELVIX_DEVSERVER_BINARY REMOVE_TREES
export SKIP_SANITIZE=1 RUN_FUZZ=0 JOBS=1

# Starts scripts/<script> with the settings given in the background, its output in
# $work/<name>.out and its process id in $started.
start() {
  local name=$1 script=$2
  shift 2
  (cd "$repo" && exec env "$@" bash "scripts/$script") >"$work/$name.out" 2>&1 &
  started=$!
  background+=("$started")
}
# Waits until the holder's cmake --build says it started.
held() { read -r _ <"$work/started"; }

echo "== a second run waits for the first"
# name | the second run's script | its settings | the tree as it names it
seconds=(
  "build.sh|build.sh|-|build"
  "dev-run.sh|dev-run.sh|DEV_DIR=$work/dev|$repo/build"
  "fuzz.sh|fuzz.sh|FUZZ_BUILD_DIR=build|build"
  "build-image.sh|build-image.sh|IMAGE_DIR=$work/image|build"
  "test.sh|test.sh|-|build"
)
for s in "${seconds[@]}"; do
  IFS='|' read -r name script setting named <<<"$s"
  echo "== $name after build.sh"
  [ "$setting" != - ] || setting=
  rm -rf "$repo/build" "$work/dev" "$work/image"
  : >"$work/calls"
  touch "$work/hold"
  start first build.sh
  first=$started
  held
  rm "$work/hold"
  mkfifo "$work/second.fifo"
  # shellcheck disable=SC2086
  (cd "$repo" && exec env $setting bash "scripts/$script") >"$work/second.fifo" 2>&1 &
  second=$!
  background+=("$second")
  exec 3<"$work/second.fifo"
  want="== the build tree $named is in use by scripts/build.sh (process id $first): waiting for its build to end (at most 30 minutes)"
  : >"$work/second.out"
  while IFS= read -r line <&3; do
    printf '%s\n' "$line" >>"$work/second.out"
    [[ $line != "== the build tree"* ]] || break
  done
  [ "$(tail -n 1 "$work/second.out")" = "$want" ] || { cat "$work/second.out"; fail "$name: the second run does not say \"$want\""; }
  # The second has called nothing while the first builds.
  [ "$(grep -c . "$work/calls")" = 2 ] || fail "$name: the second run called cmake while the first built: $(cat "$work/calls")"
  echo go >"$work/release"
  cat <&3 >>"$work/second.out"
  exec 3<&-
  rm "$work/second.fifo"
  wait "$first" || { cat "$work/first.out"; fail "$name: the first run failed"; }
  wait "$second" || true
  # The first's build ended before the second configured.
  order=$(grep -E '^cmake (-S|--build build released)' "$work/calls" | sed -n '2,3p' | cut -d ' ' -f 1-2)
  [ "$order" = "cmake --build"$'\n'"cmake -S" ] || { cat "$work/calls" "$work/second.out"; fail "$name: the builds overlapped"; }
  ! grep '^cmake' "$work/calls" | grep -v released | grep -q -v -F '(0 lock descriptors)' ||
    fail "$name: a cmake holds the lock's descriptor: $(cat "$work/calls")"
done

echo "== the lock file"
[ "$(stat -c '%U %a %h %F' "$repo/build/.trelvix-build-lock")" = "root 600 1 regular empty file" ] ||
  [ "$(stat -c '%U %a %h %F' "$repo/build/.trelvix-build-lock")" = "root 600 1 regular file" ] ||
  fail "the lock is $(stat -c '%U %a %h %F' "$repo/build/.trelvix-build-lock"), want a regular file of root's with mode 600"
if [ -n "$nobody_works" ]; then
  ! "${as_nobody[@]}" flock -n "$repo/build/.trelvix-build-lock" true 2>/dev/null || fail "nobody can take root's lock"
fi

echo "== a run that waits for a stopped one"
# It says that the run it waits for is stopped, which it does not end by itself, and how to let
# it go on or end it; once it goes on, both build.
rm -rf "$repo/build"
: >"$work/calls"
touch "$work/hold"
start first build.sh
first=$started
held
rm "$work/hold"
kill -STOP "$first"
mkfifo "$work/second.fifo"
(cd "$repo" && exec bash scripts/build.sh) >"$work/second.fifo" 2>&1 &
second=$!
background+=("$second")
exec 3<"$work/second.fifo"
IFS= read -r line <&3 || true
[ "$line" = "== the build tree build is in use by scripts/build.sh (process id $first), which is stopped (SIGSTOP or Ctrl-Z): waiting for its build to end (at most 30 minutes), which it does not do while stopped; fg in the terminal it was started from brings it back, and Ctrl-C there then ends it; kill -CONT $first lets it go on in the background instead, where Ctrl-C does not reach it and kill $first ends it" ] ||
  fail "waiting for a stopped run: $line"
kill -CONT "$first"
echo go >"$work/release"
cat <&3 >/dev/null
exec 3<&-
rm "$work/second.fifo"
wait "$first" || { cat "$work/first.out"; fail "the stopped run failed once it went on"; }
wait "$second" || fail "the run that waited for a stopped one failed"

# Below a default ACL that lets another user read (setfacl -d -m u:USER:rx), which the kernel
# applies in place of the umask: each script that builds gets past its locks, every lock file
# has mode 600 while it builds, and the user that the ACL names cannot open the ones that stay.
#   runs as | the user that the ACL names | script | its settings ($1: the directory with the ACL) |
#   the lock files while it builds | how it ends
acl_rows=(
  "root|65534|build.sh|-|.trelvix-build-lock|0"
  "root|65534|dev-run.sh|DEV_DIR=\$1/dev|.trelvix-build-lock .trelvix-dev-run.lock|1 no executable at \$1/repo/build/cmd/trelvix/trelvix"
  "root|65534|test.sh|REMOVE_TREES=1|.trelvix-build-lock .trelvix-test-tree.lock|0"
  "root|65534|build-image.sh|-|.trelvix-build-lock .trelvix-image.lock|1 no binary at build/cmd/trelvix/trelvix"
  "nobody|4242|build.sh|-|.trelvix-build-lock|0"
  "nobody|4242|dev-run.sh|DEV_DIR=\$1/dev|.trelvix-build-lock .trelvix-dev-run.lock|1 no executable at \$1/repo/build/cmd/trelvix/trelvix"
  "nobody|4242|test.sh|REMOVE_TREES=1|.trelvix-build-lock .trelvix-test-tree.lock|0"
)
for i in "${!acl_rows[@]}"; do
  IFS='|' read -r who reader script setting locks want <<<"${acl_rows[i]}"
  if [ "$who" = nobody ] && [ -z "$nobody_works" ]; then
    echo "== SKIP: $script below a default ACL, as nobody: setpriv cannot run as nobody here"
    continue
  fi
  echo "== $script below a default ACL that lets uid $reader read, as $who"
  acl=$work/acl-$i
  mkdir "$acl"
  set_acl "$acl" default "$reader" 5
  mkdir "$acl/home"
  copy_scripts "$repo" "$acl/home/repo"
  chown -R "$who" "$acl/home"
  want=${want//\$1/$acl/home}
  runner=()
  [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work")
  [ "$setting" != - ] || setting=
  : >"$work/calls"
  : >"$work/modes"
  status=0
  # shellcheck disable=SC2086
  (cd "$acl/home/repo" && exec env ${setting//\$1/$acl/home} LOCK_MODES="$acl" "${runner[@]}" timeout 60 bash "scripts/$script") \
    >"$work/out" 2>&1 || status=$?
  [ "$status" = "${want%% *}" ] && { [ "$want" = 0 ] || [ "$(tail -n 1 "$work/out")" = "${want#* }" ]; } ||
    { cat "$work/out"; fail "$script below a default ACL, as $who: status $status, want $want"; }
  grep -q '^cmake --build' "$work/calls" || { cat "$work/out"; fail "$script below a default ACL, as $who: nothing was built"; }
  [ "$(sort -u "$work/modes")" = "$(for l in $locks; do echo "600 $l"; done | sort)" ] ||
    fail "$script below a default ACL, as $who: the lock files while it built: $(sort -u "$work/modes")"
  # The user that the ACL names reaches them (it reads the marks) and opens none.
  while read -r lock; do
    setpriv --reuid "$reader" --regid "$reader" --clear-groups sh -c '[ -r "${1%.lock}" ] || [ -x "${1%/*}" ] && ! cat -- "$1" 2>/dev/null' _ "$lock" ||
      fail "$script below a default ACL, as $who: uid $reader can open $lock, or cannot reach it"
  done < <(find "$acl" -name '.trelvix-*lock')
done

echo "== a script that the holder starts"
cat >"$repo/scripts/outer.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-tree.sh
build_lock build "never"
bash scripts/build.sh build
EOF
: >"$work/calls"
(cd "$repo" && timeout 60 bash scripts/outer.sh) >"$work/out" 2>&1 || { cat "$work/out"; fail "the started script did not build under its caller's lock"; }
[ ! -s "$work/out" ] && grep -q '^cmake --build build' "$work/calls" || { cat "$work/out" "$work/calls"; fail "the started script waited or did not build"; }
rm "$repo/scripts/outer.sh"

echo "== locks that are refused"
# name | who runs build.sh | how the lock is made ($1: the tree, $2: a file of root's) | text
echo "root's" >"$work/roots"
chmod 644 "$work/roots"
refused=(
  "a link to a file|root|ln -s \"\$2\" \"\$1/.trelvix-build-lock\"|its lock other/.trelvix-build-lock is not a regular file: remove it (rm other/.trelvix-build-lock)"
  "a dangling link|root|ln -s \"\$1/elsewhere\" \"\$1/.trelvix-build-lock\"|is not a regular file"
  "a FIFO|root|mkfifo \"\$1/.trelvix-build-lock\"|is not a regular file"
  "a file others can open|root|touch \"\$1/.trelvix-build-lock\" && chmod 644 \"\$1/.trelvix-build-lock\"|has mode 644 and 1 name(s), not mode 600 and one name"
  "another name of a file|root|ln \"\$2\" \"\$1/.trelvix-build-lock\"|has mode 644 and 2 name(s)"
  "nobody's, as root|root|touch \"\$1/.trelvix-build-lock\" && chmod 600 \"\$1/.trelvix-build-lock\" && chown nobody \"\$1/.trelvix-build-lock\"|belongs to nobody, not to you, and that user could take it at any time: build in a tree of your own"
  "root's, as nobody|nobody|chown nobody \"\$1\" && touch \"\$1/.trelvix-build-lock\" && chmod 600 \"\$1/.trelvix-build-lock\"|belongs to root, not to you, and that user could take it at any time: build in a tree of your own"
)
for r in "${refused[@]}"; do
  IFS='|' read -r name who make text <<<"$r"
  if [ "$who" = nobody ] && [ -z "$nobody_works" ]; then
    echo "== SKIP: $name: setpriv cannot run as nobody here"
    continue
  fi
  echo "== $name"
  tree=$repo/other
  rm -rf "$tree"
  mkdir "$tree"
  [ "$who" = root ] || chmod 755 "$repo"
  bash -c "$make" _ "$tree" "$work/roots"
  roots_before=$(stat -c '%a %s %Y' "$work/roots")
  runner=()
  [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work")
  : >"$work/calls"
  status=0
  (cd "$repo" && timeout 60 "${runner[@]}" bash scripts/build.sh other) >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "$name: status $status, want 1"; }
  grep -q -F "the build tree other cannot be locked: " "$work/out" && grep -q -F -- "$text" "$work/out" &&
    grep -q -F "; name another build tree" "$work/out" || { cat "$work/out"; fail "$name: the refusal does not say \"$text\""; }
  [ ! -s "$work/calls" ] || fail "$name: cmake was called: $(cat "$work/calls")"
  [ "$(stat -c '%a %s %Y' "$work/roots")" = "$roots_before" ] && [ "$(cat "$work/roots")" = "root's" ] ||
    fail "$name: the file behind the lock changed"
  [ ! -e "$tree/elsewhere" ] || fail "$name: a file was made through the link"
done
rm -rf "$repo/other"

echo "== a lock whose other name is the temporary it was made from"
# As a run killed between giving the lock its name and removing the temporary leaves it; or
# as another run sees it meanwhile.
mkdir "$repo/other"
(umask 077 && : >"$repo/other/.trelvix-build-lock.Ab12Cd")
ln "$repo/other/.trelvix-build-lock.Ab12Cd" "$repo/other/.trelvix-build-lock"
(cd "$repo" && timeout 60 bash scripts/build.sh other) >"$work/out" 2>&1 || { cat "$work/out"; fail "a lock with its temporary: build.sh failed"; }
rm -rf "$repo/other"

echo "== a run killed while it builds"
rm -rf "$repo/build"
: >"$work/calls"
touch "$work/hold"
start killed build.sh
killed=$started
held
rm "$work/hold"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
left=$(pgrep -f -x "/bin/bash $work/bin/cmake --build build -j 1" || true)
[ -n "$left" ] || fail "the stand-in cmake is not running"
status=0
(cd "$repo" && timeout 60 bash scripts/build.sh) >"$work/out" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$work/out"; fail "after a killed run: status $status, want 1"; }
grep -q -x -F "  $left /bin/bash $work/bin/cmake --build build -j 1" "$work/out" && grep -q -F "stop it (kill $left) or wait for it to end" "$work/out" ||
  { cat "$work/out"; fail "after a killed run: the build left running is not named with the command that stops it"; }
! grep -q -F "process id $killed" "$work/out" || { cat "$work/out"; fail "the killed run is named"; }
echo go >"$work/release"
# The stand-in ends once it has read the release.
tail --pid="$left" -f /dev/null
(cd "$repo" && timeout 60 bash scripts/build.sh) >"$work/out" 2>&1 || { cat "$work/out"; fail "the run after the left build ended failed"; }
echo "ok"
