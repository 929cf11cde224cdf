#!/usr/bin/python3
"""The settings, burn-in and diagnostic commands on a booted board's serial
port, driven by the independent client (dvr_client.py): every reply decoded
strictly, one reply per request. Checks what the board shows (screenshots,
read with ffmpeg) and what the commands answer.

    settings_handlers_test.py SCENARIO BOARD_ROOT
"""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dvr_client as dc  # noqa: E402
from dvr_client import check, pack, u32  # noqa: E402

DAGGER = dc.DAGGER


def call_strict(p, op, payload, status, body=None, word=None):
    """One request, its one reply: the status, S exactly where the table puts
    it (word: whether it follows; by default after a success, and after a
    handler's failure for the opcodes marked so), and the body before S when
    given (none after a failure)."""
    st, pl = p.call(op, payload)
    check(st == status, "opcode %d %r: status %d, expected %d" % (op, payload, st, status))
    if word is None:
        word = op != 253 and (st == 0 or op in DAGGER)
    if word:
        check(len(pl) >= 4, "opcode %d: no status word in %r" % (op, pl))
        pl = pl[:-4]
    if st != 0:
        body = b""
    if body is not None:
        check(pl == body, "opcode %d %r: answered %r, expected %r" % (op, payload, pl, body))
    return pl


# The ranges the processor tests itself: a bare status.
BARE = "bare"

# (opcode, argument kinds, values, status, answer before S, None, or BARE)
EDGE_CASES = [
    # burn-in: the processor's ranges and the handlers'
    (61, "BHH", [1, 1080, 100], 2, None),
    (61, "BHH", [1, 0, 1920], 2, None),
    (61, "BHH", [1, 1079, 1919], 0, None),
    (62, "BB", [3, 5], 2, None),
    (63, "BB", [3, 6], 2, None),
    (60, "Bs", [17, "x"], 2, BARE),
    (60, "Bs", [16, "a\r\nSerial.BaudRate = 50"], 2, None),
    (60, "Bs", [16, "Remote ^t"], 0, None),
    (61, "BHH", [16, 40, 60], 0, None),
    (69, "B", [16], 0, bytes([0, 0, 40, 0, 60, 0])),
    (69, "B", [1], 0, bytes([0, 0]) + struct.pack("<HH", 1079, 1919)),
    (64, "BB", [14, 0], 2, BARE),
    (64, "BB", [2, 7], 2, BARE),
    (64, "BB", [13, 6], 0, None),
    (65, "", [], 0, bytes([13, 6])),
    # uploads
    (70, "BH", [16, 5], 2, BARE),
    (70, "BH", [4, 0], 2, BARE),
    (70, "BH", [4, 10], 0, None),
    (71, "BHr", [4, 5, b"12345"], 0, None),
    (71, "BHr", [4, 6, b"12345"], 2, None),
    (71, "BHr", [16, 0, b"1"], 2, BARE),
    (72, "BB", [4, 2], 2, BARE),
    (72, "BB", [4, 1], 0, None),
    # picture, capture and audio settings
    (80, "BB", [3, 0x80], 0, None),
    (81, "B", [3], 0, bytes([0x81])),
    (80, "BB", [1, 5], 2, None),
    (81, "B", [1], 2, None),
    (81, "B", [5], 2, None),
    (82, "B", [2], 2, None),
    (82, "B", [0], 0, None),
    (83, "", [], 0, bytes([0])),
    (100, "BBB", [0, 0, 3], 2, None),
    (100, "BBB", [1, 0, 4], 0, None),
    (101, "", [], 0, bytes([1, 0, 4])),
    (110, "B", [3], 2, None),
    (111, "BB", [3, 119], 0, None),
    (111, "BB", [3, 120], 2, None),
    (112, "BB", [2, 1], 0, None),
    (112, "BB", [0, 1], 2, None),
    (113, "BB", [1, 1], 0, None),
    (113, "BB", [1, 2], 2, None),
    (119, "", [], None, None),
    # the distance encoder
    (120, "BI", [0, 123], 0, None),
    (121, "B", [3], 0, bytes(4)),
    (122, "BQ", [1, 0x3FA0CCCCCCCCCCCD], 0, None),
    (123, "BB", [2, 1], 0, None),
    (129, "B", [0], 0, bytes(9)),
    (129, "B", [4], 2, BARE),
]


