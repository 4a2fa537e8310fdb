#!/usr/bin/env bash
# scripts/test.sh with REMOVE_TREES=1, in a copy of the scripts whose build.sh, fuzz.sh and
# ctest are stand-ins that make a small tree, a corpus and a crash input, and say what they
# ran: the trees the run made go, one before the next is built; the fuzz corpus and crash
# inputs of earlier scripts/fuzz.sh runs (build-fuzz, or FUZZ_BUILD_DIR) stay; a tree that the
# script did not make is refused before anything is built, and left as it was; a tree kept by
# a run whose tests failed goes with the next run that passes; a build that is a link is
# emptied behind it, and refused when another user could change the link or the path it leads to.
#   remove_trees_test.sh <source dir>
set -euo pipefail
src=$1
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d /tmp/trelvix-remove-trees-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

# What is in directory $1: names, types, modes, owners and links, with the contents of its files.
tree() {
  find "$1" -printf '%P %y %m %u %s %l\n' | sort
  find "$1" -type f -exec md5sum -- {} + | sort
}
mkdir "$work/bin"
# ctest fails while $work/failing exists; it logs its tree and the trees that hold a build.
cat >"$work/bin/ctest" <<EOF
#!/bin/bash
set -e
[ "\$1" = --test-dir ]
echo "ctest \$2 with \$(cd "\$PWD" && echo \$(for t in build*/; do [ ! -e "\$t/built" ] || echo "\${t%/}"; done))" >>"$work/log"
[ ! -e "$work/failing" ]
EOF
chmod +x "$work/bin/ctest"
export PATH=$work/bin:$PATH
unset REMOVE_TREES FUZZ_BUILD_DIR SKIP_SANITIZE RUN_FUZZ

# A new copy of the repository with the stand-ins.
repo=$work/repo
fresh() {
  rm -rf "$repo" "$work/log"
  copy_scripts "$src" "$repo"
  printf '#!/bin/sh\nset -e\nmkdir -p "$1"\necho built >"$1/built"\necho "build $1" >>%q\n' "$work/log" >"$repo/scripts/build.sh"
  printf '#!/bin/sh\nset -e\nd=${FUZZ_BUILD_DIR:-build-fuzz}\nmkdir -p "$d/corpus/t"\necho built >"$d/built"\necho new >"$d/corpus/t/new-$$"\necho "fuzz $d" >>%q\n' \
    "$work/log" >"$repo/scripts/fuzz.sh"
  chmod +x "$repo/scripts/"*.sh
  : >"$work/log"
}
# Trees of the copy, by name.
trees() { (cd "$repo" && for t in build*; do [ ! -e "$t" ] || echo "$t"; done); }
run() {
  (cd "$repo" && REMOVE_TREES=1 bash scripts/test.sh) >"$work/out" 2>&1
}

echo "== a fresh clone"
fresh
run || { cat "$work/out"; fail "a fresh clone: test.sh failed"; }
[ -z "$(trees)" ] || fail "a fresh clone: trees left: $(trees)"
want="build build
ctest build with build
build build-asan
ctest build-asan with build-asan
fuzz build-fuzz-test"
[ "$(cat "$work/log")" = "$want" ] || fail "a fresh clone: ran $(cat "$work/log"), want $want"

