#!/usr/bin/env python3
"""The log of dm-log-writes, read and replayed.

The kernel's target writes, on its log device, a super block in sector 0
(magic, version, entry count, sector size) and from sector 1 on one entry
after another: a header sector (sector, sector count, flags, data length,
then a mark's text) followed by the written sectors themselves, unless the
entry is a discard. Entries are in the order the writes completed, a flush
entry once every write before it had reached the medium.

    replay_writes.py entries LOG
        one line per entry: index, kind, sector, sectors, mark
    replay_writes.py image LOG BASE OUT --entry N
        OUT becomes BASE with the writes of entries 0..N applied
"""
import argparse
import os
import shutil
import struct
import sys

MAGIC = 0x6A736677736872
VERSION = 1
# METADATA: the file system said the write is of its own structures.
FLUSH, FUA, DISCARD, MARK, METADATA = 1, 2, 4, 8, 16
KNOWN_FLAGS = FLUSH | FUA | DISCARD | MARK | METADATA
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")


class LogError(Exception):
    pass


class Entry:
    __slots__ = ("index", "sector", "sectors", "flags", "mark", "data_offset")

    def kind(self):
        if self.flags & MARK:
            return "mark"
        if self.flags & DISCARD:
            return "discard"
        if self.flags & FLUSH and self.sectors == 0:
            return "flush"
        if self.flags & (FLUSH | FUA):
            return "write+flush" if self.flags & FLUSH else "write+fua"
        return "write"

    def is_flush_point(self):
        """After this entry everything before it is on the medium."""
        return bool(self.flags & (FLUSH | FUA))


class WriteLog:
    def __init__(self, path):
        self.path = path
        self.file = open(path, "rb")
        try:
            self._read(path)
        except BaseException:
            self.file.close()
            raise

    def _read(self, path):
        self.size = os.fstat(self.file.fileno()).st_size
        head = self.file.read(SUPER.size)
        if len(head) < SUPER.size:
            raise LogError(f"{path}: shorter than the super block")
        magic, version, count, sector_size = SUPER.unpack(head)
        if magic != MAGIC:
            raise LogError(f"{path}: not a write log (magic {magic:#x})")
        if version != VERSION:
            raise LogError(f"{path}: write log version {version}")
        if sector_size not in (512, 1024, 2048, 4096):
            raise LogError(f"{path}: sector size {sector_size}")
        self.sector_size = sector_size
        # Each entry takes at least its header sector: a count the log
        # cannot hold is damage, not a reason to read on.
        if count > self.size // sector_size:
            raise LogError(f"{path}: {count} entries in {self.size} bytes")
        self.count = count
        self.entries = list(self._read_entries())

    def _read_entries(self):
        at = 1
        limit = self.size // self.sector_size
        for index in range(self.count):
            if at >= limit:
                raise LogError(f"{self.path}: entry {index} beyond the end of the log")
            self.file.seek(at * self.sector_size)
            head = self.file.read(self.sector_size)
            sector, sectors, flags, data_len = ENTRY.unpack_from(head)
            if flags & ~KNOWN_FLAGS:
                raise LogError(f"{self.path}: entry {index} has unknown flags {flags:#x}")
            if data_len > self.sector_size - ENTRY.size:
                raise LogError(f"{self.path}: entry {index} has {data_len} bytes of mark")
            entry = Entry()
            entry.index = index
            entry.sector = sector
            entry.sectors = sectors
            entry.flags = flags
            entry.mark = None
            if flags & MARK:
                entry.mark = head[ENTRY.size:ENTRY.size + data_len].rstrip(b"\0").decode("utf-8", "replace")
            at += 1
            entry.data_offset = at * self.sector_size
            if not flags & DISCARD:
                if sectors > limit - at:
                    raise LogError(f"{self.path}: entry {index} runs past the end of the log")
                at += sectors
            yield entry

    def close(self):
        self.file.close()

    def apply(self, image, first, last):
        """Writes the data of entries first..last (inclusive) into IMAGE, an
        open file descriptor; a discard leaves the old bytes (the medium
        need not clear them)."""
        for entry in self.entries[first:last + 1]:
            if entry.flags & (MARK | DISCARD) or entry.sectors == 0:
                continue
            self.file.seek(entry.data_offset)
            remaining = entry.sectors * self.sector_size
            offset = entry.sector * self.sector_size
            while remaining:
                chunk = self.file.read(min(remaining, 1 << 20))
                if not chunk:
                    raise LogError(f"{self.path}: entry {entry.index} is cut short")
                os.pwrite(image, chunk, offset)
                offset += len(chunk)
                remaining -= len(chunk)

    def rebuild(self, base, out, entry):
        """Writes OUT: the image BASE with entries 0..ENTRY applied, the
        state of the medium right after ENTRY. OUT appears whole or not at
        all."""
        if not 0 <= entry < len(self.entries):
            raise LogError(f"no entry {entry} ({len(self.entries)} in the log)")
        shutil.copyfile(base, out + ".part")
        fd = os.open(out + ".part", os.O_WRONLY)
        try:
            self.apply(fd, 0, entry)
        finally:
            os.close(fd)
        os.replace(out + ".part", out)


def main(argv):
    parser = argparse.ArgumentParser(description="Reads and replays a dm-log-writes log.")
    sub = parser.add_subparsers(dest="command", required=True)
    entries = sub.add_parser("entries")
    entries.add_argument("log")
    image = sub.add_parser("image")
    image.add_argument("log")
    image.add_argument("base")
    image.add_argument("out")
    image.add_argument("--entry", type=int, required=True)
    args = parser.parse_args(argv)
    try:
        log = WriteLog(args.log)
        if args.command == "entries":
            for e in log.entries:
                print(e.index, e.kind(), e.sector, e.sectors, e.mark or "-", flush=True)
            return 0
        log.rebuild(args.base, args.out, args.entry)
        return 0
    except (LogError, OSError) as error:
        print(f"replay_writes: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
