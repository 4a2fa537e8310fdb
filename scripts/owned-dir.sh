# The rule for a directory that a script empties or removes: dev-run.sh's DEV_DIR,
# build-image.sh's IMAGE_DIR and the build trees that test.sh removes with REMOVE_TREES=1.
# Sourced by those scripts, which run under `set -euo pipefail` from the repository root.
#
# A directory is a script's own only when the script made it: it then holds the script's mark,
# a regular file with no other name (a hard link may be someone's file), owned, like the
# directory, by the user who runs the script. A new or empty directory gets the mark; anything
# else that is not empty may be the user's (IMAGE_DIR=$HOME) and is refused before anything is
# removed or written. So is a directory that is or holds the repository, one owned by another
# user or writable by every user (either could plant links in it after it was emptied), one
# with anything mounted inside it, and one that another run is using: a run holds a lock on
# the directory for as long as it runs.

owned_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
owned_locks=()  # descriptors whose locks last until the script ends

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

# owned_claim <label> <dir> <mark> <script> <hint> [<mode>]
# Makes <dir> the running script's own, or ends the script with one message that starts with
# <label> (DEV_DIR=/x), names the cause and ends with <hint>, what to do. <mark> is the name of
# the mark, <script> the script that leaves it. With <mode> (700) a new directory is made with
# that mode and an existing one must have it. Nothing in <dir> is removed here.
owned_claim() {
  owned_label=$1 owned_hint=$5 owned_mark=$3
  local dir=$2 script=$4 mode=${6:-} mark=$2/$3 err real perm content links serial lock pid
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    [ -d "$dir" ] || owned_refuse "is not a directory (it is $(owned_kind "$dir")); $owned_hint"
  elif ! err=$(mkdir -p ${mode:+-m "$mode"} -- "$dir" 2>&1); then
    owned_refuse "cannot be made ($(owned_cause "$err")); $owned_hint"
  fi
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
  elif ((8#$perm & 2)); then
    owned_refuse "is writable by every user (mode $perm), who could plant links in it: chmod o-w it, or $owned_hint"
  fi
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
  [ -f "$mark" ] && [ ! -L "$mark" ] ||
    owned_refuse "is not used: its $owned_mark is not a regular file (it is $(owned_kind "$mark")), so it" \
      "is not the mark that $script leaves; $owned_hint"
  links=$(stat -c %h -- "$mark")
  [ "$links" = 1 ] ||
    owned_refuse "is not used: its $owned_mark is not a regular file of its own (it has $links hard links)," \
      "so it is not the mark that $script leaves; $owned_hint"
  owned_mine "$mark" "is not used: its $owned_mark "
  # The lock lasts as long as the script; the process id beside it names the run that holds it.
  # Runs take the lock one at a time under a short lock on the mark, so that a run that finds
  # the directory locked reads the id that the holder wrote.
  exec {serial}<"$mark"
  flock -x "$serial"
  exec {lock}<"$dir"
  if ! flock -n -x "$lock"; then
    pid=$(cat -- "$mark.pid" 2>/dev/null) || true
    owned_refuse "is in use by another run of $script (process id ${pid:-unknown}): stop it" \
      "(kill ${pid:-PID}) or wait for it to end, or $owned_hint"
  fi
  owned_unmounted "$dir" used
  if ! err=$( (rm -f -- "$mark.pid" && set -C && echo $$ >"$mark.pid") 2>&1); then
    owned_refuse "cannot be written ($(owned_cause "$err")); $owned_hint"
  fi
  exec {serial}<&-
  owned_locks+=("$lock")
}

# owned_mine <path> <its name in the message>: refuses a path another user owns, or a link
# another user made to it.
owned_mine() {
  local uid
  for uid in $(stat -c %u -- "$1") $(stat -L -c %u -- "$1"); do
    [ "$uid" = "$(id -u)" ] ||
    owned_refuse "${2}is owned by $(owned_user "$uid"), not by you, $(owned_user "$(id -u)"): nothing was" \
      "removed or written; $owned_hint"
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

# owned_empty <dir>: removes all in a claimed directory but the mark and the lock's process id;
# a symbolic link is removed itself, never what it points to.
owned_empty() {
  find "$1/" -mindepth 1 -maxdepth 1 ! -name "$owned_mark" ! -name "$owned_mark.pid" \
    -exec rm -rf --one-file-system -- {} +
}

# owned_remove <dir>: removes a claimed directory.
owned_remove() {
  owned_unmounted "$1" removed
  rm -rf --one-file-system -- "$1"
}

# owned_create <file>: creates a file in a claimed directory, where none may be, and opens it
# for writing on a descriptor, stored in owned_fd: never through a name that someone else put
# there after the directory was emptied.
owned_create() {
  local clobber=+C opened=0
  [[ $- != *C* ]] || clobber=-C
  set -C
  { exec {owned_fd}>"$1" && opened=1; } 2>/dev/null || true
  set $clobber
  if [ "$opened" = 0 ]; then
    if [ -e "$1" ] || [ -L "$1" ]; then
      owned_refuse "holds $1, which appeared after it was emptied; nothing was written through it;" \
        "$owned_hint"
    fi
    owned_refuse "cannot be written ($1 cannot be made); $owned_hint"
  fi
}
