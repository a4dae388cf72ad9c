#!/usr/bin/env python3
"""Every state the eMMC passed through during a recorded install, checked
on the host without a boot.

A state is the disk after an in-order prefix of the recorded writes: after
each write entry from the installer's start on (the flush points among
them are where the power could go with nothing in flight). Each state is
judged as the instrument would meet it after a power cut:

  bootable      MLO, u-boot.bin and the service kernel whole, each the old
                or the new one; the user kernel too, or missing (the boot
                loader then starts the service system, whose ramdisk must
                be whole)
  system files  every system file old or new, never a mix, empty or
                unreadable
  file systems  ext3 consistent after its journal replay; VFAT consistent
                but for its dirty bit and the states VFAT itself passes
                through (vfat_verdict), which are counted apart
  outcome       on-chip RAM and the log claim success only when every file
                is the new one

    crash_states.py check --emmc-log L --board-log L --emmc-base IMG
        --board-base IMG --old DIR --new DIR --console FILE --out DIR
        --partition NAME:START:SECTORS:FS ... [--states N] [--jobs N]
    crash_states.py image --emmc-log L --emmc-base IMG --entry N --out IMG
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from replay_writes import LogError, WriteLog  # noqa: E402

SYSTEM_FILES = ["boot/MLO", "boot/u-boot.bin", "service/uImage", "service/ramdisk.gz", "service/ozm-service",
                "service/ozm-service.xml", "service/ozm-pkg-launcher", "service/ozm-pkg-launcher.xml",
                "kernel/uImage"]
BOOT_FILES = ["boot/MLO", "boot/u-boot.bin", "service/uImage"]
USER_KERNEL = "kernel/uImage"
RAM_OFFSET = 0x40200000
SUCCESS_TAG = b"UPDATE_SUCCESS"
# Partitions the install may change whose files are compared when success
# is claimed (update holds the package and the log).
CONTENT_PARTITIONS = ["boot", "service", "kernel", "rootfs", "vorna_sys", "vorna_usr", "zel_pcm"]


def run(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          timeout=300, **kwargs)


class Partition:
    def __init__(self, text):
        name, start, sectors, fs = text.split(":")
        self.name, self.start, self.sectors, self.fs = name, int(start), int(sectors), fs

    def offset(self):
        return self.start * 512

    def touched_by(self, entry):
        return entry.sectors and entry.sector < self.start + self.sectors and entry.sector + entry.sectors > self.start


def copy_range(src_fd, path, offset, size):
    """PATH becomes SIZE bytes of SRC_FD from OFFSET, holes kept as holes."""
    with open(path, "wb") as out:
        out.truncate(size)
        done = 0
        zero = bytes(1 << 20)
        while done < size:
            chunk = os.pread(src_fd, min(1 << 20, size - done), offset + done)
            if not chunk:
                break
            if chunk != zero[:len(chunk)]:
                out.seek(done)
                out.write(chunk)
            done += len(chunk)


def is_temporary(path):
    return path.lower().endswith(".tmp")


def is_log(path):
    path = path.lower()
    return path.startswith("/log/") and path.endswith(".log")


def vfat_verdict(image):
    """(verdict, text, windows): verdict "ok", "dirty", "window" or
    "broken"; windows the states VFAT itself leaves, whatever its writer
    does, as (kind, text):
      fat copies     the second FAT not yet like the first (the kernel reads
                     the first)
      lost clusters  clusters allocated that no entry names yet
      rename         a file and its temporary name on one cluster chain:
                     the rename's two entries are written apart
      growing file   a temporary file or the log whose entry and chain
                     disagree while it is written
    A temporary file whose entry names clusters the FAT has free is no such
    window but damage: the next install removes it and the FAT driver sets
    the partition read-only. The installer flushes a new file's directory
    (and so the FAT) before the file for that."""
    result = run(["fsck.vfat", "-n", image])
    if result.returncode == 0:
        return "ok", "", []
    problems, windows = [], []
    lines = result.stdout.splitlines()
    renamed = set()
    # "/A.tmp  and" "/A" "  share clusters.": the pair of a rename.
    for k in range(len(lines) - 2):
        first = lines[k].strip()
        if first.endswith(" and") and lines[k + 2].strip() == "share clusters.":
            a, b = first[:-4].strip(), lines[k + 1].strip()
            if is_temporary(a) and b.lower() == a.lower()[:-4] or is_temporary(b) and a.lower() == b.lower()[:-4]:
                renamed.update({a.lower(), b.lower()})
                windows.append(("rename", f"{a} and {b} share clusters"))
    current = ""
    for k, line in enumerate(lines):
        if line.startswith("/"):
            current = line.strip()
            if current.endswith(" and"):
                current = current[:-4].strip()
            continue
        if line.startswith("  "):
            text = line.strip()
            where = f"{current}: {text}" if current else text
            if text.startswith("Using first FAT") or text == "share clusters." and current.lower() in renamed:
                continue
            if current.lower() in renamed:
                continue
            if "cluster chain length is > " in text or text.startswith("Truncating file to "):
                windows.append(("growing file", where))
            elif current and is_temporary(current):
                if "Contains a free cluster" in text or "cluster chain length is 0 bytes" in text:
                    problems.append(where + " (the next install's removal of it sets the partition read-only)")
                else:
                    windows.append(("growing file", where))
            elif current and is_log(current):
                windows.append(("growing file", where))
            else:
                problems.append(where)
            continue
        current = ""
        text = line.strip()
        if (not text or text.startswith("fsck.fat ") or "Dirty bit is set" in text or "removing dirty bit" in text
                or text.startswith("Leaving filesystem unchanged") or " files, " in text and " clusters" in text):
            continue
        if text.startswith("Reclaimed ") and "unused cluster" in text:
            windows.append(("lost clusters", text))
        elif text.startswith("FATs differ but appear to be intact"):
            windows.append(("fat copies", text))
        else:
            problems.append(text)
    if problems:
        return "broken", "; ".join(problems[:4]), windows
    return ("window" if windows else "dirty"), "", windows


EXT_HARMLESS = ("Pass ", "Clearing orphaned inode", "Truncating orphaned inode", "Free blocks count wrong",
                "Free inodes count wrong", "***** FILE SYSTEM WAS MODIFIED", "e2fsck ", "Setting free ",
                "recovering journal", "Clearing orphan")


def ext_verdict(image, label):
    """Journal replayed first, as mounting would; then a full check that
    may find only what the kernel's own recovery tidies (orphans, counts)."""
    replay = run(["e2fsck", "-E", "journal_only", "-y", image])
    if replay.returncode >= 4:
        return "broken", "journal replay: " + " ".join(replay.stdout.split("\n")[-3:])
    check = run(["e2fsck", "-fy", image])
    if check.returncode == 0:
        return "ok", ""
    bad = [line for line in check.stdout.splitlines()
           if line.strip() and not line.startswith(EXT_HARMLESS) and not line.startswith(label + ":")]
    if check.returncode >= 4 or bad:
        return "broken", "; ".join(bad[:4]) or check.stdout.splitlines()[-1]
    return "dirty", ""


