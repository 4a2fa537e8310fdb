# shellcheck shell=bash
# Telling a user how to reach a run that is stopped. Sourced by owned-dir.sh and build-tree.sh,
# from the repository root.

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
