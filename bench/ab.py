#!/usr/bin/env python3
"""Runs one benchmark program of two (or more) build trees in turn, a number of times, and prints
each figure as median [lowest-highest] per tree, side by side. On a shared machine the disk and
the processors drift from minute to minute: runs that take turns meet the same drifts, and the
spread shows how far a difference can be trusted.

usage: ab.py [--runs N] [--out DIR] [--prog record_bench] TREE... -- PROGRAM ARGUMENTS...
  TREE      NAME=BENCH_DIR[:VAR=VALUE,...]  a name, the tree's bench directory (e.g. build/bench),
            and environment variables for that tree's runs
  --runs    rounds (default 3); the order of the trees alternates from round to round
  --out     where each run's output is kept (default ./ab-out)
  --prog    the program (record_bench or write_bench; default record_bench)

  bench/ab.py base=../base/build/bench new=build/bench -- --dir /tmp/rb --mib 4096
"""
import json
import os
import statistics
import subprocess
import sys


def parse(argv):
    runs, out, prog, trees = 3, "ab-out", "record_bench", []
    i = 0
    while i < len(argv) and argv[i] != "--":
        a = argv[i]
        if a in ("--runs", "--out", "--prog"):
            v = argv[i + 1]
            i += 2
            if a == "--runs":
                runs = int(v)
            elif a == "--out":
                out = v
            else:
                prog = v
            continue
        name, _, rest = a.partition("=")
        path, _, env = rest.partition(":")
        extra = dict(e.split("=", 1) for e in env.split(",") if e)
        trees.append((name, path, extra))
        i += 1
    if len(trees) < 1 or i >= len(argv):
        sys.exit(__doc__)
    return runs, out, prog, trees, argv[i + 1:]


def run_all(runs, out, prog, trees, args):
    os.makedirs(out, exist_ok=True)
    res = {name: [] for name, _, _ in trees}
    for r in range(runs):
        for name, path, extra in (trees if r % 2 == 0 else list(reversed(trees))):
            env = dict(os.environ, **extra)
            p = subprocess.run([os.path.join(path, prog)] + args, capture_output=True, text=True, env=env)
            with open(os.path.join(out, "%s.%d.out" % (name, r)), "w") as f:
                f.write(p.stdout + p.stderr)
            lines = [l for l in p.stdout.splitlines() if l.startswith('{"bench"')]
            if p.returncode != 0 or not lines:
                sys.exit("%s failed in round %d (exit %d), see %s" % (name, r + 1, p.returncode, out))
            res[name].append(json.loads(lines[-1]))
            print("round %d: %s done" % (r + 1, name), file=sys.stderr, flush=True)
    return res


def fmt(v):
    return "%.3f" % v if abs(v) < 10 else "%.1f" % v


def cell(vals):
    return "%s [%s-%s]" % (fmt(statistics.median(vals)), fmt(min(vals)), fmt(max(vals)))


# Figures of one record_bench configuration, derived where the program gives parts.
RECORD = [
    ("manager / raw O_DIRECT", lambda r: r["engine_vs_raw"]),
    ("manager / naive recorder", lambda r: r["engine_mbps"] / r["naive_mbps"] if r.get("naive_mbps") else 0.0),
    ("manager MB/s", lambda r: r["engine_mbps"]),
    ("raw MB/s", lambda r: r["raw_mbps"]),
    ("naive MB/s", lambda r: r["naive_mbps"]),
    ("shutdown s", lambda r: r["shutdown_s"]),
    ("engine CPU s/GiB", lambda r: r["engine_own_cpu_s_per_gib"]),
    ("disk writes", lambda r: r["disk_writes"]),
    ("writes <= 4 KiB %", lambda r: 100.0 * r["disk_writes_4k_or_less"] / max(1, r["disk_writes"])),
    ("worst call after the first ms", lambda r: r["write_worst_after_first_us"] / 1000.0),
    ("p99 us", lambda r: r["write_p99_us"]),
    ("frames refused", lambda r: r["refused_frames"]),
    ("frames stored in part", lambda r: r["partial_frames"]),
    ("peak above start / pool design", lambda r: (r["peak_mib"] - r["start_mib"]) / max(1.0, r["pool_design_mib"])),
    ("paced p99 us", lambda r: r.get("paced_write_p99_us", 0.0)),
    ("paced worst us", lambda r: r.get("paced_write_worst_us", 0.0)),
    ("paced frames stored in part", lambda r: r.get("paced_partial_frames", 0)),
    ("paced engine CPU s/GiB", lambda r: r.get("paced_engine_own_cpu_s_per_gib", 0.0)),
]


def report(prog, trees, res):
    names = [name for name, _, _ in trees]
    print("%-32s %s" % ("", "  ->  ".join(names)))
    first = res[names[0]][0]
    if prog == "record_bench":
        for i, run in enumerate(first["runs"]):
            print("cameras %s" % run["cameras"])
            for label, f in RECORD:
                print("  %-30s %s" % (label, "  ->  ".join(cell([f(r["runs"][i]) for r in res[n]]) for n in names)))
        return
    for k in sorted(k for k, v in first.items() if isinstance(v, (int, float))):
        print("  %-30s %s" % (k, "  ->  ".join(cell([r[k] for r in res[n]]) for n in names)))


def main():
    runs, out, prog, trees, args = parse(sys.argv[1:])
    report(prog, trees, run_all(runs, out, prog, trees, args))


if __name__ == "__main__":
    main()
