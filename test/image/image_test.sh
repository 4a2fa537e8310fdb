#!/usr/bin/env bash
# Builds the image with scripts/build-image.sh, loads the exported archive back with skopeo
# and umoci (not the build's own files), and runs the binary from the unpacked root file
# system: as uid 65532, on a read-only root, in a chroot, so that nothing outside the image
# can be loaded. Checks its labels, its package records (read by dpkg-query) and licence
# notices against the build host, that a second build, with only the programs the
# Dockerfile's build stage has, gives the same image, and that the Dockerfile makes the same.
# Then runs it as deploy/deployment.yaml does under each uid and group of a table, against
# trelvix-devserver (cluster_rows.py).
# Mount namespaces and chroot need root, and the packing umoci and skopeo: without them
# the test is skipped (77).
#   image_test.sh <source dir> <trelvix binary> <trelvix-devserver binary>
set -euo pipefail
src=$1
binary=$2
devserver=$3
if [ "$(id -u)" != 0 ]; then
  echo "skipped: unshare --mount and chroot need root"
  exit 77
fi
for tool in umoci skopeo; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps.sh installs it)"; exit 77; }
done
chroot=$(command -v chroot)
work=$(mktemp -d /tmp/trelvix-image-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export SOURCE_DATE_EPOCH=1700000000 IMAGE_SOURCE=https://trelvix.invalid/source TRELVIX_BINARY=$binary
IMAGE_DIR=$work/out "$src/scripts/build-image.sh"
# The second below a default ACL that lets another user read, and under umask 077: neither
# reaches the image. It sees only the programs of the Dockerfile's build stage.
mkdir "$work/acl"
. "$src/test/scripts/lib.sh"
set_acl "$work/acl" default 65534 5
# --view is started in a mount namespace of the test's, where none of its mounts may be left
# once it has returned: it mounts in one of its own. The build inside it writes down what it
# saw mounted, to show that it ran with the view.
bin_mounts() { awk '$5 ~ /^\/usr(\/local)?\/s?bin$/ { print $5, $9 }' /proc/self/mountinfo | sort; }
view_build() {
  local before after
  before=$(bin_mounts)
  /usr/bin/python3 "$src/test/image/stage_programs.py" --view "$src" -- /bin/sh -c \
    'cat /proc/self/mountinfo >"$1" && exec "$2" >/dev/null' _ "$work/view-mounts" "$src/scripts/build-image.sh" ||
    fail "the build with the build stage's programs alone"
  after=$(bin_mounts)
  [ "$after" = "$before" ] || fail "--view left mounts where it was started: $(diff <(echo "$before") <(echo "$after"))"
}
(umask 077 && IMAGE_DIR=$work/acl/again unshare --mount --propagation private -- \
  /bin/bash -c "set -euo pipefail; $(declare -f fail bin_mounts view_build); src=\$1 work=\$2 view_build" _ "$src" "$work") ||
  exit 1
awk '$5 == "/usr/bin" && $9 == "overlay" { found = 1 } END { exit !found }' "$work/view-mounts" ||
  fail "the build with the build stage's programs alone did not run with them: no overlay on /usr/bin"
# What differs between the two root file systems, for the failure.
tree_of() { (cd "$1/rootfs" && find . -printf '%p %y %m %U:%G %T@ %l\n' -type f -exec md5sum {} + | sort); }
for f in oci/index.json trelvix-image.tar; do
  cmp -s "$work/out/$f" "$work/acl/again/$f" ||
    fail "two builds of one binary differ in $f: $(diff <(tree_of "$work/out") <(tree_of "$work/acl/again") | head -20;
      diff "$work/out/libraries.txt" "$work/acl/again/libraries.txt")"
done

# What a cluster would get: the archive, read by other tools.
skopeo --insecure-policy copy --quiet "docker-archive:$work/out/trelvix-image.tar" "oci:$work/check:latest"
umoci unpack --image "$work/check:latest" "$work/bundle" >/dev/null
rootfs=$work/bundle/rootfs

/usr/bin/python3 - "$work/bundle/config.json" <<'PY' || fail "image configuration"
import json, sys
c = json.load(open(sys.argv[1]))
p = c["process"]
assert p["user"]["uid"] == 65532 and p["user"]["gid"] == 65532, p["user"]
assert p["args"][0] == "/usr/local/bin/trelvix", p["args"]
PY

