#!/usr/bin/env bash
# Runs every benchmark program that the build has, each against its baseline measured in the
# same run on the same disk, and prints one table of all figures (value, baseline, ratio)
# followed by one JSON line per benchmark.
#
#   bench/run.sh                  the default sizes: a few minutes in all
#   BUILD=build-x bench/run.sh    benchmarks of another build tree (default: build)
#   BENCH_DIR=/mnt/disk/tmp       scratch directory on the disk to measure (default: $BUILD/bench-scratch)
#   BENCH_MIB=N                   MiB written per configuration by write_bench, record_bench and pic_bench (default 1024 / 4096 / 512)
#   BENCH_ONLY="write record"     run only these benchmarks (format exfat_format catalogue idx_update write record playback pic repair retention)
#   <NAME>_BENCH_ARGS="..."       replace the arguments of one benchmark, e.g. RECORD_BENCH_ARGS="--cameras 64"
#
# To compare two engines (a change against the tree it started from), bench/ab.py runs one
# program of both build trees in turn and prints median [lowest-highest] of every figure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bench"
scratch=${BENCH_DIR:-$build/bench-scratch}
results="$build/bench-results"
mib_write=${BENCH_MIB:-1024}
mib_record=${BENCH_MIB:-4096}
mib_pic=${BENCH_MIB:-512}
only=${BENCH_ONLY:-format exfat_format catalogue idx_update write record playback pic repair retention}

if [ ! -d "$bin" ]; then
  echo "bench/run.sh: no benchmarks in $bin (build with DRAVO_TOOLS=ON first, e.g. make build)" >&2
  exit 1
fi
mkdir -p "$scratch" "$results"
rm -f "$results"/*.out

default_args() {
  case "$1" in
    format) echo "--dir $scratch/format --rounds 3" ;;
    exfat_format) echo "--dir $scratch/exfat_format --gib 64 --rounds 3" ;;
    catalogue) echo "$scratch/catalogue" ;;
    idx_update) echo "$scratch/idx_update" ;;
    write) echo "--dir $scratch/write --mib $mib_write --rounds 1" ;;
    record) echo "--dir $scratch/record --mib $mib_record" ;;
    playback) echo "--dir $scratch/playback --mib 64 --rounds 3" ;;
    retention) echo "--dir $scratch/retention" ;;
    pic) echo "--dir $scratch/pic --mib $mib_pic" ;;
    repair) echo "--dir $scratch/repair --rounds 3" ;;
  esac
}

status=0
for name in $only; do
  exe="$bin/${name}_bench"
  if [ ! -x "$exe" ]; then
    echo "== ${name}_bench: not built, skipped"
    continue
  fi
  var=$(echo "${name}_BENCH_ARGS" | tr '[:lower:]' '[:upper:]')
  args=${!var:-$(default_args "$name")}
  mkdir -p "$scratch/$name"
  echo "== ${name}_bench $args"
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$exe" $args 2>&1 | tee "$results/$name.out"
  rc=${PIPESTATUS[0]}
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  printf "(%s: exit %d, %d.%01d s)\n\n" "$name" "$rc" $((ms / 1000)) $((ms % 1000 / 100))
  if [ "$rc" -ne 0 ]; then
    echo "exit $rc" >"$results/$name.failed"
    status=1
  else
    rm -f "$results/$name.failed"
  fi
  rm -rf "${scratch:?}/$name"
done

python3 "$here/summarize.py" "$results" $only | tee "$results/summary.txt"
exit $status
