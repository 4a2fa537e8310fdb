#!/usr/bin/env bash
# The image's source label (scripts/image-source.sh): a table of git remotes and the label
# each gives, IMAGE_SOURCE over the remote; then scripts/build-image.sh itself in a copy of
# the scripts whose origin holds a token, with umoci, skopeo and dpkg replaced by stand-ins,
# so that the label it hands to umoci is seen without packing an image.
#   image_source_test.sh <source dir> <trelvix binary>
set -euo pipefail
src=$1
binary=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$src/scripts/image-source.sh"

# remote | label ("" for none)
cases=(
  "https://ci-bot:TOKEN@host.example/org/repo.git|https://host.example/org/repo.git"
  "https://ci-bot@host.example/org/repo.git|https://host.example/org/repo.git"
  "https://user:p%40ss@host.example:8443/org/repo|https://host.example:8443/org/repo"
  "https://user:pa/ss@host.example/org/repo.git|"
  "HTTPS://host.example/org/repo.git|https://host.example/org/repo.git"
  "https://host.example/org/repo.git?private_token=TOKEN|https://host.example/org/repo.git"
  "https://host.example/org/repo.git#TOKEN|https://host.example/org/repo.git"
  "http://host.example/repo|http://host.example/repo"
  "git@host.example:org/repo.git|https://host.example/org/repo"
  "host.example:org/repo|https://host.example/org/repo"
  "git@host.example:org/sub/repo.git/|https://host.example/org/sub/repo"
  "git@host.example:/srv/git/repo.git|"
  "git@host.example:~user/repo.git|"
  "git@host.example:../repo.git|"
  "git@host.example:org/my repo.git|"
  "git@[::1]:org/repo.git|"
  "ssh://git@host.example/org/repo.git|https://host.example/org/repo"
  "ssh://git:TOKEN@host.example/org/repo.git|https://host.example/org/repo"
  "git+ssh://host.example/org/repo|https://host.example/org/repo"
  "ssh://git@host.example:7999/org/repo.git|"
  "ssh://git@host.example/~user/repo.git|"
  "file:///srv/git/repo.git|"
  "file://host.example/srv/git/repo.git|"
  "/srv/git/repo.git|"
  "../repo|"
  "./dir:with-colon/repo|"
  "git://host.example/org/repo.git|"
  "|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r remote want <<<"$c"
  got=$(unset IMAGE_SOURCE; image_source "$remote")
  [ "$got" = "$want" ] || fail "remote '$remote': label '$got', want '$want'"
done

# IMAGE_SOURCE | label
given=(
  "https://source.example/x|https://source.example/x"
  "|"
  "/a/local/path|/a/local/path"
  "https://ci-bot:TOKEN@source.example/x.git|https://source.example/x.git"
)
for c in "${given[@]}"; do
  IFS='|' read -r value want <<<"$c"
  got=$(IMAGE_SOURCE=$value image_source "https://other.example/repo.git" 2>/dev/null)
  [ "$got" = "$want" ] || fail "IMAGE_SOURCE='$value': label '$got', want '$want'"
done

echo "== build-image.sh with an origin that holds a token"
work=$(mktemp -d /tmp/trelvix-image-source-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$src/scripts/build-image.sh" "$src/scripts/image-source.sh" "$work/repo/scripts/"
git -C "$work/repo" init -q
token=tok-5f3a9c1e7b
git -C "$work/repo" remote add origin "https://ci-bot:$token@host.example/org/repo.git"
# umoci records its arguments, one a line; skopeo does nothing; dpkg knows no package (its
# look-ups are most of the script's time), only the architecture.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>%q\n' "$work/umoci.args" >"$work/bin/umoci"
printf '#!/bin/sh\n' >"$work/bin/skopeo"
printf '#!/bin/sh\n[ "$1" = --print-architecture ] && echo amd64 || exit 1\n' >"$work/bin/dpkg"
chmod +x "$work/bin/umoci" "$work/bin/skopeo" "$work/bin/dpkg"
unset IMAGE_SOURCE
PATH=$work/bin:$PATH SOURCE_DATE_EPOCH=1700000000 TRELVIX_BINARY=$binary IMAGE_DIR=$work/out \
  bash "$work/repo/scripts/build-image.sh" >"$work/out.log" 2>&1 || { cat "$work/out.log"; fail "build-image.sh failed"; }
grep -q -x 'org.opencontainers.image.source=https://host.example/org/repo.git' "$work/umoci.args" ||
  { cat "$work/umoci.args"; fail "no source label without the token"; }
! grep -r -q -F "$token" "$work/umoci.args" "$work/out" || fail "the token is in the image's files or labels"
echo "ok"