def scenario_edges(root):
    p = dc.Port(root)
    for op, kinds, values, status, body in EDGE_CASES:
        if status is None:
            st, pl = p.call(op, pack(kinds, values))
            check(st == 0 and len(pl) == 11, "119: %d %r" % (st, pl))
            audio = pl[:7]
            check(audio[1] == 119 and audio[2] == 119 and audio[4] == 1 and audio[5] == 1,
                  "audio settings %r" % audio)
            continue
        if body == BARE:
            call_strict(p, op, pack(kinds, values), status, word=False)
        else:
            call_strict(p, op, pack(kinds, values), status, body)
    text_uploads(p)
    p.silent()  # nothing more came than one reply each
    print("PASS edges")


def upload(p, slot, blob):
    call_strict(p, 70, pack("BH", [slot, len(blob)]), 0)
    for at in range(0, len(blob), 240):
        call_strict(p, 71, pack("BHr", [slot, at, blob[at:at + 240]]), 0)
    call_strict(p, 72, pack("BB", [slot, 0]), 0)


def text_uploads(p):
    """A "TEXT" upload rewrites channel 0's own text (slot 16's entry) unless
    its message holds a control character: that never reaches the settings."""
    before = call_strict(p, 69, pack("B", [16]), 0)
    call_strict(p, 61, pack("BHH", [9, 30, 50]), 0)
    attr = struct.pack("<H", 2 | 1 << 2)  # font 2, style 1
    upload(p, 9, b"TEXT" + attr + b"a\r\nSerial.BaudRate = 50")
    check(call_strict(p, 69, pack("B", [16]), 0) == before, "a text with a line break was taken")
    upload(p, 9, b"TEXT" + attr + b"one line")
    got = call_strict(p, 69, pack("B", [16]), 0)
    check(got == bytes([2, 1, 30, 0, 50, 0]), "slot 16 after a text upload: %r" % got)


def screen_luma(root, name):
    """The screenshot's luma as (width, height, bytes), read by ffmpeg."""
    check(dc.ctl(root, "screenshot " + name) == "ok", "screenshot")
    path = os.path.join(root, "sim", name + ".png")
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    w, h = struct.unpack(">II", head[16:24])
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, timeout=60)
    check(out.returncode == 0 and len(out.stdout) == w * h, "ffmpeg: %r" % out.stderr[-300:])
    return w, h, out.stdout


def box_mean(shot, x0, y0, x1, y1):
    w, _, data = shot
    total = 0
    for y in range(y0, y1):
        total += sum(data[y * w + x0:y * w + x1])
    return total / ((x1 - x0) * (y1 - y0))


def bmp24(w, h, px):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray()
        for x in range(w):
            r, g, b = px(x, y)
            line += bytes([b, g, r])
        data += line + bytes(row - len(line))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + bytes(data)


# Where the picture goes: a white half and a black half, away from the barcode.
X, Y, W, H = 300, 200, 120, 64


