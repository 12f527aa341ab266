#!/usr/bin/env python3
"""dravoctl's disk commands where they could destroy data: a disk that another process records
on, raw exFAT volumes that no one mounted, a volume the exFAT fix did not make, a description
file with a stray byte, an expand of a disk whose last package is Package099.

usage: dravoctl_disk.py PATH/TO/dravoctl
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOOL = None
LOCK = os.path.join("KELDA_RECORD_FILE", "InUse.lock")


def have(tool):
    return shutil.which(tool) is not None


class DiskCli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dravoctl-disk-", dir=os.environ.get("TMPDIR", "/dev/shm"))
        self.d = os.path.join(self.tmp, "d")
        os.mkdir(self.d)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tool(self, *args, drives=None, **kw):
        drives = drives or ["D=" + self.d]
        argv = [TOOL]
        for d in drives:
            argv += ["--drive", d]
        return subprocess.run(argv + list(args), capture_output=True, text=True, timeout=600, **kw)

    def wait_for(self, done, what, seconds=120):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if done():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def format_small(self):
        p = self.tool("format", "D:", "--size", "1100")
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_a_disk_recorded_on_by_another_process_is_refused(self):
        if not have("ffmpeg"):
            self.skipTest("ffmpeg is needed for a live recording")
        self.format_small()
        clip = os.path.join(self.tmp, "clip.mpg")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                        "-t", "600", "-c:v", "mpeg2video", "-g", "25", "-f", "vob", clip], check=True)
        rec = subprocess.Popen([TOOL, "--drive", "D=" + self.d, "record", "--disks", "D:", "--camera", "gate",
                                "--live", clip], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            lock = os.path.join(self.d, LOCK)

            def held():
                try:
                    with open(lock) as f:
                        return f.read().strip() == str(rec.pid)
                except OSError:
                    return rec.poll() is not None
            self.wait_for(held, "the recorder's lock")
            self.assertIsNone(rec.poll(), "the recorder runs")
            for args in (["format", "D:"], ["fix", "D:"], ["expand", "D:"]):
                p = self.tool(*args)
                self.assertEqual(p.returncode, 1, (args, p.stdout, p.stderr))
                self.assertIn("13", p.stderr, args)
                self.assertIn("process %d" % rec.pid, p.stderr, args)
            p = self.tool("--json", "format", "D:")
            doc = json.loads(p.stdout)
            self.assertEqual((doc["ok"], doc["code"]), (False, 13), p.stdout)
            self.assertIn("process %d" % rec.pid, doc["meaning"])
            # A second manager recording onto the disk is refused, and told by whom.
            p = self.tool("synth", "--disks", "D:", "--cameras", "1", "--minutes", "0.05")
            self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn("held by process %d" % rec.pid, p.stderr)
            self.assertTrue(os.path.isdir(os.path.join(self.d, "KELDA_RECORD_FILE", "Package000")),
                            "nothing of the tree was deleted")
        finally:
            rec.send_signal(signal.SIGKILL)
            rec.communicate()
        # The kernel dropped the dead recorder's lock: the disk is free again.
        p = self.tool("check", "D:")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        p = self.tool("synth", "--disks", "D:", "--cameras", "1", "--minutes", "0.05")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_description_with_a_stray_byte_is_written_again(self):
        self.format_small()
        desc = os.path.join(self.d, "KELDA_RECORD_FILE", "AllocFiles.des")
        with open(desc, "ab") as f:
            f.write(b"z")
        p = self.tool("check", "D:")
        self.assertEqual(p.returncode, 1)
        self.assertIn("written again from the packages found", p.stdout)
        p = self.tool("fix", "D:")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.tool("check", "D:").returncode, 0)

    def test_a_link_standing_in_for_a_record_file(self):
        self.format_small()
        pkg = os.path.join(self.d, "KELDA_RECORD_FILE", "Package000")
        victim = os.path.join(self.tmp, "victim.bin")
        with open(victim, "wb") as f:
            f.write(b"v" * 1000)
        rec = os.path.join(pkg, "rxv00001.mp4")
        os.remove(rec)
        os.symlink(victim, rec)
        p = self.tool("check", "D:")
        self.assertEqual(p.returncode, 1)
        self.assertIn("symbolic link stands in", p.stdout)
        p = self.tool("fix", "D:")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertFalse(os.path.islink(rec))
        self.assertEqual(os.path.getsize(rec), 256 << 20)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"v" * 1000, "the file outside the disk is untouched")

    def test_a_record_tree_that_refuses_writes_is_named(self):
        if os.geteuid() != 0 or not have("mount"):
            self.skipTest("a read-only bind mount needs root")
        self.format_small()
        ro = os.path.join(self.tmp, "ro")
        os.mkdir(ro)
        if subprocess.run(["mount", "--bind", self.d, ro], capture_output=True).returncode != 0:
            self.skipTest("bind mounts are not available here")
        try:
            self.assertEqual(subprocess.run(["mount", "-o", "remount,ro,bind", ro], capture_output=True).returncode, 0)
            p = self.tool("check", "R:", drives=["R=" + ro])
            self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
            self.assertIn("not writable", p.stdout)
            self.assertIn("the record tree is not writable", p.stderr, "the check's own message names the cause")
        finally:
            subprocess.run(["umount", ro], capture_output=True)

    def test_expand_of_a_disk_ending_in_package099_is_refused(self):
        # A formatted disk of 100 packages of one record file each.
        rec = os.path.join(self.d, "KELDA_RECORD_FILE")
        os.makedirs(rec)
        header = bytearray(0x500)
        struct.pack_into("<QII", header, 0, 0, 2, 1)
        struct.pack_into("<I", header, 0x4FC, zlib.crc32(bytes(header[:0x4FC])))
        index = bytes(header) + b"\0" * 0x5060
        for i in range(100):
            pkg = os.path.join(rec, "Package%03d" % i)
            os.makedirs(pkg)
            for name in ("Index00.bin", "Index01.bin"):
                with open(os.path.join(pkg, name), "wb") as f:
                    f.write(index)
            with open(os.path.join(pkg, "rxv00000.mp4"), "wb") as f:
                f.truncate(256 << 20)
        with open(os.path.join(rec, "AllocFiles.des"), "wb") as f:
            f.write(struct.pack("<IQ", 100, int(time.time())))
            for i in range(100):
                f.write(struct.pack("<HH", i, 1))
        with open(os.path.join(rec, "AccessTest"), "wb") as f:
            f.truncate(4096)
        self.assertEqual(self.tool("check", "D:").returncode, 0)
        p = self.tool("expand", "D:")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("Package099", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(rec, "Package100")))
        self.assertEqual(self.tool("check", "D:").returncode, 0)

    def raw_drive(self, image, sector=None):
        spec = "X=%s,raw=%s" % (os.path.join(self.tmp, "x"), image)
        os.makedirs(os.path.join(self.tmp, "x"), exist_ok=True)
        return [spec + (",sector=%d" % sector if sector else "")]

    def test_raw_exfat_jobs_exit_0_on_success_without_a_mount(self):
        if not have("fsck.exfat"):
            self.skipTest("fsck.exfat is needed")
        image = os.path.join(self.tmp, "x.img")
        with open(image, "wb") as f:
            f.truncate(1100 << 20)
        drives = self.raw_drive(image)
        for args in (["format", "X:", "--exfat"], ["fix", "X:", "--exfat"]):
            p = self.tool(*args, drives=drives)
            self.assertEqual(p.returncode, 0, (args, p.stdout, p.stderr))
            self.assertIn("both boot regions read back", p.stdout)
            self.assertIn("Mount the volume", p.stdout)
            self.assertEqual(subprocess.run(["fsck.exfat", "-n", image], capture_output=True).returncode, 0)
        # A failed job still exits 1: a volume too small for one record file.
        with open(image, "r+b") as f:
            f.truncate(600 << 20)
        p = self.tool("format", "X:", "--exfat", drives=drives)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)

    def test_exfat_fix_refuses_a_foreign_volume(self):
        if not have("mkfs.ext4") or not have("e2fsck"):
            self.skipTest("e2fsprogs is needed")
        image = os.path.join(self.tmp, "x.img")
        with open(image, "wb") as f:
            f.truncate(1100 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        with open(image, "rb") as f:
            before = f.read(8 << 20)
        p = self.tool("fix", "X:", "--exfat", drives=self.raw_drive(image))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("14", p.stderr)
        self.assertIn("no record layout", p.stderr)
        with open(image, "rb") as f:
            self.assertEqual(f.read(8 << 20), before)
        self.assertEqual(subprocess.run(["e2fsck", "-n", "-f", image], capture_output=True).returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
