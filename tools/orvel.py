#!/usr/bin/python3
"""An orvel controller on the recorder's serial port.

Written from the controller's frame protocol alone: AB LEN A B CMD data CK 3E,
where LEN counts the whole frame (7..255) and CK is the 8-bit sum of the bytes
before it. Groups: 1 link (reply code 0x65), 8 recorder (0x6C), 9 distance
counter (0x6D).

    orvel.py PORT|--root BOARD_ROOT [--wait SECONDS] COMMAND [ARGS...]

    link CMD                 group 1 (0 check, 1 link on, 2 link off)
    key KEY                  group 8 CMD 1 (0 none, 1 record, 2 previous, 4 stop, 8 play, 16 next)
    settime SECONDS          group 8 CMD 2
    counter COUNTS ft|m      group 9 CMD 0
    counts                   group 9 CMD 1
    clock DD MM YY hh mm ss  group 9 CMD 2 (decimal, sent as BCD)
    frame A B CMD [HEX]      any frame
    raw HEX                  bytes as they are

It prints the reply frame in hex and what it says, or "no reply".
"""
import os
import sys
import time

START, END = 0xAB, 0x3E
REPLY_CODES = {1: 0x65, 8: 0x6C, 9: 0x6D}


class ProtocolError(Exception):
    pass


def checksum(data):
    return sum(data) & 0xFF


def build(a, b, cmd, data=b""):
    length = len(data) + 7
    if length > 255:
        raise ValueError("frame of %d bytes" % length)
    head = bytes([START, length, a, b, cmd]) + bytes(data)
    return head + bytes([checksum(head), END])


def bcd(v):
    if not 0 <= v <= 99:
        raise ValueError("BCD value %d" % v)
    return ((v // 10) << 4) | (v % 10)


def parse(frame):
    """Checks a reply strictly; returns (address, code, cmd, data)."""
    if len(frame) < 7:
        raise ProtocolError("frame of %d bytes" % len(frame))
    if frame[0] != START or frame[-1] != END:
        raise ProtocolError("start or end byte wrong: %s" % frame.hex())
    if frame[1] != len(frame):
        raise ProtocolError("LEN %d for %d bytes" % (frame[1], len(frame)))
    if checksum(frame[:-2]) != frame[-2]:
        raise ProtocolError("checksum wrong: %s" % frame.hex())
    return frame[2], frame[3], frame[4], bytes(frame[5:-2])


def describe(frame):
    a, code, cmd, data = parse(frame)
    if code == 0x6C and cmd == 1 and len(data) == 6:
        return "state=%d flags=%d percent=%d" % (data[0], data[3], data[5])
    if code == 0x6D and cmd == 1 and len(data) == 4:
        counts = data[0] | data[1] << 8 | data[2] << 16
        return "counts=%d" % (counts - (1 << 24) if counts & 0x800000 else counts)
    if code == 0x65 and len(data) == 1:
        return "link=%d ready=%d" % (cmd, data[0])
    if code == 0x65:
        return "link=%d" % cmd
    return "code=0x%02x cmd=%d data=%s" % (code, cmd, data.hex())


class Port:
    """The far end of the recorder's serial port."""

    def __init__(self, path):
        import serial
        self.s = serial.Serial(path, 115200, timeout=0.1)
        self.s.reset_input_buffer()
        self.buf = bytearray()

    @staticmethod
    def of_board(root):
        with open(os.path.join(root, "sim", "tty")) as f:
            return Port(f.read().strip())

    def send(self, data):
        self.s.write(bytes(data))
        self.s.flush()

    def reply(self, wait):
        """One reply frame within wait seconds, or None. Bytes before a start byte are refused."""
        end = time.monotonic() + wait
        while time.monotonic() < end:
            if self.buf:
                if self.buf[0] != START:
                    raise ProtocolError("bytes outside a frame: %s" % self.buf.hex())
                if len(self.buf) >= 2 and len(self.buf) >= self.buf[1]:
                    n = self.buf[1]
                    frame = bytes(self.buf[:n])
                    del self.buf[:n]
                    parse(frame)
                    return frame
            self.buf += self.s.read(64)
        return None

    def call(self, frame, wait=8.0):
        self.send(frame)
        return self.reply(wait)

    def close(self):
        self.s.close()


def request_of(words):
    cmd, args = words[0], words[1:]
    if cmd == "link":
        return build(1, 1, int(args[0]))
    if cmd == "key":
        return build(8, 8, 1, bytes([int(args[0])]))
    if cmd == "settime":
        return build(8, 8, 2, int(args[0]).to_bytes(4, "little"))
    if cmd == "counter":
        counts = int(args[0]) & 0xFFFFFF
        return build(9, 9, 0, counts.to_bytes(3, "little") + bytes([1 if args[1] == "ft" else 0]))
    if cmd == "counts":
        return build(9, 9, 1, bytes(4))
    if cmd == "clock":
        return build(9, 9, 2, bytes(bcd(int(v)) for v in args[:6]))
    if cmd == "frame":
        data = bytes.fromhex(args[3]) if len(args) > 3 else b""
        return build(int(args[0], 0), int(args[1], 0), int(args[2], 0), data)
    if cmd == "raw":
        return bytes.fromhex("".join(args))
    raise ValueError("unknown command " + cmd)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    wait = 8.0
    if argv[0] == "--root":
        port = Port.of_board(argv[1])
        argv = argv[2:]
    else:
        port = Port(argv[0])
        argv = argv[1:]
    if argv and argv[0] == "--wait":
        wait = float(argv[1])
        argv = argv[2:]
    frame = port.call(request_of(argv), wait)
    if frame is None:
        print("no reply")
        return 1
    print(frame.hex(), describe(frame))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
