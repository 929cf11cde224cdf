#!/usr/bin/python3
"""An independent client of the recorder's serial command protocol.

Written from the protocol's description alone: a request is TYPE 0x00, the
opcode, little-endian arguments and a checksum that makes bytes 1.. sum to 0,
COBS-coded and ended by 0x00. It runs one named scenario against a board and
prints "PASS <name>" or fails with a message; the C++ test drives it.

    dvr_client.py SCENARIO BOARD_ROOT [ARGS...]
"""
import os
import socket
import struct
import subprocess
import sys
import time

import serial

REPLY, EVENT = 0x40, 0x80
DAGGER = {48, 49, 51, 53, 54, 56, 57, 60, 61, 62, 63, 64, 70, 71, 72, 80, 82, 100, 110, 111, 112, 113}
# opcode -> argument kinds (B u8, H u16, I u32, Q u64, s str, r rest)
TABLE = {
    1: "", 2: "", 3: "", 4: "BIH", 5: "B", 6: "B", 7: "II", 9: "", 10: "I", 11: "",
    20: "BBH", 21: "", 22: "", 23: "", 24: "s", 25: "r", 26: "B", 31: "H", 32: "Bs", 33: "", 34: "",
    35: "", 36: "B", 39: "", 40: "Bs", 41: "BB", 43: "", 44: "s", 45: "r", 46: "B", 48: "Bs", 49: "BB",
    50: "B", 51: "B", 52: "BI", 53: "Bs", 54: "Bss", 55: "BI", 56: "BBs", 57: "", 58: "", 59: "r",
    60: "Bs", 61: "BHH", 62: "BB", 63: "BB", 64: "BB", 65: "", 69: "B", 70: "BH", 71: "BHr", 72: "BB",
    80: "BB", 81: "B", 82: "B", 83: "", 100: "BBB", 101: "", 110: "B", 111: "BB", 112: "BB", 113: "BB",
    119: "", 120: "BI", 121: "B", 122: "BQ", 123: "BB", 129: "B", 140: "B", 141: "B", 142: "", 143: "",
    150: "II", 151: "I", 253: "",
}
# Opcodes the recorder answers itself in this build; the rest answer 1.
BUILT = {1, 2, 3, 4, 7, 10, 11, 44}
# The recorder, playback, display and menu commands with the default
# arguments below, while idle: their statuses.
RECORDER_IDLE = {5: 0, 6: 0, 9: 0, 20: 4, 32: 5, 39: 0, 40: 5, 41: 2, 140: 0, 141: 0, 142: 0, 143: 0}
GUARD_IDLE = {7, 20, 32, 40}
# The file, storage and metadata handlers' answers to the default arguments
# (storage 1 names a drive that is not fitted): status only.
FILES_DEFAULT = {24: 0, 25: 0, 26: 0, 45: 0, 46: 0, 48: 169, 49: 169, 50: 0, 51: 0, 52: 2, 53: 5, 54: 0,
                 55: 2, 56: 5, 57: 4, 58: 4, 59: 4}
GUARDED = {20, 21, 22, 23, 31, 32, 33, 34, 35, 36, 40, 41, 43, 7}


def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def cobs_encode(data):
    out = bytearray()
    block = bytearray()
    for b in data:
        if b == 0:
            out.append(len(block) + 1)
            out += block
            block = bytearray()
        else:
            block.append(b)
            if len(block) == 254:
                out.append(255)
                out += block
                block = bytearray()
    out.append(len(block) + 1)
    out += block
    return bytes(out) + b"\x00"


def cobs_decode(frame):
    """frame without its delimiter; None when the codes do not fit it."""
    out = bytearray()
    i = 0
    while i < len(frame):
        code = frame[i]
        if code == 0 or i + code > len(frame):
            return None
        out += frame[i + 1:i + code]
        i += code
        if code < 0xFF and i < len(frame):
            out.append(0)
    return bytes(out)


def checksum(body):
    return (-sum(body)) & 0xFF


def request(op, payload=b""):
    body = bytes([0x00, op]) + payload
    return cobs_encode(body + bytes([checksum(body)]))


def pack(kinds, values):
    out = b""
    for k, v in zip(kinds, values):
        if k in "BHIQ":
            out += struct.pack("<" + k, v)
        elif k == "s":
            out += v.encode() + b"\x00"
        else:
            out += v
    return out