def mtools_read(image, path, out):
    """True when PATH could be read out of the VFAT image, None when it is
    not there, False when it is there but unreadable."""
    listing = run(["mdir", "-b", "-i", image, "::/" + path])
    if listing.returncode != 0:
        return None
    got = run(["mcopy", "-n", "-o", "-i", image, "::/" + path, out])
    return got.returncode == 0 and os.path.exists(out)


def whole_as(path, old, new):
    """"old", "new", "empty", "mixed"."""
    if new and os.path.exists(new) and filecmp.cmp(path, new, shallow=False):
        return "new"
    if old and os.path.exists(old) and filecmp.cmp(path, old, shallow=False):
        return "old"
    return "empty" if os.path.getsize(path) == 0 else "mixed"


class Sweep:
    def __init__(self, args):
        self.args = args
        self.partitions = {p.name: p for p in map(Partition, args.partition)}
        self.emmc = WriteLog(args.emmc_log)
        self.labels = read_marks(args.console)
        self.old_logs = set(os.listdir(os.path.join(args.old, "LOG"))) if os.path.isdir(
            os.path.join(args.old, "LOG")) else set()

    def states(self):
        """The entries after which a state is checked: every write from the
        installer's start on, or --states N of them spread over the
        install, the flush points first."""
        start = next((e.index for e in self.emmc.entries if e.mark == "start"), None)
        if start is None:
            raise LogError("the write log has no start mark")
        chosen = [e.index for e in self.emmc.entries[start:] if e.mark is None]
        n = self.args.states
        if not n or len(chosen) <= n:
            return chosen
        flushes = [i for i in chosen if self.emmc.entries[i].is_flush_point()]
        if len(flushes) >= n:
            return spread(flushes, n)
        rest = [i for i in chosen if i not in set(flushes)]
        return sorted(set(flushes) | set(spread(rest, n - len(flushes))))

    def last_line(self, entry):
        mark = None
        for e in self.emmc.entries[:entry + 1]:
            if e.mark is not None:
                mark = e.mark
        return mark, self.labels.get(mark, mark)

    def next_mark(self, entry):
        for e in self.emmc.entries[entry + 1:]:
            if e.mark is not None:
                return e.mark
        return None


