# shellcheck shell=bash
# What a script checks before it configures a build tree with CMake, and one build at a time
# in a tree. Sourced by every script that runs `cmake --build`, from the repository root.

# shellcheck source=scripts/runs.sh
. "$(dirname "${BASH_SOURCE[0]}")/runs.sh"

# build_tools <tree> <what the build makes> [<C compiler> <C++ compiler>]: ends the script with
# one line for each tool that is missing, naming it and scripts/install-deps.sh, before CMake
# says it in its own words. The compilers are the ones given, else those a configured tree
# names, else those CMake looks for ($CC and $CXX, or the first of its usual names on PATH).
build_tools() {
  local tree=$1 what=$2 cc=${3:-} cxx=${4:-} cache=$1/CMakeCache.txt missing=() lang var names found name
  build_tool() { [[ $1 == */* ]] && [ -x "$1" ] || command -v -- "$1" >/dev/null; }
  cached() { [ ! -f "$cache" ] || sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }
  build_tool cmake || missing+=("cmake is missing, which $what: run scripts/install-deps.sh")
  name=$(cached CMAKE_MAKE_PROGRAM)
  if [ -n "$name" ] && [ -x "$name" ]; then :
  elif ! build_tool ninja && ! build_tool ninja-build; then
    missing+=("ninja is missing, which runs the build for cmake: run scripts/install-deps.sh")
  fi
  for lang in C CXX; do
    if [ "$lang" = C ]; then name=$cc var=CC names="cc gcc clang"; else name=$cxx var=CXX names="c++ g++ clang++"; fi
    [ -n "$name" ] || name=$(cached "CMAKE_${lang}_COMPILER")
    [ -n "$name" ] || { name=${!var:-}; name=${name%% *}; }
    if [ -n "$name" ]; then
      build_tool "$name" && continue
    else
      found=
      for name in $names; do build_tool "$name" && found=1 && break; done
      [ -z "$found" ] || continue
      [ "$lang" = C ] && name=gcc || name=g++
    fi
    missing+=("the ${lang/CXX/C++} compiler $name is missing: run scripts/install-deps.sh")
  done
  ((${#missing[@]} == 0)) || { printf '%s\n' "${missing[@]}" >&2; exit 1; }
}

# A run waits this long for another run's build in the same tree, then gives up: a full build
# of a tree on a small machine.
build_lock_minutes=30
declare -A build_lock_holders=()  # tree -> the process that holds its lock for this script

# build_lock <tree> <what else to do>: one build at a time in <tree>. The lock is the file
# .trelvix-build-lock in the tree, of mode 600 and made anew, so that only the running user
# can take it. A run that finds it taken names the run that holds it and waits for it; a
# script started by the holder (scripts/build.sh from scripts/test.sh) goes on under its lock.
# The lock is held by a process of its own that ends with the script, so the programs the
# script starts never hold it, and a script that is killed leaves no lock behind; a build
# that such a script left running in the tree is named, with the command that stops it.
build_lock() {
  local tree=$1 hint=$2 file=$1/.trelvix-build-lock owner=$BASHPID err from holder line pid name users stopped
  if [ ! -d "$tree" ] && ! err=$(mkdir -p -- "$tree" 2>&1); then
    echo "the build tree $tree cannot be made (${err##*: }); $hint" >&2
    exit 1
  fi
  # shellcheck disable=SC2090  # declare -p quotes the value for the shell that reads it
  exec {from}< <(exec setpriv --pdeathsig KILL -- bash -c "$(declare -f build_lock_hold lock_make lock_names); $(declare -p run_if_parent); build_lock_hold \"\$@\"" \
    build-lock "$file" "$owner" "${0##*/}" "$((build_lock_minutes * 60))" </dev/null 2>&1)
  holder=$!
  while :; do
    line=
    read -r -u "$from" line || true
    case $line in
      locked)
        build_lock_holders[$tree]=$holder
        break ;;
      caller)
        break ;;
      "busy "*)
        read -r _ pid name <<<"$line"
        stopped=
        [ -z "$pid" ] || stopped=$(stopped_target "$pid")
        if [ -n "$stopped" ]; then
          echo "== the build tree $tree is in use by scripts/$name (process id $pid), which is stopped$(stopped_how "$stopped"):" \
            "waiting for its build to end (at most $build_lock_minutes minutes), which it does not do while stopped;" \
            "$(stopped_advice "$stopped")"
        elif [ -n "$pid" ]; then
          echo "== the build tree $tree is in use by scripts/$name (process id $pid): waiting for its build to end (at most $build_lock_minutes minutes)"
        else
          echo "== the build tree $tree is in use by another run: waiting for its build to end (at most $build_lock_minutes minutes)"
        fi ;;
      "timeout "*)
        read -r _ pid name <<<"$line"
        stopped=
        [ -z "$pid" ] || stopped=$(stopped_target "$pid")
        if [ -n "$stopped" ]; then
          echo "the build tree $tree is still in use by scripts/$name (process id $pid) after $build_lock_minutes minutes," \
            "and it is stopped$(stopped_how "$stopped"): $(stopped_advice "$stopped"); or $hint" >&2
        elif [ -n "$pid" ]; then
          echo "the build tree $tree is still in use by scripts/$name (process id $pid) after $build_lock_minutes minutes:" \
            "stop it (kill $pid) or wait for it to end, or $hint" >&2
        else
          echo "the build tree $tree is still in use by another run after $build_lock_minutes minutes: wait for it to end, or $hint" >&2
        fi
        exit 1 ;;
      *)
        echo "the build tree $tree cannot be locked: ${line:-its lock could not be taken}; $hint" >&2
        exit 1 ;;
    esac
  done
  exec {from}<&-
  [ -n "${build_lock_holders[$tree]:-}" ] || return 0
  # A script that was killed may have left its build running: ninja and cmake work in the tree.
  users=$(build_tree_users "$tree")
  if [ -n "$users" ]; then
    pid=$(sed -n 's/^  \([0-9]*\) .*/\1/p' <<<"$users" | tr '\n' ' ' | sed 's/ $//')
    stopped=$(sed -n 's/^  \([0-9]*\) (stopped) .*/\1/p' <<<"$users" | tr '\n' ' ' | sed 's/ $//')
    # A stopped process acts on its SIGTERM once it goes on.
    echo "the build tree $tree is in use by a build that holds no lock (one that a killed run left, or one started by hand):"$'\n'"$users"$'\n'"stop it" \
      "(kill $pid${stopped:+; kill -CONT $stopped}) or wait for it to end, or $hint" >&2
    exit 1
  fi
}

