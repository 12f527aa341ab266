#!/usr/bin/env python3
"""What the recording commands of dravoctl report about the frames they hand over.

- A write that fails inside the record files (strace makes every pwrite of the recording
  process after the first two of each thread fail with ENOSPC, EROFS or EIO): `synth`,
  `record --live` and `pic put` count the library's reports, say that what they handed over was
  not all stored, and exit 1 with "ok": false.
- An import whose stream clock jumps 12 hours ahead and back (three clips of two seconds joined,
  the middle one 43200 s later): the recording goes on one frame after the frame before each
  jump, in a new segment, with a warning; every frame is listed and plays back.

usage: dravoctl_recording_results.py PATH/TO/dravoctl   (exit 77: ffmpeg is missing)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


def make_clip(path, seconds, offset=0):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t",
                    str(seconds), "-c:v", "mpeg2video", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p",
                    "-output_ts_offset", str(offset), "-f", "vob", path], check=True)


def frame_count(path):
    out = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames", "-of", "csv=p=0", path], check=True).stdout
    return int(out.strip().strip(","))


def strace_works():
    if not shutil.which("strace"):
        return False
    return run(["strace", "-f", "-qq", "-o", "/dev/null", "true"]).returncode == 0


class RecordingResults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dravoctl-rec-")
        self.disk = os.path.join(self.tmp, "d")
        os.mkdir(self.disk)
        p = self.tool("format", "D:", "--size", "1500")
        self.assertEqual(p.returncode, 0, p.stderr)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tool(self, *args, wrap=()):
        return run(list(wrap) + [TOOL, "--drive", "D=" + self.disk] + list(args))

    def segments(self, camera):
        p = self.tool("--json", "list", "--disks", "D:", "--camera", camera)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)["segments"]

    def test_failed_writes_are_not_success(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        clip = os.path.join(self.tmp, "clip.mpg")
        make_clip(clip, 4)
        pic = os.path.join(self.tmp, "a.jpg")
        with open(pic, "wb") as f:
            f.write(b"\xff\xd8" + os.urandom(60000) + b"\xff\xd9")
        # Without a failure the picture command succeeds (synth: the test below).
        p = self.tool("--json", "pic", "put", "--disks", "D:", "--camera", "gate", pic)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertTrue(json.loads(p.stdout)["ok"])
        cases = [
            ("synth", "ENOSPC", ["--json", "synth", "--disks", "D:", "--cameras", "2", "--minutes", "0.5"]),
            ("record --live", "EROFS", ["--json", "record", "--disks", "D:", "--camera", "door", "--live", clip]),
            ("pic put", "EIO", ["--json", "pic", "put", "--disks", "D:", "--camera", "gate", pic, pic]),
        ]
        for name, errno_name, args in cases:
            with self.subTest(name):
                inject = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                          "-e", "inject=pwrite64:error=%s:when=3+" % errno_name]
                p = self.tool(*args, wrap=inject)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                doc = json.loads(p.stdout)
                self.assertFalse(doc["ok"], p.stdout)
                self.assertIn("not_stored", doc)
                counts = doc["library_report_counts"]
                self.assertGreater(counts.get("10001", 0) + counts.get("10002", 0) + counts.get("10003", 0), 0,
                                   p.stdout)
                self.assertIn("not all stored", p.stderr)


    def test_clean_recording_exits_zero_with_no_loss(self):
        p = self.tool("--json", "synth", "--disks", "D:", "--cameras", "2", "--minutes", "0.2")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        doc = json.loads(p.stdout)
        self.assertTrue(doc["ok"])
        self.assertNotIn("not_stored", doc)

    def test_clock_jump_splits_the_import(self):
        parts = []
        for name, offset in (("a", 0), ("b", 43200), ("c", 4)):
            parts.append(os.path.join(self.tmp, name + ".mpg"))
            make_clip(parts[-1], 2, offset)
        clip = os.path.join(self.tmp, "jumps.mpg")
        with open(clip, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    out.write(f.read())
        start = 1798000000
        p = self.tool("--json", "record", "--disks", "D:", "--camera", "gate", "--start", str(start), clip)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        doc = json.loads(p.stdout)
        jumps = doc["clock_jumps"]
        self.assertEqual([round(j["seconds"] / 3600) for j in jumps], [12, -12], jumps)
        self.assertEqual(p.stderr.count("clock jumps"), 2, p.stderr)
        segs = self.segments("gate")
        self.assertEqual(len(segs), 3, segs)
        self.assertEqual(segs[0]["start"], start)
        self.assertLessEqual(segs[-1]["stop"], start + 7, segs)
        self.assertEqual(sum(s["bytes"] for s in segs), doc["bytes"])
        out = os.path.join(self.tmp, "out.mpg")
        p = self.tool("play", "--disks", "D:", "--camera", "gate", "-o", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(frame_count(out), doc["frames"])
        self.assertEqual(doc["frames"], frame_count(clip))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    TOOL = os.path.abspath(sys.argv[1])
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("ffmpeg is not installed: skipped")
        sys.exit(77)
    sys.argv = sys.argv[:1]
    unittest.main(verbosity=2)
