# Shared steps of the scripts that cross-build Windows libraries from Debian's
# source packages (build-win-deps.sh, build-win-wx.sh); sourced by them. The
# caller defines say() and, before fetch or run, a scratch folder in $tmp.

# ensure_packages PACKAGE...: installs those that are missing.
ensure_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  say "installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# fetch SOURCE [BINARY]: unpacks Debian's source of SOURCE and sets $src to
# its folder. It takes the version of BINARY installed here when apt still
# offers it, else the newest that the archive still serves (a security update
# can be listed before its files arrive).
fetch() {
  local source=$1 binary=${2:-} installed="" versions v dir="$tmp/src-$1"
  [ -n "$binary" ] && installed=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
  versions=$(apt-cache showsrc "$source" | sed -n 's/^Version: //p' | sort -u | sort -rV)
  if [ -n "$installed" ] && grep -qxF "$installed" <<<"$versions"; then
    versions=$(printf '%s\n%s\n' "$installed" "$versions")
  fi
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1 && chown _apt "$dir"
  for v in $versions; do
    if (cd "$dir" && apt-get source -qq "$source=$v" >"$tmp/$source.fetch.log" 2>&1); then
      say "$source $v"
      src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      return 0
    fi
    rm -rf "${dir:?}"/*
  done
  cat "$tmp/$source.fetch.log" >&2
  say "no source of $source could be fetched"
  exit 1
}

# run LOG COMMAND...: quiet unless it fails.
run() {
  local log=$1
  shift
  "$@" >>"$tmp/$log.log" 2>&1 || { tail -n 40 "$tmp/$log.log" >&2; say "$log failed"; exit 1; }
}
