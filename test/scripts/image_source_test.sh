#!/usr/bin/env bash
# The image's source label (scripts/image-source.sh): tables of git remotes and of
# IMAGE_SOURCE values and the label each gives; then scripts/build-image.sh itself in a copy
# of the scripts whose origin holds a token, with umoci, skopeo and dpkg replaced by
# stand-ins, so that the label it hands to umoci is seen without packing an image; and its
# labels and files as root in a checkout of nobody's, against root's clone of the commit.
#   image_source_test.sh <source dir> <trelvix binary>
set -euo pipefail
src=$1
binary=$2
# shellcheck source=test/scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$src/scripts/image-source.sh"
work=$(mktemp -d /tmp/trelvix-image-source-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Values with control characters are printed quoted.
q() { printf '%q' "$1"; }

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
  "git@[::1]:org/repo.git|https://[::1]/org/repo"
  "https://[2001:db8::1]:8443/org/repo.git|https://[2001:db8::1]:8443/org/repo.git"
  "https://ci-bot:TOKEN@[2001:DB8::1]/org/repo.git|https://[2001:DB8::1]/org/repo.git"
  "https://[::ffff:192.0.2.1]/org/repo|https://[::ffff:192.0.2.1]/org/repo"
  "git@[2001:db8::1]:org/repo.git|https://[2001:db8::1]/org/repo"
  "ssh://git@[2001:db8::1]/org/repo.git|https://[2001:db8::1]/org/repo"
  "ssh://git@[2001:db8::1]:7999/org/repo.git|"
  "https://[fe80::1%25eth0]/org/repo.git|"
  "git@[fe80::1%25eth0]:org/repo.git|"
  "https://[2001:db8::1::2]/org/repo|"
  "https://[2001:db8::1]x/org/repo|"
  "https://[2001:db8::1/org/repo|"
  "https://[v1.host]/org/repo|"
  "https://host.example/org/repo.git;private_token=TOKEN|https://host.example/org/repo.git"
  "https://host.example/org;TOKEN/repo.git|https://host.example/org"
  "git@host.example:org/repo.git;TOKEN|https://host.example/org/repo"
  "https://host.example/org/repo%0A.git|https://host.example/org/repo%0A.git"
  $'https://host.example/org/repo.git\nTOKEN|'
  $'https://host.example/org/repo.git\r|'
  "https://host.example/org/repo.git |"
  $'git@host.example:org/repo\e[2J|'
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
  remote=${c%%|*} want=${c#*|}
  got=$(unset IMAGE_SOURCE; image_source "$remote" 2>"$work/err")
  [ "$got" = "$want" ] || fail "remote $(q "$remote"): label '$got', want '$want'"
  [ ! -s "$work/err" ] || fail "remote $(q "$remote"): a note on stderr: $(<"$work/err")"
done

# IMAGE_SOURCE goes through the remote's rules and says on stderr, in one line, what it
# left out or why there is no label, without repeating any of it: every secret below is
# "s3cr3t" and must not come out anywhere.
# IMAGE_SOURCE | label | a word of the note ("" for no note)
given=(
  "https://source.example/x|https://source.example/x|"
  "https://source.example/org/repo.git/|https://source.example/org/repo.git/|"
  "||"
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
  "https://[2001:db8::1]:8443/o/r.git|https://[2001:db8::1]:8443/o/r.git|"
  "https://[::1]/o/r|https://[::1]/o/r|"
  "https://u:s3cr3t@[2001:db8::1]/o/r|https://[2001:db8::1]/o/r|user name and password"
  "https://[fe80::1%25s3cr3t]/o/r||an IPv6 address with a zone"
  "ssh://git@[fe80::1%25s3cr3t]/o/r||an IPv6 address with a zone"
  "https://[2001:db8::s3cr3t]/o/r||not a host name"
  "https://[::1]:s3cr3t/o/r||not a host name"
  "git@[2001:db8::1]:o/r.git|https://[2001:db8::1]/o/r|without the user name"
  "ssh://[2001:db8::1]:22/o/r||ssh address"
  "https://h.invalid/o/r.git;private_token=s3cr3t|https://h.invalid/o/r.git|without the path parameters"
  "https://h.invalid/o;s3cr3t/r.git;s3cr3t|https://h.invalid/o|without the path parameters"
  "https://h.invalid/o/r;s3cr3t@x||may end a password"
  "https://u:s3cr3t@h.invalid/o/r.git;p=s3cr3t?q=s3cr3t#s3cr3t|https://h.invalid/o/r.git|the user name and password, the path parameters, the query and the fragment"
  "ssh://git@h.invalid/o/r.git;s3cr3t|https://h.invalid/o/r|the user name and the path parameters"
  "https://h.invalid/o/r%0As3cr3t|https://h.invalid/o/r%0As3cr3t|"
  $'https://x.invalid/r\ns3cr3t||white space, a control character'
  $'https://x.invalid/r\rs3cr3t||white space, a control character'
  $'https://x.invalid/r\ts3cr3t||white space, a control character'
  $'https://x.invalid/r\e]0;s3cr3t\a||white space, a control character'
  $'https://x.invalid/r\e[2Js3cr3t||white space, a control character'
  $'https://x.invalid/r\x7fs3cr3t||white space, a control character'
  $'https://x.invalid/r\xc2\x9bs3cr3t||outside printable ASCII'
  $'https://x.invalid/r\xe2\x80\xaes3cr3t||outside printable ASCII'
  $'https://x.invalid/r\xffs3cr3t||outside printable ASCII'
  "https://x.invalid/r ||white space"
  " https://x.invalid/r||white space"
  $'https://x.invalid/r?s3cr3t\n||white space'
)
# Byte checks follow the locale: once in C, once in UTF-8 where the machine has it.
locales=(C)
! locale -a 2>/dev/null | grep -q -i -x 'c\.utf-\?8' || locales+=(C.UTF-8)
for loc in "${locales[@]}"; do
  export LC_ALL=$loc
  for c in "${given[@]}"; do
    value=${c%%|*} c=${c#*|}
    want=${c%%|*} note=${c#*|}
    got=$(IMAGE_SOURCE=$value image_source "https://other.example/repo.git" 2>"$work/err")
    err=$(<"$work/err")
    where="IMAGE_SOURCE=$(q "$value") in $loc"
    [ "$got" = "$want" ] || fail "$where: label '$got', want '$want'"
    if [ -z "$note" ]; then
      [ -z "$err" ] || fail "$where: a note where none was due: $err"
    else
      [[ $err == "IMAGE_SOURCE: "*"$note"* && $err != *$'\n'* ]] ||
        fail "$where: note $(q "$err"), want one line with '$note'"
    fi
    # Percent-encoded, the secret is harmless text of the address the person gave.
    [[ $got$err != *s3cr3t* || $want == *s3cr3t* ]] || fail "$where: the secret came out: $got $err"
    [[ $err != *[!\ -~]* ]] || fail "$where: a control character in the note"
    [ -z "$got" ] || printf '%s\t%s\n' "$value" "$got" >>"$work/labels"
  done
done
unset LC_ALL
# Python's URL parser, not ours, on every label: no user info, query or fragment, and the
# host of the value it came from.
/usr/bin/python3 - "$work/labels" <<'PY' || fail "a label that Python's urllib reads otherwise"
import ipaddress, sys
from urllib.parse import urlparse, urlsplit
for line in open(sys.argv[1]):
    value, label = line.rstrip("\n").split("\t")
    assert label.isascii() and label.isprintable() and " " not in label, label
    u = urlsplit(label)
    assert u.scheme in ("http", "https") and u.username is None and u.password is None, label
    assert u.query == "" and u.fragment == "" and u.hostname, label
    assert urlparse(label).params == "" and ";" not in u.path, label
    u.port  # a port that is not one raises
    if u.netloc.startswith("["):
        ipaddress.IPv6Address(u.hostname)
    if "://" in value:
        assert u.hostname == urlsplit(value).hostname, (value, label)
    v = urlsplit(value)
    if value.startswith(("https://", "http://")) and not (v.username or v.query or v.fragment or ";" in v.path):
        assert label == value, (value, label)
PY

# Which bracketed hosts are IPv6 addresses, against Python's ipaddress.
for a in :: ::1 1:: 2001:db8::1 2001:DB8:0:0:0:0:0:1 1:2:3:4:5:6:7:8 1:2:3:4:5:6:7 \
  1:2:3:4:5:6:7:8:9 1:2:3:4:5:6:7:: ::2:3:4:5:6:7:8 1:2:3:4:5:6:7:8:: 1::2::3 ::: :1::2 1::2: \
  12345:: g:: 1:2:3:4:5:6:1.2.3.4 1:2:3:4:5:6:7:1.2.3.4 ::ffff:192.0.2.1 ::192.0.2.1 \
  ::ffff:192.0.2.256 ::ffff:192.0.2.01 ::ffff:192.0.2 192.0.2.1 1.2.3.4:: ::1.2.3.4:5 \
  ::0.0.0.0 1::2:3:4:5:6:7 '' : 1:2:3:4::5:6:7:8 v1.x; do
  if ipv6_address "$a"; then echo "$a yes"; else echo "$a no"; fi
done >"$work/ipv6"
/usr/bin/python3 - "$work/ipv6" <<'PY' || fail "an IPv6 address that Python's ipaddress judges otherwise"
import ipaddress, sys
for line in open(sys.argv[1]):
    a, ours = line.rstrip("\n").rsplit(" ", 1)
    try:
        ipaddress.IPv6Address(a)
        theirs = "yes"
    except ValueError:
        theirs = "no"
    assert ours == theirs, (a, ours, theirs)
PY

# build-image.sh itself, in a copy of the scripts whose origin holds a token: once with the
# origin's address, then with IMAGE_SOURCE values that hold the token where it must be cut
# out or where it leaves no label.
copy_scripts "$src" "$work/repo"
mkdir "$work/bin"
token=tok-5f3a9c1e7b
git -C "$work/repo" remote add origin "https://ci-bot:$token@host.example/org/repo.git"
# umoci records its arguments, one a line; skopeo does nothing; dpkg knows no package (its
# look-ups are most of the script's time), only the architecture.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>%q\n' "$work/umoci.args" >"$work/bin/umoci"
printf '#!/bin/sh\n' >"$work/bin/skopeo"
printf '#!/bin/sh\n[ "$1" = --print-architecture ] && echo amd64 || exit 1\n' >"$work/bin/dpkg"
chmod +x "$work/bin/umoci" "$work/bin/skopeo" "$work/bin/dpkg"
unset IMAGE_SOURCE
# label ("" for none) | its note on stderr ("" for none) | IMAGE_SOURCE, or "-" for unset
runs=(
  "https://host.example/org/repo.git||-"
  "https://git.example.invalid/org/trelvix.git|IMAGE_SOURCE: the label is https://git.example.invalid/org/trelvix.git, without the query and the fragment|https://git.example.invalid/org/trelvix.git?private_token=$token#FT"
  "https://h.invalid/o/r.git|IMAGE_SOURCE: the label is https://h.invalid/o/r.git, without the path parameters|https://h.invalid/o/r.git;private_token=$token"
  "|IMAGE_SOURCE: no label: it holds white space, a control character or a byte outside printable ASCII|https://x.invalid/r"$'\n'"$token"
)
for r in "${runs[@]}"; do
  want=${r%%|*} r=${r#*|}
  note=${r%%|*} value=${r#*|}
  echo "== build-image.sh, IMAGE_SOURCE $(q "${value%%[?;$'\n']*}")"
  rm -rf "$work/out" "$work/umoci.args"
  env=(PATH="$work/bin:$PATH" SOURCE_DATE_EPOCH=1700000000 TRELVIX_BINARY="$binary" IMAGE_DIR="$work/out")
  [ "$value" = - ] || env+=(IMAGE_SOURCE="$value")
  env "${env[@]}" bash "$work/repo/scripts/build-image.sh" >"$work/out.log" 2>&1 ||
    { cat "$work/out.log"; fail "build-image.sh failed"; }
  if [ -n "$want" ]; then
    grep -q -x "org.opencontainers.image.source=$want" "$work/umoci.args" ||
      { cat "$work/umoci.args"; fail "no source label $want"; }
  else
    ! grep -q "^org.opencontainers.image.source=" "$work/umoci.args" ||
      { cat "$work/umoci.args"; fail "a source label where none was due"; }
  fi
  ! grep -r -q -F "$token" "$work/umoci.args" "$work/out" "$work/out.log" ||
    fail "the token is in the image's files, its labels or the script's output"
  [ "$(grep "^IMAGE_SOURCE: " "$work/out.log" || true)" = "$note" ] ||
    { cat "$work/out.log"; fail "build-image.sh did not say '$note' of IMAGE_SOURCE"; }
done

# Root's build in a checkout of nobody's, which git refuses to root as dubious, and in root's
# clone of the same commit: the same labels and time, and the same root file system, to the
# second; what nobody's git says of its own commit is the peer. The commit is signed and
# nobody's config would verify it with a program of nobody's on "git log": root runs none of
# it. Root's own git configuration is left out, which may trust every directory.
# A tree with no commit: one line names what the image lacks and the settings that give it.
images() {
  local dir=$1 name=$2 status=0
  rm -rf "$work/out" "$work/umoci.args"
  (cd "$work" && env PATH="$work/bin:$PATH" HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 TRELVIX_BINARY="$binary" \
    IMAGE_DIR="$work/out" bash "$dir/scripts/build-image.sh") >"$work/out.log" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$work/out.log"; fail "$name: build-image.sh failed"; }
  awk 'c { print "--created " $0; c = 0 } $0 == "--created" { c = 1 } /^org\.opencontainers\.image\./' "$work/umoci.args" >"$work/$name.labels"
  (cd "$work/out/rootfs" && find . -printf '%p %y %m %u %T@ %l\n' | sort) >"$work/$name.tree"
  grep -v -e '^== ' -e '^   ' "$work/out.log" >"$work/$name.said" || true
}
if [ -n "$nobody_works" ]; then
  echo "== build-image.sh as root in a checkout of nobody's"
  unset SOURCE_DATE_EPOCH IMAGE_REVISION
  mkdir -m 700 "$work/home"
  theirs=$work/theirs
  copy_scripts "$src" "$theirs"
  git -C "$theirs" remote add origin https://host.example/org/repo.git
  tree_id=$(git -C "$theirs" write-tree)
  commit=$(printf 'tree %s\nauthor a <a@host.example> 1600000000 +0000\ncommitter c <c@host.example> 1650000000 +0200\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n\nscripts\n' "$tree_id" |
    git -C "$theirs" hash-object -t commit -w --stdin)
  git -C "$theirs" update-ref HEAD "$commit"
  git clone -q "$theirs" "$work/mine"
  git -C "$work/mine" remote set-url origin https://host.example/org/repo.git
  printf '#!/bin/sh\necho "$(id -u) $*" >>%q\n' "$work/gpg.ran" >"$work/gpg"
  chmod 755 "$work/gpg" "$work"
  git -C "$theirs" config log.showSignature true
  git -C "$theirs" config gpg.program "$work/gpg"
  chown -R nobody "$theirs"
  read -r want_commit want_time < <("${as_nobody[@]}" env HOME=/nonexistent git -C "$theirs" -c log.showSignature=false log -1 --format='%H %ct')
  [ "$want_commit" = "$commit" ] && [ "$want_time" = 1650000000 ] || fail "nobody's git reads its commit as $want_commit $want_time"
  images "$theirs" theirs
  images "$work/mine" mine
  [ ! -s "$work/theirs.said" ] && [ ! -s "$work/mine.said" ] || { cat "$work/theirs.said" "$work/mine.said"; fail "a note where none was due"; }
  printf '%s\n' "--created $(date -u -d "@$want_time" +%Y-%m-%dT%H:%M:%SZ)" \
    "org.opencontainers.image.created=$(date -u -d "@$want_time" +%Y-%m-%dT%H:%M:%SZ)" \
    "org.opencontainers.image.version=$("$binary" version | sed -n 's/^trelvix version //p')" \
    "org.opencontainers.image.revision=$want_commit" "org.opencontainers.image.source=https://host.example/org/repo.git" >"$work/want.labels"
  diff "$work/want.labels" "$work/theirs.labels" || fail "in nobody's checkout: not the labels of its commit"
  diff "$work/theirs.labels" "$work/mine.labels" || fail "the labels differ from root's clone"
  diff "$work/theirs.tree" "$work/mine.tree" || fail "the root file system differs from root's clone"
  grep -q " $want_time.0* " "$work/theirs.tree" || fail "the files do not have the commit's time"
  [ ! -e "$work/gpg.ran" ] || fail "root ran the program of nobody's git config: $(cat "$work/gpg.ran")"
  [ -z "$(find "$theirs" ! -user nobody)" ] || fail "root left files in nobody's checkout: $(find "$theirs" ! -user nobody)"

  echo "== build-image.sh as root in a tree with no commit"
  images "$work/repo" none
  [ "$(cat "$work/none.said")" = "git gives no commit of $work/repo (fatal: Needed a single revision): the image gets the time of this build, so that each build gives another image, and no .revision label; set SOURCE_DATE_EPOCH and IMAGE_REVISION for the commit built" ] ||
    { cat "$work/none.said"; fail "a tree with no commit: not the line wanted"; }
  ! grep -q revision "$work/none.labels" || fail "a tree with no commit: a revision label"
else
  echo "== SKIP: build-image.sh as root in a checkout of nobody's: setpriv cannot run as nobody here"
fi
echo "ok"
