#!/usr/bin/env bash
# The image's source label (scripts/image-source.sh): tables of git remotes and of
# IMAGE_SOURCE values and the label each gives; then scripts/build-image.sh itself in a copy
# of the scripts whose origin holds a token, with umoci, skopeo and dpkg replaced by
# stand-ins, so that the label it hands to umoci is seen without packing an image.
#   image_source_test.sh <source dir> <trelvix binary>
set -euo pipefail
src=$1
binary=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$src/scripts/image-source.sh"
work=$(mktemp -d /tmp/trelvix-image-source-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

# remote | label ("" for none)
cases=(
  "https://ci-bot:TOKEN@host.example/org/repo.git|https://host.example/org/repo.git"
  "https://ci-bot@host.example/org/repo.git|https://host.example/org/repo.git"
  "https://user:p%40ss@host.example:8443/org/repo|https://host.example:8443/org/repo"
  "https://user:pa/ss@host.example/org/repo.git|"
  "https://user:pa#ss@host.example/org/repo.git|"
  "user:pa?ss@host.example:org/repo.git|"
  "https://user:secret|"
  "https://host.example:8443x/org/repo|"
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

# IMAGE_SOURCE goes through the remote's rules and says on stderr, in one line, what it
# left out or why there is no label, without repeating any of it: every secret below is
# "s3cr3t" and must not come out anywhere.
# IMAGE_SOURCE | label | a word of the note ("" for no note)
given=(
  "https://source.example/x|https://source.example/x|"
  "https://source.example/org/repo.git/|https://source.example/org/repo.git/|"
  "|||"
  "https://git.example.invalid/org/trelvix.git?private_token=s3cr3t#s3cr3t|https://git.example.invalid/org/trelvix.git|query and the fragment"
  "https://source.example/x#s3cr3t|https://source.example/x|without the fragment"
  "https://ci-bot:s3cr3t@source.example/x.git|https://source.example/x.git|user name and password"
  "HTTPS://ci-bot:s3cr3t@Source.Example/x|https://Source.Example/x|user name and password"
  "Http://source.example/x|http://source.example/x|the label is"
  "https://us%65r:s3%40cr3t@source.example:8443/x|https://source.example:8443/x|user name and password"
  "https://u:a/s3cr3t@source.example/o/r.git||may end a password"
  "u:s3cr3t@source.example:o/r.git||may end a password"
  "https://u:s3cr3t#x@source.example/o/r.git||may end a password"
  "https://u:s3cr3t?x@source.example/o/r.git||may end a password"
  "u:s3cr3t#x@source.example:o/r.git||may end a password"
  "https://source.example/x?from=a@b||may end a password"
  "https://u:s3cr3t||not a host name"
  "git@source.example:org/repo.git|https://source.example/org/repo|without the user name"
  "SSH://git:s3cr3t@source.example/org/repo.git|https://source.example/org/repo|user name and password"
  "ssh://git@source.example:7999/org/repo.git||ssh address"
  "git@source.example:/srv/git/repo.git||ssh address"
  "source.example/org/repo||not an address"
  "/a/local/path||not an address"
  "file:///srv/git/repo.git||other scheme"
)
for c in "${given[@]}"; do
  IFS='|' read -r value want note <<<"$c"
  got=$(IMAGE_SOURCE=$value image_source "https://other.example/repo.git" 2>"$work/err")
  err=$(<"$work/err")
  [ "$got" = "$want" ] || fail "IMAGE_SOURCE='$value': label '$got', want '$want'"
  if [ -z "$note" ]; then
    [ -z "$err" ] || fail "IMAGE_SOURCE='$value': a note where none was due: $err"
  else
    [[ $err == "IMAGE_SOURCE: "*"$note"* && $err != *$'\n'* ]] ||
      fail "IMAGE_SOURCE='$value': note '$err', want one line with '$note'"
  fi
  [[ $got$err != *s3cr3t* ]] || fail "IMAGE_SOURCE='$value': the secret came out: $got $err"
  [ -z "$got" ] || printf '%s\t%s\n' "$value" "$got" >>"$work/labels"
done
# Python's URL parser, not ours, on every label: no user info, query or fragment, and the
# host of the value it came from.
/usr/bin/python3 - "$work/labels" <<'PY' || fail "a label that Python's urllib reads otherwise"
import sys
from urllib.parse import urlsplit
for line in open(sys.argv[1]):
    value, label = line.rstrip("\n").split("\t")
    u = urlsplit(label)
    assert u.scheme in ("http", "https") and u.username is None and u.password is None, label
    assert u.query == "" and u.fragment == "" and u.hostname, label
    if "://" in value:
        assert u.hostname == urlsplit(value).hostname, (value, label)
    v = urlsplit(value)
    if value.startswith(("https://", "http://")) and not (v.username or v.query or v.fragment):
        assert label == value, (value, label)
PY

# build-image.sh itself, in a copy of the scripts whose origin holds a token: once with the
# origin's address, once with an IMAGE_SOURCE that holds another.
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
# label | IMAGE_SOURCE, or "-" for unset
runs=(
  "https://host.example/org/repo.git|-"
  "https://git.example.invalid/org/trelvix.git|https://git.example.invalid/org/trelvix.git?private_token=$token#FT"
)
for r in "${runs[@]}"; do
  IFS='|' read -r want value <<<"$r"
  echo "== build-image.sh, IMAGE_SOURCE ${value%%\?*}"
  rm -rf "$work/out" "$work/umoci.args"
  env=(PATH="$work/bin:$PATH" SOURCE_DATE_EPOCH=1700000000 TRELVIX_BINARY="$binary" IMAGE_DIR="$work/out")
  [ "$value" = - ] || env+=(IMAGE_SOURCE="$value")
  env "${env[@]}" bash "$work/repo/scripts/build-image.sh" >"$work/out.log" 2>&1 ||
    { cat "$work/out.log"; fail "build-image.sh failed"; }
  grep -q -x "org.opencontainers.image.source=$want" "$work/umoci.args" ||
    { cat "$work/umoci.args"; fail "no source label $want"; }
  ! grep -r -q -F "$token" "$work/umoci.args" "$work/out" "$work/out.log" ||
    fail "the token is in the image's files, its labels or the script's output"
done
grep -q -x "IMAGE_SOURCE: the label is https://git.example.invalid/org/trelvix.git, without the query and the fragment" "$work/out.log" ||
  { cat "$work/out.log"; fail "build-image.sh did not say what it left out of IMAGE_SOURCE"; }
echo "ok"