def shows_upload(shot):
    white = box_mean(shot, X + 6, Y + 6, X + W // 2 - 6, Y + H - 6)
    black = box_mean(shot, X + W // 2 + 6, Y + 6, X + W - 6, Y + H - 6)
    return white >= 215 and black <= 40, (white, black)


def wait_for_screen(root, want, what):
    seen = None
    for i in range(60):
        shown, seen = shows_upload(screen_luma(root, "upload"))
        if shown == want:
            return
        time.sleep(0.5)
    dc.fail("%s: the picture's halves read %r" % (what, seen))


def scenario_upload(root):
    p = dc.Port(root)
    shown, seen = shows_upload(screen_luma(root, "before"))
    check(not shown, "the input alone looks like the upload: %r" % (seen,))
    image = bmp24(W, H, lambda x, y: (255, 255, 255) if x < W // 2 else (0, 0, 0))
    check(len(image) > 20000, "image of %d bytes" % len(image))
    slot = 7
    call_strict(p, 61, pack("BHH", [slot, Y, X]), 0)
    call_strict(p, 70, pack("BH", [slot, len(image)]), 0)
    for at in range(0, len(image), 240):
        call_strict(p, 71, pack("BHr", [slot, at, image[at:at + 240]]), 0)
    call_strict(p, 72, pack("BB", [slot, 0]), 0)
    wait_for_screen(root, True, "after the upload")
    # An apply with nothing uploaded is an empty blob: the slot is hidden.
    call_strict(p, 72, pack("BB", [slot, 0]), 0)
    wait_for_screen(root, False, "after the empty apply")
    print("PASS upload")


def scenario_diagnostics(root):
    p = dc.Port(root)
    clock = 0x01C20810
    t0 = u32(call_strict(p, 151, pack("I", [clock]), 0))
    time.sleep(0.2)
    t1 = u32(call_strict(p, 151, pack("I", [clock]), 0))
    check(0 < (t1 - t0) % (1 << 32) < 90000 * 3600, "media clock %d then %d" % (t0, t1))
    scratch = 0x01FFFFF0
    call_strict(p, 150, pack("II", [scratch, 0x12345678]), 0)
    check(u32(call_strict(p, 151, pack("I", [scratch]), 0)) == 0x12345678, "scratch register")
    for bad in (scratch + 1, scratch + 2, scratch + 3, 0x02000000, 0x01BFFFFC, 0):
        call_strict(p, 150, pack("II", [bad, 0xFFFFFFFF]), 0)
        check(u32(call_strict(p, 151, pack("I", [bad]), 0)) == 0xDEADBEEF, "read of 0x%x" % bad)
    check(u32(call_strict(p, 151, pack("I", [scratch]), 0)) == 0x12345678, "scratch register changed")
    # The log: a marker line, then the unread text in pieces of at most 249
    # characters, without S, until a short piece.
    call_strict(p, 60, pack("Bs", [3, "log-marker-remote"]), 0)
    text = b""
    for i in range(5000):
        st, pl = p.call(253)
        check(st == 0 and pl.endswith(b"\x00") and pl.count(0) == 1, "253 reply %r" % pl[-8:])
        check(len(pl) <= 250, "253 piece of %d bytes" % len(pl))
        text += pl[:-1]
        if len(pl) < 250 and b"log-marker-remote" in text:
            break
    check(b"set_osd_text 3 log-marker-remote\n" in text, "marker not in the log read")
    p.silent()
    print("PASS diagnostics")


def scenario_savelog(root):
    """The command's log reader leaves the log's own whole: after 253 has read
    everything, a log saved with 49 still holds the lines it read."""
    p = dc.Port(root)
    call_strict(p, 60, pack("Bs", [3, "marker-before-save"]), 0)
    for i in range(5000):
        st, pl = p.call(253)
        check(st == 0, "253 status %d" % st)
        if len(pl) < 250 and i > 0:
            break
    st, pl = p.call(49, pack("BB", [2, 0]))
    if st == 1:
        print("SKIP savelog: saving the log is not built")
        return
    check(st == 0 and len(pl) == 4, "49: %d %r" % (st, pl))
    path = os.path.join(root, "sim", "card", "log.txt")
    check(os.path.exists(path), "no log.txt on the card")
    with open(path, "rb") as f:
        saved = f.read()
    check(b"set_osd_text 3 marker-before-save\n" in saved, "the saved log lost the line 253 read")
    print("PASS savelog")


def screen_planes(root, name):
    """The screenshot as Y, U and V planes (4:4:4) at 160x90, read by ffmpeg."""
    check(dc.ctl(root, "screenshot " + name) == "ok", "screenshot")
    path = os.path.join(root, "sim", name + ".png")
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "scale=160:90:flags=area", "-f", "rawvideo",
                          "-pix_fmt", "yuv444p", "-"], capture_output=True, timeout=60)
    n = 160 * 90
    check(out.returncode == 0 and len(out.stdout) == 3 * n, "ffmpeg: %r" % out.stderr[-300:])
    return out.stdout[:n], out.stdout[n:2 * n], out.stdout[2 * n:]


def picture_figures(planes):
    """Mean luma, mean distance of the luma from its mean, mean chroma
    distance from neutral, and the chroma samples."""
    y, u, v = planes
    n = len(y)
    mean = sum(y) / n
    spread = sum(abs(x - mean) for x in y) / n
    colour = sum(abs(a - 128) + abs(b - 128) for a, b in zip(u, v)) / n
    return {"luma": mean, "spread": spread, "colour": colour, "uv": (u, v)}


def chroma_moved(f, base):
    """Mean chroma distance, pixel by pixel, between two pictures."""
    (u, v), (u0, v0) = f["uv"], base["uv"]
    return sum(abs(a - a0) + abs(b - b0) for a, b, a0, b0 in zip(u, v, u0, v0)) / len(u)


def wait_figures(root, test, what):
    seen = None
    for i in range(120):
        seen = picture_figures(screen_planes(root, "picture"))
        if test(seen):
            return seen
        time.sleep(0.5)
    dc.fail("%s: the screen reads %r" % (what, {k: seen[k] for k in ("luma", "spread", "colour")}))


def scenario_picture(root):
    """The picture controls (opcode 80) change the live picture on the screen:
    brightness lifts the luma, contrast narrows its spread, saturation 0
    leaves grey, a hue turn moves the chroma; each back at its default brings
    the picture back."""
    p = dc.Port(root)
    check(dc.ctl(root, "source bars") == "ok", "source bars")
    base = wait_figures(root, lambda f: f == picture_figures(screen_planes(root, "picture")), "a still picture")
    check(base["colour"] > 30 and base["spread"] > 20, "the bars on the screen: %r" % (base,))
    same = lambda f: chroma_moved(f, base) < 2 and all(abs(f[k] - base[k]) <= 2 for k in ("luma", "spread"))
    # Controls 0 brightness, 2 contrast, 3 hue (signed), 4 saturation.
    cases = [
        (0, 128 + 60, lambda f: f["luma"] > base["luma"] + 30, "brightness +60"),
        (2, 64, lambda f: f["spread"] < base["spread"] * 0.7, "contrast 64"),
        (4, 0, lambda f: f["colour"] < base["colour"] * 0.1, "saturation 0"),
        (3, 64, lambda f: chroma_moved(f, base) > 20 and abs(f["colour"] - base["colour"]) < 20, "hue +45 degrees"),
    ]
    defaults = {0: 128, 2: 128, 3: 0, 4: 128}
    # Each test holds whatever the controls set back before it are doing.
    for control, value, test, what in cases:
        call_strict(p, 80, pack("BB", [control, value]), 0)
        wait_figures(root, test, what)
        call_strict(p, 80, pack("BB", [control, defaults[control]]), 0)
    wait_figures(root, same, "every control back at its default")
    p.silent()
    print("PASS picture")


def scenario_brightness(root, value=None):
    """Prints the brightness (81 control 0); with a value, sets it first and reads it back."""
    p = dc.Port(root)
    if value is not None:
        call_strict(p, 80, pack("BB", [0, int(value)]), 0)
    got = call_strict(p, 81, pack("B", [0]), 0)
    check(len(got) == 1 and (value is None or got[0] == int(value)), "brightness %r" % got)
    print("BRIGHTNESS %d" % got[0])
    print("PASS brightness")


def main():
    name, root = sys.argv[1], sys.argv[2]
    fn = globals().get("scenario_" + name)
    if fn is None:
        dc.fail("no scenario " + name)
    fn(root, *sys.argv[3:])


if __name__ == "__main__":
    main()
