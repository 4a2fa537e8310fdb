#!/usr/bin/env bash
# What the scripts in scripts/ and .ci/run say before they do anything, in a copy of them with
# stand-ins first on PATH for every tool they install, build or pack with (each records its call):
# - --help and -h: the usage on stdout, status 0; an argument a script does not know, or a
#   value that is plainly not one: the usage on stderr, status 2. Nothing is called and
#   nothing is made (a snapshot of the copy and of the directory it runs in), as root and as
#   nobody;
# - a PATH without ninja, a C++ compiler or clang: one line for each, naming the tool and
#   scripts/install-deps.sh; without sudo, install-deps.sh as nobody says that it needs root; a
#   DEV_DIR with a ":" is refused in one line; and again nothing called or made;
# - dev-run.sh with a program that ends with status 134 and an empty log: what DEV_DIR's disk
#   and permissions show, and what to do (a DEV_DIR with room, a full one, an unwritable one).
#   usage_test.sh <source dir>
set -euo pipefail
src=$1
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d /tmp/trelvix-usage-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # for the runs as nobody
umask 022

# A copy of the scripts that git tracks.
repo=$work/repo
copy_scripts "$src" "$repo"
mkdir "$repo/.ci"
cp "$src/.ci/run" "$repo/.ci/"

# Stand-ins that record their calls in $work/calls (writable by nobody too).
mkdir "$work/bin"
: >"$work/calls"
chmod 666 "$work/calls"
for tool in apt-get sudo cmake ctest ninja umoci skopeo g++ c++ clang++-16 clang-16 clang++-14 clang-14 kubectl curl; do
  printf '#!/bin/sh\necho "%s $*" >>%q\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
export PATH=$work/bin:$PATH
unset DEV_DIR IMAGE_DIR BUILD_DIR FUZZ_BUILD_DIR TRELVIX_BINARY TRELVIX_DEVSERVER_BINARY REMOVE_TREES FUZZ_SECONDS RUN_FUZZ \
  XDG_RUNTIME_DIR TMPDIR

# What is in directory $1: names, types, modes, owners, sizes, times of change and link targets.
tree() {
  find "$1" -printf '%P %y %m %u %s %T@ %C@ %l\n' | sort
}
mkdir -m 777 "$work/cwd"
# Nothing may change in either, in any row: one snapshot of each for all.
before=$(tree "$repo") cwd_before=$(tree "$work/cwd")

