#!/usr/bin/env bash
# Installs the Debian packages the build needs (when run as root), or names the missing ones.
#   deps.sh build   what the optimized Linux build and the demo need
#   deps.sh all     also the test suites, the Windows cross build, wine and the test oracles
set -euo pipefail
what=${1:-all}
pkgs=(cmake g++ make)
if [ "$what" = all ]; then
  # GoogleTest (Linux library and the sources the Windows build compiles), the mingw cross
  # compiler, wine for the Windows suites, and the oracles the suites call: python3, ffmpeg and
  # ffprobe, mkfs.exfat and fsck.exfat, exfat-fuse (mounts the raw volumes, as root), djpeg,
  # mkfs.ext4, and clang (lays the interface out for a Microsoft target) with its libFuzzer
  # runtime (make fuzz); strace injects the kills of the
  # kill sweep and the failed writes of the recording checks; rsvg-convert renders the timeline.
  pkgs+=(libgtest-dev googletest g++-mingw-w64-i686-posix wine wine32:i386 python3 exfatprogs ffmpeg
    exfat-fuse libjpeg-turbo-progs e2fsprogs clang libclang-rt-dev strace librsvg2-bin)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
for p in "${missing[@]}"; do
  case "$p" in *:i386) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;; esac
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