# build_unlock <tree>: lets another run build in <tree>.
build_unlock() {
  local holder=${build_lock_holders[$1]:-}
  [ -n "$holder" ] || return 0
  kill -KILL "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  unset 'build_lock_holders[$1]'
}

# Prints "  <pid> <command>" for each ninja or cmake of this user that works in tree $1, with
# "(stopped) " before the command of one that is stopped.
build_tree_users() {
  local real pattern cwd pid comm state
  real=$(realpath -e -- "$1")
  pattern=$(sed 's/[][*?\\]/\\&/g' <<<"$real")
  # One look at every process's working directory; a process that ends meanwhile is no user.
  { find /proc/[0-9]*/cwd -maxdepth 0 \( -lname "$pattern" -o -lname "$pattern/*" \) -user "$EUID" 2>/dev/null || true; } |
    while read -r cwd; do
      pid=${cwd#/proc/}
      pid=${pid%/cwd}
      { read -r comm <"/proc/$pid/comm"; } 2>/dev/null || continue
      case $comm in ninja | ninja-build | cmake) ;; *) continue ;; esac
      state=$(stopped_target "$pid")
      echo "  $pid ${state:+(stopped) }$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ $//')"
    done
}

# The process that holds a tree's lock: build_lock_hold <lock file> <script's pid> <script's
# name> <seconds to wait>. It prints one line: locked; caller (a script that started this one
# holds it); busy <pid> <name> (and then, after waiting, one of the others, or timeout <pid>
# <name>), with no pid when the holder does not run; or what is wrong with the lock. Having
# the lock it becomes a sleep that the script's death ends.
build_lock_hold() {
  local file=$1 owner=$2 script=$3 seconds=$4 me err uid mode links id fd pid name p stat
  # The script ended before its death could end this process.
  [ "$PPID" = "$owner" ] || exit 1
  # Only the lock's descriptor and the standard ones stay open in the holder.
  for p in /proc/self/fd/*; do
    p=${p##*/}
    ((p <= 2)) || eval "exec $p<&-"
  done 2>/dev/null
  me=$EUID
  # "<pid> <name>" of the run that holds the lock, with no pid when it does not run.
  holding() {
    local pid name cmdline
    read -r pid name <"/proc/self/fd/$fd" || true
    [[ $pid =~ ^[0-9]+$ ]] && cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) &&
      [[ $cmdline == *"$name"* ]] || pid=
    echo "$pid ${name:-}"
  }
  while :; do
    if [ ! -e "$file" ] && [ ! -L "$file" ]; then
      if ! err=$(lock_make "$file"); then
        echo "its lock $file cannot be made (${err##*: })"
        exit 0
      fi
    fi
    if [ -L "$file" ] || [ ! -f "$file" ]; then
      echo "its lock $file is not a regular file: remove it (rm $file)"
      exit 0
    fi
    read -r uid mode links id < <(stat -c '%u %a %h %d:%i' -- "$file") || true
    # Removed between the look and the stat: look again.
    [ -n "${id:-}" ] || continue
    if [ "$uid" != "$me" ]; then
      name=$(getent passwd "$uid" | cut -d: -f1) || true
      echo "its lock $file belongs to ${name:-uid $uid}, not to you, and that user could take it at any time: build in a tree of your own"
      exit 0
    fi
    links=$(lock_names "$file" "$links")
    if [ "$mode" != 600 ] || [ "$links" != 1 ]; then
      echo "its lock $file has mode $mode and $links name(s), not mode 600 and one name, so others may hold it: remove it (rm $file)"
      exit 0
    fi
    { exec {fd}<"$file"; } 2>/dev/null || { echo "its lock $file cannot be opened"; exit 0; }
    # Replaced between the look and the open: look again.
    [ "$(stat -L -c %d:%i "/proc/self/fd/$fd")" = "$id" ] || { exec {fd}<&-; continue; }
    if ! flock -n -x "$fd"; then
      read -r pid name <<<"$(holding)"
      # A script's caller that holds the lock builds nothing while the script runs.
      if [ -n "$pid" ]; then
        p=$owner
        while [ "$p" -gt 1 ]; do
          [ "$p" != "$pid" ] || { echo caller; exit 0; }
          stat=$(cat "/proc/$p/stat" 2>/dev/null) || break
          stat=${stat##*) }
          read -r _ p _ <<<"$stat"
        done
      fi
      echo "busy $pid $name"
      # flock ends with this process, and does not start if this one ended before it could say so.
      if ! setpriv --pdeathsig KILL -- bash -c "$run_if_parent" flock "$BASHPID" flock -w "$seconds" -x "$fd"; then
        echo "timeout $(holding)"
        exit 0
      fi
    fi
    # Removed or replaced while this run waited (REMOVE_TREES): the lock of the tree is the new file.
    [ "$(stat -c %d:%i -- "$file" 2>/dev/null)" = "$id" ] || { exec {fd}<&-; continue; }
    printf '%s %s\n' "$owner" "$script" >"/proc/self/fd/$fd"
    echo locked
    # shellcheck disable=SC2093,SC2217  # the holder ends as a sleep that keeps the descriptor
    exec -a trelvix-build-lock sleep infinity </dev/null >/dev/null 2>&1
  done
}
