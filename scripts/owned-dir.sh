# The rule for a directory that a script empties or removes: dev-run.sh's DEV_DIR,
# build-image.sh's IMAGE_DIR and the build trees that test.sh removes with REMOVE_TREES=1.
# Sourced by those scripts, which run under `set -euo pipefail` from the repository root.
#
# A directory is a script's own only when the script made it: it then holds the script's mark,
# a regular file with no other name (a hard link may be someone's file), owned, like the
# directory, by the user who runs the script. A new or empty directory gets the mark; anything
# else that is not empty may be the user's (IMAGE_DIR=$HOME) and is refused before anything is
# removed or written. So is a directory that is or holds the repository, one with anything
# mounted inside it, and one that another run is using: a run holds a lock on a file in it
# that only its user can open, for as long as it runs.
#
# Its path must be one that no other user can change, as OpenSSH's StrictModes asks of a key
# file: every directory from / down to it, and every symbolic link on the way (followed link by
# link), is owned by root or the user, and no one else can write a directory on the way (group
# write, other write, an ACL entry that grants write), read as the controller reads a level
# above its data directory (controllers/orvel/files.cc). A directory that others can write is
# accepted on the way only with the sticky bit (/tmp), where no one else can rename or remove the
# entry below it, which must be root's or the user's. Group write is accepted only for the
# user's own private group (named as the user, the user's primary gid, no other member listed
# in any entry of that gid, as with umask 002): the kernel lets any process with the gid write, and a uid that no passwd
# line lists (LDAP without enumeration, a container's) can have any group. The directory itself
# may be written by no one else, sticky or not, nor may its default ACL let anyone else write
# what is made in it (a named user or group, its group or its other entry). Missing levels are
# made one at a time, with 0755 less the umask as the controller makes its own, none below a
# directory whose default ACL would let others write it, each checked before the next. Once the
# path is trusted, what it leads to stays the same, so the scripts use the path itself; every
# file they make in it is made anew.

# shellcheck source=scripts/runs.sh
. "$(dirname "${BASH_SOURCE[0]}")/runs.sh"

