#!/usr/bin/env python3
"""The package tools against outside oracles.

Builds a package with ozm-pkg-build from a description written here, then
checks ozm-pkg-info --json (parsed with json) against what the builder was
given, --description against the description's bytes, --extract against the
sources, bsdtar/tar -tv and md5sum -c, --verify against damage made by hand,
and ozm-pkg-diff --json against a second build.

usage: pkgtools_check.py TOOLS_DIR [EMULATOR]

EMULATOR: the command (its words joined by "|") that runs the tools when
they are built for another machine.
"""
import hashlib
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

TOOLS = sys.argv[1]
EMULATOR = sys.argv[2].split("|") if len(sys.argv) > 2 and sys.argv[2] else []
KEY = "0123456789abcdef"
LIMIT = 60 * int(os.environ.get("OZM_TEST_TIME_SCALE", "1"))


def tool(name, *args, check=None):
    r = subprocess.run([*EMULATOR, os.path.join(TOOLS, name), *args], capture_output=True, timeout=LIMIT)
    if check is not None and r.returncode != check:
        raise AssertionError("%s %s: exit %d\n%s%s" % (name, args, r.returncode, r.stdout.decode(), r.stderr.decode()))
    return r


def md5(data):
    return hashlib.md5(data).hexdigest()


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


class Release:
    """A release directory: sources, description, the built package."""

    def __init__(self, root, variant=0):
        self.root = root
        self.sources = {}
        w = lambda rel, data: self.write(rel, data)
        for name in ("pre.sh", "clean.sh", "post.sh"):
            w("scripts/" + name, b"#!/bin/sh\nexit 0\n")
        w("scripts/c5.sh", b"#!/bin/sh\nexit 1\n")
        w("kernel.img", os.urandom(3000))
        w("files/plain.bin", b"plain %d\n" % variant + os.urandom(5000))
        w("files/text.txt", b"compressible line\n" * 4000)
        w("files/secret.txt", b"blowfish secret\n" * 300)
        w("files/des.txt", b"des secret " * 700)
        samples = b"".join(struct.pack("<h", int(8000 * math.sin(i / 20.0))) for i in range(20000))
        w("files/sound.raw", samples)
        w("app/bin/tool", b"#!/bin/sh\necho tool\n")
        w("app/etc/app.conf", b"setting=%d\n" % variant)
        if variant:
            w("app/etc/new.conf", b"new\n")
        os.symlink("tool", os.path.join(root, "app/bin/alias"))
        self.key = os.path.join(root, "cipher.key")
        open(self.key, "w").write(KEY + "\n")
        mode = "0750" if variant == 0 else "0700"
        gone = "" if variant else '<DIR PATH="/rootfs/opt/old"/>'
        added = '<FILE SOURCE="files/text.txt" DEST="/rootfs/opt/app/added.txt"/>' if variant else ""
        self.desc = os.path.join(root, "update.xml")
        self.xml = ("""<?xml version="1.0" encoding="UTF-8"?>
<OZM_PKG>
  <HEADER TYPE="user" DESC="Tools check %d"><MACH_ID ID="0x12345678" CUSTOMIZATION="###, EU1"/></HEADER>
  <SYSFILE KIND="USER_KERNEL" SOURCE="kernel.img"/>
  <SCRIPT SOURCE="scripts/pre.sh"/>
  <SCRIPT SOURCE="scripts/clean.sh"/>
  <SCRIPT SOURCE="scripts/post.sh"/>
  <SCRIPT SOURCE="scripts/c5.sh" DECIDES="5"/>
  <DIR PATH="/rootfs/opt/app" MODE="%s" UID="10" GID="20"/>
  <DIR PATH="/vorna_usr/data" FAT="AR"/>
  %s
  <FILE SOURCE="files/plain.bin" DEST="/rootfs/opt/app/plain.bin" MODE="0644" UID="1" GID="2"/>
  <FILE SOURCE="files/text.txt" DEST="/rootfs/opt/app/text.txt" COMPR="qt" MODE="0600"/>
  <FILE SOURCE="files/sound.raw" DEST="/zel_pcm/sound.raw" COMPR="flac" FAT="A"/>
  <FILE SOURCE="files/secret.txt" DEST="/rootfs/opt/app/secret.txt" ENCR="blowfish" MODE="0400"/>
  <FILE SOURCE="files/des.txt" DEST="/rootfs/opt/app/des.txt" ENCR="des" MODE="0400" CONDITION="5"/>
  %s
  <LINK PATH="/rootfs/opt/app/current" TARGET="/opt/app/plain.bin" CHECK="connectivity" UID="3" GID="4"/>
  <TAR SOURCE="app" DEST="/rootfs/opt/app.tar.gz"/>
</OZM_PKG>
""" % (variant, mode, gone, added)).encode()
        open(self.desc, "wb").write(self.xml)
        self.pkg = os.path.join(root, "out", "update.pkg")
        os.makedirs(os.path.dirname(self.pkg))
        tool("ozm-pkg-build", self.desc, "-o", self.pkg, "--key-file", self.key, check=0)
        self.json = json.loads(tool("ozm-pkg-info", "--json", self.pkg, check=0).stdout)

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").write(data)
        # Fixed times: the two releases differ only where the test says.
        os.utime(path, (1700000000, 1700000000))
        self.sources[rel] = data

    def entry(self, kind, where):
        for e in self.json["entries"]:
            if e["kind"] == kind and where in (e.get("destination"), e.get("path"), e.get("name"), e.get("deviceFile")):
                return e
        raise AssertionError("no %s %s in %s" % (kind, where, self.json["entries"]))

    def archive(self):
        e = self.entry("TAR", "/rootfs/opt/app.tar.gz")
        data = open(self.pkg, "rb").read()
        return data[e["dataOffset"]:e["dataOffset"] + e["storedSize"]]


