#!/usr/bin/env python3
"""The board's write-log replay and the crash-state verdicts, against logs
and FAT images made here by hand."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "board"))
import crash_states  # noqa: E402
from replay_writes import DISCARD, FLUSH, FUA, MARK, LogError, WriteLog  # noqa: E402

SECTOR = 512


def write_log(path, entries, count=None, magic=0x6A736677736872, version=1):
    """ENTRIES: (sector, flags, data bytes or mark text); a discard gives
    its sector count as data."""
    blocks = []
    for sector, flags, data in entries:
        if flags & MARK:
            text = data.encode()
            head = struct.pack("<QQQQ", 0, 0, flags, len(text)) + text
            blocks.append(head.ljust(SECTOR, b"\0"))
        elif flags & DISCARD:
            blocks.append(struct.pack("<QQQQ", sector, data, flags, 0).ljust(SECTOR, b"\0"))
        else:
            blocks.append(struct.pack("<QQQQ", sector, len(data) // SECTOR, flags, 0).ljust(SECTOR, b"\0") + data)
    n = len(entries) if count is None else count
    with open(path, "wb") as f:
        f.write(struct.pack("<QQQI", magic, version, n, SECTOR).ljust(SECTOR, b"\0"))
        for block in blocks:
            f.write(block)


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.log = os.path.join(self.dir, "log")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_entries_and_prefixes(self):
        a, b = b"A" * SECTOR, b"B" * (2 * SECTOR)
        write_log(self.log, [(0, MARK, "start"), (2, 0, a), (0, FLUSH, b""), (0, MARK, "L1"), (1, FUA, b),
                             (1, DISCARD, 3), (0, MARK, "L2")])
        log = WriteLog(self.log)
        self.assertEqual([e.kind() for e in log.entries],
                         ["mark", "write", "flush", "mark", "write+fua", "discard", "mark"])
        self.assertEqual([e.mark for e in log.entries if e.mark], ["start", "L1", "L2"])
        self.assertEqual([e.is_flush_point() for e in log.entries],
                         [False, False, True, False, True, False, False])
        base, image = os.path.join(self.dir, "base"), os.path.join(self.dir, "image")
        with open(base, "wb") as f:
            f.write(b"\0" * SECTOR * 5)
        # Each prefix: the disk as the writes up to that entry left it; a
        # discard keeps the old bytes.
        for last, want in [(1, b"\0" * SECTOR * 2 + a), (4, b"\0" * SECTOR + b + b"\0" * SECTOR * 2),
                           (6, b"\0" * SECTOR + b + b"\0" * SECTOR * 2)]:
            log.rebuild(base, image, last)
            with open(image, "rb") as f:
                got = f.read()
            self.assertEqual(got[:len(want)], want, f"after entry {last}")
        for beyond in (-1, len(log.entries)):
            with self.assertRaises(LogError):
                log.rebuild(base, image, beyond)
        log.close()

    def test_damaged_logs_are_refused(self):
        one = [(0, 0, b"x" * SECTOR)]
        cases = {
            "magic": dict(entries=one, magic=0x1234),
            "version": dict(entries=one, version=2),
            "count beyond the log": dict(entries=one, count=10 ** 9),
            "entry past the end": dict(entries=one, count=3),
            "unknown flags": dict(entries=[(0, 0x40, b"x" * SECTOR)]),
        }
        for name, case in cases.items():
            with self.subTest(name):
                write_log(self.log, **case)
                with self.assertRaises(LogError):
                    WriteLog(self.log)
        # A write whose sectors run past the end of the log.
        write_log(self.log, one)
        with open(self.log, "r+b") as f:
            f.seek(SECTOR + 8)
            f.write(struct.pack("<Q", 1 << 40))
        with self.assertRaises(LogError):
            WriteLog(self.log)
        with open(self.log, "wb") as f:
            f.write(b"short")
        with self.assertRaises(LogError):
            WriteLog(self.log)


@unittest.skipUnless(shutil.which("mkfs.vfat") and shutil.which("mcopy") and shutil.which("fsck.vfat"),
                     "needs dosfstools and mtools")
class FatVerdictTest(unittest.TestCase):
    """A committed file whose chain is cut is damage; a temporary file or
    the log in the same state is VFAT's own window."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def image_with(self, name):
        image = os.path.join(self.dir, "fat.img")
        subprocess.run(["truncate", "-s", "8M", image], check=True)
        subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
        data = os.path.join(self.dir, "data")
        with open(data, "wb") as f:
            f.write(os.urandom(64 * 1024))
        if "/" in name:
            subprocess.run(["mmd", "-i", image, "::/" + name.split("/")[0]], check=True)
        subprocess.run(["mcopy", "-i", image, data, "::/" + name], check=True)
        return image

    def cut_chain(self, image):
        """Frees every cluster of the FATs past the root's: the entries keep
        their sizes, their chains are gone."""
        with open(image, "r+b") as f:
            boot = f.read(512)
            reserved = struct.unpack_from("<H", boot, 14)[0]
            fats = boot[16]
            fat_sectors = struct.unpack_from("<H", boot, 22)[0]
            for k in range(fats):
                start = (reserved + k * fat_sectors) * 512
                f.seek(start + 3 * 2)
                f.write(b"\0" * (fat_sectors * 512 - 6))

    def test_cut_chains(self):
        # A temporary file whose entry names free clusters is damage too:
        # removing it sets the partition read-only.
        for name, want, kind in [("uImage", "broken", None), ("uImage.tmp", "broken", None),
                                 ("LOG/002_update.log", "window", "growing file"), ("LOG/notes.txt", "broken", None)]:
            with self.subTest(name):
                image = self.image_with(name)
                self.assertEqual(crash_states.vfat_verdict(image)[0], "ok")
                self.cut_chain(image)
                verdict, _, windows = crash_states.vfat_verdict(image)
                self.assertEqual(verdict, want)
                if kind:
                    self.assertIn(kind, {k for k, _ in windows})

    def share_start(self, image, short_from, short_to):
        """The root entry SHORT_TO takes the clusters of SHORT_FROM, as a
        rename over an existing name leaves them until its second write."""
        with open(image, "r+b") as f:
            boot = f.read(512)
            reserved, fats = struct.unpack_from("<H", boot, 14)[0], boot[16]
            roots, fat_sectors = struct.unpack_from("<H", boot, 17)[0], struct.unpack_from("<H", boot, 22)[0]
            f.seek((reserved + fats * fat_sectors) * 512)
            root = bytearray(f.read(roots * 32))
            entries = {bytes(root[k:k + 11]): k for k in range(0, len(root), 32)}
            a, b = entries[short_from], entries[short_to]
            root[b + 26:b + 32] = root[a + 26:a + 32]
            f.seek((reserved + fats * fat_sectors) * 512)
            f.write(root)

    def test_shared_clusters(self):
        # A file and its temporary name: the rename's window. Two other
        # files: damage.
        for second, want in [("uImage.tmp", "window"), ("other", "broken")]:
            with self.subTest(second):
                image = self.image_with("uImage")
                data = os.path.join(self.dir, "data")
                subprocess.run(["mcopy", "-i", image, data, "::/" + second], check=True)
                self.share_start(image, b"UIMAGE     ", second.upper().replace(".", "  ").ljust(11).encode()[:11])
                verdict, text, windows = crash_states.vfat_verdict(image)
                self.assertEqual(verdict, want, text)
                if want == "window":
                    self.assertIn("rename", {k for k, _ in windows})


