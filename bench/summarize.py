#!/usr/bin/env python3
"""Gathers the JSON lines of the benchmark programs into one table: each figure with the
baseline measured in the same run and the ratio figure / baseline, then the JSON lines.

usage: summarize.py RESULTS_DIR NAME...    (RESULTS_DIR/NAME.out holds a program's output)
"""
import json
import os
import re
import sys


def last_json(path):
    found = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith('{"bench"'):
                try:
                    found = json.loads(line)
                except ValueError:
                    pass
    return found


# A row: (figure, value key, unit, baseline, baseline key); a None baseline: no baseline.
def rows_format(d):
    return [("format, per record file", "format_per_file_ms", "ms", "platform pre-size alone", "presize_per_file_ms"),
            ("format, per record file", "format_per_file_ms", "ms", "fallocate -l 256M", "fallocate_cmd_per_file_ms")]


def rows_exfat_format(d):
    return [("raw exFAT format, 64 GiB image", "format_ms", "ms", "mkfs.exfat of the same image", "mkfs_ms")]


def rows_catalogue(d):
    rows = []
    for k in d:
        m = re.fullmatch(r"(.+)_ms", k)
        if not m or re.search(r"_(cpu|plain|fresh)_ms$", k):
            continue
        base = m.group(1)
        rows.append((base.replace("_", " "), k, "ms", "plain reads of the same bytes", base + "_plain_ms"))
        rows.append((base.replace("_", " "), k, "ms", "reads into fresh aligned memory", base + "_fresh_ms"))
    return rows


def rows_idx_update(d):
    return [("index update queued", "queued_us", "us", "catalogue writes it itself", "direct_us"),
            ("index update queued and written", "written_us", "us", "plain writes of the same bytes", "plain_us")]


def rows_write(d):
    rows = []
    for k in sorted((k for k in d if re.fullmatch(r"k\d+_mbps", k)), key=lambda k: int(k[1:-5])):
        n = k[1:-5]
        rows.append(("writer, %s contexts" % n, k, "MB/s", "raw O_DIRECT writes", "raw_mbps"))
        rows.append(("writer CPU per GiB, %s contexts" % n, "k%s_cpu_s_per_gib" % n, "s", None, None))
        rows.append(("writer peak memory, %s contexts" % n, "k%s_peak_mib" % n, "MiB", None, None))
    return rows


def rows_playback(d):
    return [("playback, 1 session", "play1_mbps", "MB/s", "raw sequential reads, 1 thread", "raw1_mbps"),
            ("playback, %s sessions" % d.get("cameras", "N"), "playN_mbps", "MB/s",
             "raw sequential reads, %s threads" % d.get("cameras", "N"), "rawN_mbps"),
            ("playback, 1 session", "play1_mbps", "MB/s", "raw reads in large pages, 2 in flight", "deep1_mbps"),
            ("playback, %s sessions" % d.get("cameras", "N"), "playN_mbps", "MB/s",
             "raw reads in large pages, 2 in flight each", "deepN_mbps"),
            ("playback CPU per GiB, 1 session", "play1_cpu_s_per_gib", "s", "raw reads", "raw1_cpu_s_per_gib"),
            ("GetSegmentList, 100 packages, median", "seglist_100pkg_median_us", "us", None, None),
            ("SeekVideoByTime, median", "seek_median_us", "us", None, None)]


def rows_record(d):
    rows = []
    for i, r in enumerate(d.get("runs", [])):
        c = r.get("cameras")
        w = r.get("pool_wait_ms", 0)
        tag = "%s cameras%s" % (c, ", wait %d ms" % w if w else "")
        p = "runs.%d." % i
        rows += [("manager, %s" % tag, p + "engine_mbps", "MB/s", "raw O_DIRECT writes", p + "raw_mbps"),
                 ("manager, %s" % tag, p + "engine_mbps", "MB/s", "naive recorder", p + "naive_mbps"),
                 ("manager write phase, %s" % tag, p + "engine_write_phase_mbps", "MB/s", "raw O_DIRECT writes",
                  p + "raw_mbps"),
                 ("manager shutdown, %s" % tag, p + "shutdown_s", "s", None, None),
                 ("CPU per GiB, %s" % tag, p + "engine_cpu_s_per_gib", "s", "naive recorder",
                  p + "naive_cpu_s_per_gib"),
                 ("engine's own CPU per GiB, %s" % tag, p + "engine_own_cpu_s_per_gib", "s", "naive recorder",
                  p + "naive_cpu_s_per_gib"),
                 ("frames refused, %s" % tag, p + "refused_frames", "", None, None),
                 ("frames stored in part, %s" % tag, p + "partial_frames", "", None, None),
                 ("peak memory, %s" % tag, p + "peak_mib", "MiB", None, None),
                 ("WriteMediaData p99, %s" % tag, p + "write_p99_us", "us", "naive append p99",
                  p + "naive_p99_us"),
                 ("WriteMediaData worst, %s" % tag, p + "write_worst_us", "us", "naive append worst",
                  p + "naive_worst_us"),
                 ("paced: frames refused, %s" % tag, p + "paced_refused_frames", "", None, None),
                 ("paced: engine's own CPU per GiB, %s" % tag, p + "paced_engine_own_cpu_s_per_gib", "s",
                  "naive recorder, paced", p + "paced_naive_cpu_s_per_gib"),
                 ("paced: WriteMediaData p99, %s" % tag, p + "paced_write_p99_us", "us", "naive append p99, paced",
                  p + "paced_naive_p99_us"),
                 ("paced: WriteMediaData worst, %s" % tag, p + "paced_write_worst_us", "us",
                  "naive append worst, paced", p + "paced_naive_worst_us")]
    return rows


