#!/usr/bin/env python3
"""`dravoctl timeline` draws what `dravoctl list` lists.

Three cameras are recorded with `synth` (record-type switches, so segments of two types), one of
them in two runs an hour apart (a gap), one range is locked; the SVG is parsed and its segments
(camera, start, stop, record type, locked, file), gaps and record-file ticks must be exactly
those of `list --json` for every camera, also for a --from/--to window. Where rsvg-convert is
installed the picture must render.

usage: dravoctl_timeline.py PATH/TO/dravoctl
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL = None
NS = {"s": "http://www.w3.org/2000/svg"}
START = 1798000000


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=600)


class Timeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dravoctl-timeline-")
        cls.disk = os.path.join(cls.tmp, "d")
        os.mkdir(cls.disk)
        cls.must("format", "D:", "--size", "1100")
        cls.must("synth", "--disks", "D:", "--cameras", "2", "--minutes", "3", "--mbps", "2", "--alarm-every", "40",
                 "--start", str(START))
        cls.must("synth", "--disks", "D:", "--cameras", "1", "--minutes", "2", "--mbps", "2", "--prefix", "late",
                 "--start", str(START + 600))
        cls.must("synth", "--disks", "D:", "--cameras", "1", "--minutes", "1", "--mbps", "2", "--prefix", "late",
                 "--start", str(START + 4000))
        cls.must("lock", "--disks", "D:", "--camera", "synth01", "--from", str(START), "--to", str(START + 30))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def must(cls, *args):
        p = run([TOOL, "--drive", "D=" + cls.disk] + list(args))
        if p.returncode != 0:
            raise AssertionError("%s failed: %s %s" % (args, p.stdout, p.stderr))
        return p

    def listed(self, camera, window):
        doc = json.loads(self.must("--json", "list", "--disks", "D:", "--camera", camera, *window).stdout)
        return doc["segments"]

    def check(self, window):
        svg = os.path.join(self.tmp, "t.svg")
        doc = json.loads(self.must("--json", "timeline", "--disks", "D:", "-o", svg, *window).stdout)
        root = ET.parse(svg).getroot()
        drawn = {}
        for r in root.iter("{%s}rect" % NS["s"]):
            if "segment" in r.get("class", "").split():
                drawn.setdefault(r.get("data-camera"), []).append(
                    (int(r.get("data-start")), int(r.get("data-stop")), int(r.get("data-rec-type")),
                     "locked" in r.get("class").split(), r.get("data-file")))
        lines = list(root.iter("{%s}line" % NS["s"]))
        gaps = {}
        ticks = {}
        for ln in lines:
            cls = ln.get("class")
            if cls == "gap":
                gaps.setdefault(ln.get("data-camera"), []).append((int(ln.get("data-start")), int(ln.get("data-stop"))))
            elif cls == "file":
                ticks.setdefault(ln.get("data-camera"), set()).add((ln.get("data-file"), int(ln.get("data-start"))))
        cameras = ["synth01", "synth02", "late01"]
        total = 0
        for cam in cameras:
            segs = self.listed(cam, window)
            want = sorted((s["start"], s["stop"], s["rec_type"], s["locked"], s["file"]) for s in segs)
            self.assertEqual(sorted(drawn.get(cam, [])), want, cam)
            total += len(want)
            # Gaps: where a segment starts more than a second after everything before it ended.
            want_gaps, reached = [], None
            for s in sorted(segs, key=lambda s: (s["start"], s["stop"])):
                if reached is not None and s["start"] > reached + 1:
                    want_gaps.append((reached, s["start"]))
                reached = s["stop"] if reached is None else max(reached, s["stop"])
            self.assertEqual(gaps.get(cam, []), want_gaps, cam)
            first = {}
            for s in segs:
                first[s["file"]] = min(first.get(s["file"], s["start"]), s["start"])
            self.assertEqual(ticks.get(cam, set()), set(first.items()), cam)
        self.assertEqual(doc["segments"], total)
        return svg, drawn, gaps

    def test_whole_recording(self):
        svg, drawn, gaps = self.check([])
        self.assertTrue(any(seg[3] for seg in drawn["synth01"]), "the locked segment is drawn as locked")
        self.assertEqual({seg[2] for seg in drawn["synth01"]}, {1, 2})
        self.assertEqual(len(gaps["late01"]), 1)  # the hour between its two runs
        if shutil.which("rsvg-convert"):
            png = os.path.join(self.tmp, "t.png")
            p = run(["rsvg-convert", svg, "-o", png])
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_window(self):
        _, drawn, _ = self.check(["--from", str(START + 60), "--to", str(START + 700)])
        self.assertNotIn(START, [seg[0] for seg in drawn.get("synth01", [])])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    TOOL = os.path.abspath(sys.argv[1])
    sys.argv = sys.argv[:1]
    unittest.main(verbosity=2)