@unittest.skipUnless(shutil.which("mkfs.vfat") and shutil.which("mcopy") and shutil.which("e2fsck")
                     and shutil.which("debugfs"), "needs dosfstools, mtools and e2fsprogs")
class StateCheckTest(unittest.TestCase):
    """A small eMMC of four VFAT partitions whose recorded writes turn MLO
    into half the old and half the new one: the check names that state."""
    PARTS = ["boot", "service", "kernel", "update"]
    SIZE = 4 << 20

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def partition_image(self, name, files):
        image = self.path(name + ".part")
        subprocess.run(["truncate", "-s", str(self.SIZE), image], check=True)
        subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
        for rel, data in files.items():
            src = self.path("src")
            with open(src, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", image, src, "::/" + rel], check=True)
        with open(image, "rb") as f:
            return f.read()

    def tree(self, top, files):
        for rel, data in files.items():
            os.makedirs(os.path.dirname(self.path(top, "parts", rel)), exist_ok=True)
            with open(self.path(top, "parts", rel), "wb") as f:
                f.write(data)
        os.makedirs(self.path(top, "LOG"), exist_ok=True)

    def test_a_mixed_mlo_is_named(self):
        old = {"boot/MLO": b"o" * 8192, "boot/u-boot.bin": b"u" * 4096, "service/uImage": b"s" * 8192,
               "service/ramdisk.gz": b"r" * 4096, "kernel/uImage": b"k" * 8192}
        new = dict(old, **{"boot/MLO": b"n" * 8192})
        mixed = dict(old, **{"boot/MLO": b"n" * 4096 + b"o" * 4096})
        self.tree("old", old)
        self.tree("new", new)

        def disk(files):
            return b"".join(self.partition_image(
                name, {k.split("/", 1)[1]: v for k, v in files.items() if k.startswith(name + "/")})
                for name in self.PARTS)
        before, after = disk(old), disk(mixed)
        with open(self.path("emmc.img"), "wb") as f:
            f.write(before)
        with open(self.path("board.img"), "wb") as f:
            f.write(b"\0" * (4 << 20))
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext3", self.path("board.img")], check=True)
        changed = [k for k in range(0, len(after), SECTOR) if before[k:k + SECTOR] != after[k:k + SECTOR]]
        self.assertTrue(changed)
        entries = [(0, MARK, "start")] + [(k // SECTOR, 0, after[k:k + SECTOR]) for k in changed]
        entries += [(0, FLUSH, b""), (0, MARK, "L1")]
        write_log(self.path("emmc.log"), entries)
        write_log(self.path("board.log"), [(0, MARK, "start"), (0, MARK, "L1")])
        with open(self.path("console.txt"), "w") as f:
            f.write("@@MARK L1 extracting '/emmc/boot/MLO'\n")
        partitions = []
        for k, name in enumerate(self.PARTS):
            partitions += ["--partition", f"{name}:{k * self.SIZE // SECTOR}:{self.SIZE // SECTOR}:vfat"]
        out = self.path("out")
        args = ["check", "--emmc-log", self.path("emmc.log"), "--board-log", self.path("board.log"),
                "--emmc-base", self.path("emmc.img"), "--board-base", self.path("board.img"),
                "--old", self.path("old"), "--new", self.path("new"), "--console", self.path("console.txt"),
                "--out", out, "--jobs", "1"] + partitions
        result = subprocess.run([sys.executable, crash_states.__file__] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout)
        last = len(entries) - 2
        self.assertIn(f"{last} checked", result.stdout)
        with open(os.path.join(out, "violations.txt")) as f:
            violations = f.read()
        # The last state (after the flush) has the whole mixed file; the
        # earliest ones may still hold the old one whole.
        self.assertRegex(violations, r"state \d+ \(entry \d+\), after .*: boot/MLO: mixed")
        self.assertIn("not bootable", violations)
        with open(os.path.join(out, "states.txt")) as f:
            self.assertIn("bootable=0 system=0", f.read().splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
