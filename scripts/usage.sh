# shellcheck shell=bash
# The usage of a script: the comment at its top (from its second line to the first line that
# is not a comment), which lists its settings. Sourced by every script in scripts/ before it
# looks at anything else, so that --help and a wrong argument touch nothing.
#
# A script that takes arguments sets usage_args (the part of the usage line after its name)
# before it calls usage_help or usage_refuse; the others call settings_or_usage "$@".

usage_script=scripts/${0##*/}

usage() {
  echo "usage: [SETTING=value ...] bash $usage_script ${usage_args:-[--help]}"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$usage_script"
}

# usage_refuse <what is wrong>: that and the usage on stderr, status 2.
usage_refuse() {
  { echo "$usage_script: $*"; usage; } >&2
  exit 2
}

# usage_help "$@": the usage on stdout and status 0 when the first argument is --help or -h.
usage_help() {
  if [ $# -gt 0 ] && [[ $1 == --help || $1 == -h ]]; then
    usage
    exit 0
  fi
}

# settings_or_usage "$@", for a script whose settings are all environment variables: --help
# (or -h) alone prints the usage; any other argument is refused.
settings_or_usage() {
  (($#)) || return 0
  [ $# != 1 ] || usage_help "$@"
  usage_refuse "unknown argument: $1"
}

# usage_seconds <name> <value>: refuses a value that is not a whole number of seconds above 0
# (0 would make libFuzzer run without end).
usage_seconds() {
  [[ $2 =~ ^[0-9]+$ ]] && ((10#$2 > 0)) || usage_refuse "$1 is not a whole number of seconds above 0: $2"
}
