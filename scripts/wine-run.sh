#!/usr/bin/env bash
# Runs a Windows program under wine64 in a wine prefix of the build's own
# (never the user's ~/.wine), quietly: the `win` preset's test runner and the
# Windows end-to-end checks use it.
#   QUOBEL_WINEPREFIX  the prefix (default build/win/wineprefix in this checkout)
#   QUOBEL_WINE_DISPLAY  the X display wine's windows go to (default none)
#
#   wine-run.sh --persist  starts a wine server for the prefix, with wine's
#                          services, that stays until wine-run.sh --stop: with
#                          one that ends 3 s after its last program, a program
#                          started in that moment fails ("wine client error:
#                          recvmsg: Connection reset").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${QUOBEL_WINEPREFIX:-$root/build/win/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64 WINELOADER=/usr/lib/wine/wine64
# No desktop unless asked for, and no Gecko or Mono installers to offer on
# first start.
export DISPLAY=${QUOBEL_WINE_DISPLAY:-} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The first start creates the prefix; parallel test runs must wait for one
# creation instead of racing on it.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver64 -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi
case "${1:-}" in
  --persist)
    /usr/lib/wine/wineserver64 -p || true  # one runs already
    # The first program of a server starts wine's own services (several
    # seconds); done here, the programs that follow start at once.
    exec /usr/lib/wine/wine64 cmd /c exit 0 ;;
  --stop) exec /usr/lib/wine/wineserver64 -k ;;
esac
exec /usr/lib/wine/wine64 "$@"