def spread(items, n):
    """N of ITEMS, evenly spaced, the first and the last among them."""
    if n <= 1:
        return items[-1:]
    return sorted({items[round(k * (len(items) - 1) / (n - 1))] for k in range(n)})


def read_marks(console):
    labels = {"start": "(before the first log line)"}
    with open(console, errors="replace") as f:
        for line in f:
            if line.startswith("@@MARK "):
                name, _, text = line[7:].rstrip("\r\n").partition(" ")
                labels[name] = text.strip()
    return labels


def board_tags(args):
    """The success claim of on-chip RAM at each mark: the tag as it stood on
    the board disk at its last flush before that mark was written (the most
    the board could hold by then)."""
    board = WriteLog(args.board_log)
    tags, current, seen_write = {}, b"", False
    with tempfile.TemporaryDirectory(dir=args.out) as tmp:
        work = os.path.join(tmp, "board.img")
        shutil.copyfile(args.board_base, work)
        fd = os.open(work, os.O_RDWR)
        try:
            current = ram_tag(fd, tmp)
            last = -1
            for e in board.entries:
                if e.mark is not None:
                    tags[e.mark] = current
                    continue
                board.apply(fd, e.index, e.index)
                seen_write = seen_write or e.sectors > 0
                if e.is_flush_point() and seen_write:
                    current = ram_tag(fd, tmp)
                    seen_write = False
                last = e.index
            tags[None] = ram_tag(fd, tmp) if last >= 0 else current
        finally:
            os.close(fd)
    return tags


def ram_tag(fd, tmp):
    copy = os.path.join(tmp, "board-copy.img")
    copy_range(fd, copy, 0, os.fstat(fd).st_size)
    run(["e2fsck", "-E", "journal_only", "-y", copy])
    size = int(run(["dumpe2fs", "-h", copy]).stdout.split("Block size:")[1].split()[0])
    out = run(["debugfs", "-R", f"bmap mem {RAM_OFFSET // size}", copy]).stdout.strip().splitlines()
    block = int(out[-1]) if out and out[-1].strip().isdigit() else 0
    if block == 0:
        return b""
    with open(copy, "rb") as f:
        f.seek(block * size + RAM_OFFSET % size)
        return f.read(16).rstrip(b"\0")


def check_range(args, states, tags):
    """Checks STATES (entry indices, ascending) on a working image of their own."""
    sweep = Sweep(args)
    results = []
    tmp = tempfile.mkdtemp(dir=args.out)
    work = os.path.join(tmp, "emmc.img")
    shutil.copyfile(args.emmc_base, work)
    fd = os.open(work, os.O_RDWR)
    cache = {}
    applied = -1
    try:
        for entry in states:
            touched = {name for name, p in sweep.partitions.items()
                       if any(p.touched_by(e) for e in sweep.emmc.entries[applied + 1:entry + 1])}
            sweep.emmc.apply(fd, applied + 1, entry)
            applied = entry
            for name in list(cache):
                if name in touched:
                    del cache[name]
            results.append(check_state(sweep, fd, entry, tmp, cache, tags))
    finally:
        os.close(fd)
        shutil.rmtree(tmp, ignore_errors=True)
    return results


