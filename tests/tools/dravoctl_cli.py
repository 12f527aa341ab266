#!/usr/bin/env python3
"""dravoctl as an operator meets it: exit codes and messages of commands that cannot do what was
asked (usage errors exit 2, failures 1), on a small formatted drive and an unformatted one.

usage: dravoctl_cli.py PATH/TO/dravoctl
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dravoctl-cli-")
        cls.formatted = os.path.join(cls.tmp, "formatted")
        cls.empty = os.path.join(cls.tmp, "empty")
        os.mkdir(cls.formatted)
        os.mkdir(cls.empty)
        p = cls.run_tool("--json", "format", "D:", "--size", "1100")
        if p.returncode != 0:
            raise AssertionError("format failed: %s %s" % (p.stdout, p.stderr))
        # A clip is not needed to refuse a camera id or a start time, but the file must exist.
        cls.clip = os.path.join(cls.tmp, "clip.mpg")
        with open(cls.clip, "wb") as f:
            f.write(b"\0\0\1\xba" + b"\0" * 100)
        with open(os.path.join(cls.tmp, "junk.bin"), "wb") as f:
            f.write(b"\x47" * 10000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def run_tool(cls, *args):
        drives = ["--drive", "D=" + cls.formatted, "--drive", "E=" + cls.empty]
        return subprocess.run([TOOL] + drives + list(args), capture_output=True, text=True, timeout=300)

    def test_refusals(self):
        missing = os.path.join(self.tmp, "no-such-dir")
        cases = [
            # (arguments, exit code, text in the output)
            (["--drive", "F", "check", "F:"], 2, "is not X=DIR"),
            (["--drive", "F=" + missing, "check", "F:"], 2, "does not exist"),
            (["check", "G:"], 2, "G: is not mapped"),
            (["--log-file", os.path.join(missing, "log.txt"), "check", "D:"], 2, "--log-file"),
            (["check", "E:"], 1, "unformatted"),
            (["space", "E:"], 1, "not formatted"),
            (["expand", "E:"], 1, "dravoctl format E:"),
            (["record", "--disks", "D:", "--camera", "cam_002", self.clip], 2, "picture"),
            (["record", "--disks", "D:", "--camera", "x" * 60, self.clip], 2, "shorter than 60"),
            (["record", "--disks", "D:", "--camera", "gate", "--start", "4294967296", self.clip], 2, "2106"),
            (["record", "--disks", "D:", "--camera", "gate", "--start", "-1", self.clip], 2, "1970"),
            (["record", "--disks", "D:", "--camera", "gate", "--start", "5000-01-01", self.clip], 2, "--start"),
            (["format", "D:", "--size", "100"], 2, "more than 1024 MB"),
            (["record", "--disks", "D:", "--camera", "junk", os.path.join(self.tmp, "junk.bin")], 1,
             "not an MPEG program stream"),
            (["info", "--disks", "E:"], 1, "-5 (a disk is not fully formatted)"),
            (["play", "--disks", "D:", "--camera", "nobody", "-o", os.path.join(self.tmp, "x.mpg")], 1,
             "nothing recorded"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                self.assertIn(text, p.stdout + p.stderr)

    def test_expand_leaves_a_refused_drive_alone(self):
        before = sorted(os.listdir(self.empty))
        self.run_tool("expand", "E:")
        self.assertEqual(sorted(os.listdir(self.empty)), before)

    def test_formatted_drive_answers(self):
        p = self.run_tool("--json", "space", "D:")
        self.assertEqual(p.returncode, 0, p.stderr)
        space = json.loads(p.stdout)
        self.assertGreater(space["formatted_mb"], 0)
        p = self.run_tool("check", "D:")
        self.assertEqual((p.returncode, p.stdout.strip()), (0, "D: formatted"))
        log = os.path.join(self.tmp, "lib.log")
        self.assertEqual(self.run_tool("--log-file", log, "--log-level", "3", "check", "D:").returncode, 0)
        self.assertTrue(os.path.exists(log))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
