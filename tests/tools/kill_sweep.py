#!/usr/bin/env python3
"""Kill sweep of a recording process: `dravoctl synth` (3 cameras, record-type switches, smart
data) is killed with SIGKILL exactly inside its n-th write of an index file, through strace's
system-call fault injection, for n in KILL_SWEEP_POINTS and each of the two index copies. After
every kill a new dravoctl must initialize the disk without any manual step, list every camera,
and play each listed recording without a run of zeros (synthetic frames carry random payload,
so zeros are bytes that were never written).

usage: kill_sweep.py DRAVOCTL    (exit 77 when strace is missing or cannot trace here)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

POINTS = [int(x) for x in os.environ.get("KILL_SWEEP_POINTS", "1,2,3,4,5,6,7,8,9,10,11,12").split(",") if x]
CAMERAS = ["synth00", "synth01", "synth02"]
ZERO_RUN = 64 * 1024


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=900, **kw)


def last_line(r):
    lines = (r.stderr or r.stdout or "").strip().splitlines()
    return lines[-1] if lines else "exit %d" % r.returncode


def longest_zero_run(path):
    with open(path, "rb") as f:
        data = f.read()
    return max((m.end() - m.start() for m in re.finditer(rb"\0{1024,}", data)), default=0)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    dravoctl = os.path.abspath(sys.argv[1])
    if not shutil.which("strace"):
        print("strace is not installed: skipped")
        return 77
    probe = run(["strace", "-f", "-qq", "-o", "/dev/null", "true"])
    if probe.returncode != 0:
        print("strace cannot trace here: skipped (%s)" % probe.stderr.strip())
        return 77
    disk = tempfile.mkdtemp(prefix="dravo-kill-disk-")
    scratch = tempfile.mkdtemp(prefix="dravo-kill-out-")
    drive = ["--drive", "D=" + disk]
    failures = []
    kills = 0
    try:
        for copy in ("Index00.bin", "Index01.bin"):
            for n in POINTS:
                case = "%s write %d" % (copy, n)
                fmt = run([dravoctl] + drive + ["format", "D:", "--size", "2048"])
                if fmt.returncode != 0:  # the free space of a shared disk moves: once more
                    fmt = run([dravoctl] + drive + ["format", "D:", "--size", "2048"])
                if fmt.returncode != 0:
                    failures.append("%s: format failed: %s" % (case, last_line(fmt)))
                    continue
                idx = os.path.join(disk, "KELDA_RECORD_FILE", "Package000", copy)
                synth = run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                             "inject=pwrite64:signal=KILL:when=%d" % n, "-P", idx, dravoctl] + drive +
                            ["synth", "--disks", "D:", "--cameras", "3", "--minutes", "1", "--mbps", "2",
                             "--smart", "25", "--alarm-every", "10"])
                if synth.returncode != 0:
                    kills += 1
                info = run([dravoctl] + drive + ["--json", "info", "--disks", "D:"])
                if info.returncode != 0:
                    failures.append("%s: the disk does not initialize: %s" % (case, last_line(info)))
                    continue
                for cam in CAMERAS:
                    lst = run([dravoctl] + drive + ["--json", "list", "--disks", "D:", "--camera", cam])
                    if lst.returncode != 0:
                        failures.append("%s: list %s failed: %s" % (case, cam, last_line(lst)))
                        continue
                    try:
                        listed = json.loads(lst.stdout)
                    except ValueError:
                        failures.append("%s: list %s printed no JSON" % (case, cam))
                        continue
                    segments = listed.get("segments", listed) if isinstance(listed, dict) else listed
                    if not segments:
                        continue
                    out = os.path.join(scratch, cam + ".mpg")
                    play = run([dravoctl] + drive + ["play", "--disks", "D:", "--camera", cam, "-o", out])
                    if play.returncode != 0:
                        failures.append("%s: play %s failed: %s" % (case, cam, last_line(play)))
                        continue
                    zeros = longest_zero_run(out)
                    if zeros >= ZERO_RUN:
                        failures.append("%s: %s plays a run of %d zero bytes that were never written" %
                                        (case, cam, zeros))
    finally:
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d cases, %d recordings killed inside an index write" % (2 * len(POINTS), kills))
    for f in failures:
        print("FAIL " + f)
    if kills == 0:
        print("FAIL no run was killed: the injection did not reach the index writes")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
