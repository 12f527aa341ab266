#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz/ for FUZZ_SECONDS (default 60) with FUZZ_JOBS
# parallel jobs each (default 2), over a working copy of its seed corpus, and prints one line
# per target: executions, executions per second of one job, corpus inputs, crashes.
# FUZZ_ONLY="a b" picks targets.
# Crashing inputs are left in build-fuzz/findings/<target>/.
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
targets=${FUZZ_ONLY:-"index_load alloc_des read_tables ps_stream guid_disk ps_demux"}
# The file-backed targets write their scratch disk here: memory, not the disk under test.
export TMPDIR=${FUZZ_TMPDIR:-/dev/shm}
status=0
printf '%-12s %14s %8s %8s %8s %8s\n' target executions seconds per_job corpus crashes
for t in $targets; do
  exe=build-fuzz/fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "missing $exe (make fuzz builds it)" >&2; exit 1; }
  work=build-fuzz/corpus/$t
  find_dir=build-fuzz/findings/$t
  logs=build-fuzz/logs/$t
  mkdir -p "$work" "$find_dir" "$logs"
  cp -n fuzz/corpus/$t/* "$work"/ 2>/dev/null || true
  rm -f "$logs"/*.log
  (cd "$logs" && "../../../$exe" -max_total_time="$secs" -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
      -rss_limit_mb=4096 -timeout=20 -artifact_prefix="../../findings/$t/" "../../corpus/$t" \
      ../../../fuzz/corpus/$t >/dev/null 2>&1)
  execs=$(cat "$logs"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}')
  crashes=$(find "$find_dir" -type f | wc -l)
  printf '%-12s %14s %8s %8s %8s %8s\n' "$t" "$execs" "$secs" "$((execs / (secs * jobs)))" "$(ls "$work" | wc -l)" \
    "$crashes"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
