# shellcheck shell=bash
# The value of the image label org.opencontainers.image.source, sourced by build-image.sh.
# The label ships in every copy of the image, so it carries only an address anyone may see:
# never a user name, password or token, never a path on the build machine.

# public_source_url <remote> [<name>]: prints the public https (or http) address of a git
# remote, or nothing when the remote has none that can be told from its form.
#   https://user:token@host/org/repo.git   -> https://host/org/repo.git
#   git@host:org/repo.git, ssh://git@host/org/repo.git   -> https://host/org/repo
#   a local path, file://..., host:~user/repo, ssh://host:2222/..., unknown schemes -> nothing
# With a name (IMAGE_SOURCE, which a person typed), one line on stderr headed by the name
# says what was left out or why there is no address. It never repeats the input: only the
# label, which is public anyway.
public_source_url() {
  local remote=$1 name=${2-} scheme rest authority path host label=
  local -a left=()
  # A query or fragment is not part of a repository's address and may hold a token.
  local tail=${remote#"${remote%%[?#]*}"}
  remote=${remote%%[?#]*}
  case $tail in
    \?*\#*) left+=("the query and the fragment") ;;
    \?*) left+=("the query") ;;
    \#*) left+=("the fragment") ;;
  esac
  # An "@" past a "?" or "#" may end a password that holds one of them.
  [[ $tail != *@* ]] || { source_note "$name" "$source_ambiguous"; return 0; }
  local host_re='^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$'
  local path_re='^[A-Za-z0-9._~/+-]+$'
  if [[ $remote == *://* ]]; then
    scheme=${remote%%://*}
    rest=${remote#*://}
    authority=${rest%%/*}
    path=${rest:${#authority}}
    host=${authority##*@}
    # An "@" in the path may be the end of a password that holds a slash: no address then.
    [[ $path != *@* ]] || { source_note "$name" "$source_ambiguous"; return 0; }
    [ "$host" = "$authority" ] || left=("$(userinfo_part "${authority%@*}")" "${left[@]}")
    case ${scheme,,} in
      http | https)
        # A port is digits: "user:secret" with no host after it is not a host and port.
        [[ ${host%:*} =~ $host_re && ($host != *:* || ${host##*:} =~ ^[0-9]+$) ]] ||
          { source_note "$name" "no label: its host is not a host name"; return 0; }
        label=${scheme,,}://$host$path
        ;;
      ssh | git+ssh | ssh+git)
        # With a port of its own the web address cannot be told.
        [[ $host =~ $host_re && $path =~ $path_re && $path != /~* ]] &&
          label=$(https_url "$host" "${path#/}")
        [ -n "$label" ] || { source_note "$name" "$source_no_web"; return 0; }
        ;;
      *)
        source_note "$name" "no label: only an http, https or ssh address is kept, not a file:// or other scheme"
        return 0
        ;;
    esac
  else
    # scp-like: [user@]host:path, with the colon before any slash (as git tells it from a path).
    local before=${remote%%:*}
    [[ $remote == *:* && $before != */* ]] ||
      { source_note "$name" "no label: not an address (https://host/path, ssh://host/path or host:path) but a path or a name"; return 0; }
    host=${before##*@}
    path=${remote#*:}
    [[ $path != *@* ]] || { source_note "$name" "$source_ambiguous"; return 0; }
    [ "$host" = "$before" ] || left=("$(userinfo_part "${before%@*}")" "${left[@]}")
    [[ $host =~ $host_re && $path =~ $path_re && $path != /* && $path != '~'* ]] &&
      label=$(https_url "$host" "$path")
    [ -n "$label" ] || { source_note "$name" "$source_no_web"; return 0; }
  fi
  printf '%s\n' "$label"
  if [ "$label" != "$1" ]; then
    local note="the label is $label"
    if [ ${#left[@]} -gt 0 ]; then
      note+=", without ${left[0]}"
      [ ${#left[@]} -lt 2 ] || note+=" and ${left[1]}"
    fi
    source_note "$name" "$note"
  fi
}

source_ambiguous='no label: an "@" in it may end a password, so the public part cannot be told apart'
source_no_web='no label: the web address of this ssh address cannot be told (a port, an odd host, an absolute or ~user path, a "." or ".." part)'

# source_note <name> <text>: one line on stderr, for a value a person gave.
source_note() {
  [ -z "$1" ] || printf '%s: %s\n' "$1" "$2" >&2
}

# userinfo_part <user[:password]>: what the userinfo held, in words.
userinfo_part() {
  if [[ $1 == *:* ]]; then echo "the user name and password"; else echo "the user name"; fi
}

# https_url <host> <path relative to the root>: the address, without a trailing ".git" or
# "/"; nothing for a path with "." or ".." parts or none at all.
https_url() {
  local host=$1 path=${2%/}
  path=${path%.git}
  [[ -n $path && /$path/ != */./* && /$path/ != */../* && $path != *//* ]] || return 0
  printf 'https://%s/%s\n' "$host" "$path"
}

# image_source <origin remote>: the label's value. IMAGE_SOURCE, when set, wins over the
# remote and goes through the same rules; set and empty, it leaves the label out.
image_source() {
  if [ -n "${IMAGE_SOURCE+set}" ]; then
    [ -z "$IMAGE_SOURCE" ] || public_source_url "$IMAGE_SOURCE" IMAGE_SOURCE
  else
    public_source_url "$1"
  fi
}
