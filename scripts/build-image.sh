#!/usr/bin/env bash
# Builds the container image trelvix:latest without a container engine or network: a root
# file system made from scratch with the binary, exactly the shared libraries it loads (as
# the dynamic loader resolves them, plus any it opens while starting), CA certificates and
# a passwd entry for uid 65532; then packed with umoci and exported with skopeo. Its files
# are root's and only root can write them, but for /tmp and the data directory (mode 1777)
# and the home of uid 65532, which is that user's: the levels above the data directory are
# root's, which the controller accepts under any uid and group, so the image runs under any.
# For image scanners and licence notices it also holds, for every Debian package a library
# comes from, its status record (/var/lib/dpkg/status.d/<package>) and its copyright file,
# and the build host's /etc/os-release. Two builds of one binary at one SOURCE_DATE_EPOCH
# give the same image, byte for byte.
#
#   BUILD_DIR=build          where to build the binary (with CMake, as scripts/build.sh): a tree
#                            of root's, as the script runs as root
#   TRELVIX_BINARY=path      use this binary instead of building one
#   IMAGE_DIR=$BUILD_DIR/image   output (relative to the repository root), a new or empty
#                        directory, which the script marks as its own (.trelvix-image) and
#                        empties on every later run; it refuses a non-empty one without that
#                        mark, the repository or a directory of it, one owned by another user or
#                        on a path that another user can change, one with anything mounted
#                        inside, and one another run is using (scripts/owned-dir.sh). It holds:
#       oci/                 OCI image layout, tag "latest"
#       trelvix-image.tar    docker-archive of trelvix:latest, for docker/podman load,
#                            kind load image-archive, minikube image load, ctr images import
#       rootfs/              the root file system that went into the image
#       libraries.txt        the shared libraries in it: name, host path, Debian package
#   IMAGE_NAME=trelvix:latest
#   SOURCE_DATE_EPOCH        time of the image and of its files (default: the time of the
#                            source's git commit, else now, which it says on stderr)
#   IMAGE_REVISION, IMAGE_SOURCE   the labels org.opencontainers.image.revision and .source
#                            (default: the git commit and the address of the remote "origin").
#                            The source, given or from the remote, keeps only its public
#                            address: no user name, password, query or fragment, an ssh or
#                            scp-like address as https, a local path or an address whose
#                            secret cannot be told apart not at all (scripts/image-source.sh;
#                            IMAGE_SOURCE says why on stderr). A label without a value is left out
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/usage.sh
settings_or_usage "$@"
uid=65532
# level <path>: the path (from the repository root) or the nearest level of it that exists, and
# its owner, in $level and $level_uid.
level() {
  level=$1
  [[ $level == /* ]] || level=$PWD/$level
  until [ -e "$level" ]; do level=$(dirname -- "$level"); done
  level_uid=$(stat -L -c %u -- "$level")
}
# The image's files belong to root and its home directory to its user, which only root can give
# them. Before anything is made: what a user made here would be refused to the run with sudo. And
# root takes no IMAGE_DIR on a path that another user can change (scripts/owned-dir.sh), so the
# default one, in a checkout of the user's, is refused to that run too; nor does it build in a
# tree that is not root's. sudo passes on none of the user's settings: the line it is told
# keeps them, with --preserve-env, so that no value (IMAGE_SOURCE may hold a token) is repeated.
if [ "$(id -u)" != 0 ]; then
  why=() keep=() set=()
  dir=$PWD out=${IMAGE_DIR:-${BUILD_DIR:-build}/image}
  while [[ $out != /* ]]; do
    if [ "$(stat -c %u -- "$dir")" != 0 ]; then
      why+=("IMAGE_DIR set to a new directory of root's, as $dir on the way to IMAGE_DIR=$out is not root's")
      set+=(IMAGE_DIR=/root/trelvix-image)
      break
    fi
    [ "$dir" != / ] || break
    dir=$(dirname -- "$dir")
  done
  if [[ $out == /* ]]; then
    level "$out"
    [ "$level_uid" = 0 ] || { why+=("IMAGE_DIR set to a new directory of root's, as $level is not root's"); set+=(IMAGE_DIR=/root/trelvix-image); }
  fi
  if [ -z "${TRELVIX_BINARY:-}" ]; then
    build=${BUILD_DIR:-build}
    level "$build"
    if [ "$level_uid" != 0 ]; then
      if [ -x "$level/cmd/trelvix/trelvix" ] && [[ $level == "$build" || $level == "$PWD/$build" ]]; then
        why+=("TRELVIX_BINARY set to the binary built in BUILD_DIR=$build, as root builds in no tree that is not root's")
        set+=("TRELVIX_BINARY=$(printf '%q' "$level/cmd/trelvix/trelvix")")
      else
        why+=("BUILD_DIR set to a tree of root's, as root builds in no tree that is not root's ($level on the way to BUILD_DIR=$build is not)")
        set+=(BUILD_DIR=/root/trelvix-build)
      fi
    fi
  fi
  for name in BUILD_DIR BUILD_TYPE TRELVIX_BINARY IMAGE_DIR IMAGE_NAME SOURCE_DATE_EPOCH IMAGE_REVISION IMAGE_SOURCE; do
    if [ -n "${!name+set}" ] && [[ " ${set[*]} " != *" $name="* ]]; then keep+=("$name"); fi
  done
  ((${#keep[@]} == 0)) || why+=("--preserve-env for the settings you gave, which sudo drops")
  line=sudo
  ((${#keep[@]} == 0)) || line+=" --preserve-env=$(IFS=,; echo "${keep[*]}")"
  ((${#set[@]} == 0)) || line+=" ${set[*]}"
  told="run it with sudo"
  for i in "${!why[@]}"; do
    if [ "$i" = 0 ]; then told+=" and "; else told+=", and "; fi
    told+=${why[i]}
  done
  echo "build-image.sh runs as root: the image's files belong to root and its /home/nonroot to uid $uid; $told ($line scripts/build-image.sh)" >&2
  exit 1
fi
. scripts/owned-dir.sh
. scripts/build-tree.sh
. scripts/image-source.sh
build=${BUILD_DIR:-build}
out=${IMAGE_DIR:-$build/image}
name=${IMAGE_NAME:-trelvix:latest}

for tool in umoci skopeo; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

binary=${TRELVIX_BINARY:-}
if [ -z "$binary" ]; then
  # Root's files and lock in a user's tree would refuse that user's own builds there.
  level "$build"
  tree=$build
  [[ $tree == /* ]] || tree=$PWD/$build
  [ "$level_uid" = 0 ] || {
    echo "BUILD_DIR=$build is not used: $level is owned by $(owned_user "$level_uid"), not by root, and root's build would leave" \
      "files and a lock there that refuse that user's own builds; nothing was built or written: set TRELVIX_BINARY to the" \
      "binary that user builds (such as $(printf '%q' "$tree/cmd/trelvix/trelvix")), or BUILD_DIR to a tree of root's (such as /root/trelvix-build)" >&2
    exit 1
  }
  build_tools "$build" "builds the binary"
fi
owned_claim "IMAGE_DIR=$out" "$out" .trelvix-image build-image.sh "set IMAGE_DIR to a new or empty directory of root's (such as /root/trelvix-image)"
if [ -z "$binary" ]; then
  build_lock "$build" "set BUILD_DIR to another tree"
  echo "== building trelvix in $build"
  (owned_unlocked cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null)
  (owned_unlocked cmake --build "$build" --target trelvix)
  binary=$build/cmd/trelvix/trelvix
fi
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

# The commit and its time. Root may build in a checkout of another user's, which git reads only
# when told that it is safe; and only with plumbing that runs no program the checkout's
# config names (git log may verify a signature with one).
checkout=$(pwd -P)
git_() { git -c safe.directory="$checkout" -C "$checkout" "$@"; }
commit=$(git_ rev-parse --verify -q HEAD 2>/dev/null) || commit=
commit_time=
# The committer's time, from the header (which ends at the first empty line).
[ -z "$commit" ] || commit_time=$(git_ cat-file commit "$commit" 2>/dev/null |
  awk 'NR == 1, /^$/ { if ($1 == "committer" && t == "") t = $(NF - 1) } END { print t }') || commit_time=
[[ $commit_time =~ ^[0-9]+$ ]] || commit_time=
what=() names=()
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && [ -z "$commit_time" ]; then
  what+=("the time of this build, so that each build gives another image") names+=(SOURCE_DATE_EPOCH)
fi
[ -n "${IMAGE_REVISION+set}" ] || [ -n "$commit" ] || { what+=("no .revision label") names+=(IMAGE_REVISION); }
if ((${#what[@]})); then
  said=$(git_ rev-parse --verify HEAD 2>&1 >/dev/null | head -n 1) || true
  echo "git gives no commit of $checkout (${said:-it printed nothing}): the image gets ${what[0]}${what[1]:+, and ${what[1]}};" \
    "set ${names[0]}${names[1]:+ and ${names[1]}} for the commit built" >&2
fi
epoch=${SOURCE_DATE_EPOCH:-${commit_time:-$(date +%s)}}
[[ $epoch =~ ^[0-9]+$ ]] || { echo "SOURCE_DATE_EPOCH is not a number of seconds: $epoch" >&2; exit 1; }
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
version=$("$binary" version | sed -n 's/^trelvix version //p')
[ -n "$version" ] || { echo "$binary version printed no version" >&2; exit 1; }
revision=${IMAGE_REVISION-$commit}
source=$(image_source "$(git_ remote get-url origin 2>/dev/null || true)")

owned_empty "$out"
rootfs=$out/rootfs
mkdir -p "$rootfs"/{usr/bin,usr/lib,usr/local/bin,etc/ssl/certs,tmp,home/nonroot,var/lib/trelvix/data}
# The merged-/usr layout of Debian, so that the loader's default directories exist.
ln -s usr/bin "$rootfs/bin"
ln -s usr/lib "$rootfs/lib"

# The program interpreter named in the binary, and every library the loader resolves for it.
interp=$(readelf -l "$binary" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
[ -n "$interp" ] || { echo "$binary has no program interpreter" >&2; exit 1; }
declare -A libs=()      # name the loader looks for -> file on this machine
declare -A packages=()  # Debian package of a library -> its name for dpkg-query (with architecture)
while read -r soname arrow path _; do
  [ "$arrow" = "=>" ] || continue
  [ "$path" != "not" ] || { echo "$binary: $soname not found" >&2; exit 1; }
  libs[$soname]=$path
done < <("$interp" --list "$binary")
# What the process opens itself while starting (dlopen) comes on top: ask the loader.
while read -r path; do
  libs[$(basename "$path")]=$path
done < <(LD_DEBUG=files "$binary" version 2>&1 >/dev/null |
  sed -n 's/^ *[0-9]*:[[:space:]]*calling init: \(\/.*\)$/\1/p' | grep -v -x -F "$interp" || true)

libdir=/usr/lib/$(basename "$(dirname "$(readlink -f "$interp")")")
mkdir -p "$rootfs$libdir"
owned_create "$out/libraries.txt"
list=$owned_fd
for soname in $(printf '%s\n' "${!libs[@]}" | sort); do
  path=${libs[$soname]}
  install -m 0644 "$(readlink -f "$path")" "$rootfs$libdir/$soname"
  pkg=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || echo "?: ")
  pkg=${pkg%%: *}
  printf '%s %s %s\n' "$soname" "$path" "${pkg%%:*}" >&"$list"
  [ "$pkg" = "?" ] || packages[${pkg%%:*}]=$pkg
done
exec {list}>&-
install -m 0755 "$(readlink -f "$interp")" "$rootfs$libdir/$(basename "$interp")"
if [ "$(dirname "$interp")" != "$libdir" ] && [ "$(dirname "$interp")" != "${libdir#/usr}" ]; then
  # /lib64/ld-linux-x86-64.so.2 on amd64: a link into the library directory, as on Debian.
  mkdir -p "$rootfs/usr$(dirname "$interp")"
  ln -s "$libdir/$(basename "$interp")" "$rootfs/usr$interp"
  ln -s "usr$(dirname "$interp")" "$rootfs$(dirname "$interp")"
fi

objcopy --strip-debug "$binary" "$rootfs/usr/local/bin/trelvix"
install -m 0644 /etc/ssl/certs/ca-certificates.crt "$rootfs/etc/ssl/certs/ca-certificates.crt"
owned_write "$rootfs/etc/passwd" <<EOF
root:x:0:0:root:/root:/sbin/nologin
nonroot:x:$uid:$uid:nonroot:/home/nonroot:/sbin/nologin
EOF
owned_write "$rootfs/etc/group" <<EOF
root:x:0:
nonroot:x:$uid:
EOF
printf 'passwd: files\ngroup: files\nhosts: files dns\n' | owned_write "$rootfs/etc/nsswitch.conf"

# What the libraries are, for scanners: the host's distribution, and one status record per
# package with the fields that identify it (the whole package is not in the image, so its
# file lists, dependencies and sizes are left out). And the licence notices that come with them.
install -m 0644 "$(readlink -f /etc/os-release)" "$rootfs/etc/os-release"
mkdir -p "$rootfs/var/lib/dpkg/status.d"
for pkg in $(printf '%s\n' "${!packages[@]}" | sort); do
  dpkg-query -s "${packages[$pkg]}" |
    awk -F: '/^[^ ]/ { keep = $1 ~ /^(Package|Status|Priority|Section|Maintainer|Architecture|Multi-Arch|Source|Version|Homepage|Description)$/ } keep' |
    owned_write "$rootfs/var/lib/dpkg/status.d/$pkg"
  copyright=/usr/share/doc/$pkg/copyright
  [ -f "$copyright" ] || { echo "$pkg has no $copyright: its licence notice cannot be shipped" >&2; exit 1; }
  install -D -m 0644 "$(readlink -f "$copyright")" "$rootfs$copyright"
done
# A default ACL above IMAGE_DIR, which the kernel applies in place of the umask, and the umask
# itself would reach the image: ACL entries naming the build host's users, and modes that
# differ from machine to machine. The image's own modes, owners and times are set here instead:
# 0755 for directories and programs, 0644 for other files, all root's, but for /tmp and the
# data directory, 1777 as /tmp, so that a run with no volume there (or one that copies the
# directory, as a container engine's anonymous volume does) writes in it under any uid, the
# sticky bit keeping the controller's own directories in it to the controller; and the home of
# uid 65532, which is that user's. Each entry is changed through a descriptor opened without
# following a link, once it is known to be the directory or file of root's that this run made:
# a link found is never followed, and one where a mode is to be given ends the build.
/usr/bin/python3 - "$rootfs" "$epoch" "$uid" "IMAGE_DIR=$out" "set IMAGE_DIR to a new or empty directory of root's (such as /root/trelvix-image)" <<'PY'
import errno, os, stat, sys
top, epoch, uid, label, hint = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
# The entries with a mode or an owner of their own, and what each must be.
special = {"tmp": (0o1777, 0, stat.S_IFDIR), "var/lib/trelvix/data": (0o1777, 0, stat.S_IFDIR),
           "home/nonroot": (0o755, uid, stat.S_IFDIR), "usr/local/bin/trelvix": (0o755, 0, stat.S_IFREG)}
seen = set()
ns = epoch * 1_000_000_000

def refuse(rel, what):
    where = "rootfs/" + rel if rel else "rootfs"
    sys.exit(f"{label} is not used: its {where} is {what}, not the directory or file of root's that this run"
             f" made, so it was changed while the image was built; nothing was changed through it: {hint}")

def kind(mode):
    return ("a symbolic link" if stat.S_ISLNK(mode) else "a directory" if stat.S_ISDIR(mode)
            else "a regular file" if stat.S_ISREG(mode) else "neither a file nor a directory")

def check(rel, st):
    """Refuses an entry that is not what this run made, before anything below it is looked at."""
    if st.st_uid != 0:
        refuse(rel, f"{kind(st.st_mode)} owned by uid {st.st_uid}")
    if stat.S_ISREG(st.st_mode) and st.st_nlink != 1:
        refuse(rel, f"a file with {st.st_nlink} names")
    if rel in special and stat.S_IFMT(st.st_mode) != special[rel][2]:
        refuse(rel, kind(st.st_mode))

def settle(fd, rel, st):
    executable = stat.S_ISDIR(st.st_mode) or st.st_mode & 0o111
    mode, owner, _ = special.get(rel, (0o755 if executable else 0o644, 0, None))
    seen.add(rel)
    for name in ("system.posix_acl_access", "system.posix_acl_default"):
        try:
            os.removexattr(fd, name)
        except OSError as e:
            if e.errno not in (errno.ENODATA, errno.EOPNOTSUPP):
                raise
    os.fchown(fd, owner, owner)  # before the mode: a change of owner clears set-id bits
    os.fchmod(fd, mode)
    os.utime(fd, ns=(ns, ns))

def walk(dirfd, rel):
    for name in sorted(os.listdir(dirfd)):
        path = f"{rel}/{name}" if rel else name
        st = os.stat(name, dir_fd=dirfd, follow_symlinks=False)
        if stat.S_ISLNK(st.st_mode):
            if path in special or st.st_uid != 0:
                refuse(path, kind(st.st_mode) + ("" if st.st_uid == 0 else f" owned by uid {st.st_uid}"))
            os.chown(name, 0, 0, dir_fd=dirfd, follow_symlinks=False)
            os.utime(name, ns=(ns, ns), dir_fd=dirfd, follow_symlinks=False)
            continue
        if not stat.S_ISDIR(st.st_mode) and not stat.S_ISREG(st.st_mode):
            refuse(path, kind(st.st_mode))
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
        try:
            fd = os.open(name, flags | (os.O_DIRECTORY if stat.S_ISDIR(st.st_mode) else 0), dir_fd=dirfd)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
                refuse(path, "something other than it was a moment before")
            raise
        try:
            opened = os.fstat(fd)
            if (opened.st_dev, opened.st_ino) != (st.st_dev, st.st_ino):
                refuse(path, "something other than it was a moment before")
            check(path, opened)
            if stat.S_ISDIR(opened.st_mode):
                walk(fd, path)
            settle(fd, path, opened)
        finally:
            os.close(fd)

try:
    root = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
except OSError as e:
    refuse("", f"not a directory that can be opened ({e.strerror})")
opened = os.fstat(root)
check("", opened)
walk(root, "")
settle(root, "", opened)
missing = sorted(set(special) - seen)
if missing:
    refuse(missing[0], "missing")
PY

echo "== packing $name ($(wc -l <"$out/libraries.txt") shared libraries)"
tag=${name##*:}
umoci init --layout "$out/oci"
umoci new --image "$out/oci:$tag"
umoci insert --image "$out/oci:$tag" --history.created_by "scripts/build-image.sh" \
  --history.created "$created" "$rootfs" /
labels=(--config.label "org.opencontainers.image.created=$created"
  --config.label "org.opencontainers.image.version=$version")
[ -z "$revision" ] || labels+=(--config.label "org.opencontainers.image.revision=$revision")
[ -z "$source" ] || labels+=(--config.label "org.opencontainers.image.source=$source")
umoci config --image "$out/oci:$tag" --no-history --created "$created" "${labels[@]}" \
  --os linux --architecture "$(dpkg --print-architecture)" \
  --config.user "$uid:$uid" --config.workingdir / \
  --config.entrypoint /usr/local/bin/trelvix \
  --config.env PATH=/usr/local/bin:/usr/bin \
  --config.exposedports 8080/tcp --config.exposedports 8081/tcp \
  --config.volume /tmp --config.volume /var/lib/trelvix/data
umoci gc --layout "$out/oci"
skopeo --insecure-policy copy --quiet "oci:$out/oci:$tag" "docker-archive:$out/trelvix-image.tar:$name"

echo "== $out/trelvix-image.tar holds $name; load it with one of:"
echo "   kind load image-archive $out/trelvix-image.tar"
echo "   minikube image load $out/trelvix-image.tar"
echo "   podman load -i $out/trelvix-image.tar   (or docker load)"
