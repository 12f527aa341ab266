#!/usr/bin/env bash
# Runs a Windows program (a test suite) under wine with the test drives mapped; the exit
# status is the program's. WINEPREFIX defaults to the prefix of the build tree the program
# lives in (<build>/wineprefix), else build-win32/wineprefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${WINEPREFIX:-}" ]; then
  prog=${1:-}
  build="$top/build-win32"
  if [ -n "$prog" ] && [ -f "$prog" ]; then
    # The build tree is the nearest parent directory holding CMakeCache.txt.
    d=$(cd "$(dirname "$prog")" && pwd)
    while [ "$d" != / ]; do
      if [ -f "$d/CMakeCache.txt" ]; then build=$d; break; fi
      d=$(dirname "$d")
    done
  fi
  WINEPREFIX="$build/wineprefix"
fi
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
export DRAVO_TEST_DRIVES=${DRAVO_TEST_DRIVES:-QRST}
export DRAVO_TEST_RAW_DRIVE=${DRAVO_TEST_RAW_DRIVE:-V}
# The image behind the raw test volume, as the Windows program names it (wine's Z: is /).
drives=${DRAVO_WINE_DRIVES:-$(dirname "$WINEPREFIX")/drives}
raw=$(printf '%s' "$DRAVO_TEST_RAW_DRIVE" | tr 'A-Z' 'a-z')
export DRAVO_TEST_RAW_IMAGE="Z:$(printf '%s' "$drives/raw/$raw.img" | tr '/' '\\')"
unset DISPLAY WAYLAND_DISPLAY
bash "$top/scripts/wine-setup.sh"
exec wine "$@" </dev/null
