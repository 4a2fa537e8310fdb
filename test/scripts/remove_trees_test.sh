#!/usr/bin/env bash
# scripts/test.sh with REMOVE_TREES=1, in a copy of the scripts whose build.sh, fuzz.sh and
# ctest are stand-ins that make a small tree, a corpus and a crash input, and say what they
# ran: the trees the run made go, one before the next is built; the fuzz corpus and crash
# inputs of earlier scripts/fuzz.sh runs (build-fuzz, or FUZZ_BUILD_DIR) stay; a tree that the
# script did not make is refused before anything is built, and left as it was; a tree kept by
# a run whose tests failed goes with the next run that passes.
#   remove_trees_test.sh <source dir>
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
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
  mkdir -p "$repo/scripts"
  cp "$src/scripts/test.sh" "$src/scripts/owned-dir.sh" "$src/scripts/usage.sh" "$src/scripts/build-tree.sh" "$repo/scripts/"
  printf '#!/bin/sh\nset -e\nmkdir -p "$1"\necho built >"$1/built"\necho "build $1" >>%q\n' "$work/log" >"$repo/scripts/build.sh"
  printf '#!/bin/sh\nset -e\nd=${FUZZ_BUILD_DIR:-build-fuzz}\nmkdir -p "$d/corpus/t"\necho built >"$d/built"\necho new >"$d/corpus/t/new-$$"\necho "fuzz $d" >>%q\n' \
    "$work/log" >"$repo/scripts/fuzz.sh"
  chmod +x "$repo/scripts/"*.sh
  git -C "$repo" init -q
  git -C "$repo" add scripts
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

as_nobody=(setpriv --reuid nobody --regid nogroup --clear-groups)
if "${as_nobody[@]}" true 2>/dev/null; then
  echo "== another user's shared locks on every file of a kept tree"
  # The run neither waits for them nor leaves the tree: its own lock is on a file nobody can open.
  chmod 755 "$work"
  fresh
  touch "$work/failing"
  run || true
  rm "$work/failing"
  coproc HOLDER { exec "${as_nobody[@]}" /usr/bin/python3 -c '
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
sys.stdin.read()' "$repo/build"; }
  read -r line <&"${HOLDER[0]}"
  [[ $line == "held "[1-9]* ]] || fail "nobody took no lock: $line"
  status=0
  (cd "$repo" && REMOVE_TREES=1 timeout 60 bash scripts/test.sh) >"$work/out" 2>&1 || status=$?
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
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
else
  echo "== SKIP: another user's locks and directory: setpriv cannot run as nobody here"
fi
echo "ok"