def check_json(rel):
    doc = rel.json
    expect(doc["schema"] == "ozm-pkg-info/1" and doc["accepted"], doc)
    expect(doc["digest"]["matches"], doc["digest"])
    h = doc["header"]
    expect(h["typeName"] == "user" and h["description"] == "Tools check 0", h)
    expect([c["customization"] for c in h["compatibility"]] == ["###", "EU1"], h)
    expect(all(c["machId"] == "0x12345678" for c in h["compatibility"]), h)
    k = rel.entry("USER_KERNEL", "/kernel/uImage")
    expect(k["md5"] == md5(rel.sources["kernel.img"]) and k["size"] == 3000, k)
    for name in ("pre.sh", "clean.sh", "post.sh", "c5.sh"):
        s = rel.entry("SCRIPT", name)
        expect(s["md5"] == md5(rel.sources["scripts/" + name]), s)
        expect(s["decides"] == (5 if name == "c5.sh" else None), s)
    d = rel.entry("DIR", "/rootfs/opt/app")
    expect((d["uid"], d["gid"], d["mode"], d["condition"], d["ext3"]) == (10, 20, "0750", None, True), d)
    expect(rel.entry("DIR", "/vorna_usr/data")["fatFlags"] == "AR", "FAT flags")
    files = {
        "/rootfs/opt/app/plain.bin": ("files/plain.bin", "none", "none", None),
        "/rootfs/opt/app/text.txt": ("files/text.txt", "qt", "none", None),
        "/zel_pcm/sound.raw": ("files/sound.raw", "flac", "none", None),
        "/rootfs/opt/app/secret.txt": ("files/secret.txt", "none", "blowfish", None),
        "/rootfs/opt/app/des.txt": ("files/des.txt", "none", "des", 5),
    }
    for dest, (src, compr, encr, cond) in files.items():
        f = rel.entry("FILE", dest)
        got = (f["md5"], f["size"], f["compression"], f["encryption"], f["condition"])
        expect(got == (md5(rel.sources[src]), len(rel.sources[src]), compr, encr, cond), (dest, got))
        expect(len(f["date"]) == 10 and len(f["time"]) == 5, f)
    plain = rel.entry("FILE", "/rootfs/opt/app/plain.bin")
    expect((plain["uid"], plain["gid"], plain["mode"]) == (1, 2, "0644"), plain)
    link = rel.entry("LINK", "/rootfs/opt/app/current")
    expect((link["target"], link["check"], link["uid"], link["gid"]) == ("/opt/app/plain.bin", "connectivity", 3, 4), link)
    tar = rel.entry("TAR", "/rootfs/opt/app.tar.gz")
    expect((tar["listing"], tar["md5List"], tar["hasListing"], tar["hasMd5List"]) == ("app_tart", "app_md5", True, True), tar)
    expect(tar["md5"] == md5(rel.archive()), "tar digest")
    # The members against the machine's own tar.
    listing = subprocess.run(["tar", "-tzvf", "-"], input=rel.archive(), capture_output=True, check=True, timeout=LIMIT)
    expect(tar["members"] == len(listing.stdout.decode().splitlines()), (tar["members"], listing.stdout))
    # A package cut inside its last chunk: still one document, the cut named.
    cut = os.path.join(os.path.dirname(rel.pkg), "..", "cut", "update.pkg")
    os.makedirs(os.path.dirname(cut), exist_ok=True)
    open(cut, "wb").write(open(rel.pkg, "rb").read()[:-100])
    r = tool("ozm-pkg-info", "--json", cut, check=1)
    doc = json.loads(r.stdout)
    expect(not doc["accepted"] and not doc["digest"]["matches"], doc)
    expect(doc["entries"][-1]["problem"] == "the chunk is cut short by the end of the package", doc["entries"][-1])
    # --description gives the description back byte for byte.
    r = tool("ozm-pkg-info", "--description", rel.pkg, check=0)
    expect(r.stdout == rel.xml, "description bytes")