class Port:
    def __init__(self, root):
        with open(os.path.join(root, "sim", "tty")) as f:
            path = f.read().strip()
        self.s = serial.Serial(path, 115200, timeout=0.2)
        self.s.reset_input_buffer()
        self.buf = bytearray()

    def send(self, data):
        self.s.write(data)
        self.s.flush()

    def frame(self, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if 0 in self.buf:
                i = self.buf.index(0)
                f = bytes(self.buf[:i])
                del self.buf[:i + 1]
                return f
            self.buf += self.s.read(256)
        return None

    def reply(self, timeout=5.0):
        f = self.frame(timeout)
        check(f is not None, "no reply")
        return parse_reply(f)

    def silent(self, wait=0.7):
        f = self.frame(wait)
        check(f is None, "an answer came to a frame that must be dropped: %r" % (f,))

    def call(self, op, payload=b""):
        self.send(request(op, payload))
        return self.reply()


def parse_reply(frame):
    check(len(frame) <= 254, "reply frame of %d bytes" % len(frame))
    body = cobs_decode(frame)
    check(body is not None, "bad COBS in reply %r" % frame)
    check(sum(body) & 0xFF == 0, "bad checksum in reply %r" % body)
    check(body[0] == REPLY, "reply TYPE 0x%02x" % body[0])
    return body[1], body[2:-1]


def u32(payload, at=0):
    check(len(payload) >= at + 4, "payload too short: %r" % payload)
    return struct.unpack_from("<I", payload, at)[0]


def ctl(root, line):
    exe = os.environ.get("DVR_BOARD_TOOL")
    out = subprocess.run([exe, "ctl", root] + line.split(), capture_output=True, text=True, timeout=20)
    return out.stdout.strip()


def expect_status(port, op, payload, status, with_word):
    st, pl = port.call(op, payload)
    check(st == status, "opcode %d: status %d, expected %d" % (op, st, status))
    if with_word:
        check(len(pl) == 4, "opcode %d status %d: payload %r, expected S" % (op, st, pl))
    else:
        check(len(pl) == 0, "opcode %d status %d: payload %r, expected none" % (op, st, pl))
    return pl


def default_args(op):
    vals = []
    for k in TABLE[op]:
        vals.append({"B": 1, "H": 1, "I": 1, "Q": 1, "s": "a", "r": b"x"}[k])
    if op == 10:
        vals = [int(time.time())]
    if op == 4:
        vals = [3, 0, 0]
    if op in (5, 6):
        vals = [0]  # the live picture, the display powered
    if op == 20:
        vals = [1, 1, 0]  # internal storage, which this board lacks; the bit rate kept
    return pack(TABLE[op], vals)


def scenario_opcodes(root):
    p = Port(root)
    word = u32(expect_status(p, 3, b"", 0, True))
    check(word & 0x1 == 0 and word & 0x2 == 0, "the recorder is not idle: 0x%x" % word)
    for op in sorted(TABLE):
        kinds = TABLE[op]
        # A short request: every argument but the last byte of the first one.
        if kinds and kinds[0] != "r":
            st, pl = p.call(op, b"")
            if op == 7:
                check(st == 3 and pl == b"", "7 short: %d %r" % (st, pl))
            elif op == 44:
                check(st == 3 and pl == b"", "44 without its string: %d %r" % (st, pl))
            else:
                check(st == 3 and pl == b"", "opcode %d short: status %d %r" % (op, st, pl))
        full = default_args(op)
        st, pl = p.call(op, full + b"\x05\x06")  # surplus bytes are ignored
        if op == 7:
            check(st == 1 and pl == b"", "7: %d %r" % (st, pl))
        elif op == 44:
            check(st == 4 and pl == b"", "44: %d %r" % (st, pl))
        elif op in BUILT:
            check(st == BUILT_STATUS.get(op, 0), "opcode %d: status %d" % (op, st))
        elif op in RECORDER_IDLE:
            check(st == RECORDER_IDLE[op], "opcode %d: status %d, expected %d" % (op, st, RECORDER_IDLE[op]))
            check(st != 0 or len(pl) >= 4, "opcode %d: payload %r" % (op, pl))
        elif op in FILES_DEFAULT:
            check(st == FILES_DEFAULT[op], "opcode %d: status %d, expected %d" % (op, st, FILES_DEFAULT[op]))
            if st != 0:
                check(len(pl) == (4 if op in DAGGER else 0), "opcode %d: payload %r" % (op, pl))
        elif op in GUARDED and op not in GUARD_IDLE and op != 41:
            check(st == 4 and pl == b"", "opcode %d (guarded) idle: %d %r" % (op, st, pl))
        else:
            check(st == 1, "opcode %d: status %d, expected 1" % (op, st))
            check(len(pl) == (4 if op in DAGGER else 0), "opcode %d: payload %r" % (op, pl))
    # 142 opened the main menu (unless 143's Back came first): closed again.
    expect_status(p, 140, pack("B", [0]), 0, True)
    check(u32(expect_status(p, 3, b"", 0, True)) & 0x100 == 0, "a menu stayed open")
    # Not in the table: a bare 1.
    for op in (0, 8, 12, 200, 255):
        expect_status(p, op, b"", 1, False)
    # 1 and 2.
    st, pl = p.call(1)
    check(st == 0 and u32(pl) == 0x0105068D and len(pl) == 8, "version %r" % pl)
    st, pl = p.call(2)
    check(st == 0 and u32(pl) == 1 << 24 and pl[4:10] == b"S7206\x00" and len(pl) == 14, "identity %r" % pl)
    # Processor ranges: a bare 2.
    expect_status(p, 60, pack("Bs", [17, "x"]), 2, False)
    expect_status(p, 61, pack("BHH", [1, 1081, 0]), 2, False)
    expect_status(p, 61, pack("BHH", [1, 0, 1921]), 2, False)
    expect_status(p, 4, pack("BIH", [4, 1, 1]), 2, False)
    expect_status(p, 120, pack("BI", [4, 1]), 2, False)
    # Guards: 21 idle, 21 and 7 with a menu open (S unchanged).
    before = u32(expect_status(p, 3, b"", 0, True))
    expect_status(p, 21, b"", 4, False)
    check(ctl(root, "status 0x101 0x101").startswith("ok"), "status control")
    expect_status(p, 21, b"", 4, False)
    expect_status(p, 7, b"", 4, False)  # the guard comes first
    after = u32(expect_status(p, 3, b"", 0, True))
    check(after == before | 0x101, "word 0x%x after 0x101 set (before 0x%x)" % (after, before))
    check(ctl(root, "status 0 0x101").startswith("ok"), "status control")
    check(u32(expect_status(p, 3, b"", 0, True)) == before, "word not restored")
    # 10 then 11.
    target = 1700000000
    expect_status(p, 10, pack("I", [target]), 0, True)
    st, pl = p.call(11)
    check(st == 0 and abs(u32(pl) - target) <= 5, "time read back %d" % u32(pl))
    check(abs(time.time() - target) > 3600, "host clock changed")
    print("PASS opcodes")


def scenario_framing(root):
    p = Port(root)
    # Two requests in one write, one byte by byte.
    p.send(request(3) + request(1))
    st1, pl1 = p.reply()
    st2, pl2 = p.reply()
    check(st1 == 0 and len(pl1) == 4 and st2 == 0 and len(pl2) == 8, "two in one write")
    for b in request(2):
        p.send(bytes([b]))
        time.sleep(0.002)
    st, pl = p.reply()
    check(st == 0 and pl[4:10] == b"S7206\x00", "byte by byte")
    # 300 non-zero bytes, 00 and a valid frame in one write.
    p.send(b"\x11" * 300 + b"\x00" + request(1))
    st, pl = p.reply()
    check(st == 0 and u32(pl) == 0x0105068D, "after an overlong run")
    p.silent()
    # The largest request frame (250 payload bytes) is answered, a 256-byte frame is not.
    big = pack("B", [1]) + b"a" * 248 + b"\x00"  # 60: slot 1, a 248-character text
    frame = request(60, big)
    check(len(frame) == 255, "255-byte frame: %d" % len(frame))
    st, pl = p.call(60, big)
    check(st == BUILT_STATUS.get(60, 1) and len(pl) == 4, "250-byte payload: %d %r" % (st, pl))
    too_big = request(60, pack("B", [1]) + b"a" * 249 + b"\x00")
    check(len(too_big) == 256, "256-byte frame: %d" % len(too_big))
    p.send(too_big)
    p.silent()
    # Malformed frames: silent, then a good request answered.
    for bad in (bytes.fromhex("01FF03FD00"), bytes.fromhex("010903FD00"),
                bytes.fromhex("0201FF") + b"\x01" * 10 + b"\x00"):
        p.send(bad)
        p.silent(0.4)
    good = bytes([0x00, 3])
    p.send(cobs_encode(good + bytes([(checksum(good) + 1) & 0xFF])))  # bad checksum
    p.silent(0.4)
    for t in (0x40, 0x80):
        body = bytes([t, 3])
        p.send(cobs_encode(body + bytes([checksum(body)])))
        p.silent(0.4)
    p.send(bytes.fromhex("01010100"))  # 3 bytes
    p.send(bytes.fromhex("020300"))
    p.silent(0.4)
    st, pl = p.call(3)
    check(st == 0 and len(pl) == 4, "good request after the bad ones")
    # A string without its terminator: 3.
    body = bytes([0x00, 24]) + b"abc"
    p.send(cobs_encode(body + bytes([checksum(body)])))
    st, pl = p.reply()
    check(st == 3 and pl == b"", "string without terminator: %d" % st)
    print("PASS framing")


def scenario_events(root):
    p = Port(root)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    port = sock.getsockname()[1]
    word = u32(expect_status(p, 4, pack("BIH", [0, 0x004, port]), 0, True))
    check(word & (1 << 24), "slot 0 sets bit 24: 0x%x" % word)
    word = u32(expect_status(p, 4, pack("BIH", [1, 0xFFFFFFFF, port + 1]), 0, True))
    check(word & (1 << 24), "bit 24 stays")
    ctl(root, "signal off")

    def event():
        data, _ = sock.recvfrom(512)
        check(data.endswith(b"\x00") and data.count(0) == 1, "one frame per datagram %r" % data)
        body = cobs_decode(data[:-1])
        check(sum(body) & 0xFF == 0, "event checksum")
        check(body[0] == EVENT and body[1] == 1, "event header %r" % body[:2])
        text = body[10:-1]
        check(text.endswith(b"\x00"), "event text terminated")
        return u32(body, 2), u32(body, 6), text[:-1].decode()

    w, changed, text = event()
    check(changed == 0x004 and w & 0x004 == 0 and text == "set_video_status",
          "signal off event: 0x%x 0x%x %r" % (w, changed, text))
    sock.settimeout(0.7)
    try:
        extra = sock.recvfrom(512)
        fail("a second datagram: %r" % (extra,))
    except socket.timeout:
        pass
    sock.settimeout(5)
    ctl(root, "signal on")
    w, changed, text = event()
    check(changed == 0x004 and w & 0x004, "signal on event")
    # Unsubscribing slot 0 clears bit 24 (slot 1 hears nothing of it: its mask lacks bit 24).
    word = u32(expect_status(p, 4, pack("BIH", [0, 0, port]), 0, True))
    check(not word & (1 << 24), "bit 24 cleared: 0x%x" % word)
    # Slot 0 again for the shutdown event.
    expect_status(p, 4, pack("BIH", [0, 1 << 25, port]), 0, True)
    with open(os.path.join(root, "sim", "events.port"), "w") as f:
        f.write("%d\n" % port)
    print("READY events", flush=True)
    sock.settimeout(30)
    w, changed, text = event()
    check(changed == 1 << 25 and w & (1 << 25) and text == "", "shutdown event 0x%x 0x%x" % (w, changed))
    print("PASS events")


def scenario_answers(root):
    """One request, its answer: a port that answers."""
    p = Port(root)
    st, pl = p.call(3)
    check(st == 0 and len(pl) == 4, "status request")
    print("PASS answers")


# Each key frame on the port starts with its sequence parameter set: no such
# five bytes can stand inside a frame (the coding escapes them).
KEY_FRAME_START = b"\x00\x00\x00\x01\x67"


def scenario_stream(root, out_path, frames, seconds, pause="0"):
    """Reads the port as fast as it can until it holds `frames` whole key frames
    (a frame ends where the next begins), for at most `seconds`, and writes
    those frames to out_path. A reader that comes to the line in the middle of
    a frame, or stops reading in the middle of one, keeps only what lies
    between the first frame start and the last. With `pause`, the reader stops
    reading for that many seconds once it has the first 8 KiB of a frame."""
    with open(os.path.join(root, "sim", "tty")) as f:
        path = f.read().strip()
    s = serial.Serial(path, 115200, timeout=0.2)
    s.reset_input_buffer()
    data = bytearray()
    starts, scanned = 0, 0
    began = time.monotonic()
    end = began + float(seconds)
    paused = float(pause) <= 0
    while starts <= int(frames) and time.monotonic() < end:
        data += s.read(65536 if paused else 1024)
        starts += data.count(KEY_FRAME_START, scanned)
        scanned = max(0, len(data) - len(KEY_FRAME_START) + 1)
        if not paused and 0 <= data.find(KEY_FRAME_START) <= len(data) - 8192:
            time.sleep(float(pause))
            paused = True
            end += float(pause)
    elapsed = time.monotonic() - began
    s.close()
    first, last = data.find(KEY_FRAME_START), data.rfind(KEY_FRAME_START)
    whole = bytes(data[first:last]) if 0 <= first < last else b""
    with open(out_path, "wb") as f:
        f.write(whole)
    check(whole.count(KEY_FRAME_START) >= int(frames),
          "%d whole key frames in %.1f s (%d bytes read)" % (whole.count(KEY_FRAME_START), elapsed, len(data)))
    print("PASS stream %d %d %.3f" % (whole.count(KEY_FRAME_START), len(whole), elapsed))


def scenario_deaf(root, seconds):
    """Opens the port, sends requests and never reads."""
    with open(os.path.join(root, "sim", "tty")) as f:
        path = f.read().strip()
    s = serial.Serial(path, 115200, timeout=0.2)
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        s.write(request(2) * 8)
        time.sleep(0.01)
    s.close()
    print("PASS deaf")


# The settings, burn-in and diagnostic handlers, with their answers to
# default_args (control 1 is no picture control; 71 writes past the one byte
# that 70 made room for).
SETTINGS_BUILT = {60: 0, 61: 0, 62: 0, 63: 0, 64: 0, 65: 0, 69: 0, 70: 0, 71: 2, 72: 0, 80: 2, 81: 2, 82: 0,
                  83: 0, 100: 0, 101: 0, 110: 0, 111: 0, 112: 0, 113: 0, 119: 0, 120: 0, 121: 0, 122: 0, 123: 0,
                  129: 0, 150: 0, 151: 0, 253: 0}
BUILT_STATUS = {}
BUILT_STATUS.update(SETTINGS_BUILT)
BUILT |= set(SETTINGS_BUILT)


# ---- the recorder, playback, display and menu commands -----------------------------


def word(port):
    return u32(expect_status(port, 3, b"", 0, True))


def wait_word(port, mask, value, what, seconds=120.0):
    """Polls the status word until (word & mask) == value."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        w = word(port)
        if w & mask == value:
            return w
        time.sleep(0.2)
    fail("%s: the word stayed 0x%x" % (what, word(port)))


def log_count(root, text):
    with open(os.path.join(root, "sim", "program.out"), errors="replace") as f:
        return f.read().count(text)


def wait_log(root, text, count=1, seconds=120.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if log_count(root, text) >= count:
            return
        time.sleep(0.2)
    fail("the log never said %r %d times" % (text, count))


def wait_size(path, size, seconds=120.0):
    """Waits until a file holds at least size bytes."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return
        time.sleep(0.2)
    fail("%s never reached %d bytes" % (path, size))


def call_named(port, op, payload, what):
    """A start that answers a file name: the name."""
    st, pl = port.call(op, payload)
    check(st == 0, "%s: status %d" % (what, st))
    check(len(pl) >= 5 and pl[-5] == 0, "%s: payload %r" % (what, pl))
    name = pl[:-5].decode()
    check(name and "/" not in name, "%s: name %r" % (what, name))
    return name, u32(pl, len(pl) - 4)


def scenario_recorder(root):
    """Record and snapshot starts, their refusals, pause and resume."""
    p = Port(root)
    wait_word(p, 0x3E7, 0x004, "idle with a locked input")
    # Storage 1 names the internal USB drive, which this board lacks.
    expect_status(p, 20, pack("BBH", [1, 0, 0]), 4, False)
    check(word(p) & 0x1 == 0, "a refused start set the recording bit")
    # Storage 2 is the SD card here: an MP4 at 2000 kbit/s.
    name, w = call_named(p, 20, pack("BBH", [2, 0, 2000]), "start")
    check(name.endswith(".mp4") and w & 0x1, "start: %r 0x%x" % (name, w))
    expect_status(p, 20, pack("BBH", [2, 0, 0]), 4, False)  # not idle
    wait_log(root, "free space")  # the interface's start box: it runs
    time.sleep(2)
    check(u32(expect_status(p, 22, b"", 0, True)) & 0x41 == 0x41, "paused")
    expect_status(p, 22, b"", 4, False)
    check(u32(expect_status(p, 23, b"", 0, True)) & 0x41 == 0x01, "resumed")
    time.sleep(2)
    check(u32(expect_status(p, 21, b"", 0, True)) & 0x41 == 0, "stopped")
    wait_log(root, "stopped record stream")
    print("RECORDED " + name, flush=True)
    # Without a signal both starts are refused; nothing records.
    ctl(root, "signal off")
    wait_word(p, 0x4, 0, "signal lost")
    expect_status(p, 20, pack("BBH", [2, 1, 0]), 4, False)
    expect_status(p, 41, pack("BB", [2, 0]), 170, False)
    check(word(p) & 0x1 == 0, "recording bit after a refusal")
    ctl(root, "signal on")
    wait_word(p, 0x4, 0x4, "signal back")
    # A snapshot on the SD card at quality 80.
    snap, _ = call_named(p, 41, pack("BB", [2, 80]), "snapshot")
    check(snap.endswith(".jpg"), "snapshot name %r" % snap)
    expect_status(p, 41, pack("BB", [2, 1]), 2, False)
    end = time.monotonic() + 120
    while ctl(root, "stream 14") != "ok 0" and time.monotonic() < end:
        time.sleep(0.2)
    check(ctl(root, "stream 14") == "ok 0", "the snapshot stream never stopped")
    print("SNAPSHOT " + snap, flush=True)
    # Format 1 asks for a transport stream: the file is one, whatever
    # "Recording.Format" said (MP4 until now).
    stopped = log_count(root, "stopped record stream")
    ts, w = call_named(p, 20, pack("BBH", [2, 1, 0]), "start TS")
    check(ts.endswith(".ts") and w & 0x1, "start TS: %r 0x%x" % (ts, w))
    wait_size(os.path.join(root, "sim", "card", "DCIM", ts), 128 << 10)
    check(u32(expect_status(p, 21, b"", 0, True)) & 0x1 == 0, "TS stopped")
    wait_log(root, "stopped record stream", stopped + 1)
    print("RECORDED_TS " + ts, flush=True)
    print("PASS recorder")


def scenario_player(root, video, snap):
    """Play, pause, seek and stop a recording; view and close a snapshot;
    names that are not one plain file of the recording directory."""
    p = Port(root)
    wait_word(p, 0x3E7, 0x004, "idle with a locked input")
    for bad in ("", ".", "..", "../x", "a/b", "/" + video, "x\ty"):
        expect_status(p, 32, pack("Bs", [2, bad]), 2, False)
        expect_status(p, 40, pack("Bs", [2, bad]), 2, False)
    for missing in ("link.mp4", "folder.mp4", "none.mp4"):
        expect_status(p, 32, pack("Bs", [2, missing]), 5, False)
    expect_status(p, 40, pack("Bs", [2, "link.jpg"]), 5, False)
    expect_status(p, 32, pack("Bs", [3, video]), 2, False)
    check(word(p) & 0x282 == 0, "a refused name changed the word")
    # Play.
    w = u32(expect_status(p, 32, pack("Bs", [2, video]), 0, True))
    check(w & 0x82 == 0x02, "playing 0x%x" % w)
    wait_log(root, "play_video_action: main loop")
    check(u32(expect_status(p, 34, b"", 0, True)) & 0x82 == 0x82, "playback paused")
    check(u32(expect_status(p, 35, b"", 0, True)) & 0x82 == 0x02, "playback resumed")
    st, pl = p.call(39)
    check(st == 0 and pl[0] == 0, "seek state before: %r" % pl)
    # Fast forward through the key frames (a short recording: it soon reaches
    # the end, which ends the seek). The player drops keys while it loads,
    # so ask until it takes one.
    taken = log_count(root, "play_video_action: key=2048")
    end = time.monotonic() + 120
    while log_count(root, "play_video_action: key=2048") == taken and time.monotonic() < end:
        expect_status(p, 36, pack("B", [1]), 0, True)
        time.sleep(1)
    check(log_count(root, "play_video_action: key=2048") > taken, "the player never took the forward key")
    st, pl = p.call(39)
    check(st == 0 and len(pl) == 5 and pl[0] in (0, 1), "seek state %r" % pl)
    expect_status(p, 36, pack("B", [3]), 2, False)
    check(u32(expect_status(p, 33, b"", 0, True)) & 0x82 == 0, "playback stopped")
    wait_log(root, "play_video_action: stopping")
    # View a snapshot and close it.
    w = u32(expect_status(p, 40, pack("Bs", [2, snap]), 0, True))
    check(w & 0x200, "snapshot view 0x%x" % w)
    wait_log(root, "view_snapshot_action: main loop")
    expect_status(p, 41, pack("BB", [2, 0]), 4, False)  # not while viewing
    check(u32(expect_status(p, 43, b"", 0, True)) & 0x200 == 0, "view closed")
    wait_log(root, "view snapshot ret=0")
    print("PASS player")


def scenario_display(root):
    """Display modes both ways, power levels, and a menu that ignores Back."""
    p = Port(root)
    # Passthru SD: the display thread then chooses the passthrough's kind
    # from the output standard itself (the log shows it was asked).
    expect_status(p, 5, pack("B", [1]), 0, True)
    for mode in (2, 3, 4, 0):
        expect_status(p, 5, pack("B", [mode]), 0, True)
        st, pl = p.call(9)
        # Passthru (0) on the composite output runs as Passthru SD (1): the
        # display chooses the kind from its standard there too.
        shown = (0, 1) if mode == 0 else (mode,)
        check(st == 0 and len(pl) == 5 and pl[0] in shown, "mode %d read back %r" % (mode, pl))
    before = p.call(9)[1][0]
    expect_status(p, 5, pack("B", [5]), 2, False)
    expect_status(p, 6, pack("B", [3]), 2, False)
    check(p.call(9)[1][0] == before, "a refused mode changed the display")
    # The test control holds the menu bit as a menu that ignores Back would.
    check(ctl(root, "status 0x100 0x100").startswith("ok"), "status control")
    expect_status(p, 140, pack("B", [1]), 4, False)
    check(word(p) & 0x100, "menu bit")
    check(ctl(root, "status 0 0x100").startswith("ok"), "status control")
    expect_status(p, 140, pack("B", [0]), 0, True)
    print("PASS display")
# ---- the file, storage and metadata handlers ------------------------------------------


def wait_for_card(port, seconds=120):
    """Until storage 2 (the SD card) reports a size: it is mounted."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        st, pl = port.call(51, pack("B", [2]))
        check(st == 0 and len(pl) == 12, "51: %d %r" % (st, pl))
        if u32(pl, 4) > 0:
            return u32(pl, 0), u32(pl, 4)
        time.sleep(0.2)
    fail("the card was never mounted")


def read_remote(port):
    """The open file as 58 gives it, reply by reply."""
    data = bytearray()
    while True:
        st, pl = port.call(58)
        check(st == 0 and len(pl) >= 4, "58: %d %r" % (st, pl))
        chunk = pl[:-4]
        check(len(chunk) <= 246, "58 gave %d bytes" % len(chunk))
        if not chunk:
            return bytes(data)
        data += chunk


def write_remote(port, data, piece=240):
    for at in range(0, len(data), piece):
        expect_status(port, 59, data[at:at + piece], 0, True)


def listing(port, storage):
    st, pl = port.call(50, pack("B", [storage]))
    check(st == 0 and len(pl) == 8, "50: %d %r" % (st, pl))
    names = []
    for i in range(u32(pl)):
        st, pl = port.call(52, pack("BI", [storage, i]))
        check(st == 0 and len(pl) >= 5 and pl[-5] == 0, "52 %d: %d %r" % (i, st, pl))
        names.append(pl[:pl.index(0)].decode())
    return names


def scenario_files(root):
    """Listing, reading, writing, renaming and deleting the card's files over the port;
    the names and links refused; the log saved and read back; the metadata and name requests."""
    p = Port(root)
    card = os.path.join(root, "sim", "card")
    free, total = wait_for_card(p)
    check(free <= total, "free %d total %d" % (free, total))
    # The list: regular .mp4, .ts and .jpg files in name order, nothing else.
    names = listing(p, 2)
    check(names == ["20200101-000.mp4", "b.TS", "c.Jpg"], "listed %r" % names)
    expect_status(p, 52, pack("BI", [2, 3]), 2, False)
    expect_status(p, 50, pack("B", [3]), 2, False)
    check(listing(p, 1) == [], "storage 1 lists nothing")
    st, pl = p.call(55, pack("BI", [2, 0]))
    check(st == 0 and pl[:17] == b"20200101-000.mp4\x00" and u32(pl, 17) == 3000 and len(pl) == 25, "55 %r" % pl)
    st, pl = p.call(51, pack("B", [9]))
    check(st == 2 and pl[:8] == bytes(8) and len(pl) == 12, "51 refused: %d %r" % (st, pl))
    # 58 gives the file as it is on the card, at the top too.
    expect_status(p, 56, pack("BBs", [2, 0, "DCIM/20200101-000.mp4"]), 0, True)
    with open(os.path.join(card, "DCIM", "20200101-000.mp4"), "rb") as f:
        check(read_remote(p) == f.read(), "58 differs from the file")
    expect_status(p, 59, b"x", 4, False)
    expect_status(p, 56, pack("BBs", [2, 0, "top.bin"]), 0, True)
    with open(os.path.join(card, "top.bin"), "rb") as f:
        check(read_remote(p) == f.read(), "58 differs from top.bin")
    expect_status(p, 57, b"", 0, True)
    expect_status(p, 57, b"", 4, True)
    expect_status(p, 58, b"", 4, False)
    # 59 writes exactly the bytes sent, zeros included.
    data = bytes((i * 7 + i // 256) & 0xFF for i in range(1000))
    expect_status(p, 56, pack("BBs", [2, 1, "DCIM/remote.mp4"]), 0, True)
    expect_status(p, 58, b"", 4, False)
    expect_status(p, 59, b"", 0, True)
    write_remote(p, data)
    expect_status(p, 57, b"", 0, True)
    with open(os.path.join(card, "DCIM", "remote.mp4"), "rb") as f:
        check(f.read() == data, "59 wrote other bytes")
    check("remote.mp4" in listing(p, 2), "the new file is listed")
    # Names that leave their folder, and a link out of the card: refused, nothing touched.
    before = sorted(os.listdir(os.path.join(card, "DCIM")))
    for bad in ["", ".", "..", "../x", "a/b", "/abs.mp4", "../top.bin", "link.mp4", "sub.mp4"]:
        expect_status(p, 53, pack("Bs", [2, bad]), 5, True)
        st, pl = p.call(54, pack("Bss", [2, bad, "renamed.mp4"]))
        check(st in (5, 169) and len(pl) == 4, "54 from %r: %d %r" % (bad, st, pl))
        st, pl = p.call(54, pack("Bss", [2, "b.TS", bad]))
        check(st in (2, 169) and len(pl) == 4, "54 to %r: %d %r" % (bad, st, pl))
        expect_status(p, 56, pack("BBs", [2, 0, "DCIM/" + bad]), 5, True)
        expect_status(p, 56, pack("BBs", [2, 1, "DCIM/" + bad]), 5, True)
    for bad in ["../canary.txt", "DCIM/../top.bin", "DCIM/sub.mp4/x", "/top.bin"]:
        expect_status(p, 56, pack("BBs", [2, 0, bad]), 5, True)
        expect_status(p, 56, pack("BBs", [2, 1, bad]), 5, True)
    # A name too long for a request is no request: dropped unanswered.
    p.send(request(53, pack("Bs", [2, "y" * 300])))
    p.silent()
    check(sorted(os.listdir(os.path.join(card, "DCIM"))) == before, "the folder changed")
    check(os.path.islink(os.path.join(card, "DCIM", "link.mp4")), "the link is gone")
    # Rename and delete of a recording.
    expect_status(p, 54, pack("Bss", [2, "remote.mp4", "moved.mp4"]), 0, True)
    expect_status(p, 54, pack("Bss", [2, "moved.mp4", "b.TS"]), 2, True)
    expect_status(p, 53, pack("Bs", [2, "moved.mp4"]), 0, True)
    check(not os.path.exists(os.path.join(card, "DCIM", "moved.mp4")), "53 left the file")
    expect_status(p, 53, pack("Bs", [2, "moved.mp4"]), 5, True)
    # The log: what 253 read stays in the saved file.
    p.call(253)
    expect_status(p, 49, pack("BB", [2, 0]), 0, True)
    expect_status(p, 56, pack("BBs", [2, 0, "log.txt"]), 0, True)
    text = read_remote(p)
    with open(os.path.join(card, "log.txt"), "rb") as f:
        check(text == f.read(), "58 of log.txt differs from the file")
    check(b"serial_bridge_server: started" in text and b"cmd_open_file: DCIM/remote.mp4 w=1" in text,
          "log.txt lacks earlier lines")
    expect_status(p, 49, pack("BB", [2, 2]), 2, True)
    expect_status(p, 49, pack("BB", [1, 0]), 169, True)
    # A name with a line break never reaches the settings; the metadata blocks load.
    expect_status(p, 24, pack("s", ["a\r\nSerial.BaudRate = 50"]), 2, False)
    expect_status(p, 24, pack("s", ["n" * 80]), 2, False)
    expect_status(p, 24, pack("s", ["site 4"]), 0, True)
    for load, enable in ((25, 26), (45, 46)):
        expect_status(p, load, b"", 0, True)
        expect_status(p, load, b"meta\x00data", 0, True)
        expect_status(p, enable, pack("B", [1]), 0, True)
        expect_status(p, enable, pack("B", [2]), 2, False)
    print("PASS files")


def scenario_update(root, name):
    """48: the image at the top of the card."""
    p = Port(root)
    wait_for_card(p)
    expect_status(p, 48, pack("Bs", [2, "missing.fw"]), 169, True)
    expect_status(p, 48, pack("Bs", [2, name]), 0, True)
    print("PASS update")


def scenario_metadata(root, recording, snapshot):
    """Loads both metadata blocks in two pieces each and enables them."""
    p = Port(root)
    for load, enable, text in ((25, 26, recording), (45, 46, snapshot)):
        data = text.encode()
        expect_status(p, load, b"", 0, True)
        expect_status(p, load, data[:5], 0, True)
        expect_status(p, load, data[5:], 0, True)
        expect_status(p, enable, pack("B", [1]), 0, True)
    print("PASS metadata")


def scenario_open_write(root, name, status, data=""):
    """56 for writing on the card, with the status expected; on success the data
    written and the file left open."""
    p = Port(root)
    wait_for_card(p)
    expect_status(p, 56, pack("BBs", [2, 1, name]), int(status), True)
    if int(status) == 0 and data:
        write_remote(p, data.encode())
    print("PASS open_write")


def scenario_register(root, address):
    """Reads one SoC register by its physical address (opcode 151)."""
    p = Port(root)
    st, pl = p.call(151, pack("I", [int(address, 0)]))
    check(st == 0 and len(pl) == 8, "register read: status %d, payload %r" % (st, pl))
    print("VALUE %u" % u32(pl))
    print("PASS register")


def main():
    name, root = sys.argv[1], sys.argv[2]
    fn = globals().get("scenario_" + name)
    if fn is None:
        fail("no scenario " + name)
    fn(root, *sys.argv[3:])


if __name__ == "__main__":
    main()
