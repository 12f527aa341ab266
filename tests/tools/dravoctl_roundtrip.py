#!/usr/bin/env python3
"""Real-stream round trips through dravoctl, judged by ffmpeg.

ffmpeg makes MPEG program streams (H.264 and MPEG-2 video, with and without B-frames, 4 and 8
seconds, two picture sizes); `dravoctl record` imports them or records them live, `dravoctl
play` writes them back. Everything is judged against what ffprobe and ffmpeg report of the
source itself (frame count, I-frames, frame rate, first presentation time, decoded pictures),
never against how one encoder or muxer build happens to lay a stream out: the played stream
must decode without a complaint where the source has none, give the same frames and pictures,
present them over the same times, and be listed as a segment over the clip's seconds.

usage: dravoctl_roundtrip.py PATH/TO/dravoctl     (exit 77: skipped, ffmpeg is missing)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

TOOL = None
GOP = 25

# name, encoder, encoder options, whether a cut at an I-frame leaves a clean stream (closed GOPs)
VARIANTS = [
    ("h264-bframes", "libx264", ["-bf", "3", "-x264-params", "scenecut=0"], True),
    ("h264-no-bframes", "libx264", ["-bf", "0", "-x264-params", "scenecut=0"], True),
    ("mpeg2-bframes", "mpeg2video", ["-bf", "2"], False),
    ("mpeg2-no-bframes", "mpeg2video", ["-bf", "0"], True),
]
SIZES = ["320x240", "640x360"]
# Every variant at both lengths and both sizes, each length at each size: pairs, not the full
# product (among them 8 s of MPEG-2 without B-frames at 640x360).
CLIPS = [(v, secs, SIZES[(i + k + 1) % 2]) for i, v in enumerate(VARIANTS) for k, secs in enumerate((4, 8))]


def have(program):
    return shutil.which(program) is not None


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def ffmpeg_has_encoder(name):
    out = run(["ffmpeg", "-hide_banner", "-encoders"]).stdout
    return any(line.split()[1:2] == [name] for line in out.splitlines() if line.strip())


def make_stream(path, encoder, seconds, size="320x240", options=(), audio=False):
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=%s:rate=25" % size]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    args += ["-t", str(seconds), "-c:v", encoder, "-g", str(GOP), "-pix_fmt", "yuv420p"] + list(options)
    if audio:
        args += ["-c:a", "mp2", "-b:a", "128k"]
    args += ["-f", "vob", path]
    subprocess.run(args, check=True)


def probe(path, entries, count=False):
    args = ["ffprobe", "-v", "error", "-select_streams", "v:0"] + (["-count_frames"] if count else [])
    out = run(args + ["-show_entries", entries, "-of", "json", path], check=True).stdout
    return json.loads(out)


def frame_count(path):
    return int(probe(path, "stream=nb_read_frames", count=True)["streams"][0]["nb_read_frames"])


def stream_kinds(path):
    out = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path], check=True)
    return sorted(line.strip() for line in out.stdout.splitlines() if line.strip())


def decode_complaints(path):
    p = run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "null", "-"])
    return p.returncode, p.stderr.strip()


def picture_hashes(path):
    """The decoded pictures in output order, each as it comes from the decoder (no frame rate
    conversion, which would duplicate or drop pictures by their guessed time stamps)."""
    for passthrough in (["-fps_mode", "passthrough"], ["-vsync", "0"]):
        p = run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0"] + passthrough + ["-f", "framemd5", "-"])
        if p.returncode == 0:
            break
    p.check_returncode()
    return [line.rsplit(",", 1)[1].strip() for line in p.stdout.splitlines() if line and not line.startswith("#")]


def packet_times(path):
    """Presentation times (s) of the stamped packets, and the decoding-order indexes of the key packets."""
    packets = probe(path, "packet=pts_time,flags")["packets"]
    pts = [float(p["pts_time"]) for p in packets if p.get("pts_time", "N/A") != "N/A"]
    keys = [i for i, p in enumerate(packets) if "K" in p.get("flags", "")]
    return pts, keys


class Source:
    """What ffprobe and ffmpeg report of a clip."""

    def __init__(self, path):
        self.path = path
        self.frames = frame_count(path)
        info = probe(path, "stream=r_frame_rate,start_time")["streams"][0]
        self.rate = Fraction(info["r_frame_rate"])
        self.first = float(info["start_time"])  # first presentation time
        self.last = self.first + float((self.frames - 1) / self.rate)
        self.iframes = sum(1 for f in probe(path, "frame=pict_type")["frames"] if f.get("pict_type") == "I")
        self.complaints = decode_complaints(path)
        self.pictures = picture_hashes(path)
        _, self.keys = packet_times(path)

    def second_of(self, index):
        """Whole seconds from the first frame to the frame of that decoding-order index."""
        return int(index / self.rate)


class RoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dravoctl-roundtrip-")
        cls.drive = os.path.join(cls.tmp, "disk")
        os.mkdir(cls.drive)
        cls.x264 = ffmpeg_has_encoder("libx264")
        jobs = {}  # file name -> make_stream arguments
        for (name, encoder, options, _), secs, size in CLIPS:
            if encoder != "libx264" or cls.x264:
                jobs["%s-%ds-%s.mpg" % (name, secs, size)] = (encoder, secs, size, options)
        live = ("libx264", ["-bf", "3"]) if cls.x264 else ("mpeg2video", ["-bf", "2"])
        jobs["live.mpg"] = (live[0], 3, "320x240", live[1])
        if cls.x264:
            jobs["audio.mpg"] = ("libx264", 4, "320x240", [])
        with ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(lambda kv: make_stream(cls.path(kv[0]), *kv[1], audio=kv[0] == "audio.mpg"), jobs.items()))
            cls.sources = dict(zip(jobs, pool.map(lambda f: Source(cls.path(f)), jobs)))
        # Five record files; the cameras below reuse them oldest first, each checked before.
        cls.tool_json("format", "D:", "--size", "1300")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)

    @classmethod
    def run_tool(cls, *args, drive=True):
        return run([TOOL] + (["--drive", "D=" + cls.drive] if drive else []) + list(args), timeout=600)

    @classmethod
    def tool_json(cls, *args):
        p = cls.run_tool("--json", *args)
        if p.returncode != 0:
            raise AssertionError("dravoctl %s failed (%d): %s %s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
        return json.loads(p.stdout)

    def assert_clean_copy(self, src, played, skip_frames=0):
        """played holds the source's frames from decoding-order index skip_frames on."""
        if src.complaints == (0, ""):
            self.assertEqual(decode_complaints(played), (0, ""), "ffmpeg complains about the played stream")
        self.assertEqual(frame_count(played), src.frames - skip_frames)
        self.assertEqual(picture_hashes(played), src.pictures[skip_frames:])

    def assert_times(self, src, played, skip_frames=0):
        """The played frames are presented over the source's times: first and last presentation."""
        pts, _ = packet_times(played)
        self.assertTrue(pts, "no stamped frame in the played stream")
        first = src.first + float(skip_frames / src.rate)
        self.assertAlmostEqual(min(pts), first, delta=0.002)
        self.assertAlmostEqual(max(pts), src.last, delta=0.002)

    def test_import_and_play(self):
        for i, ((name, encoder, _, closed_gop), secs, size) in enumerate(CLIPS):
            clip = "%s-%ds-%s.mpg" % (name, secs, size)
            with self.subTest(clip=clip):
                if clip not in self.sources:
                    self.skipTest("ffmpeg without " + encoder)
                src = self.sources[clip]
                camera = "import-%d" % i
                start = 1700000000 + 1000 * i
                rec = self.tool_json("record", "--disks", "D:", "--camera", camera, "--start", str(start), src.path)
                self.assertEqual((rec["frames"], rec["iframes"], rec["start"]), (src.frames, src.iframes, start))
                out = self.path(camera + ".mpg")
                play = self.tool_json("play", "--disks", "D:", "--camera", camera, "-o", out)
                self.assertEqual(play["short_segments"], 0)
                self.assertEqual(play["bytes"], os.path.getsize(out))
                self.assert_clean_copy(src, out)
                self.assert_times(src, out)
                segs = self.tool_json("list", "--disks", "D:", "--camera", camera)["segments"]
                self.assertEqual([(s["start"], s["stop"], s["bytes"]) for s in segs],
                                 [(start, start + int(src.last - src.first), play["bytes"])])
                if not closed_gop:
                    continue  # pictures after a cut may refer to the group before it
                # A range that begins inside the segment starts at the first I-frame of that
                # second or later; one that ends inside it stops before the first I-frame
                # recorded after its last second.
                keys = [(src.second_of(k), k) for k in src.keys]
                cut = next(k for s, k in keys if s >= 2)
                part = self.path(camera + "-part.mpg")
                played = self.tool_json("play", "--disks", "D:", "--camera", camera, "--from", str(start + 2),
                                        "-o", part)
                self.assertTrue(played["cut_start"])
                self.assert_clean_copy(src, part, skip_frames=cut)
                self.assert_times(src, part, skip_frames=cut)
                begin = next(k for s, k in keys if s >= 1)
                end = next((k for s, k in keys if s > 2), src.frames)
                mid = self.path(camera + "-mid.mpg")
                self.tool_json("play", "--disks", "D:", "--camera", camera, "--from", str(start + 1), "--to",
                               str(start + 2), "-o", mid)
                self.assertEqual(frame_count(mid), end - begin)
                if src.complaints == (0, ""):
                    self.assertEqual(decode_complaints(mid), (0, ""))
                self.assertEqual(picture_hashes(mid), src.pictures[begin:end])

    def test_live_recording(self):
        src = self.sources["live.mpg"]
        rec = self.tool_json("record", "--disks", "D:", "--camera", "live", "--live", src.path)
        self.assertEqual(rec["frames"], src.frames)
        self.assertEqual(rec["dropped"], 0)
        segs = self.tool_json("list", "--disks", "D:", "--camera", "live")["segments"]
        self.assertEqual(len(segs), 1)
        self.assertGreaterEqual(segs[0]["stop"] - segs[0]["start"], int(src.last - src.first) - 1,
                                "frames were handed over in real time")
        out = self.path("live.out.mpg")
        self.tool_json("play", "--disks", "D:", "--camera", "live", "-o", out)
        self.assert_clean_copy(src, out)
        self.assert_times(src, out)

    def test_audio_is_left_out(self):
        if "audio.mpg" not in self.sources:
            self.skipTest("ffmpeg without libx264")
        src = self.sources["audio.mpg"]
        self.assertEqual(stream_kinds(src.path), ["audio", "video"])
        rec = self.tool_json("record", "--disks", "D:", "--camera", "with-audio", "--start", "1700100000", src.path)
        self.assertEqual(rec["frames"], src.frames)
        out = self.path("with-audio.out.mpg")
        self.tool_json("play", "--disks", "D:", "--camera", "with-audio", "-o", out)
        self.assertEqual(stream_kinds(out), ["video"])
        self.assert_clean_copy(src, out)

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

    def test_clip_must_end_inside_the_index(self):
        """A start the index holds, but a clip that would run past its last second, is refused."""
        src = self.sources["live.mpg"]
        last = 0xFFFFFFFF - int(src.last - src.first)
        p = self.run_tool("record", "--disks", "D:", "--camera", "late", "--start", str(last), src.path)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("the last second the index can hold", p.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = os.path.abspath(sys.argv.pop(1))
    if not (have("ffmpeg") and have("ffprobe")):
        print("skipped: ffmpeg and ffprobe are needed for the round trips")
        sys.exit(77)
    unittest.main(verbosity=2)