def partition_facts(sweep, fd, name, tmp):
    """What one partition of the state holds: its verdict, its system files
    (path -> "old"/"new"/"missing"/"unreadable"/"empty"/"mixed"), its log
    names, and the image left for a full read."""
    p = sweep.partitions[name]
    image = os.path.join(tmp, name + ".img")
    copy_range(fd, image, p.offset(), p.sectors * 512)
    facts = {"image": image}
    if p.fs == "ext3":
        facts["fs"] = ext_verdict(image, name)
        return facts
    facts["fs"] = vfat_verdict(image)
    files = {}
    for path in SYSTEM_FILES + [USER_KERNEL + ".tmp"]:
        part, _, rel = path.partition("/")
        if part != name:
            continue
        out = os.path.join(tmp, "file")
        if os.path.exists(out):
            os.remove(out)
        got = mtools_read(image, rel, out)
        if got is None:
            files[path] = "missing"
        elif not got:
            files[path] = "unreadable"
        else:
            files[path] = whole_as(out, os.path.join(sweep.args.old, "parts", path),
                                   os.path.join(sweep.args.new, "parts", path.replace(".tmp", "")))
    facts["files"] = files
    if name == "update":
        listing = run(["mdir", "-b", "-i", image, "::/LOG"])
        facts["logs"] = {os.path.basename(line.strip()) for line in listing.stdout.splitlines() if line.strip()}
    return facts


def check_state(sweep, fd, entry, tmp, cache, tags):
    mark, line = sweep.last_line(entry)
    violations, notes = [], []
    for name in sweep.partitions:
        if name not in cache:
            cache[name] = partition_facts(sweep, fd, name, tmp)
    fs_ok = True
    for name, facts in cache.items():
        verdict, text, *rest = facts["fs"]
        if verdict == "broken":
            fs_ok = False
            violations.append((name, "file system needs repair: " + text))
        for kind, where in (rest[0] if rest else []):
            notes.append((kind, name, where))
    files = {}
    for facts in cache.values():
        files.update(facts.get("files", {}))
    system_ok = True
    window = False
    for path in SYSTEM_FILES:
        state = files.get(path, "missing")
        if state in ("old", "new"):
            continue
        if path == USER_KERNEL and state == "missing":
            # The old kernel goes at the extraction of the new one; until
            # the commit the boot loader starts the service system.
            window = True
            continue
        system_ok = False
        violations.append((path, state))
    bootable = all(files.get(p) in ("old", "new") for p in BOOT_FILES) and (
        files.get(USER_KERNEL) in ("old", "new")
        or files.get(USER_KERNEL, "missing") == "missing" and files.get("service/ramdisk.gz") in ("old", "new"))
    if not bootable:
        violations.append(("boot", "not bootable: " + ", ".join(f"{p} {files.get(p, 'missing')}"
                                                               for p in BOOT_FILES + [USER_KERNEL])))
    # The board may be ahead of the eMMC up to the next mark.
    tag = tags.get(sweep.next_mark(entry), tags.get(None, b""))
    logs = cache["update"].get("logs", set())
    claims = []
    if tag == SUCCESS_TAG:
        claims.append("on-chip RAM says UPDATE_SUCCESS")
    claims += [f"log {n}" for n in sorted(logs - sweep.old_logs) if "success" in n.lower()]
    outcome_ok = True
    if claims:
        not_new = [p for p in SYSTEM_FILES if files.get(p) not in ("new",)
                   and os.path.exists(os.path.join(sweep.args.new, "parts", p))]
        not_new += differing_content(sweep, cache, tmp)
        if not_new:
            outcome_ok = False
            violations.append((not_new[0], f"{' and '.join(claims)} but {len(not_new)} files are not the new ones"
                                           f" ({', '.join(not_new[:3])})"))
    return {"entry": entry, "flush": sweep.emmc.entries[entry].is_flush_point(), "mark": mark, "line": line,
            "bootable": bootable, "system": system_ok, "fs": fs_ok, "outcome": outcome_ok, "window": window,
            "claims": claims, "violations": violations, "notes": notes}


def differing_content(sweep, cache, tmp):
    """The files of the content partitions that differ from the new tree."""
    differing = []
    for name in CONTENT_PARTITIONS:
        if name not in cache:
            continue
        out = os.path.join(tmp, "tree-" + name)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        image = cache[name]["image"]
        if sweep.partitions[name].fs == "ext3":
            run(["debugfs", "-R", f"rdump / {out}", image])
            root = os.path.join(out, "")
        else:
            run(["mcopy", "-s", "-n", "-i", image, "::/*", out])
            root = out
        want = os.path.join(sweep.args.new, "parts", name)
        for base, dirs, names in os.walk(want):
            for n in names:
                path = os.path.join(base, n)
                rel = os.path.relpath(path, want)
                got = os.path.join(root, rel)
                if os.path.islink(path):
                    if not os.path.islink(got) or os.readlink(got) != os.readlink(path):
                        differing.append(f"{name}/{rel}")
                elif not os.path.isfile(got) or not filecmp.cmp(path, got, shallow=False):
                    differing.append(f"{name}/{rel}")
        shutil.rmtree(out, ignore_errors=True)
    return differing


