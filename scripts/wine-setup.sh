#!/usr/bin/env bash
# Prepares the wine prefix of a Windows test run: creates it once (non-interactively, without a
# display, without the mono/gecko installers and without crash dialogs) and maps the test drive
# letters of DRAVO_TEST_DRIVES (default Q R S T) onto directories beside the prefix, through
# $WINEPREFIX/dosdevices. The drives directory is $DRAVO_WINE_DRIVES, else the prefix's parent
# directory + "/drives", so each build tree (build-win32/wineprefix -> build-win32/drives) has
# its own. The raw volume letter DRAVO_TEST_RAW_DRIVE (default V) is mapped as a device
# ("v::") onto the image file <drives>/raw/v.img, which tests create themselves; "\\.\V:" then
# opens that image as a raw volume. Safe to run from several processes at once.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix directory}"
case "$WINEPREFIX" in /*) ;; *) WINEPREFIX="$PWD/$WINEPREFIX" ;; esac
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
unset DISPLAY WAYLAND_DISPLAY

base=$(dirname "$WINEPREFIX")
drives=${DRAVO_WINE_DRIVES:-$base/drives}
letters=${DRAVO_TEST_DRIVES:-QRST}
raw=$(printf '%s' "${DRAVO_TEST_RAW_DRIVE:-V}" | tr 'A-Z' 'a-z')
mkdir -p "$base"

# One setup at a time per prefix (ctest may start both suites together).
exec 9>"$WINEPREFIX.lock"
flock 9

ready="$WINEPREFIX/.dravo-ready"
if [ ! -f "$ready" ] || [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
  rm -f "$ready"
  # Also completes a prefix left half-made by an interrupted first boot.
  mkdir -p "$WINEPREFIX"
  echo "wine-setup: creating wine prefix $WINEPREFIX (first run takes a while)" >&2
  if ! WINEARCH=${WINEARCH:-win32} timeout 900 wineboot -u </dev/null >"$WINEPREFIX.boot.log" 2>&1; then
    echo "wine-setup: wineboot failed, see $WINEPREFIX.boot.log" >&2
    exit 1
  fi
  # A crashing test prints its backtrace and ends instead of waiting on a dialog.
  timeout 300 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    </dev/null >>"$WINEPREFIX.boot.log" 2>&1 || true
  timeout 300 wineserver -w || true
  touch "$ready"
fi

for (( i = 0; i < ${#letters}; i++ )); do
  l=$(printf '%s' "${letters:i:1}" | tr 'A-Z' 'a-z')
  d="$drives/$l"
  mkdir -p "$d"
  ln -sfn "$d" "$WINEPREFIX/dosdevices/$l:"
done
mkdir -p "$drives/raw"
ln -sfn "$drives/raw/$raw.img" "$WINEPREFIX/dosdevices/$raw::"