owned_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
owned_locks=()  # descriptors whose locks last until the script ends
owned_made=()   # the levels of a claimed path that this run made
# The mode of a level that the scripts make, as the controller gives its own: 0755 less the umask.
printf -v owned_dir_mode '%o' $((8#755 & ~8#$(umask)))

# What a path is, for the messages.
owned_kind() {
  if [ -L "$1" ]; then
    if [ -e "$1" ]; then echo "a symbolic link to $(owned_kind "$(realpath -- "$1")")"; else echo "a symbolic link to nothing"; fi
  elif [ -d "$1" ]; then echo "a directory"
  elif [ -f "$1" ]; then echo "a file"
  elif [ -p "$1" ]; then echo "a FIFO"
  elif [ -S "$1" ]; then echo "a socket"
  elif [ -b "$1" ] || [ -c "$1" ]; then echo "a device"
  else echo "neither a file nor a directory"
  fi
}

# "name (uid N)" of a user id.
owned_user() {
  local name
  name=$(getent passwd "$1" | cut -d: -f1) || true
  echo "${name:-a user without a name} (uid $1)"
}

# The reason at the end of a tool's error message ("...: Read-only file system").
owned_cause() {
  local line=${1%%$'\n'*}
  [ -n "$line" ] || line="no reason given"
  echo "${line##*: }"
}

owned_refuse() {
  echo "$owned_label $*" >&2
  exit 1
}

# "name (gid N)" of a group id.
owned_group() {
  local name
  name=$(getent group "$1" | cut -d: -f1) || true
  echo "${name:-a group without a name} (gid $1)"
}

owned_uid=$(id -u)
owned_name=$(id -un 2>/dev/null) || owned_name=
owned_primary=$(getent passwd "$owned_uid" | cut -d: -f4) || owned_primary=
# What to do about a path that another user can change; a run as root (sudo) trusts only root.
owned_safe="use a path that only you and root can change"
[ "$owned_uid" != 0 ] || owned_safe="use a path that only root can change"

# owned_private <gid>: whether the group is the running user's own private group: named as the
# user, the user's primary group, and no other user listed in any entry of that gid, as a member
# or by their primary group. Looking the gid up gives one entry, but initgroups gives a user every
# gid whose entries list them: a second line with the same gid (groupadd -o) counts as much. So
# both databases are read whole; where they cannot be listed (no enumeration: getent fails, or
# leaves out the user's own line or that entry) no one else can be ruled out. Who else has a
# gid cannot always be listed: a group without members listed may still be another uid's, so no
# other group counts as private. Status 2 for the user's own group where a database cannot be
# listed whole, owned_unlisted then naming it ("group" or "user").
owned_private() {
  local name gid members member uid groups users named='' own=''
  owned_unlisted=
  IFS=: read -r name _ gid _ < <(getent group "$1") || return 1
  [ -n "$owned_name" ] && [ "$name" = "$owned_name" ] && [ "$gid" = "$owned_primary" ] || return 1
  groups=$(getent group 2>/dev/null) || { owned_unlisted=group && return 2; }
  users=$(getent passwd 2>/dev/null) || users=
  while IFS=: read -r name _ gid members; do
    [ "$gid" = "$1" ] || continue
    [ "$name" != "$owned_name" ] || named=1
    IFS=, read -r -a members <<<"$members"
    for member in "${members[@]}"; do
      [ "$member" = root ] || [ "$member" = "$owned_name" ] || return 1
    done
  done <<<"$groups"
  [ -n "$named" ] || { owned_unlisted=group && return 2; }
  while IFS=: read -r name _ uid gid _; do
    [ "$uid" != "$owned_uid" ] || own=1
    [ "$gid" != "$1" ] || [ "$uid" = 0 ] || [ "$uid" = "$owned_uid" ] || return 1
  done <<<"$users"
  [ -n "$own" ] || { owned_unlisted=user && return 2; }
}

# owned_group_writer <gid> [<"new " for a default ACL's entry>]: prints the group as a writer
# unless it is the user's own private group: "group NAME (gid N), not your own private group",
# or why the user's own cannot count.
owned_group_writer() {
  local who status=0
  owned_private "$1" || status=$?
  [ "$status" != 0 ] || return 0
  who=$(owned_group "$1")
  [[ $who == "a group without"* ]] || who="group $who"
  if [ "$status" = 2 ]; then
    echo "${2:+new }$who, your primary group, but the $owned_unlisted database cannot be listed whole, so nobody else can be ruled out"
  else
    echo "${2:+new }$who, not your own private group"
  fi
}

# owned_writers <path> <mode> <gid> <the default ACL too: 0 or 1>: prints, one a line, who but
# root and the running user may write <path> ("every user", "group NAME (gid N)", "user NAME
# (uid N)", the last two also from its ACL), then who its default ACL lets write what is made in
# it ("new user ...", "new group ...", "new every user"). As the controller reads it
# (OtherWriters in controllers/orvel/files.cc): without an access ACL the group bits of the
# mode are the owning group's, whatever default ACL it has; with one they are its mask, without
# which no entry but the owner's writes. A default ACL grants nothing on the directory itself.
owned_writers() {
  local perm=$2 gid=$3 acl='' kind id
  ((8#$perm & 2)) && echo "every user"
  if ((8#$perm & 020)) || [ "$4" = 1 ]; then
    acl=$(ls -ld -- "$1") && acl=${acl:10:1}
  fi
  if [ "$acl" != + ]; then
    ! ((8#$perm & 020)) || owned_group_writer "$gid"
    return 0
  fi
  # The ACL's entries that grant write, as "[new] user|group ID".
  if [ ! -x /usr/bin/python3 ]; then
    echo "the users its ACL names (/usr/bin/python3, which reads it, is missing: run scripts/install-deps.sh)"
    return 0
  fi
  local new who
  while read -r kind id; do
    new=
    [[ $kind != new-* ]] || new="new "
    case $kind in
      user | new-user)
        [ "$id" = 0 ] || [ "$id" = "$owned_uid" ] && continue
        who=$(owned_user "$id")
        [[ $who == "a user without"* ]] || who="user $who"
        echo "$new$who" ;;
      new-other) echo "new every user" ;;
      group | new-group) owned_group_writer "$id" "$new" ;;
      *) echo "the users its ACL names (it cannot be read: $id)" ;;
    esac
  done < <(/usr/bin/python3 - "$1" "$gid" "$((8#$perm & 020))" <<'PY'
import errno, os, struct, sys
path, gid, mask_writes = sys.argv[1], int(sys.argv[2]), sys.argv[3] != "0"
for name, new in (("system.posix_acl_access", ""), ("system.posix_acl_default", "new-")):
    try:
        acl = os.getxattr(path, name, follow_symlinks=False)
    except OSError as e:
        if e.errno not in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
            print("unknown", os.strerror(e.errno))
        elif not new and mask_writes:
            print("group", gid)  # no access ACL: the group bits are the owning group's
        continue
    if len(acl) < 4 or (len(acl) - 4) % 8 or struct.unpack_from("<I", acl)[0] != 2:
        print("unknown", "an unknown format")
        continue
    entries = [struct.unpack_from("<HHI", acl, i) for i in range(4, len(acl), 8)]
    if new:  # the default ACL's own mask limits what is made in the directory
        mask_writes = all(perm & 2 for tag, perm, _ in entries if tag == 0x10)
    for tag, perm, id in entries:
        if perm & 2 and mask_writes and tag in (2, 4, 8):
            print(f"{new}{'user' if tag == 2 else 'group'}", gid if tag == 4 else id)
        # What is made in the directory takes the default ACL's other entry, which no mask
        # limits, in place of the umask (the access ACL's is the mode's, read as such).
        elif new and tag == 0x20 and perm & 2:
            print("new-other", "-")
PY
  )
  return 0
}

# owned_trusted <path> <make> [<mode>]: follows <path> from / (or the working directory) entry by
# entry and link by link, and refuses it unless each directory and link on the way is root's or
# the user's and no one else can write a directory on the way (sticky ones aside), nor the
# directory it leads to. With <make> 1 each missing entry is made with mkdir, the last one with
# <mode> when given, the others with 0755 less the umask (as the controller makes its levels, so
# that a umask of 002 gives no group write that this rule would refuse), and must then be a
# directory of the user's before the walk goes on: below a sticky directory another user can
# put a link in its place before it is made, and mkdir -p would follow it. With <make> 0 the
# first missing entry ends the walk.
owned_trusted() {
  local rest=$1 make=$2 mode=${3:-$owned_dir_mode} cur=/ part next hops=0 uid gid perm type writers stated=/ made err
  [[ $rest == /* ]] || rest=$(pwd -P)/$rest
  read -r uid gid perm < <(stat -c '%u %g %a' -- /)
  # What follows a level, for its refusal to name a default ACL where a level is made in it.
  local below=
  [ "$make" != 1 ] || below=$rest
  owned_trusted_dir / "$uid" "$gid" "$perm" "$below"
  while :; do
    while [[ $rest == /* ]]; do rest=${rest#/}; done
    [ -n "$rest" ] || break
    part=${rest%%/*}
    rest=${rest#"$part"}
    case $part in
      .) continue ;;
      ..) cur=${cur%/*} && cur=${cur:-/} && continue ;;
    esac
    next=${cur%/}/$part made=
    if [ ! -e "$next" ] && [ ! -L "$next" ]; then
      [ -x "$cur" ] ||
        owned_refuse "cannot be reached: you cannot search $cur on its path ($(stat -c 'mode %a, owned by %U' -- "$cur"));" \
          "$owned_hint"
      [ "$make" = 1 ] || return 0
      owned_parent_acl "$cur"
      # Made where nothing is: an entry that appeared meanwhile is looked at as any other.
      if [[ $rest =~ ^/*$ ]]; then
        err=$(mkdir -m "$mode" -- "$next" 2>&1) && made=1
      else
        err=$(mkdir -m "$owned_dir_mode" -- "$next" 2>&1) && made=1
      fi
      [ -n "$made" ] || [ -e "$next" ] || [ -L "$next" ] || owned_refuse "cannot be made ($(owned_cause "$err")); $owned_hint"
    fi
    uid='' type=''
    read -r uid gid perm type < <(stat -c '%u %g %a %F' -- "$next" 2>/dev/null) || true
    [ -n "$type" ] ||
      owned_refuse "is not used: on its path, $next went away while it was looked at; $(owned_untouched):" \
        "$owned_path_hint"
    if [ -n "$made" ] && { [ "$type" != directory ] || [ "$uid" != "$owned_uid" ]; }; then
      owned_refuse "is not used: on its path, $next, which this run made, is now $(owned_kind "$next") of" \
        "$(owned_user "$uid"); $(owned_untouched): $owned_path_hint"
    fi
    [ -z "$made" ] || owned_made+=("$next")
    if [ "$type" = "symbolic link" ]; then
      [ "$uid" = 0 ] || [ "$uid" = "$owned_uid" ] ||
        owned_refuse "is not used: on its path, $next (a symbolic link) is owned by $(owned_user "$uid")," \
          "not by you or root, and that user could change where it leads; $(owned_untouched):" \
          "$owned_path_hint"
      ((++hops <= 40)) || owned_refuse "cannot be reached: too many symbolic links on its path; $owned_hint"
      part=$(readlink -- "$next")
      [[ $part != /* ]] || cur=/
      rest=$part/$rest
      continue
    fi
    if [ "$type" != directory ]; then
      [[ $rest =~ ^/*$ ]] && return 0  # the last entry: the caller says what it is
      owned_refuse "cannot be reached: $next on its path is not a directory (it is $(owned_kind "$next")); $owned_hint"
    fi
    cur=$next stated=$next
    [ "$make" != 1 ] || below=$rest
    [[ $rest =~ ^/*$ ]] || owned_trusted_dir "$cur" "$uid" "$gid" "$perm" "$below"
  done
  # The directory itself: no one else may write it, sticky or not.
  [ -d "$cur" ] || return 0
  [ "$stated" = "$cur" ] || read -r gid perm < <(stat -c '%g %a' -- "$cur")
  writers=$(owned_writers "$cur" "$perm" "$gid" 1)
  [ -n "$writers" ] || return 0
  local now later
  now=$(grep -v '^new ' <<<"$writers") || true
  later=$(sed -n 's/^new //p' <<<"$writers")
  # One remedy for every writer named, so that following it is enough.
  local fix=g-w
  if [[ $now == "every user"* ]]; then
    fix=o-w
    [[ $now != *$'\n'* ]] || fix=go-w
  fi
  if [ -z "$later" ]; then
    owned_refuse "is writable by $(owned_list "$now") (mode $perm), who could plant links in it: chmod $fix it," \
      "or $owned_hint"
  fi
  # A default ACL comes from the directory above it as often as not: a new directory beside it
  # would have it too.
  if [ -n "$now" ]; then
    owned_refuse "is not used: it is writable by $(owned_list "$now") (mode $perm), and its default ACL lets" \
      "$(owned_list "$later") write what is made in it, who could plant links there: remove the default ACL" \
      "and the write (setfacl -k $cur, from the package acl, and chmod $fix $cur), or $owned_path_hint"
  fi
  owned_refuse "is not used: its default ACL lets $(owned_list "$later") write what is made in it, who could" \
    "plant links there: remove it (setfacl -k $cur, from the package acl), or $owned_path_hint"
}

# owned_parent_acl <dir>: refuses to make anything in <dir> when its default ACL lets anyone
# else write what is made there: a new directory takes it as its own ACL and its default, so
# that it, and all that is made in it, would be writable by them.
owned_parent_acl() {
  local gid perm later
  read -r gid perm < <(stat -c '%g %a' -- "$1")
  later=$(owned_writers "$1" "$perm" "$gid" 1 | sed -n 's/^new //p')
  local left="nothing was made"
  ((${#owned_made[@]} == 0)) || left=$(owned_untouched)
  [ -z "$later" ] ||
    owned_refuse "is not used: on its path, $1 has a default ACL that lets $(owned_list "$later") write what is" \
      "made in it, who could plant links there; $left: remove it (setfacl -k $1, from the package" \
      "acl), or $owned_path_hint"
}

# Lines joined with ", ".
owned_list() {
  local lines
  mapfile -t lines <<<"$1"
  printf -v lines '%s, ' "${lines[@]}"
  echo "${lines%, }"
}

# owned_trusted_dir <dir> <uid> <gid> <mode> [<the rest of the path below it>]: refuses a
# directory on the way that another user owns or that others can write without the sticky bit,
# as the controller refuses a level above its data directory. Where the entry that follows is
# missing, and so to be made in it, the refusal names a default ACL that lets others write too,
# so that its remedy is enough for the next run.
owned_trusted_dir() {
  local uid=$2 gid=$3 perm=$4 writers
  [ "$uid" = 0 ] || [ "$uid" = "$owned_uid" ] ||
    owned_refuse "is not used: on its path, $1 is owned by $(owned_user "$uid"), not by you or root, and" \
      "that user could replace what follows it; $(owned_untouched):" \
      "$owned_path_hint"
  ((8#$perm & 01000)) && return 0  # sticky: no one else renames or removes the entry below
  ((8#$perm & 022)) || return 0
  # Its default ACL counts only where a level is made in it (owned_parent_acl).
  writers=$(owned_writers "$1" "$perm" "$gid" 0 | grep -v '^new ') || true
  [ -n "$writers" ] || return 0
  local fix="chmod g-w $1" next=${5:-} later='' also=''
  if [[ $writers == "every user"* ]]; then
    # One remedy for every writer named, so that following it is enough.
    fix="chmod o-w $1 (or chmod +t $1, as /tmp)"
    [[ $writers != *$'\n'* ]] || fix="chmod go-w $1 (or chmod +t $1, as /tmp)"
  fi
  while [[ $next == /* ]]; do next=${next#/}; done
  next=${next%%/*}
  if [ -n "$next" ] && [ "$next" != . ] && [ "$next" != .. ] && [ ! -e "${1%/}/$next" ] && [ ! -L "${1%/}/$next" ]; then
    later=$(owned_writers "$1" "$perm" "$gid" 1 | sed -n 's/^new //p')
  fi
  if [ -n "$later" ]; then
    also=", and its default ACL lets $(owned_list "$later") write what is made in it, where ${1%/}/$next is to be made"
    fix="$fix and setfacl -k $1 (from the package acl)"
  fi
  owned_refuse "is not used: on its path, $1 is writable by $(owned_list "$writers") (mode $perm, no sticky" \
    "bit), who could replace what follows it$also; $(owned_untouched): $fix, or $owned_path_hint"
}

# What a refusal leaves: nothing, or the levels of the path that this run made, empty.
owned_untouched() {
  if ((${#owned_made[@]} == 0)); then
    echo "nothing was removed or written"
  elif ((${#owned_made[@]} == 1)); then
    echo "nothing was removed or written but the empty directory ${owned_made[0]}, which this run made"
  else
    echo "nothing was removed or written but the empty directories $(owned_list "$(printf '%s\n' "${owned_made[@]}")")," \
      "which this run made"
  fi
}

# owned_claim <label> <dir> <mark> <script> <hint> [<mode> [<path hint>]]
# Makes <dir> the running script's own, or ends the script with one message that starts with
# <label> (DEV_DIR=/x), names the cause and ends with <hint>, what to do. <mark> is the name of
# the mark, <script> the script that leaves it. With <mode> (700) a new directory is made with
# that mode and an existing one must have it. <path hint> is what to do when the path is
# refused, where a new directory beside it would be refused too (by default, to use another
# path, or <hint>). Nothing in <dir> is removed here.
owned_claim() {
  owned_label=$1 owned_hint=$5 owned_mark=$3 owned_path_hint=${7:-"$owned_safe, or $5"}
  local dir=$2 script=$4 mode=${6:-} mark=$2/$3 err real perm content lock fd
  [[ $dir != -* ]] ||
    owned_refuse "starts with \"-\", as an option does: name it ./$dir if that directory is meant, or $owned_hint"
  if [ -L "$dir" ] && [ ! -e "$dir" ]; then
    # Nothing is made through a link that leads nowhere: it is not the directory named.
    owned_trusted "$dir" 0
    owned_refuse "is not a directory (it is a symbolic link to nothing); $owned_hint"
  fi
  owned_trusted "$dir" 1 "$mode"
  [ -d "$dir" ] || owned_refuse "is not a directory (it is $(owned_kind "$dir")); $owned_hint"
  real=$(realpath -e -- "$dir")
  real=${real%/}
  case $owned_repo/ in
    "$real"/*) owned_refuse "is or holds the repository ($owned_repo), which is never emptied; $owned_hint" ;;
  esac
  if [[ $real == "$owned_repo"/* ]] && err=$(git -C "$owned_repo" ls-files -- "$real" 2>/dev/null | head -n 1) &&
    [ -n "$err" ]; then
    owned_refuse "holds files of the repository (such as $err), which are never removed; $owned_hint"
  fi
  owned_mine "$dir" ""
  perm=$(stat -L -c %a -- "$dir")
  if [ -n "$mode" ] && [ "$perm" != "$mode" ]; then
    owned_refuse "has mode $perm, not $mode as it was made: chmod $mode it, or $owned_hint"
  fi
  # (A read-only file system is said when the mark or the lock file cannot be written.)
  [ -r "$dir" ] && [ -x "$dir" ] && { [ "$owned_uid" = 0 ] || ((8#$perm & 0200)); } ||
    owned_refuse "cannot be emptied: you cannot list, write or enter it (mode $perm): chmod u+rwx it, or $owned_hint"
  # A run makes the mark before any other file: a directory that was not empty before the mark
  # was looked for is not one that another run is making at this moment.
  content=$(find "$dir/" -mindepth 1 -maxdepth 1 -print -quit)
  if [ ! -e "$mark" ] && [ ! -L "$mark" ]; then
    [ -z "$content" ] ||
      owned_refuse "is not empty and was not made by $script (it has no $owned_mark); $owned_hint"
    if ! err=$( (set -C && echo "made by scripts/$script, which empties or removes this directory" >"$mark") 2>&1) &&
      [ ! -e "$mark" ]; then
      owned_refuse "cannot be written ($(owned_cause "$err")); $owned_hint"
    fi
  fi
  owned_file "$mark" "the mark that $script leaves" "$owned_hint"
  # The lock is on a file that only the user can open, so that no other user can hold it; it
  # lasts as long as the script and is not waited for.
  lock=$mark.lock
  if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
    err=$(lock_make "$lock") || owned_refuse "cannot be written ($(owned_cause "$err")); $owned_hint"
  fi
  owned_file "$lock" "the lock file that $script makes" "remove it (rm -r $lock), or $owned_hint" made
  perm=$(stat -c %a -- "$lock")
  ((8#$perm & 077)) &&
    owned_refuse "is not used: its $owned_mark.lock has mode $perm, and other users may have opened it to hold" \
      "its lock: remove it (rm $lock) when no run of $script is using the directory, or $owned_hint"
  exec {fd}<"$lock"
  flock -n -x "$fd" || owned_held "$lock" "$script"
  owned_unmounted "$dir" used
  owned_locks+=("$fd")
}

# owned_file <file> <what it is> <what to do> [made]: refuses the mark or the lock file unless
# it is a regular file of the user's with no other name (a hard link may be someone's file); with
# "made", a lock file that lock_make makes, the temporary it is made from is not counted.
owned_file() {
  local links
  [ -f "$1" ] && [ ! -L "$1" ] ||
    owned_refuse "is not used: its ${1##*/} is not a regular file (it is $(owned_kind "$1")), so it is not" \
      "$2; $3"
  if [ -n "${4:-}" ]; then links=$(lock_names "$1"); else links=$(stat -c %h -- "$1"); fi
  [ "$links" = 1 ] ||
    owned_refuse "is not used: its ${1##*/} is not a regular file of its own (it has $links hard links)," \
      "so it is not $2; $3"
  owned_mine "$1" "is not used: its ${1##*/} "
}

# owned_held <lock file> <script>: refuses a directory whose lock another process holds, naming
# the processes that have the lock file open (a run and the children that share its descriptor
# count once); builtins only while looking, so that no child of this shell is counted.
owned_held() {
  local fd pid ppid line args ids=() names=() run='' stopped=() cont=() kill
  local -A holders=()
  for fd in /proc/[0-9]*/fd/*; do
    [ "$fd" -ef "$1" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || holders[$pid]=1
  done
  for pid in "${!holders[@]}"; do
    read -r line 2>/dev/null </proc/"$pid"/stat || continue
    read -r _ ppid _ <<<"${line##*) }"
    [ -z "${holders[$ppid]:-}" ] || continue
    mapfile -d '' args 2>/dev/null </proc/"$pid"/cmdline || continue
    ids+=("$pid")
    kill=$(stopped_target "$pid")
    if [[ " ${args[*]:0:3} " == *[/\ ]"$2 "* ]]; then
      names+=("$pid (a run of $2${kill:+, stopped})") run=$pid
    else
      line=${args[*]:0:3}
      line=${line//[$'\n\t']/ }
      ((${#line} <= 60)) || line="${line:0:57}..."
      names+=("$pid ($line${kill:+, stopped})")
    fi
    [ -z "$kill" ] || { stopped+=("$pid") cont+=("$kill"); }
  done
  if ((${#ids[@]} == 1)) && [ -n "$run" ]; then
    if ((${#stopped[@]})); then
      kill=${cont[0]}
      owned_refuse "is in use by another run of $2 (process id $run), which is stopped$(stopped_how "$kill"):" \
        "$(stopped_advice "$kill"); or $owned_hint"
    fi
    owned_refuse "is in use by another run of $2 (process id $run): stop it (kill $run) or wait for it to end," \
      "or $owned_hint"
  elif ((${#ids[@]})); then
    printf -v line '%s, ' "${names[@]}"
    kill="kill ${ids[*]}"
    # A stopped process acts on its SIGTERM once it goes on.
    ((${#stopped[@]} == 0)) || kill+="; kill -CONT ${stopped[*]}"
    owned_refuse "is in use: processes hold the lock of a run of $2 ($1): ${line%, }; stop them" \
      "($kill) or wait for them to end, or $owned_hint"
  fi
  owned_refuse "is in use: a process that you cannot see holds its lock ($1); root can find it" \
    "(fuser -v $1), or $owned_hint"
}

# owned_mine <path> <its name in the message>: refuses a path another user owns, or a link
# another user made to it.
owned_mine() {
  local uid
  for uid in $(stat -c %u -- "$1") $(stat -L -c %u -- "$1"); do
    [ "$uid" = "$owned_uid" ] ||
    owned_refuse "${2}is owned by $(owned_user "$uid"), not by you, $(owned_user "$owned_uid"):" \
      "$(owned_untouched); $owned_hint"
  done
}

# Prints each mount point below directory $1 (not $1 itself) with its file system type.
# rm --one-file-system only skips other devices below its argument: it empties an argument
# that is a mount point, and a bind mount of the same file system looks like any directory.
owned_mounts_inside() {
  local real fields point i
  real=$(realpath -e -- "$1" && echo .)
  real=${real%$'\n.'}
  while read -r -a fields; do
    # Spaces, tabs, newlines and backslashes in the mount point are written as \ooo.
    printf -v point '%b' "${fields[4]//\\/\\0}"
    [[ $point == "${real%/}/"?* ]] || continue
    for ((i = 6; i < ${#fields[@]}; i++)); do [ "${fields[i]}" != - ] || break; done
    printf '  %s (%s)\n' "$point" "${fields[i + 1]:-unknown type}"
  done </proc/self/mountinfo
}

# owned_unmounted <dir> <used or removed>: refuses a directory with anything mounted inside.
owned_unmounted() {
  local mounted it=it
  [ -r /proc/self/mountinfo ] ||
    owned_refuse "is not $2: without /proc/self/mountinfo the script cannot tell whether" \
      "anything is mounted inside it, whose files it would delete; $owned_hint"
  mounted=$(owned_mounts_inside "$1")
  [ -z "$mounted" ] && return
  [[ $mounted != *$'\n'* ]] || it=them
  owned_refuse "is not $2: something is mounted inside it, and emptying or removing it would delete" \
    "the mounted files:"$'\n'"$mounted"$'\n'"unmount $it (umount PATH) or $owned_hint; nothing was removed"
}

# owned_unlocked <command>...: runs the command without the locks of this run, in place of the
# shell that calls it: as `owned_unlocked command &` or `(owned_unlocked command)`.
owned_unlocked() {
  local fd
  for fd in "${owned_locks[@]}"; do exec {fd}<&-; done
  exec "$@"
}

# owned_rm <what> <rm's arguments>...: rm -rf, and a refusal that says what to do when a file
# cannot be removed.
owned_rm() {
  local what=$1 err line path cause fix
  shift
  err=$("$@" 2>&1) && return 0
  line=${err%%$'\n'*}
  [[ $line == *"cannot remove "* ]] || owned_refuse "cannot be $what ($line); $owned_hint"
  cause=$(owned_cause "$line")
  path=${line#*cannot remove }
  path=${path%": $cause"}
  path=${path#[\'\"]} path=${path%[\'\"]}
  case $cause in
    "Operation not permitted")
      fix="it or its directory has the immutable or append-only attribute (lsattr -d shows it): chattr -i -a it and run again, or " ;;
    "Permission denied") fix="you may not change its directory: chmod u+rwx that directory and run again, or " ;;
    "Read-only file system") fix="its file system is mounted read-only: mount it read-write, or " ;;
    *) fix= ;;
  esac
  owned_refuse "cannot be $what: $path cannot be removed ($cause); $fix$owned_hint"
}

# owned_empty <dir>: removes all in a claimed directory but the mark and the lock file;
# a symbolic link is removed itself, never what it points to.
owned_empty() {
  owned_rm emptied find "$1/" -mindepth 1 -maxdepth 1 ! -name "$owned_mark" ! -name "$owned_mark.lock" \
    -exec rm -rf --one-file-system -- {} +
}

# owned_remove <dir>: removes a claimed directory.
owned_remove() {
  owned_unmounted "$1" removed
  owned_rm removed rm -rf --one-file-system -- "$1"
}

# owned_create <file>: creates a file in a claimed directory, where nothing may be, and opens it
# for writing on a descriptor, stored in owned_fd: never through a name that was already there
# (noclobber alone would open a FIFO or a device).
owned_create() {
  local clobber=+C opened=0
  if [ -e "$1" ] || [ -L "$1" ]; then
    owned_refuse "holds $1 ($(owned_kind "$1")), which appeared after it was emptied; nothing was" \
      "written through it; $owned_hint"
  fi
  [[ $- != *C* ]] || clobber=-C
  set -C
  { exec {owned_fd}>"$1" && opened=1; } 2>/dev/null || true
  set $clobber
  [ "$opened" = 1 ] || owned_refuse "cannot be written ($1 cannot be made); $owned_hint"
}

# owned_write <file>: writes standard input to a new file, as owned_create makes it.
owned_write() {
  owned_create "$1"
  cat >&"$owned_fd"
  exec {owned_fd}>&-
}