def check(args):
    os.makedirs(args.out, exist_ok=True)
    sweep = Sweep(args)
    states = sweep.states()
    tags = board_tags(args)
    jobs = max(1, min(args.jobs, len(states)))
    ranges = [states[k::jobs] for k in range(jobs)]
    results = []
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        for part in pool.map(check_range, [args] * jobs, ranges, [tags] * jobs):
            results += part
    results.sort(key=lambda r: r["entry"])
    write_report(args, sweep, results)
    return 0


def write_report(args, sweep, results):
    n = len(results)
    with open(os.path.join(args.out, "states.txt"), "w") as f:
        for number, r in enumerate(results, 1):
            r["number"] = number
            f.write(f"{number} entry {r['entry']}{' flush' if r['flush'] else ''} {r['mark']}"
                    f" bootable={int(r['bootable'])} system={int(r['system'])} fs={int(r['fs'])}"
                    f" outcome={int(r['outcome'])} window={int(r['window'])} claims={len(r['claims'])}\n")
    with open(os.path.join(args.out, "violations.txt"), "w") as f:
        for r in results:
            for what, found in r["violations"]:
                f.write(f"state {r['number']} (entry {r['entry']}), after '{r['line']}': {what}: {found}\n")
    with open(os.path.join(args.out, "windows.txt"), "w") as f:
        for r in results:
            if r["window"]:
                f.write(f"state {r['number']} (entry {r['entry']}), after '{r['line']}': "
                        "kernel/uImage missing (the service system starts)\n")
            for kind, name, text in r["notes"]:
                f.write(f"state {r['number']} (entry {r['entry']}), after '{r['line']}': {kind} {name}: {text}\n")
    # The states to boot and install again: the last of each marked step
    # and more spread over the install, at least 12 (--converge 0); or
    # --converge N of those steps, spread.
    steps = {}
    for r in results:
        steps[r["mark"]] = r
    steps = list(steps.values())
    want = args.converge or max(12, len(steps))
    if len(steps) > want:
        # From inside the install: its first and last states tell least.
        steps = [steps[round((k + 1) * (len(steps) - 1) / (want + 1))] for k in range(want)]
    picks = {r["number"]: r for r in steps}
    for k in range(want):
        if len(picks) >= want:
            break
        r = results[round(k * (n - 1) / max(want - 1, 1))]
        picks.setdefault(r["number"], r)
    samples = {number: picks[number] for number in sorted(picks)}
    with open(os.path.join(args.out, "samples.txt"), "w") as f:
        for r in samples.values():
            f.write(f"{r['number']} {r['entry']} {r['mark']}\n")
    bad = sum(1 for r in results if r["violations"])
    count = lambda key: sum(1 for r in results if r[key])
    kinds = {}
    for r in results:
        for kind in {kind for kind, _, _ in r["notes"]}:
            kinds[kind] = kinds.get(kind, 0) + 1
    fat = ", ".join(f"{kind} {kinds[kind]}/{n}" for kind in sorted(kinds))
    print(f"{n} checked, {bad} violations (bootable {count('bootable')}/{n}, system files {count('system')}/{n}, "
          f"file systems {count('fs')}/{n}, outcome {count('outcome')}/{n}); design windows: no user "
          f"kernel {count('window')}/{n}{', FAT: ' + fat if fat else ''}", flush=True)


def image(args):
    WriteLog(args.emmc_log).rebuild(args.emmc_base, args.out, args.entry)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Checks every recorded crash state of an install.")
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("check")
    for name in ("--emmc-log", "--board-log", "--emmc-base", "--board-base", "--old", "--new", "--console",
                 "--out"):
        c.add_argument(name, required=True)
    c.add_argument("--partition", action="append", required=True)
    c.add_argument("--states", type=int, default=0)
    c.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    c.add_argument("--converge", type=int, default=0)
    i = sub.add_parser("image")
    for name in ("--emmc-log", "--emmc-base", "--out"):
        i.add_argument(name, required=True)
    i.add_argument("--entry", type=int, required=True)
    args = parser.parse_args(argv)
    if getattr(args, "states", 0) < 0:
        parser.error("--states takes a count")
    try:
        return check(args) if args.command == "check" else image(args)
    except (LogError, OSError, subprocess.SubprocessError) as error:
        print(f"crash_states: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
