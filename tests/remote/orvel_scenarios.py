#!/usr/bin/python3
"""Scenarios of an orvel controller against a booted board in serial mode 6.

Each prints "PASS <name>" or "FAIL <why>"; the C++ test drives them.

    orvel_scenarios.py SCENARIO BOARD_ROOT [ARGS...]
"""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import orvel  # noqa: E402


def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def ctl(root, line):
    exe = os.environ.get("DVR_BOARD_TOOL")
    out = subprocess.run([exe, "ctl", root] + line.split(), capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


def connection_line(root):
    reply = ctl(root, "serial lines")
    if reply.startswith("ok "):
        reply = reply[3:]
    return reply.split("|")[0]


def wait_line(root, text, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if connection_line(root) == "C: " + text:
            return True
        time.sleep(0.05)
    return False


def expect_reply(port, frame, what, wait=20.0):
    r = port.call(frame, wait)
    check(r is not None, "no reply to " + what)
    return orvel.parse(r)


def expect_silence(port, frame, what, wait=1.0):
    r = port.call(frame, wait)
    check(r is None, "a reply to %s: %s" % (what, r.hex() if r else ""))


def link_check(port):
    a, code, cmd, data = expect_reply(port, orvel.build(1, 1, 0), "the link check")
    check((a, code) == (1, 0x65) and len(data) == 1 and data[0] == 1, "link check reply %r" % ((a, code, cmd, data),))
    return cmd


def recorder(port, key):
    a, code, cmd, data = expect_reply(port, orvel.build(8, 8, 1, bytes([key])), "key %d" % key)
    check((a, code, cmd, len(data)) == (8, 0x6C, 1, 6), "key %d reply %r" % (key, (a, code, cmd, data)))
    return data[0], data[3], data[5]


def files(root, pattern):
    return sorted(glob.glob(os.path.join(root, "sim", "card", "**", pattern), recursive=True))


def wait_for(cond, seconds=30.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return False


def scenario_edges(root, port):
    # The link check: eight bytes AB 08 01 65 link ready CK 3E.
    r = port.call(orvel.build(1, 1, 0), 20.0)
    check(r is not None and len(r) == 8 and r[:4] == bytes([0xAB, 8, 1, 0x65]) and r[-1] == 0x3E,
          "link check: %r" % r)
    check(r[4] == 0 and r[5] == 1, "a fresh link is off and ready: %s" % r.hex())
    a, code, cmd, data = expect_reply(port, orvel.build(1, 1, 1), "link on")
    check((code, cmd, data) == (0x65, 1, b""), "link on reply")
    check(link_check(port) == 1, "the link flag is kept")
    expect_reply(port, orvel.build(1, 1, 2), "link off")
    check(link_check(port) == 0, "the link flag is cleared")
    expect_silence(port, orvel.build(1, 1, 7), "group 1 CMD 7")

    # LEN 6 with a correct checksum: "LenErr", nothing answered.
    head = bytes([0xAB, 6, 1, 1])
    expect_silence(port, head + bytes([orvel.checksum(head), 0x3E]), "LEN 6")
    check(wait_line(root, "LenErr"), "LEN 6 gave %r" % connection_line(root))
    good = orvel.build(1, 1, 0)
    bad_sum = bytearray(good)
    bad_sum[5] ^= 1
    expect_silence(port, bad_sum, "a wrong checksum")
    check(wait_line(root, "CksumErr"), "bad checksum gave %r" % connection_line(root))
    # A frame not ending on 3E is dropped without a word; bytes up to the next AB are ignored.
    bad_end = bytearray(good)
    bad_end[-1] = 0x3F
    expect_silence(port, bytes(bad_end) + b"\x00\x11\x3e", "a frame without its end byte")
    check(connection_line(root) == "C: CksumErr", "a dropped frame changed the line: %r" % connection_line(root))
    check(link_check(port) == 0, "the next frame after a dropped one")

    # Addresses, commands and lengths the recorder group refuses.
    expect_silence(port, orvel.build(9, 8, 1, b"\x00"), "group 8 with A 9")
    check(wait_line(root, "AdrErr"), "A 9 gave %r" % connection_line(root))
    expect_silence(port, orvel.build(8, 8, 5, b"\x00"), "group 8 CMD 5")
    check(wait_line(root, "cmd/DAT1 Err"), "CMD 5 gave %r" % connection_line(root))
    expect_silence(port, orvel.build(8, 8, 1, b"\x77"), "key 0x77")
    check(wait_line(root, "KEY ERR"), "key 0x77 gave %r" % connection_line(root))
    expect_silence(port, orvel.build(8, 8, 2, b"\x01\x02"), "a short time")
    check(wait_line(root, "INVALID SETTIME"), "a short time gave %r" % connection_line(root))
    expect_silence(port, orvel.build(8, 8, 1), "a key without data")
    expect_silence(port, orvel.build(5, 5, 0), "group 5")
    expect_silence(port, orvel.build(8, 9, 1, bytes(4)), "group 9 with A 8")

    # Key 0 answers the state: idle.
    state, flags, percent = recorder(port, 0)
    check((state, flags) == (0, 0), "idle key 0: state %d flags %d" % (state, flags))
    check(wait_line(root, "KEY NONE"), "key 0 gave %r" % connection_line(root))

    # The distance counter keeps nothing: counts 0, 0, 0 whatever was configured.
    a, code, cmd, data = expect_reply(port, orvel.build(9, 9, 0, bytes([0x10, 0x20, 0x30, 1])), "counter setup")
    check((a, code, cmd, data) == (9, 0x6D, 0, b""), "counter setup reply")
    a, code, cmd, data = expect_reply(port, orvel.build(9, 9, 1, bytes(4)), "counts")
    check((code, cmd, data) == (0x6D, 1, bytes(4)), "counts reply %r" % data)
    expect_silence(port, orvel.build(9, 9, 1, bytes(3)), "counts with 3 data bytes")

    # LEN 0, 1, 2 and 255 and a flood of start bytes; the port still answers after them.
    for n in (0, 1, 2):
        port.send(bytes([0xAB, n]))
    longest = orvel.build(8, 8, 1, bytes([0x77]) + bytes(247))
    check(len(longest) == 255, "a frame of 255 bytes")
    expect_silence(port, longest, "key 0x77 in a 255-byte frame")
    check(wait_line(root, "KEY ERR"), "the 255-byte frame gave %r" % connection_line(root))
    port.send(bytes([0xAB]) * 3000)
    port.send(bytes(255))
    check(link_check(port) == 0, "the port after the flood")
    print("PASS edges")


def scenario_recorder(root, port):
    state, flags, percent = recorder(port, 1)
    check(state == 4, "record: state %d" % state)
    check(wait_for(lambda: files(root, "*.mp4") or files(root, "*.ts")), "no recording on the card")
    check(wait_line(root, "REC FILE"), "record gave %r" % connection_line(root))
    state, flags, _ = recorder(port, 1)
    check(state == 4 and flags & 1, "pause: state %d flags %d" % (state, flags))
    state, flags, _ = recorder(port, 1)
    check(state == 4 and not flags & 1, "resume: state %d flags %d" % (state, flags))
    state, flags, _ = recorder(port, 16)
    check(state == 4 and flags == 2, "snapshot while recording: state %d flags %d" % (state, flags))
    check(wait_for(lambda: files(root, "*.jpg")), "no snapshot on the card")
    # Key 2 does nothing while recording.
    state, _, _ = recorder(port, 2)
    check(state == 4, "previous while recording: state %d" % state)
    state, _, _ = recorder(port, 4)
    check(state == 0, "stop: state %d" % state)
    check(wait_line(root, "REC STOP"), "stop gave %r" % connection_line(root))
    state, _, _ = recorder(port, 8)
    check(wait_for(lambda: recorder(port, 0)[0] == 3, 30), "play: state never 3")
    state, flags, _ = recorder(port, 8)
    check(state == 3 and flags & 1, "pause playback: state %d flags %d" % (state, flags))
    state, _, _ = recorder(port, 4)
    check(wait_line(root, "PLAYSTOP"), "stop playback gave %r" % connection_line(root))
    check(wait_for(lambda: recorder(port, 0)[0] == 0, 30), "playback never stopped")
    percent = recorder(port, 0)[2]
    port.close()
    # The same storage's space through the command protocol (serial mode 7).
    ctl(root, "serial protocol 7")
    import dvr_client
    cmd = dvr_client.Port(root)
    check(wait_for(lambda: cmd.send(dvr_client.request(3)) or cmd.frame(0.5) is not None, 60),
          "mode 7 never answered")
    st, pl = cmd.call(51, bytes([2]))
    check(st == 0 and len(pl) == 12, "opcode 51: status %d payload %r" % (st, pl))
    free, total = dvr_client.u32(pl, 0), dvr_client.u32(pl, 4)
    check(total > 0 and abs(free * 100 // total - percent) <= 1,
          "percent %d, the card has %d of %d thousand bytes free" % (percent, free, total))
    print("PASS recorder percent=%d" % percent)


def scenario_clock(root, port, expected):
    before = time.time()
    a, code, cmd, data = expect_reply(port, orvel.build(9, 9, 2, bytes([0x31, 0x12, 0x25, 0x23, 0x59, 0x30])),
                                      "the BCD time")
    check((a, code, cmd) == (9, 0x6D, 2), "clock reply")
    with open(os.path.join(root, "sim", "rtc")) as f:
        rtc = int(f.read().split()[0])
    check(expected <= rtc <= expected + 10, "the board's clock holds %d, expected %d" % (rtc, expected))
    check(abs(time.time() - before) < 120, "the host clock moved")
    # Invalid BCD digits, a 31st of April and hour 24 are refused without a reply.
    for bad in ([0x3A, 0x12, 0x25, 0, 0, 0], [0x31, 0x04, 0x25, 0, 0, 0], [0x01, 0x01, 0x25, 0x24, 0, 0]):
        expect_silence(port, orvel.build(9, 9, 2, bytes(bad)), "clock %r" % bad)
    with open(os.path.join(root, "sim", "rtc")) as f:
        check(int(f.read().split()[0]) == rtc, "a refused time reached the clock")
    print("PASS clock")


def scenario_no_server(root, port):
    expect_silence(port, orvel.build(8, 8, 1, b"\x00"), "key 0 without a server", wait=12.0)
    check(wait_line(root, "statf: 167", 30), "no server gave %r" % connection_line(root))
    print("PASS no_server")


def main(argv):
    name, root = argv[0], argv[1]
    port = orvel.Port.of_board(root)
    try:
        if name == "edges":
            scenario_edges(root, port)
        elif name == "recorder":
            scenario_recorder(root, port)
        elif name == "clock":
            scenario_clock(root, port, int(argv[2]))
        elif name == "no_server":
            scenario_no_server(root, port)
        else:
            fail("unknown scenario " + name)
    except orvel.ProtocolError as e:
        fail(str(e))
    finally:
        try:
            port.close()
        except Exception:
            pass


if __name__ == "__main__":
    main(sys.argv[1:])