def rows_retention(d):
    base = "read-only share (index copies, segment reads)"
    return [("LockVideoData, 100 packages, median", "lock_ms", "ms", base, "baseline_ms"),
            ("LockVideoData, 100 packages, p99", "lock_p99_ms", "ms", base + ", p99", "baseline_p99_ms"),
            ("UnlockVideoData, 100 packages, median", "unlock_ms", "ms", base, "baseline_ms"),
            ("DelCameraRecord, 100 packages, median", "delete_ms", "ms", base, "baseline_ms"),
            ("DelCameraRecord, 100 packages, p99", "delete_p99_ms", "ms", base + ", p99", "baseline_p99_ms"),
            ("recording 256 cameras, retention every second", "record_with_retention_mbps", "MB/s",
             "the same without retention", "record_mbps")]


def rows_pic(d):
    c = d.get("cameras", "N")
    return [("WritePicData, %s cameras" % c, "write_mbps", "MB/s", "raw O_DIRECT writes", "raw_mbps"),
            ("WritePicData p99, %s cameras" % c, "write_p99_us", "us", None, None),
            ("DownLoadPic from the cache", "download_cache_mbps", "MB/s", "plain reads of the same bytes",
             "plain_read_mbps"),
            ("DownLoadPic from disk", "download_disk_mbps", "MB/s", "plain reads of the same bytes",
             "plain_read_mbps"),
            ("export of a record file", "export_s", "s", "sequential O_DIRECT read", "read_s"),
            ("export of a record file", "export_s", "s", "the same read into large pages", "read_large_s")]


def rows_generic(d):
    # A benchmark this script does not know: its ratios as they stand.
    return [(k, k, "", None, None) for k in d if re.search(r"ratio|_vs_", k)]


def rows_repair(d):
    return [("restore a torn index copy", "restore_ms", "ms", "plain copy of the same bytes", "copy_ms"),
            ("restore a torn index copy", "restore_ms", "ms", "copy of the same bytes and a flush", "copy_flush_ms"),
            ("convert a package of the older layout", "convert_ms", "ms", "flushed copies and renames",
             "convert_baseline_ms")]


ROWS = {"format": rows_format, "exfat_format": rows_exfat_format, "catalogue": rows_catalogue, "idx_update": rows_idx_update, "write": rows_write,
        "playback": rows_playback, "record": rows_record,
        "pic": rows_pic, "repair": rows_repair, "retention": rows_retention}


def lookup(d, key):
    cur = d
    for part in key.split("."):
        if isinstance(cur, list):
            try:
                cur = cur[int(part)]
            except (ValueError, IndexError):
                return None
        elif isinstance(cur, dict):
            cur = cur.get(part)
        else:
            return None
    return cur if isinstance(cur, (int, float)) and not isinstance(cur, bool) else None


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.3g" % v


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    results, names = sys.argv[1], sys.argv[2:]
    table, lines, problems = [], [], []
    for name in names:
        out = os.path.join(results, name + ".out")
        if not os.path.exists(out):
            continue
        d = last_json(out)
        if os.path.exists(os.path.join(results, name + ".failed")):
            problems.append("%s_bench failed (%s)" % (name, open(os.path.join(results, name + ".failed")).read().strip()))
        if d is None:
            problems.append("%s_bench printed no JSON line" % name)
            continue
        lines.append(json.dumps(d, separators=(",", ":")))
        for figure, key, unit, base, bkey in ROWS.get(d.get("bench"), rows_generic)(d):
            v = lookup(d, key)
            if v is None:
                continue
            bv = lookup(d, bkey) if bkey else None
            ratio = v / bv if bv else None
            table.append((name, figure, fmt(v), unit, base or "-", fmt(bv) if base else "-", fmt(ratio) if ratio else "-"))

    head = ("bench", "figure", "value", "unit", "baseline (same run)", "baseline", "ratio")
    widths = [max(len(str(r[i])) for r in table + [head]) for i in range(len(head))]
    print("benchmark summary: ratio = value / baseline (for MB/s higher is better, for times lower)")
    for r in [head] + table:
        print("  ".join(str(c).ljust(widths[i]) if i in (0, 1, 3, 4) else str(c).rjust(widths[i])
                        for i, c in enumerate(r)))
    print()
    for line in lines:
        print(line)
    for p in problems:
        print("problem: " + p)


if __name__ == "__main__":
    main()