def check_extract(rel, work):
    out = os.path.join(work, "tree")
    tool("ozm-pkg-info", "--extract", out, "--key-file", rel.key, rel.pkg, check=0)
    read = lambda p: open(os.path.join(out, p.lstrip("/")), "rb").read()
    expect(read("/kernel/uImage") == rel.sources["kernel.img"], "kernel")
    for name in ("pre.sh", "c5.sh"):
        expect(read("/tmp/script/" + name) == rel.sources["scripts/" + name], name)
    for dest, src in (("rootfs/opt/app/plain.bin", "files/plain.bin"), ("rootfs/opt/app/text.txt", "files/text.txt"),
                      ("zel_pcm/sound.raw", "files/sound.raw"), ("rootfs/opt/app/secret.txt", "files/secret.txt"),
                      ("rootfs/opt/app/des.txt", "files/des.txt")):
        expect(read(dest) == rel.sources[src], dest)
    expect(os.path.isdir(os.path.join(out, "vorna_usr/data")), "dir")
    expect(os.readlink(os.path.join(out, "rootfs/opt/app/current")) == "/opt/app/plain.bin", "link")
    # The unpacked tar: md5sum -c of its own list, and tar -tv of the archive.
    opt = os.path.join(out, "rootfs/opt")
    subprocess.run(["md5sum", "--quiet", "-c", "app_md5"], cwd=opt, check=True, capture_output=True, timeout=LIMIT)
    expect(open(os.path.join(opt, "etc/app.conf"), "rb").read() == rel.sources["app/etc/app.conf"], "tar member")
    expect(os.readlink(os.path.join(opt, "bin/alias")) == "tool", "tar link")
    listing = subprocess.run(["tar", "-tzf", "-"], input=rel.archive(), capture_output=True, check=True, timeout=LIMIT)
    for member in listing.stdout.decode().split():
        expect(os.path.lexists(os.path.join(opt, member)), member)


def rewrite(rel, path, change):
    """A copy of the package with `change` applied and the package digest made to match."""
    data = bytearray(open(rel.pkg, "rb").read())
    change(data)
    data[0:16] = hashlib.md5(bytes(data[16:])).digest()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
    return path


def flip(offset):
    def change(data):
        data[offset] ^= 0x5A
    return change