echo "== --help and arguments"
# script (in scripts/ unless it names its directory) | arguments | settings ("-" for none) |
# status | text in the message (after "usage: ", on stdout for status 0, with
# "scripts/<script>: " in front on stderr for 2)
arguments=(
  "install-deps.sh|--help|-|0|Installs every Debian package"
  "install-deps.sh|-h|-|0|Installs every Debian package"
  "install-deps.sh|--yes|-|2|unknown argument: --yes"
  "install-deps.sh|--help --yes|-|2|unknown argument: --help"
  "test.sh|--help|-|0|REMOVE_TREES=1"
  "test.sh|-h|-|0|FUZZ_SECONDS=50"
  "test.sh|build|-|2|unknown argument: build"
  "test.sh||FUZZ_SECONDS=abc|2|FUZZ_SECONDS is not a whole number of seconds above 0: abc"
  "test.sh||FUZZ_SECONDS=0|2|FUZZ_SECONDS is not a whole number of seconds above 0: 0"
  "fuzz.sh|--help|-|0|FUZZ_BUILD_DIR=build-fuzz"
  "fuzz.sh|-h|-|0|FUZZ_BUILD_DIR=build-fuzz"
  "fuzz.sh|abc|-|2|the seconds per target is not a whole number of seconds above 0: abc"
  "fuzz.sh|--seconds|-|2|the seconds per target is not a whole number of seconds above 0: --seconds"
  "fuzz.sh|0|-|2|the seconds per target is not a whole number of seconds above 0: 0"
  "fuzz.sh|10 20|-|2|one argument at most, the seconds per target: 10 20"
  "fuzz.sh|10|FUZZ_BUILD_DIR=-x|2|FUZZ_BUILD_DIR is not a tree but an option: -x"
  "build.sh|--help|-|0|[--help | build-dir [cmake-option ...]]"
  "build.sh|-h|-|0|BUILD_TYPE=RelWithDebInfo"
  "build.sh|build --help|-|0|BUILD_TYPE=RelWithDebInfo"
  "build.sh|-x|-|2|the build tree comes first and is not an option: -x"
  "build.sh|--fresh|-|2|the build tree comes first and is not an option: --fresh"
  "build.sh|build other|-|2|not an option for cmake: other; the build tree is named once, first"
  "build-image.sh|--help|-|0|IMAGE_DIR=\$BUILD_DIR/image"
  "build-image.sh|--no-such|-|2|unknown argument: --no-such"
  "dev-run.sh|--help|-|0|KEEP_RUNNING=1"
  "dev-run.sh|-h|-|0|DEV_DIR="
  "dev-run.sh|--no-such|-|2|unknown argument: --no-such"
  ".ci/run|--help|-|0|CI's entry: installs what the build needs"
  ".ci/run|-h|-|0|REMOVE_TREES=1"
  ".ci/run|foo|-|2|unknown argument: foo"
)
whos=(root)
if [ -n "$nobody_works" ]; then whos+=(nobody); else echo "== SKIP: the arguments as nobody: setpriv cannot run as nobody here"; fi
for who in "${whos[@]}"; do
  runner=()
  [ "$who" = root ] || runner=("${as_nobody[@]}" env HOME="$work/cwd")
  for a in "${arguments[@]}"; do
    IFS='|' read -r script args setting want text <<<"$a"
    [[ $script == */* ]] || script=scripts/$script
    name="$who: $script $args${setting#-}"
    [ "$setting" != - ] || setting=
    status=0
    # shellcheck disable=SC2086
    (cd "$work/cwd" && env $setting "${runner[@]}" bash "$repo/$script" $args) >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = "$want" ] || { cat "$work/out" "$work/err"; fail "$name: status $status, want $want"; }
    if [ "$want" = 0 ]; then
      stream=$work/out other=$work/err
      [ "$(head -n 1 "$stream")" = "usage: [SETTING=value ...] bash $script $(sed -n 's/^usage_args="\(.*\)"$/\1/p' "$repo/$script" | grep . || echo '[--help]')" ] ||
        { cat "$stream"; fail "$name: the first line is not the usage"; }
    else
      stream=$work/err other=$work/out
      [ "$(head -n 1 "$stream")" = "$script: $text" ] || { cat "$stream"; fail "$name: the first line does not say \"$text\""; }
      grep -q -x -F "usage: [SETTING=value ...] bash $script $(sed -n 's/^usage_args="\(.*\)"$/\1/p' "$repo/$script" | grep . || echo '[--help]')" "$stream" ||
        { cat "$stream"; fail "$name: no usage"; }
    fi
    grep -q -F -- "$text" "$stream" || { cat "$stream"; fail "$name: no \"$text\""; }
    [ ! -s "$other" ] || { cat "$other"; fail "$name: output on the other stream"; }
    [ ! -s "$work/calls" ] || fail "$name: tools were called: $(cat "$work/calls")"
    [ "$(tree "$repo")" = "$before" ] || fail "$name: the copy changed: $(diff <(echo "$before") <(tree "$repo"))"
    [ "$(tree "$work/cwd")" = "$cwd_before" ] || fail "$name: the working directory changed"
  done
done

echo "== missing tools and refused settings"
# A PATH of everything on this machine but the tools a row leaves out, and the stand-ins of the
# rest. A row: name | who runs it | script and arguments | settings | tools left out (regular
# expression of names) | the lines on stderr, "\n" between them
compilers='(c\+\+|g\+\+|clang\+\+)(-[0-9]+)?|x86_64-linux-gnu-g\+\+(-[0-9]+)?'
missing=(
  "no ninja, build.sh|root|build.sh|-|ninja|ninja is missing, which runs the build for cmake: run scripts/install-deps.sh"
  "no C++ compiler, build.sh|root|build.sh|-|$compilers|the C++ compiler g++ is missing: run scripts/install-deps.sh"
  "no ninja and no C++ compiler, build.sh|root|build.sh build|-|ninja|$compilers|ninja is missing, which runs the build for cmake: run scripts/install-deps.sh\nthe C++ compiler g++ is missing: run scripts/install-deps.sh"
  "a CXX that is not there, build.sh|root|build.sh|CXX=$work/no-such-g++|-|the C++ compiler $work/no-such-g++ is missing: run scripts/install-deps.sh"
  "no cmake, build.sh|root|build.sh|-|cmake|cmake is missing, which builds the tree: run scripts/install-deps.sh"
  "no ninja, dev-run.sh|root|dev-run.sh|DEV_DIR=$work/cwd/dev|ninja|ninja is missing, which runs the build for cmake: run scripts/install-deps.sh"
  "no C++ compiler, build-image.sh|root|build-image.sh|IMAGE_DIR=$work/cwd/image|$compilers|the C++ compiler g++ is missing: run scripts/install-deps.sh"
  "no clang, fuzz.sh|root|fuzz.sh 5|-|clang.*|the C compiler clang-14 is missing: run scripts/install-deps.sh\nthe C++ compiler clang++-14 is missing: run scripts/install-deps.sh"
  "no ninja, test.sh|root|test.sh|-|ninja|ninja is missing, which runs the build for cmake: run scripts/install-deps.sh"
  "no sudo, install-deps.sh as nobody|nobody|install-deps.sh|-|sudo|install-deps.sh installs packages with apt-get, so it runs as root or through sudo, and sudo is not installed: run it as root"
  "a DEV_DIR with a colon|root|dev-run.sh|DEV_DIR=$work/cwd/a:b|-|DEV_DIR=$work/cwd/a:b is not used: it holds a \":\", which separates files in KUBECONFIG, so kubectl would not find its kubeconfig; nothing was made: set DEV_DIR to a path without \":\""
  "a TMPDIR with a colon, the default DEV_DIR, as nobody|nobody|dev-run.sh|TMPDIR=$work/cwd/t:mp|-|DEV_DIR=$work/cwd/t:mp/trelvix-dev-65534 is not used: it holds a \":\", which separates files in KUBECONFIG, so kubectl would not find its kubeconfig; nothing was made: set DEV_DIR to a path without \":\""
)
for m in "${missing[@]}"; do
  IFS='|' read -r -a fields <<<"$m"
  name=${fields[0]} who=${fields[1]} run=${fields[2]} setting=${fields[3]}
  # The expected lines are the last field; what is left out may hold a "|" of its own.
  want=${fields[-1]}
  left_out=$(IFS='|'; echo "${fields[*]:4:${#fields[@]}-5}")
  runner=()
  if [ "$who" = nobody ]; then
    [ -n "$nobody_works" ] || { echo "== SKIP: $name: setpriv cannot run as nobody here"; continue; }
    runner=("${as_nobody[@]}" env HOME="$work/cwd")
  fi
  echo "== $name"
  [ "$setting" != - ] || setting=
  path=$work/path
  rm -rf "$path"
  mkdir "$path"
  printf '%s\n' "$work"/bin/* /usr/local/bin/* /usr/bin/* /bin/* /usr/sbin/* /sbin/* | awk -F/ '!seen[$NF]++' |
    { if [ "$left_out" = - ]; then cat; else grep -E -v "/($left_out)\$"; fi; } | xargs -d '\n' ln -s -t "$path"
  status=0
  # shellcheck disable=SC2086
  (cd "$work/cwd" && env PATH="$path" $setting "${runner[@]}" bash "$repo/scripts/"$run) >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "$name: status $status, want 1"; }
  [ "$(cat "$work/out")" = "$(printf '%b' "$want")" ] || { cat "$work/out"; fail "$name: not the lines wanted"; }
  [ ! -s "$work/calls" ] || fail "$name: tools were called: $(cat "$work/calls")"
  [ "$(tree "$repo")" = "$before" ] || fail "$name: the copy changed: $(diff <(echo "$before") <(tree "$repo"))"
  [ "$(tree "$work/cwd")" = "$cwd_before" ] || fail "$name: something was made in the working directory"
done
rm -rf "$work/path"

echo "== a program that fails with an empty log"
# Stand-ins of the API server: each does one thing to DEV_DIR, writes nothing and ends with 134.
# name | who | the stand-in's command | text of the message | what to do
empty=(
  "a DEV_DIR with room|root|:|has * free space and you can write it, so neither is the cause|see whether the program starts at all: $work/server --help"
  "a full DEV_DIR|root|head -c 33554432 /dev/zero >\"\$DEV\"/fill 2>/dev/null|is on a full disk (0 free of|free space there (df -h \$DEV) or set DEV_DIR to a directory on another disk"
  "a DEV_DIR that nobody cannot write any more|nobody|chmod 500 \"\$DEV\"|cannot be written (owner nobody, mode 500)|make it writable or set DEV_DIR to a directory that you can write"
)
# One case, in a private mount namespace with a small tmpfs for DEV_DIR.
empty_log() {
  local name=$1 who=$2 command=$3 text=$4 todo=$5 dev=$work/tmpfs/dev status=0 runner=()
  mount -t tmpfs -o size=16m,mode=755 trelvix-test "$work/tmpfs"
  [ "$who" = root ] || { chown nobody "$work/tmpfs"; runner=("${as_nobody[@]}" env HOME="$work/cwd"); }
  printf '#!/bin/bash\nDEV=%q\n%s\nexit 134\n' "$dev" "$command" >"$work/server"
  chmod 755 "$work/server"
  (cd "$work/cwd" && env DEV_DIR="$dev" TRELVIX_BINARY="$work/server" TRELVIX_DEVSERVER_BINARY="$work/server" DEV_TIMEOUT=3600 \
    "${runner[@]}" bash "$repo/scripts/dev-run.sh") >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || { cat "$work/out"; fail "$name: status $status, want 1"; }
  local line="the API server exited with status 134 (signal ABRT) and wrote nothing to its log ($dev/devserver.log): DEV_DIR=$dev "
  grep -q -F -- "$line" "$work/out" || { cat "$work/out"; fail "$name: no line that names the status, the empty log and DEV_DIR"; }
  # shellcheck disable=SC2053
  [[ $(grep -F -- "$line" "$work/out") == *$text* ]] || { cat "$work/out"; fail "$name: the line does not say \"$text\""; }
  grep -q -F -- "${todo//\$DEV/$dev}" "$work/out" || { cat "$work/out"; fail "$name: the line does not say \"$todo\""; }
  umount "$work/tmpfs"
}
mkdir "$work/tmpfs"
if ! why=$(unshare -m --propagation private -- mount -t tmpfs trelvix-test "$work/tmpfs" 2>&1); then
  echo "== SKIP: a program that fails with an empty log: no private mount namespace with a tmpfs here (${why:-unshare -m failed})"
else
  for e in "${empty[@]}"; do
    IFS='|' read -r name who command text todo <<<"$e"
    if [ "$who" = nobody ] && [ -z "$nobody_works" ]; then
      echo "== SKIP: $name: setpriv cannot run as nobody here"
      continue
    fi
    echo "== $name"
    env work="$work" repo="$repo" PATH="$PATH" unshare -m --propagation private -- bash -c \
      "set -euo pipefail; as_nobody=(${as_nobody[*]}); $(declare -f fail empty_log); empty_log \"\$@\"" _ \
      "$name" "$who" "$command" "$text" "$todo"
  done
fi
echo "ok"
