# shellcheck shell=bash
# The value of the image label org.opencontainers.image.source, sourced by build-image.sh.
# The label ships in every copy of the image, so it carries only an address anyone may see:
# never a user name, password or token, never a path on the build machine.

# public_source_url <remote>: prints the public https (or http) address of a git remote, or
# nothing when the remote has none that can be told from its form.
#   https://user:token@host/org/repo.git   -> https://host/org/repo.git
#   git@host:org/repo.git, ssh://git@host/org/repo.git   -> https://host/org/repo
#   a local path, file://..., host:~user/repo, ssh://host:2222/..., unknown schemes -> nothing
public_source_url() {
  local remote=$1 scheme rest authority path host
  # A query or fragment is not part of a repository's address and may hold a token.
  remote=${remote%%[?#]*}
  local host_re='^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$'
  local path_re='^[A-Za-z0-9._~/+-]+$'
  if [[ $remote == *://* ]]; then
    scheme=${remote%%://*}
    rest=${remote#*://}
    authority=${rest%%/*}
    path=${rest:${#authority}}
    host=${authority##*@}
    # An "@" in the path may be the end of a password that holds a slash: no address then.
    [[ $path != *@* && -n $host ]] || return 0
    case ${scheme,,} in
      http | https)
        [[ ${host%:*} =~ $host_re ]] || return 0
        printf '%s://%s%s\n' "${scheme,,}" "$host" "$path"
        ;;
      ssh | git+ssh | ssh+git)
        # With a port of its own the web address cannot be told.
        [[ $host =~ $host_re && $path =~ $path_re && $path != /~* ]] || return 0
        https_url "$host" "${path#/}"
        ;;
    esac
    return 0
  fi
  # scp-like: [user@]host:path, with the colon before any slash (as git tells it from a path).
  local before=${remote%%:*}
  [[ $remote == *:* && $before != */* ]] || return 0
  host=${before##*@}
  path=${remote#*:}
  [[ $host =~ $host_re && $path =~ $path_re && $path != /* && $path != '~'* ]] || return 0
  https_url "$host" "$path"
}

# https_url <host> <path relative to the root>: the address, without a trailing ".git" or
# "/"; nothing for a path with "." or ".." parts or none at all.
https_url() {
  local host=$1 path=${2%/}
  path=${path%.git}
  [[ -n $path && /$path/ != */./* && /$path/ != */../* && $path != *//* ]] || return 0
  printf 'https://%s/%s\n' "$host" "$path"
}

# image_source <origin remote>: the label's value. IMAGE_SOURCE, when set (also when empty),
# wins over the remote; a user name and password in it are still left out.
image_source() {
  if [ -n "${IMAGE_SOURCE+set}" ]; then
    local given=$IMAGE_SOURCE
    if [[ $given =~ ^([A-Za-z][A-Za-z0-9+.-]*://)[^/]*@(.*)$ ]]; then
      given=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
      echo "IMAGE_SOURCE: the user name and password are left out of the label" >&2
    fi
    printf '%s\n' "$given"
  else
    public_source_url "$1"
  fi
}