def check_verify(rel, work):
    r = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, "--progress", rel.pkg, check=0)
    expect(b"Every check passed." in r.stdout, r.stdout)
    expect(b"verifying: 100%" in r.stderr, r.stderr)
    # A byte flipped under each kind's data is found, and named by offset.
    kinds = [("USER_KERNEL", "/kernel/uImage"), ("SCRIPT", "pre.sh"), ("FILE", "/rootfs/opt/app/plain.bin"),
             ("FILE", "/rootfs/opt/app/text.txt"), ("FILE", "/zel_pcm/sound.raw"),
             ("FILE", "/rootfs/opt/app/secret.txt"), ("FILE", "/rootfs/opt/app/des.txt"), ("TAR", "/rootfs/opt/app.tar.gz")]
    for n, (kind, where) in enumerate(kinds):
        e = rel.entry(kind, where)
        damaged = rewrite(rel, os.path.join(work, "flip%d" % n, "update.pkg"), flip(e["dataOffset"] + e["storedSize"] // 2))
        r = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, damaged, check=2)
        bad = [l for l in r.stdout.decode().splitlines() if l.startswith("BAD ")]
        expect(bad and all(l.startswith("BAD offset %d %s %s" % (e["offset"], kind, where)) for l in bad), (kind, r.stdout))
    # Every bad entry, not just the first.
    a, b = rel.entry("SCRIPT", "pre.sh"), rel.entry("FILE", "/rootfs/opt/app/text.txt")
    both = rewrite(rel, os.path.join(work, "two", "update.pkg"),
                   lambda d: (flip(a["dataOffset"])(d), flip(b["dataOffset"] + 10)(d)))
    out = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, both, check=2).stdout.decode()
    expect("BAD offset %d" % a["offset"] in out and "BAD offset %d" % b["offset"] in out, out)
    # A wrong cipher key garbles both encrypted entries.
    wrong = os.path.join(work, "wrong.key")
    open(wrong, "w").write("fedcba9876543210\n")
    out = tool("ozm-pkg-info", "--verify", "--key-file", wrong, rel.pkg, check=2).stdout.decode()
    bad = sorted(l.split()[4] for l in out.splitlines() if l.startswith("BAD "))
    expect(bad == ["/rootfs/opt/app/des.txt:", "/rootfs/opt/app/secret.txt:"], out)
    # A damaged package digest alone.
    cut = rewrite(rel, os.path.join(work, "digest", "update.pkg"), lambda d: None)
    data = bytearray(open(cut, "rb").read())
    data[3] ^= 1
    open(cut, "wb").write(data)
    out = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, cut, check=1).stdout.decode()
    expect("BAD package: Digest does not match" in out, out)


def check_tar_lists(work):
    # A plain (uncompressed) archive, so its list files can be changed in place.
    root = os.path.join(work, "plain")
    os.makedirs(os.path.join(root, "app"))
    open(os.path.join(root, "app", "a.txt"), "wb").write(b"twelve bytes")
    for s in ("pre.sh", "clean.sh", "post.sh"):
        open(os.path.join(root, s), "wb").write(b"#!/bin/sh\n")
    desc = os.path.join(root, "d.xml")
    open(desc, "w").write("""<OZM_PKG><HEADER TYPE="user"/>
<SCRIPT SOURCE="pre.sh"/><SCRIPT SOURCE="clean.sh"/><SCRIPT SOURCE="post.sh"/>
<TAR SOURCE="app" DEST="/rootfs/opt/app.tar"/></OZM_PKG>""")
    pkg = os.path.join(root, "out", "p.pkg")
    os.makedirs(os.path.dirname(pkg))
    tool("ozm-pkg-build", desc, "-o", pkg, check=0)
    tool("ozm-pkg-info", "--verify", pkg, check=0)
    doc = json.loads(tool("ozm-pkg-info", "--json", pkg, check=0).stdout)
    tar = [e for e in doc["entries"] if e["kind"] == "TAR"][0]
    data = open(pkg, "rb").read()
    archive = data[tar["dataOffset"]:tar["dataOffset"] + tar["storedSize"]]
    line = [l for l in archive.split(b"\n") if l.endswith(b" ./a.txt")][0]
    md5line = md5(b"twelve bytes").encode() + b"  ./a.txt"
    expect(md5line in archive, archive)
    cases = [
        (line, line.replace(b" 12 ", b" 13 "), "./app_tart line 1: ./a.txt is listed with 13 bytes but has 12"),
        (line, line.replace(b"./a.txt", b"./b.txt"), "./app_tart line 1: ./b.txt is not in the archive"),
        (md5line, md5line.replace(md5line[:4], b"0000"),
         "./app_md5 line 1: ./a.txt: the archive's file has the MD5 digest " + md5(b"twelve bytes")),
    ]
    for n, (old, new, message) in enumerate(cases):
        expect(len(old) == len(new) and old != new, (old, new))

        def change(d, old=old, new=new):
            at = d.index(old, tar["dataOffset"])
            d[at:at + len(old)] = new
            # The archive digest too, so that only the list check can notice.
            start = tar["dataOffset"]
            digest_at = tar["offset"] + 8
            d[digest_at:digest_at + 16] = hashlib.md5(bytes(d[start:start + tar["storedSize"]])).digest()
        damaged = rewrite(type("R", (), {"pkg": pkg})(), os.path.join(root, "case%d" % n, "p.pkg"), change)
        out = tool("ozm-pkg-info", "--verify", damaged, check=2).stdout.decode()
        bad = [l for l in out.splitlines() if l.startswith("BAD ")]
        expect(len(bad) == 1 and message in bad[0] and bad[0].startswith("BAD offset %d TAR" % tar["offset"]), out)