revision=$(git -C "$src" rev-parse HEAD 2>/dev/null || true)
skopeo inspect --config "oci:$work/check:latest" >"$work/config.json"
/usr/bin/python3 - "$work/config.json" "$("$binary" version)" "$revision" <<'PY' || fail "image labels"
import json, sys
c = json.load(open(sys.argv[1]))
want = {
    "org.opencontainers.image.created": "2023-11-14T22:13:20Z",
    "org.opencontainers.image.version": sys.argv[2].removeprefix("trelvix version "),
    "org.opencontainers.image.source": "https://trelvix.invalid/source",
}
if sys.argv[3]:
    want["org.opencontainers.image.revision"] = sys.argv[3]
assert c["config"].get("Labels") == want, (c["config"].get("Labels"), want)
assert c["created"] == want["org.opencontainers.image.created"], c["created"]
assert all(h["created"] == c["created"] for h in c["history"]), c["history"]
PY

# One package record and copyright file per package a library comes from, as dpkg on the
# build host knows them; dpkg-query itself reads the records.
packages=$(awk '$3 != "?" { print $3 }' "$work/out/libraries.txt" | sort -u)
[ -n "$packages" ] || fail "no packages in libraries.txt"
mkdir -p "$work/dpkg"
for f in "$rootfs"/var/lib/dpkg/status.d/*; do cat "$f"; echo; done >"$work/dpkg/status"
format='${Package} ${Version} ${Architecture} ${Source} ${db:Status-Abbrev}\n'
got=$(dpkg-query --admindir="$work/dpkg" -W -f="$format" 2>"$work/dpkg.err" | sort)
[ ! -s "$work/dpkg.err" ] || fail "dpkg-query on the image's records: $(cat "$work/dpkg.err")"
arch=$(dpkg --print-architecture)
want=$(for pkg in $packages; do
  dpkg-query -W -f="$format" "$pkg:$arch" 2>/dev/null || dpkg-query -W -f="$format" "$pkg"
done | sort)
[ "$got" = "$want" ] || fail "package records: $(diff <(echo "$want") <(echo "$got"))"
for pkg in $packages; do
  cmp -s "/usr/share/doc/$pkg/copyright" "$rootfs/usr/share/doc/$pkg/copyright" ||
    fail "no or another copyright file for $pkg"
done
cmp -s /etc/os-release "$rootfs/etc/os-release" || fail "/etc/os-release is not the build host's"

# Runs a command line in the image: its own mount namespace, the root bound read-only.
in_image() {
  unshare --mount --fork /bin/sh -c '
    root=$1; shift
    mount --bind "$root" "$root" && mount -o remount,bind,ro "$root" &&
    exec env -i "$@"' sh "$rootfs" "$@"
}
run() { in_image "$chroot" --userspec=65532:65532 "$rootfs" "$@"; }

help=$(run /usr/local/bin/trelvix --help) || fail "trelvix --help in the image"
grep -q "^Usage:" <<<"$help" || fail "no usage in: $help"
want=$("$binary" version)
got=$(run /usr/local/bin/trelvix version) || fail "trelvix version in the image"
[ "$got" = "$want" ] || fail "version in the image: $got, want $want"

# The root really is read-only where the binary runs.
if in_image /bin/sh -c "/usr/bin/touch '$rootfs/written'" 2>/dev/null; then fail "the image root was writable"; fi

# Every object the loader initialised comes from the image, and every library the image
# carries was loaded: exactly what the binary needs. The loader reports for env and chroot
# (with its user lookup) first: the binary's report starts where its path first appears.
loaded=$(in_image LD_DEBUG=files "$chroot" --userspec=65532:65532 "$rootfs" /usr/local/bin/trelvix version 2>&1 \
  >/dev/null | sed -n '\|/usr/local/bin/trelvix|,$p' |
  sed -n 's/^ *[0-9]*:[[:space:]]*calling init: \(\/.*\)$/\1/p' | sort -u)
[ -n "$loaded" ] || fail "the loader reported nothing"
for path in $loaded; do
  [ -e "$rootfs$path" ] || fail "loaded $path, which is not in the image"
done
libdir=$(dirname "$(sed -n 1p <<<"$(grep '/libc\.so' <<<"$loaded")")")
for lib in "$rootfs$libdir"/*.so*; do
  name=$(basename "$lib")
  case $name in ld-linux*) continue ;; esac
  grep -q "/$name\$" <<<"$loaded" || fail "the image carries $name, which is never loaded"
done

# The Dockerfile makes the same image from its build stage's run of build-image.sh: its last
# stage is that root on scratch, with this image's configuration, and the labels from build
# arguments (the version defaulting to the build's own). Its check of SOURCE is run here too.
/usr/bin/python3 - "$src" "$work/config.json" <<'PY' || fail "the Dockerfile and the image differ"
import json, re, shlex, subprocess, sys
src, config = sys.argv[1], json.load(open(sys.argv[2]))["config"]
text = re.sub(r"\\\n", " ", open(src + "/Dockerfile").read())
stages = []
for line in text.splitlines():
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    op, _, rest = line.partition(" ")
    if op.upper() == "FROM":
        stages.append([])
    stages[-1].append((op.upper(), rest.strip()))
build, final = stages[0], stages[-1]
assert len(stages) == 2, "two stages: build and the image"
assert final[0] == ("FROM", "scratch"), final[0]
def only(stage, op):
    found = [rest for o, rest in stage if o == op]
    assert len(found) == 1, (op, found)
    return found[0]
runs = " ".join(rest for o, rest in build if o == "RUN")
assert "IMAGE_DIR=/image" in runs and "scripts/build-image.sh" in runs, runs
assert only(final, "COPY") == "--from=build /image/rootfs/ /", only(final, "COPY")

assert json.loads(only(final, "ENTRYPOINT")) == config["Entrypoint"], only(final, "ENTRYPOINT")
assert only(final, "USER") == config["User"], only(final, "USER")
assert only(final, "WORKDIR") == config["WorkingDir"], only(final, "WORKDIR")
assert [only(final, "ENV")] == config["Env"], (only(final, "ENV"), config["Env"])
assert set(only(final, "EXPOSE").split()) == set(config["ExposedPorts"]), only(final, "EXPOSE")
assert set(json.loads(only(final, "VOLUME"))) == set(config["Volumes"]), only(final, "VOLUME")

labels = dict(w.split("=", 1) for w in shlex.split(only(final, "LABEL")))
want = {k: v for k, v in config["Labels"].items() if k != "org.opencontainers.image.created"}
arg_of = {"version": "$VERSION", "revision": "$REVISION", "source": "$SOURCE"}
assert labels == {"org.opencontainers.image." + k: v for k, v in arg_of.items()}, labels
assert set(want) <= set(labels), (want, labels)
cmake = open(src + "/version/CMakeLists.txt").read()
version = re.search(r'set\(TRELVIX_BUILD_VERSION "([^"]*)"', cmake).group(1)
for stage in stages:
    assert ("ARG", "VERSION=" + version) in stage, ("ARG VERSION", version)
assert '-DTRELVIX_BUILD_VERSION="$VERSION"' in runs, runs

check = re.search(r"bash -c '([^']*)'", runs).group(1)
for value, ok in [("", True), ("https://example.org/org/repo", True),
                  ("https://user:secret@example.org/org/repo", False),
                  ("https://example.org/org/repo?token=x", False),
                  ("git@example.org:org/repo.git", False), ("/srv/repo", False)]:
    r = subprocess.run(["bash", "-c", check], cwd=src, env={"PATH": "/usr/bin:/bin", "SOURCE": value},
                       capture_output=True, text=True)
    assert (r.returncode == 0) == ok, (value, r.returncode, r.stderr)
    assert "secret" not in r.stderr, r.stderr
PY

# As a pod of deploy/deployment.yaml, under each uid and group of the table.
unshare --net /usr/bin/python3 "$src/test/image/cluster_rows.py" "$src" "$rootfs" "$devserver" "$work/rows" ||
  fail "the image as the Deployment runs it"
echo "ok: $(wc -l <<<"$loaded") objects loaded, all from the image"
