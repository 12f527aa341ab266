#!/usr/bin/env bash
# The demo at three speeds, each of which must pass: on tmpfs as fast as the machine goes (also
# with more cameras at a high bit rate), with every import's and the snapshot camera's rate
# capped, and on one core; options it cannot serve refused up front, and a budget too short
# said as such. Each run prints its
# summary line; a failing run prints its whole output and fails the script.
#   demo_runs.sh path/to/dravoctl
set -euo pipefail
tool=$(realpath "${1:?usage: demo_runs.sh DRAVOCTL}")
# tmpfs when it has room for the demo's disk (2560 MB and the margin the demo keeps free),
# else the build tree's disk.
base=/dev/shm
if [ ! -w "$base" ] || [ "$(df -Pm "$base" | awk 'NR==2 {print $4}')" -lt 3500 ]; then base=$(dirname "$tool"); fi
scratch=$(mktemp -d "$base/dravo-demo-runs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=0
run() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  if "$@" --dir "$scratch/disk" > "$scratch/out" 2>&1; then
    t1=$(date +%s.%N)
    printf 'demo %-10s passed in %5.1f s: %s\n' "$name" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
      "$(grep -E '^recorded' "$scratch/out" | cut -c1-110)"
  else
    echo "demo $name FAILED:"
    cat "$scratch/out"
    failed=1
  fi
  rm -rf "$scratch/disk" "$scratch/disk.log" "$scratch/disk.svg"
}

# Options the steps cannot serve are refused before anything is touched, naming what would.
refused() {
  local want=$1
  shift
  local out rc=0
  out=$("$tool" demo --dir "$scratch/disk" "$@" 2>&1) || rc=$?
  if [ "$rc" -ne 2 ] || ! grep -q -- "$want" <<< "$out" || [ -e "$scratch/disk" ]; then
    echo "demo $* was not refused up front (exit $rc, wanted the words '$want'):"
    echo "$out"
    failed=1
  else
    echo "demo $* refused: $(head -n 1 <<< "$out")"
  fi
}

# A budget too short for the steps: the demo says what the workload did not reach, as such,
# not as an engine failure.
incomplete() {
  local out rc=0
  out=$("$tool" demo --dir "$scratch/disk" "$@" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q "result  *INCOMPLETE" <<< "$out" || ! grep -q "of its [0-9]* MiB pool" <<< "$out" \
    || grep -q FAILED <<< "$out"; then
    echo "demo $* did not end as INCOMPLETE (exit $rc):"
    echo "$out"
    failed=1
  else
    echo "demo $* incomplete: $(grep 'not reached  ' <<< "$out" | cut -c1-100)"
  fi
  rm -rf "$scratch/disk" "$scratch/disk.log" "$scratch/disk.svg"
}

refused "--size 2560 or more" --size 1280
refused "at most 8 synthetic cameras" --cameras 9
incomplete --seconds 5 --throttle 2
run fast "$tool" demo
run many-fast "$tool" demo --cameras 6 --mbps 32
run throttled "$tool" demo --throttle 20
if command -v taskset > /dev/null; then
  run one-core taskset -c 0 "$tool" demo
else
  echo "demo one-core skipped: taskset is missing"
fi
exit $failed