def check_split_and_signed(rel, work):
    """Volumes and the signature, as a signed device checks them."""
    os.makedirs(work)
    key, pub, other = (os.path.join(work, n) for n in ("key.pem", "pub.pem", "other.pem"))
    for k, p in ((key, pub), (os.path.join(work, "k2.pem"), other)):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", k], check=True, capture_output=True, timeout=LIMIT)
        subprocess.run(["openssl", "pkey", "-in", k, "-pubout", "-out", p], check=True, capture_output=True, timeout=LIMIT)
    pkg = os.path.join(work, "split.pkg")
    tool("ozm-pkg-build", rel.desc, "-o", pkg, "--key-file", rel.key, "--volume-size", "8K", "--sign-key", key, check=0)
    volumes = sorted(n for n in os.listdir(work) if n.startswith("split.pkg.0"))
    expect(len(volumes) >= 2, volumes)
    out = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, "--trusted", pub, pkg, check=0).stdout.decode()
    expect("Signature: valid, by a trusted key" in out and out.count("\nVolume ") == len(volumes) + 1, out)
    r = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, "--trusted", other, pkg, check=1)
    expect(b"Signature: NOT VALID" in r.stdout, r.stdout)
    # The last volume gone: the digest no longer matches, entries are cut.
    os.remove(os.path.join(work, volumes[-1]))
    out = tool("ozm-pkg-info", "--verify", "--key-file", rel.key, pkg, check=1).stdout.decode()
    expect("BAD package: Digest does not match" in out, out)


def check_diff(old, new):
    r = tool("ozm-pkg-diff", "--json", old.pkg, new.pkg, check=1)
    d = json.loads(r.stdout)
    expect(d["schema"] == "ozm-pkg-diff/1", d)
    expect(d["header"]["description"] == {"old": "Tools check 0", "new": "Tools check 1"}, d["header"])
    expect([a["key"] for a in d["added"]] == ["FILE /rootfs/opt/app/added.txt"], d["added"])
    expect([a["key"] for a in d["removed"]] == ["DIR /rootfs/opt/old"], d["removed"])
    changed = {c["key"]: c for c in d["changed"]}
    expect(changed["DIR /rootfs/opt/app"]["changes"] == {"mode": {"old": "0750", "new": "0700"}}, changed)
    plain = changed["FILE /rootfs/opt/app/plain.bin"]["changes"]
    expect(plain["md5"] == {"old": md5(old.sources["files/plain.bin"]), "new": md5(new.sources["files/plain.bin"])}, plain)
    members = changed["TAR /rootfs/opt/app.tar.gz"]["members"]
    expect(members["added"] == ["./etc/new.conf"], members)
    expect([m["path"] for m in members["changed"]] == ["./etc/app.conf"], members)
    expect("FILE /rootfs/opt/app/text.txt" not in changed and "SCRIPT c5.sh" not in changed, changed.keys())
    expect(set(changed["USER_KERNEL"]["changes"]) == {"md5"}, changed["USER_KERNEL"])
    text = tool("ozm-pkg-diff", old.pkg, new.pkg, check=1).stdout.decode().splitlines()
    expect("+ FILE /rootfs/opt/app/added.txt" in text and "- DIR /rootfs/opt/old" in text, text)
    expect("    + ./etc/new.conf" in text, text)
    same = tool("ozm-pkg-diff", old.pkg, old.pkg, check=0).stdout.decode().splitlines()
    expect(len(same) == 2, same)
    missing = tool("ozm-pkg-diff", old.pkg, old.pkg + ".none/x.pkg", check=2)
    expect(missing.stderr.decode().startswith("ozm-pkg-diff: "), missing.stderr)


def main():
    with tempfile.TemporaryDirectory() as work:
        old = Release(os.path.join(work, "old"))
        check_json(old)
        check_extract(old, os.path.join(work, "x"))
        check_verify(old, os.path.join(work, "v"))
        check_tar_lists(os.path.join(work, "t"))
        check_split_and_signed(old, os.path.join(work, "s"))
        new = Release(os.path.join(work, "new"), variant=1)
        check_diff(old, new)
    print("all package tool checks passed")


if __name__ == "__main__":
    main()
