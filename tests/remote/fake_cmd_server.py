#!/usr/bin/env python3
"""A scriptable command server for the command link's tests, written from the
protocol's description (COBS frames, zero-sum checksum, TYPE 0x00 requests and
TYPE 0x40 replies), independent of the program's packet code.

    fake_cmd_server.py PORT SCRIPT LOG

binds 127.0.0.1:PORT and answers each request (a datagram of more than 3
bytes) with the next action of SCRIPT, a JSON list; once the list is used up,
requests are only logged. The server ends when its standard input closes
(the test that started it ends or lets it go). An action is an object with any of:

    "status": N          reply status (default 0)
    "payload": "HEX"     reply payload (default none)
    "type": N            reply TYPE (default 0x40)
    "bad_checksum": true the reply's checksum off by one
    "silent": true       no reply
    "empties": N         N empty datagrams before the reply
    "empties_forever": MS  empty datagrams every MS ms and no reply, until the
                         next datagram arrives (at most 60 s)
    "delay_ms": N        the reply sent N ms later (nothing read meanwhile)
    "foreign": "HEX"     first a reply with this payload from another socket
    "event": {"status": N, "changed": N, "text": "T"}
                         after the reply, a status event to the port of the
                         last subscription (opcode 4) request

LOG gets one line per thing seen or done, flushed at once:

    ready PORT
    announce FROMPORT                 (a datagram of 3 bytes or less)
    request N op=OP from=FROMPORT args=HEX     (N counts from 1)
    bad-frame N from=FROMPORT
    sent N
    empties-stopped N
"""

import json
import select
import socket
import struct
import sys
import time


def cobs_decode(frame):
    """The bytes of a frame (its delimiter included) without the coding, or None."""
    if len(frame) < 2 or frame[-1] != 0 or 0 in frame[:-1]:
        return None
    data = frame[:-1]
    out = bytearray()
    i = 0
    while i < len(data):
        code = data[i]
        if code == 0 or i + code > len(data):
            return None
        out += data[i + 1:i + code]
        i += code
        if i < len(data) and code < 0xFF:
            out.append(0)
    return bytes(out)


def cobs_encode(data):
    out = bytearray([0])
    code_at = 0
    code = 1
    for b in data:
        if b == 0:
            out[code_at] = code
            code_at = len(out)
            out.append(0)
            code = 1
        else:
            out.append(b)
            code += 1
            if code == 0xFF:
                out[code_at] = code
                code_at = len(out)
                out.append(0)
                code = 1
    out[code_at] = code
    out.append(0)
    return bytes(out)


def frame(type_byte, code, payload, bad_checksum=False):
    body = bytes([type_byte, code]) + payload
    ck = (-sum(body)) & 0xFF
    if bad_checksum:
        ck = (ck + 1) & 0xFF
    return cobs_encode(body + bytes([ck]))


def reply_frame(action):
    return frame(action.get("type", 0x40), action.get("status", 0), bytes.fromhex(action.get("payload", "")),
                 action.get("bad_checksum", False))


def event_frame(ev):
    payload = struct.pack("<II", ev.get("status", 0), ev.get("changed", 0)) + ev.get("text", "").encode() + b"\0"
    return frame(0x80, 1, payload)


class Server:
    def __init__(self, port, script, log):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.script = script
        self.log = log
        self.count = 0
        self.notify_port = None
        self.say("ready %d" % port)

    def say(self, line):
        self.log.write(line + "\n")
        self.log.flush()

    def wait(self, seconds):
        """Waits for a datagram up to seconds (None: no limit); whether one came. Ends the
        process when standard input has closed."""
        r, _, _ = select.select([self.sock, sys.stdin], [], [], seconds)
        if sys.stdin in r and not sys.stdin.buffer.read1(64):
            sys.exit(0)
        return self.sock in r

    def sleep(self, seconds):
        stop = time.monotonic() + seconds
        while time.monotonic() < stop:
            r, _, _ = select.select([sys.stdin], [], [], stop - time.monotonic())
            if r and not sys.stdin.buffer.read1(64):
                sys.exit(0)

    def take(self, data, addr):
        """Logs one datagram; the action for it, or None."""
        if len(data) <= 3:
            self.say("announce %d" % addr[1])
            return None
        self.count += 1
        body = cobs_decode(data)
        if body is None or len(body) < 3 or sum(body) & 0xFF != 0 or body[0] != 0x00:
            self.say("bad-frame %d from=%d" % (self.count, addr[1]))
            return None
        op, args = body[1], body[2:-1]
        self.say("request %d op=%d from=%d args=%s" % (self.count, op, addr[1], args.hex()))
        if op == 4 and len(args) >= 7:
            self.notify_port = struct.unpack("<H", args[5:7])[0]
        if self.count <= len(self.script):
            return self.script[self.count - 1]
        return None

    def empties_forever(self, addr, every_ms):
        stop = time.monotonic() + 60
        while time.monotonic() < stop:
            self.sock.sendto(b"", addr)
            if self.wait(every_ms / 1000.0):
                return
        self.say("empties-stopped %d" % self.count)

    def act(self, action, addr):
        n = self.count
        if "foreign" in action:
            self.other.sendto(frame(0x40, 0, bytes.fromhex(action["foreign"])), addr)
        for _ in range(action.get("empties", 0)):
            self.sock.sendto(b"", addr)
        if "empties_forever" in action:
            self.empties_forever(addr, action["empties_forever"])
            return
        if action.get("silent"):
            return
        if action.get("delay_ms"):
            self.sleep(action["delay_ms"] / 1000.0)
        self.sock.sendto(reply_frame(action), addr)
        self.say("sent %d" % n)
        if "event" in action and self.notify_port:
            self.sock.sendto(event_frame(action["event"]), ("127.0.0.1", self.notify_port))

    def run(self):
        while True:
            if not self.wait(None):
                continue
            data, addr = self.sock.recvfrom(4096)
            action = self.take(data, addr)
            if action is not None:
                self.act(action, addr)


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[3], "w") as log:
        Server(int(sys.argv[1]), json.loads(sys.argv[2]), log).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
