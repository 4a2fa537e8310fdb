# shellcheck shell=bash
# What the scripts' runs share about the programs they start, the lock files they make and the
# other runs they name. Sourced by owned-dir.sh and build-tree.sh, from the repository root.

# What a program started under `setpriv --pdeathsig` runs first, as `bash -c "$run_if_parent"
# <name> <the script's pid> <command>...`: the death signal is armed only once setpriv runs,
# and a script that ended before that would leave the program running, init's.
# shellcheck disable=SC2016,SC2034  # the started shell expands them; used where this is sourced
run_if_parent='[ "$PPID" = "$1" ] || exit 1; shift; exec "$@"'

# lock_make <file>: makes the lock file anew with mode 600 where no name is, or prints why it
# cannot. mktemp makes it with O_EXCL and mode 600, which a default ACL cannot widen (below one
# the umask that narrows 666 is ignored), and a hard link gives it its name, never through a
# name already there. Another run may name its own first: the lock is then that one.
lock_make() {
  local tmp
  tmp=$(mktemp -- "$1.XXXXXX" 2>&1) || { echo "$tmp"; return 1; }
  ln -T -- "$tmp" "$1" 2>/dev/null || true
  rm -f -- "$tmp"
}

# lock_names <file> [<its link count>]: how many names the lock file has, the temporary that
# lock_make made it from not counted: it has that name until the run that made it removes it.
lock_names() {
  local links=${2:-} tmp
  [ -n "$links" ] || links=$(stat -c %h -- "$1")
  if [ "$links" = 2 ]; then
    for tmp in "$1".??????; do [ -L "$tmp" ] || [ ! "$tmp" -ef "$1" ] || links=1; done
  fi
  echo "$links"
}

# stopped_target <pid>: when the process is stopped (SIGSTOP, Ctrl-Z), what kill(1) takes to
# reach it: its process group (-- -PID) where it leads one, as a shell's job does, whose other
# processes Ctrl-Z stopped too and the run waits for; else its process id. Nothing otherwise.
stopped_target() {
  local line state pgrp
  { read -r line </proc/"$1"/stat; } 2>/dev/null || return 0
  read -r state _ pgrp _ <<<"${line##*) }"
  [ "$state" = T ] || return 0
  if [ "$pgrp" = "$1" ]; then echo "-- -$1"; else echo "$1"; fi
}

# How a stopped process that stopped_target names is stopped, for the messages.
stopped_how() {
  if [[ $1 == "-- -"* ]]; then echo " with its process group (Ctrl-Z or SIGSTOP)"; else echo " (SIGSTOP or Ctrl-Z)"; fi
}

# stopped_advice <what kill takes>: what brings back a process that stopped_target names. The
# shell it was started from gives it the terminal again; kill -CONT alone makes it a background
# job of that shell, which the terminal's Ctrl-C no longer reaches.
stopped_advice() {
  echo "fg in the terminal it was started from brings it back, and Ctrl-C there then ends it; kill -CONT $1" \
    "lets it go on in the background instead, where Ctrl-C does not reach it and kill $1 ends it"
}
