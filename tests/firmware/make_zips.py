#!/usr/bin/python3
"""Makes the branding tests' archives with Python's own zipfile (an
independent writer) into the folder given: good ones, ones of exact sizes and
hostile ones."""
import os
import random
import stat
import struct
import sys
import zipfile

out = sys.argv[1]
T = (2024, 3, 14, 15, 9, 26)


def info(name, date=T, mode=None, system=None):
    zi = zipfile.ZipInfo(name, date)
    zi.compress_type = zipfile.ZIP_DEFLATED
    if mode is not None:
        zi.external_attr = mode << 16
        zi.create_system = 3
    if system is not None:
        zi.create_system = system
    return zi


def good(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(info("index.html"), "<html><body>Brand</body></html>\n" * 20)
        z.writestr(info("img/", mode=stat.S_IFDIR | 0o755), "")
        z.writestr(info("img/logo.png", (2023, 12, 31, 23, 59, 58)), bytes(range(256)) * 8,
                   compress_type=zipfile.ZIP_STORED)
        z.writestr(info("config.txt", mode=stat.S_IFREG | 0o644), "Video[0].BitRate = 2000000\r\n")
        # An extended time stamp (as Info-ZIP's zip writes): listings show it, not the DOS time.
        zi = info("deep/er/note.txt", (2020, 1, 1, 0, 0, 0))
        zi.extra = struct.pack("<HHBi", 0x5455, 5, 1, 1600000000)
        z.writestr(zi, "note\n")
    with zipfile.ZipFile(path + ".2", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(info("index.html"), "second\n")
        z.comment = b"the second archive"


def exact(path, size, seed):
    rnd = random.Random(seed)
    data = bytes(rnd.getrandbits(8) for _ in range(size - 1000))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(info("blob.bin"), data)
    have = os.path.getsize(path)
    with zipfile.ZipFile(path, "a") as z:
        z.comment = b"x" * (size - have)
    assert os.path.getsize(path) == size, (path, os.path.getsize(path), size)


def hostile():
    def make(name, members, **kw):
        with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
            for zi, data in members:
                z.writestr(zi, data, **kw)

    ok = (info("fine.html"), "fine\n")  # a good member first: nothing may be written before the refusal
    make("dotdot.zip", [ok, (info("../evil.txt"), "evil\n")])
    make("dotdot2.zip", [ok, (info("img/../../evil.txt"), "evil\n")])
    make("abs.zip", [ok, (info("/evil.txt"), "evil\n")])
    make("symlink.zip", [ok, (info("link", mode=stat.S_IFLNK | 0o777), "/tmp")])
    make("through_link.zip", [ok, (info("outside/evil.txt"), "evil\n")])
    make("onto_link.zip", [ok, (info("outside"), "evil\n")])
    make("bomb.zip", [ok, (info("bomb.bin"), b"\0" * (20 << 20))])
    make("many.zip", [ok] + [(info("m/%04d" % i), "") for i in range(600)])
    make("device.zip", [ok, (info("dev", mode=stat.S_IFCHR | 0o644), "")])
    # A member whose data does not match its CRC.
    path = os.path.join(out, "badcrc.zip")
    make("badcrc.zip", [ok, (info("data.bin"), b"A" * 4000)], compress_type=zipfile.ZIP_STORED)
    raw = bytearray(open(path, "rb").read())
    at = raw.find(b"A" * 4000)
    raw[at + 100] = ord("B")
    open(path, "wb").write(raw)


good(os.path.join(out, "good.zip"))
exact(os.path.join(out, "max.zip"), 131067, 1)
exact(os.path.join(out, "over.zip"), 131068, 2)
open(os.path.join(out, "empty.zip"), "wb").close()
hostile()
