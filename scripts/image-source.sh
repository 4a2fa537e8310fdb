# shellcheck shell=bash
# The value of the image label org.opencontainers.image.source, sourced by build-image.sh.
# The label ships in every copy of the image, so it carries only an address anyone may see:
# never a user name, password or token, never a path on the build machine.

# public_source_url <remote> [<name>]: prints the public https (or http) address of a git
# remote, or nothing when the remote has none that can be told from its form.
#   https://user:token@host/org/repo.git   -> https://host/org/repo.git
#   https://host/org/repo.git;token=x?q#f  -> https://host/org/repo.git
#   git@host:org/repo.git, ssh://git@host/org/repo.git   -> https://host/org/repo
#   a local path, file://..., host:~user/repo, ssh://host:2222/..., unknown schemes,
#   white space, control characters or other bytes outside printable ASCII -> nothing
# A host is a name or a bracketed IPv6 address without a zone.
# With a name (IMAGE_SOURCE, which a person typed), one line on stderr headed by the name
# says what was left out or why there is no address. It never repeats the input: only the
# label, which is public anyway.
public_source_url() {
  local remote=$1 name=${2-} scheme rest authority path host label="" form=0
  local -a left=()
  # The label must not carry a line break or escape sequence into whatever shows it, and a
  # URL holds printable ASCII only (anything else is percent-encoded).
  [[ $remote != *[!!-~]* ]] ||
    { source_note "$name" "no label: it holds white space, a control character or a byte outside printable ASCII"; return 0; }
  # A query or fragment is not part of a repository's address and may hold a token.
  local tail=${remote#"${remote%%[?#]*}"}
  remote=${remote%%[?#]*}
  # An "@" past a "?" or "#" may end a password that holds one of them.
  [[ $tail != *@* ]] || { source_note "$name" "$source_ambiguous"; return 0; }
  if [[ $remote == *://* ]]; then
    scheme=${remote%%://*}
    rest=${remote#*://}
    authority=${rest%%/*}
    path=${rest:${#authority}}
    host=${authority##*@}
    # An "@" in the path may be the end of a password that holds a slash: no address then.
    [[ $path != *@* ]] || { source_note "$name" "$source_ambiguous"; return 0; }
    [ "$host" = "$authority" ] || left+=("$(userinfo_part "${authority%@*}")")
    host_form "$host" || form=$?
    case ${scheme,,} in
      http | https)
        [ "$form" != 3 ] || { source_note "$name" "$source_zone"; return 0; }
        # A port is digits: "user:secret" with no host after it is not a host and port.
        [ "$form" -le 1 ] || { source_note "$name" "no label: its host is not a host name"; return 0; }
        drop_params
        label=${scheme,,}://$host$path
        ;;
      ssh | git+ssh | ssh+git)
        # With a port of its own the web address cannot be told.
        [ "$form" != 3 ] || { source_note "$name" "$source_zone"; return 0; }
        drop_params
        [[ $form == 0 && $path =~ $source_path_re && $path != /~* ]] &&
          label=$(https_url "$host" "${path#/}")
        [ -n "$label" ] || { source_note "$name" "$source_no_web"; return 0; }
        ;;
      *)
        source_note "$name" "no label: only an http, https or ssh address is kept, not a file:// or other scheme"
        return 0
        ;;
    esac
  else
    # scp-like: [user@]host:path, with the colon before any slash (as git tells it from a
    # path); a bracketed host holds colons of its own.
    local before=${remote%%:*}
    [[ $remote =~ ^([^/]*@)?\[[^]/]*\]: ]] && before=${BASH_REMATCH[0]%:}
    [[ $remote == *:* && $before != */* ]] ||
      { source_note "$name" "no label: not an address (https://host/path, ssh://host/path or host:path) but a path or a name"; return 0; }
    host=${before##*@}
    path=${remote:${#before}+1}
    [[ $path != *@* ]] || { source_note "$name" "$source_ambiguous"; return 0; }
    [ "$host" = "$before" ] || left+=("$(userinfo_part "${before%@*}")")
    host_form "$host" || form=$?
    [ "$form" != 3 ] || { source_note "$name" "$source_zone"; return 0; }
    drop_params
    [[ $form == 0 && $path =~ $source_path_re && $path != /* && $path != '~'* ]] &&
      label=$(https_url "$host" "$path")
    [ -n "$label" ] || { source_note "$name" "$source_no_web"; return 0; }
  fi
  [[ $tail != \?* ]] || left+=("the query")
  [[ $tail != *\#* ]] || left+=("the fragment")
  printf '%s\n' "$label"
  if [ "$label" != "$1" ]; then
    local note="the label is $label" i
    for i in "${!left[@]}"; do
      if [ "$i" = 0 ]; then note+=", without "
      elif [ "$i" = $((${#left[@]} - 1)) ]; then note+=" and "
      else note+=", "
      fi
      note+=${left[i]}
    done
    source_note "$name" "$note"
  fi
}

# drop_params: cuts the caller's $path at its first ";". Path parameters (of any segment)
# are not part of a repository's address and may hold a token, as a query may.
drop_params() {
  [[ $path == *\;* ]] || return 0
  path=${path%%;*}
  left+=("the path parameters")
}

# host_form <host[:port]>: 0 for a host name or a bracketed IPv6 address, 1 for one with a
# port (digits), 3 for an IPv6 address with a zone (a link of one machine, no public host),
# 2 for anything else.
host_form() {
  local host=$1 port
  if [[ $host == \[* ]]; then
    port=${host#*"]"}
    host=${host%"$port"}
    [[ $host == *"]" ]] || return 2
    host=${host:1:-1}
    [[ $host != *%* ]] || return 3
    ipv6_address "$host" || return 2
  else
    port=${host#"${host%%:*}"}
    host=${host%"$port"}
    [[ $host =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || return 2
  fi
  [ -n "$port" ] || return 0
  [[ $port =~ ^:[0-9]+$ ]] || return 2
  return 1
}

# ipv6_address <text>: whether the text is an IPv6 address (RFC 4291, as in a URL's
# brackets): eight groups of 1-4 hex digits, one "::" for one or more zero groups, the last
# two may be a dotted IPv4 address.
ipv6_address() {
  local a=$1 v4 head tail colons groups=0
  local octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
  local h16s='^([0-9A-Fa-f]{1,4}(:[0-9A-Fa-f]{1,4})*)?$'
  if [[ $a == *.* ]]; then
    v4=${a##*:}
    [[ $v4 =~ ^$octet(\.$octet){3}$ ]] || return 1
    a=${a%"$v4"}0:0
  fi
  if [[ $a == *::* ]]; then
    head=${a%%::*}
    tail=${a#*::}
    [[ $head =~ $h16s && $tail =~ $h16s ]] || return 1
    colons=${head//[!:]/}${tail//[!:]/}
    [ -z "$head" ] || groups=$((groups + 1))
    [ -z "$tail" ] || groups=$((groups + 1))
    [ $((groups + ${#colons})) -le 7 ]
  else
    [[ $a =~ $h16s ]] || return 1
    colons=${a//[!:]/}
    [ "${#colons}" = 7 ]
  fi
}

source_path_re='^[A-Za-z0-9._~/+-]+$'
source_zone='no label: its host is an IPv6 address with a zone, which names a link of one machine, no public host'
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