echo "== the corpus and crash inputs of earlier fuzz.sh runs"
# name | FUZZ_BUILD_DIR ("" for none) | the tree of the earlier run
earlier=(
  "in build-fuzz||build-fuzz"
  "in FUZZ_BUILD_DIR|$work/fuzz-elsewhere|$work/fuzz-elsewhere"
)
for e in "${earlier[@]}"; do
  IFS='|' read -r name dir made <<<"$e"
  fresh
  (cd "$repo" && mkdir -p "$made/corpus/t" && echo mine >"$made/corpus/t/input" && echo boom >"$made/t-crash-1" &&
    echo built >"$made/built")
  [[ $made == /* ]] || made=$repo/$made
  before=$(tree "$made")
  (cd "$repo" && FUZZ_BUILD_DIR=$dir REMOVE_TREES=1 bash scripts/test.sh) >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "$name: test.sh failed"; }
  [ "$(tree "$made")" = "$before" ] || fail "$name: the earlier run's tree changed: $(diff <(echo "$before") <(tree "$made"))"
  [ "$(trees)" = "$([[ $made == "$repo"/* ]] && echo "${made#"$repo"/}")" ] || fail "$name: trees left: $(trees)"
  rm -rf "$work/fuzz-elsewhere"
done

echo "== trees that test.sh did not make"
# name | how the tree is made (in the copy)
not_made=(
  "build, from scripts/build.sh|mkdir build && echo built >build/built"
  "build-asan, holding a user's file|mkdir build-asan && echo mine >build-asan/notes.txt"
  "build-fuzz-test, a file|echo mine >build-fuzz-test"
)
for n in "${not_made[@]}"; do
  IFS='|' read -r name make <<<"$n"
  tree_name=${name%%,*}
  fresh
  (cd "$repo" && bash -c "$make")
  before=$(tree "$repo")
  status=0
  run || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "$name: status $status, want 1"; }
  [ "$(wc -l <"$work/out")" = 1 ] && grep -q "^REMOVE_TREES=1: the tree $tree_name .*; run without REMOVE_TREES, or remove it yourself first (rm -rf $tree_name)\$" "$work/out" ||
    { cat "$work/out"; fail "$name: the refusal does not name the tree or say what to do"; }
  [ ! -s "$work/log" ] || fail "$name: something was built: $(cat "$work/log")"
  # The trees claimed before it are new and empty but for the mark: they may stay.
  after=$(tree "$repo" | grep -v -E '^build[-a-z]* d|\.trelvix-test-tree')
  [ "$(grep -v -E '^build[-a-z]* d' <<<"$before")" = "$after" ] || fail "$name: the copy changed: $(diff <(echo "$before") <(echo "$after"))"
done

echo "== build, a symbolic link to a tree elsewhere"
# The tree behind the link is emptied, as said at the start, so that the disk is freed and the
# link still leads to a tree of the script's own: the next run uses it again.
for round in first second; do
  if [ "$round" = first ]; then
    fresh
    rm -rf "$work/elsewhere"
    mkdir "$work/elsewhere"
    ln -s "$work/elsewhere" "$repo/build"
  fi
  run || { cat "$work/out"; fail "a linked build, $round run: test.sh failed"; }
  grep -q -x -F "== REMOVE_TREES=1: build is a symbolic link to $work/elsewhere, which is emptied, not removed, once its tests pass" "$work/out" ||
    { cat "$work/out"; fail "a linked build, $round run: not said at the start"; }
  [ -L "$repo/build" ] && [ "$(readlink "$repo/build")" = "$work/elsewhere" ] || fail "a linked build, $round run: the link is gone"
  # Only the mark and what the claim keeps beside it stay.
  [ -e "$work/elsewhere/.trelvix-test-tree" ] && [ -z "$(ls -A "$work/elsewhere" | grep -v '^\.trelvix-test-tree')" ] ||
    fail "a linked build, $round run: the tree holds $(ls -A "$work/elsewhere")"
  grep -q -x "ctest build with build" "$work/log" || fail "a linked build, $round run: the tests did not run in it"
  : >"$work/log"
done
rm -rf "$work/elsewhere"

echo "== a tree kept by a run whose tests failed"
fresh
touch "$work/failing"
status=0
run || status=$?
rm "$work/failing"
[ "$status" != 0 ] || fail "a failing ctest: test.sh passed"
[ -e "$repo/build/built" ] || fail "a failing run removed its tree"
run || { cat "$work/out"; fail "the next run failed"; }
[ -z "$(trees)" ] || fail "the next run left trees: $(trees)"

if [ -n "$nobody_works" ]; then
  echo "== another user's shared locks on every file of a kept tree"
  # The run neither waits for them nor leaves the tree: its own lock is on a file nobody can open.
  chmod 755 "$work"
  fresh
  touch "$work/failing"
  run || true
  rm "$work/failing"
  coproc HOLDER { exec "${as_nobody[@]}" /usr/bin/python3 -c "$hold_py" "$repo/build"; }
  # bash unsets HOLDER_PID once it has reaped the holder.
  holder_pid=$HOLDER_PID
  read -r line <&"${HOLDER[0]}"
  [[ $line == "held "[1-9]* ]] || fail "nobody took no lock: $line"
  status=0
  (cd "$repo" && REMOVE_TREES=1 timeout 60 bash scripts/test.sh) >"$work/out" 2>&1 || status=$?
  exec {HOLDER[1]}>&-
  wait "$holder_pid" || true
  [ "$status" = 0 ] || { cat "$work/out"; fail "with nobody's locks: status $status"; }
  [ -z "$(trees)" ] || fail "with nobody's locks: trees left: $(trees)"

  echo "== a checkout in another user's directory"
  # Whoever owns a directory on the way could swap the trees for links to root's files.
  fresh
  mkdir "$work/theirs"
  mv "$repo" "$work/theirs/repo"
  chown nobody "$work/theirs"
  before=$(tree "$work/theirs")
  status=0
  (cd "$work/theirs/repo" && REMOVE_TREES=1 bash scripts/test.sh) >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] && [ "$(wc -l <"$work/out")" = 1 ] &&
    grep -q -F "REMOVE_TREES=1: the tree build is not used: on its path, $work/theirs is owned by nobody (uid 65534)" "$work/out" ||
    { cat "$work/out"; fail "a checkout in another user's directory: status $status, or not refused for it"; }
  [ ! -s "$work/log" ] || fail "a checkout in another user's directory: something was built: $(cat "$work/log")"
  [ "$(tree "$work/theirs")" = "$before" ] || fail "a checkout in another user's directory: it changed"

  # A linked tree is claimed as any other: the link and the path to the tree behind it must be
  # ones that no other user can change, or that user could point them at root's files.
  # name | how build and the tree behind it ($1) are made, in the copy | text of the refusal
  linked=(
    "a link of nobody's|mkdir \"\$1\" && ln -s \"\$1\" build && chown -h nobody build|on its path, $repo/build (a symbolic link) is owned by nobody (uid 65534)"
    "a link to a tree below nobody's directory|mkdir -p \"\$1/tree\" && chown nobody \"\$1\" && ln -s \"\$1/tree\" build|on its path, $work/behind is owned by nobody (uid 65534)"
    "a link to a tree that a group lets nobody write|mkdir -m 2770 \"\$1\" && chgrp nogroup \"\$1\" && ln -s \"\$1\" build|is writable by group nogroup (gid 65534), not your own private group (mode 2770)"
  )
  for l in "${linked[@]}"; do
    IFS='|' read -r name make text <<<"$l"
    echo "== build, $name"
    fresh
    rm -rf "$work/behind"
    (cd "$repo" && bash -c "$make" _ "$work/behind")
    behind=$(realpath -e "$repo/build")
    echo mine >"$behind/notes.txt"
    before=$(tree "$work/behind"; tree "$repo")
    status=0
    run || status=$?
    [ "$status" = 1 ] && [ "$(wc -l <"$work/out")" = 1 ] && grep -q -F "REMOVE_TREES=1: the tree build " "$work/out" &&
      grep -q -F -- "$text" "$work/out" || { cat "$work/out"; fail "build, $name: status $status, or not refused for it"; }
    [ ! -s "$work/log" ] || fail "build, $name: something was built: $(cat "$work/log")"
    [ "$(tree "$work/behind"; tree "$repo")" = "$before" ] || fail "build, $name: it changed"
  done
  rm -rf "$work/behind"
else
  echo "== SKIP: another user's locks and directory: setpriv cannot run as nobody here"
fi
echo "ok"
