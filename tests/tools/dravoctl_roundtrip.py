#!/usr/bin/env python3
"""Real-stream round trips through dravoctl, judged by ffmpeg.

ffmpeg makes MPEG program streams (H.264 and MPEG-2 video, GOP 25, a few seconds each);
`dravoctl record` imports them or records them live, `dravoctl play` writes them back. The
played stream must decode without a single complaint, give the same number of frames, and
decode to the same pictures as the source. A play of a range that begins inside a segment
starts at the I-frame of that second.

usage: dravoctl_roundtrip.py PATH/TO/dravoctl     (exit 77: skipped, ffmpeg is missing)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None
FPS = 25
GOP = 25


def have(program):
    return shutil.which(program) is not None


def ffmpeg_has_encoder(name):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    return any(line.split()[1:2] == [name] for line in out.splitlines() if line.strip())


def make_stream(path, codec, seconds, audio=False):
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=%d" % FPS]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    args += ["-t", str(seconds), "-c:v", codec, "-g", str(GOP), "-pix_fmt", "yuv420p"]
    if codec == "libx264":
        args += ["-x264-params", "scenecut=0"]  # I-frames exactly every GOP frames
    if audio:
        args += ["-c:a", "mp2", "-b:a", "128k"]
    args += ["-f", "vob", path]
    subprocess.run(args, check=True)


def frame_count(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True, check=True)
    return int(out.stdout.strip().split(",")[0])


def stream_kinds(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True)
    return sorted(line.strip() for line in out.stdout.splitlines() if line.strip())


def decode_complaints(path):
    p = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "null", "-"],
                       capture_output=True, text=True)
    return p.returncode, p.stderr.strip()


def picture_hashes(path):
    """The decoded pictures in output order, each as it comes from the decoder (no frame rate
    conversion, which would duplicate or drop pictures by their guessed time stamps)."""
    for passthrough in (["-fps_mode", "passthrough"], ["-vsync", "0"]):
        p = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0"] + passthrough + ["-f", "framemd5", "-"],
                           capture_output=True, text=True)
        if p.returncode == 0:
            break
    p.check_returncode()
    return [line.rsplit(",", 1)[1].strip() for line in p.stdout.splitlines() if line and not line.startswith("#")]


class RoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dravoctl-roundtrip-")
        cls.drive = os.path.join(cls.tmp, "disk")
        os.mkdir(cls.drive)
        cls.streams = {}
        if ffmpeg_has_encoder("libx264"):
            make_stream(cls.path("h264.mpg"), "libx264", 4)
            make_stream(cls.path("h264_3s.mpg"), "libx264", 3)
            make_stream(cls.path("h264_audio.mpg"), "libx264", 4, audio=True)
            cls.streams["h264"] = cls.path("h264.mpg")
        make_stream(cls.path("mpeg2.mpg"), "mpeg2video", 4)
        cls.streams["mpeg2"] = cls.path("mpeg2.mpg")
        # Five record files: one for each camera below.
        cls.tool_json("format", "D:", "--size", "1300")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)

    @classmethod
    def run_tool(cls, *args):
        return subprocess.run([TOOL, "--drive", "D=" + cls.drive] + list(args), capture_output=True, text=True,
                              timeout=600)

    @classmethod
    def tool_json(cls, *args):
        p = cls.run_tool("--json", *args)
        if p.returncode != 0:
            raise AssertionError("dravoctl %s failed (%d): %s %s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
        return json.loads(p.stdout)

    def assert_clean_copy(self, source, played, skip_frames=0):
        code, complaints = decode_complaints(played)
        self.assertEqual((code, complaints), (0, ""), "ffmpeg complains about the played stream")
        self.assertEqual(frame_count(played), frame_count(source) - skip_frames)
        self.assertEqual(picture_hashes(played), picture_hashes(source)[skip_frames:])

    def test_import_and_play(self):
        for i, (name, source) in enumerate(sorted(self.streams.items())):
            with self.subTest(codec=name):
                camera = "import-" + name
                start = 1700000000 + 1000 * i
                rec = self.tool_json("record", "--disks", "D:", "--camera", camera, "--start", str(start), source)
                self.assertEqual(rec["frames"], frame_count(source))
                self.assertEqual(rec["iframes"], frame_count(source) // GOP)
                self.assertEqual(rec["start"], start)
                out = self.path(camera + ".mpg")
                play = self.tool_json("play", "--disks", "D:", "--camera", camera, "-o", out)
                self.assertEqual(play["short_segments"], 0)
                self.assertEqual(play["bytes"], os.path.getsize(out))
                self.assert_clean_copy(source, out)
                segs = self.tool_json("list", "--disks", "D:", "--camera", camera)["segments"]
                self.assertEqual(len(segs), 1)
                self.assertEqual(segs[0]["start"], start)
                self.assertEqual(segs[0]["stop"], start + 3)  # four seconds of frames: 0 .. 3
                self.assertEqual(segs[0]["bytes"], play["bytes"])

                # A range that begins two seconds into the segment starts at that second's
                # I-frame; one that ends inside it stops before the next second's I-frame.
                part = self.path(camera + "-part.mpg")
                cut = self.tool_json("play", "--disks", "D:", "--camera", camera, "--from", str(start + 2), "-o", part)
                self.assertTrue(cut["cut_start"])
                self.assert_clean_copy(source, part, skip_frames=2 * GOP)
                mid = self.path(camera + "-mid.mpg")
                self.tool_json("play", "--disks", "D:", "--camera", camera, "--from", str(start + 1), "--to",
                               str(start + 2), "-o", mid)
                self.assertEqual(frame_count(mid), 2 * GOP)
                self.assertEqual(decode_complaints(mid), (0, ""))
                self.assertEqual(picture_hashes(mid), picture_hashes(source)[GOP:3 * GOP])

    @unittest.skipUnless(ffmpeg_has_encoder("libx264"), "ffmpeg without libx264")
    def test_live_recording(self):
        source = self.path("h264_3s.mpg")
        rec = self.tool_json("record", "--disks", "D:", "--camera", "live", "--live", source)
        self.assertEqual(rec["frames"], 3 * FPS)
        self.assertEqual(rec["dropped"], 0)
        segs = self.tool_json("list", "--disks", "D:", "--camera", "live")["segments"]
        self.assertEqual(len(segs), 1)
        self.assertGreaterEqual(segs[0]["stop"] - segs[0]["start"], 2, "frames were handed over in real time")
        out = self.path("live.mpg")
        self.tool_json("play", "--disks", "D:", "--camera", "live", "-o", out)
        self.assert_clean_copy(source, out)

    @unittest.skipUnless(ffmpeg_has_encoder("libx264"), "ffmpeg without libx264")
    def test_audio_is_left_out(self):
        source = self.path("h264_audio.mpg")
        self.assertEqual(stream_kinds(source), ["audio", "video"])
        rec = self.tool_json("record", "--disks", "D:", "--camera", "with-audio", "--start", "1700100000", source)
        self.assertEqual(rec["frames"], frame_count(source))
        out = self.path("with-audio.mpg")
        self.tool_json("play", "--disks", "D:", "--camera", "with-audio", "-o", out)
        self.assertEqual(stream_kinds(out), ["video"])
        self.assert_clean_copy(source, out)

    def test_pictures_put_get_search_export(self):
        # Runs after the recording tests (name order): the last free record file takes pictures.
        pics = []
        for i, src in enumerate(["testsrc=size=160x120", "smptebars=size=200x100"]):
            pics.append(self.path("pic%d.jpg" % i))
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v", "1", pics[-1]],
                           check=True)
        addition = self.path("pic.add")
        with open(addition, "wb") as f:
            f.write(b"plate=AB-123")
        put = self.tool_json("pic", "put", "--disks", "D:", "--camera", "gate", *pics, "--addition", addition,
                             "--type", "5")
        urls = [u["url"] for u in put["urls"]]
        for url, src in zip(urls, pics):
            out, out_add = self.path("got.jpg"), self.path("got.add")
            got = self.tool_json("pic", "get", "--disks", "D:", url, "-o", out, "--addition", out_add)
            self.assertEqual(got["type"], 5)
            with open(out, "rb") as a, open(src, "rb") as b:
                self.assertEqual(a.read(), b.read())
            with open(out_add, "rb") as a:
                self.assertEqual(a.read(), b"plate=AB-123")
        found = self.tool_json("pic", "search", "--disks", "D:", "--camera", "gate")
        self.assertEqual([u["url"] for u in found["urls"]], urls)
        # The record file the URLs name, exported: ffmpeg decodes every picture, and they are
        # the pictures put.
        package, fileno = urls[0].split("/")[3:5]
        record = os.path.join(self.drive, "KELDA_RECORD_FILE", "Package%03d" % int(package), "rxv%05d.mp4" % int(fileno))
        exported = self.path("exported")
        self.assertEqual(self.tool_json("pic", "export", record, exported, "--fast")["pictures"], len(pics))
        names = sorted(os.listdir(exported))
        contents = sorted(open(os.path.join(exported, n), "rb").read() for n in names)
        self.assertEqual(contents, sorted(open(p, "rb").read() for p in pics))
        for n in names:
            code, complaints = decode_complaints(os.path.join(exported, n))
            self.assertEqual((code, complaints), (0, ""), n)
        # A URL whose serial does not match the head at its place is refused.
        parts = urls[0].split("/")
        parts[5] = "%x" % (int(parts[5], 16) ^ 1)
        p = self.run_tool("pic", "get", "--disks", "D:", "/".join(parts), "-o", self.path("none.jpg"))
        self.assertNotEqual(p.returncode, 0)

    def test_failures_exit_non_zero(self):
        junk = self.path("junk.bin")
        with open(junk, "wb") as f:
            f.write(b"\x47" * 10000)
        cases = [
            (["record", "--disks", "D:", "--camera", "junk", junk], "not an MPEG program stream"),
            (["play", "--disks", "D:", "--camera", "nobody", "-o", self.path("nobody.mpg")], "nothing recorded"),
            (["--drive", "E=" + self.tmp, "check", "E:"], "unformatted"),
            (["info", "--disks", "E:"], "-5 (a disk is not fully formatted)"),
            (["format", "D:", "--size", "100"], "more than 1024 MB"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                p = self.run_tool(*args)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(text, p.stdout + p.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = os.path.abspath(sys.argv.pop(1))
    if not (have("ffmpeg") and have("ffprobe")):
        print("skipped: ffmpeg and ffprobe are needed for the round trips")
        sys.exit(77)
    unittest.main(verbosity=2)
