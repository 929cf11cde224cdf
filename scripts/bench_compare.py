#!/usr/bin/python3
"""The container writers against ffmpeg on the same work, as whole processes.

Inputs (made once by ffmpeg in $TMPDIR/dvr_bench_compare and kept): 300 s of
1080p30 H.264 at 8 Mbit/s as a raw start-code stream and stereo AAC as ADTS;
their first 60 s and their first picture cut from them; and each set also
put into an MP4 by ffmpeg (the source of "ffmpeg from MP4").

For every content length (one picture, 60 s, 300 s) and output (MP4, TS):
ours from the raw streams (tools/bench/mux_file.cpp, dvr-mux-file), ffmpeg
-c copy from the same raw streams, and ffmpeg -c copy from the MP4. All
commands of a round run one after the other in an order that rotates round
by round, so the load of the shared host weighs on every side alike; the
figures are medians over the rounds. The one-picture run is each command's
fixed cost (start-up, libraries, opening): the per-minute cost is what a
command takes beyond it, divided by the minutes of content.

Every output is checked: ffprobe's packet count per stream equal to the
input's (pictures as ffprobe counts the raw stream, ADTS frames), our
packet sizes equal to the input's (what each container keeps of an access
unit or an AAC frame), the channel count and rate of the ADTS header, and a
decode by ffmpeg that prints nothing.

  scripts/bench_compare.py [--rounds N] [--build DIR] [--lengths 60,300]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

FPS = 30
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def work_dir():
    d = os.path.join(os.environ.get("TMPDIR") or "/tmp", "dvr_bench_compare")
    os.makedirs(d, exist_ok=True)
    return d


def run_quiet(argv):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), r.stderr.decode(errors="replace")))
    return r.stdout.decode()


FFMPEG = ["ffmpeg", "-nostdin", "-v", "error", "-y"]


# ---- ADTS and Annex B, read here independently of the program's code ----

def adts_frames(data):
    """(offset, length, header length) of every ADTS frame."""
    frames, i = [], 0
    while i + 7 <= len(data) and data[i] == 0xFF and (data[i + 1] & 0xF0) == 0xF0:
        n = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        if n < 7 or i + n > len(data):
            break
        frames.append((i, n, 7 if data[i + 1] & 1 else 9))
        i += n
    return frames


def adts_format(data):
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
    return ((data[2] & 1) << 2) | (data[3] >> 6), rates[(data[2] >> 2) & 0x0F]


def start_codes(data):
    """(position of 00 00 01, length of the code: 4 when a zero precedes it)."""
    out, i = [], data.find(b"\x00\x00\x01")
    while i >= 0:
        out.append((i - 1, 4) if i > 0 and data[i - 1] == 0 else (i, 3))
        i = data.find(b"\x00\x00\x01", i + 3)
    return out


def access_units(data):
    """Each access unit as a list of (NAL start, NAL end): a unit begins at
    a non-slice NAL after a slice or at a slice with first_mb_in_slice 0."""
    codes = start_codes(data)
    units, unit, has_slice = [], [], False
    for k, (pos, n) in enumerate(codes):
        begin = pos + n
        end = codes[k + 1][0] if k + 1 < len(codes) else len(data)
        nal_type = data[begin] & 0x1F if begin < len(data) else 0
        slice_ = nal_type in (1, 5)
        if has_slice and (not slice_ or (begin + 1 < len(data) and data[begin + 1] & 0x80)):
            units.append(unit)
            unit, has_slice = [], False
        unit.append((begin, end))
        has_slice |= slice_
    if unit:
        units.append(unit)
    return units


def expected_sizes(video, audio, container):
    """What each container keeps of the input, per packet as ffprobe reports it:
    MP4 video drops the parameter sets and SEI before the first slice and
    stores each NAL behind a 4-byte length; MP4 sound drops the ADTS header;
    TS video is the access unit with a delimiter in front when it begins with
    a slice or an SPS; TS sound is the whole ADTS frame."""
    sizes = {"video": [], "audio": []}
    for unit in access_units(video):
        if container == "mp4":
            first = next((k for k, (b, e) in enumerate(unit) if video[b] & 0x1F in (1, 5)), len(unit))
            if first and video[unit[0][0]] & 0x1F in (1, 5):
                first = 0
            sizes["video"].append(sum(4 + e - b for b, e in unit[first:] if e > b))
        else:
            begin = unit[0][0]
            start = begin - 4 if begin >= 4 and video[begin - 4:begin] == b"\x00\x00\x00\x01" else begin - 3
            nbytes = unit[-1][1] - start
            has_aud = video[start:start + 4] == b"\x00\x00\x00\x01" and video[begin] & 0x1F in (1, 7)
            sizes["video"].append(nbytes + (6 if has_aud else 0))
    for _, n, header in adts_frames(audio):
        sizes["audio"].append(n - header if container == "mp4" else n)
    return sizes


# ---- inputs ----

class Content:
    def __init__(self, d, seconds):
        self.seconds = seconds
        tag = "1pic" if seconds == 0 else "%ds" % seconds
        self.video = os.path.join(d, "v_%s.h264" % tag)
        self.audio = os.path.join(d, "a_%s.aac" % tag)
        self.mp4 = os.path.join(d, "src_%s.mp4" % tag)
        self.tag = tag


def prepare(d, lengths):
    full = max(lengths + [300])
    v_full, a_full = os.path.join(d, "v_full%d.h264" % full), os.path.join(d, "a_full%d.aac" % full)
    if not os.path.exists(v_full):
        print("making %d s of 1080p30 H.264 at 8 Mbit/s in %s (once) ..." % (full, d), flush=True)
        run_quiet(FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=%d" % FPS, "-t", str(full),
                            "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-maxrate", "8M",
                            "-bufsize", "16M", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-threads", "2",
                            "-f", "h264", v_full + ".part"])
        os.rename(v_full + ".part", v_full)
    if not os.path.exists(a_full):
        run_quiet(FFMPEG + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % (full + 1),
                            "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", a_full + ".part"])
        os.rename(a_full + ".part", a_full)
    audio = open(a_full, "rb").read()
    frames = adts_frames(audio)
    _, rate = adts_format(audio)
    contents = []
    for seconds in [0] + lengths:
        c = Content(d, seconds)
        if not os.path.exists(c.video):
            pictures = max(1, seconds * FPS)
            run_quiet(FFMPEG + ["-framerate", str(FPS), "-i", v_full, "-c", "copy", "-frames:v", str(pictures),
                                "-f", "h264", c.video])
        if not os.path.exists(c.audio):
            # The sound of the pictures: whole frames up to the last picture's end.
            count = max(2, -(-seconds * rate // 1024))
            last = frames[count - 1]
            with open(c.audio, "wb") as f:
                f.write(audio[:last[0] + last[1]])
        if not os.path.exists(c.mp4):
            run_quiet(FFMPEG + ["-framerate", str(FPS), "-i", c.video, "-i", c.audio, "-map", "0:v", "-map", "1:a",
                                "-c", "copy", "-f", "mp4", c.mp4])
        contents.append(c)
    return contents


# ---- the commands ----

def commands(tool, c, d):
    out = lambda name: os.path.join(d, "out_%s_%s" % (c.tag, name))
    raw_in = ["-framerate", str(FPS), "-i", c.video, "-i", c.audio, "-map", "0:v", "-map", "1:a", "-c", "copy"]
    return [
        ("mp4", "ours from raw", out("ours.mp4"), [tool, "mp4", c.video, c.audio, out("ours.mp4")]),
        ("mp4", "ffmpeg from raw", out("ffraw.mp4"), FFMPEG + raw_in + ["-f", "mp4", out("ffraw.mp4")]),
        ("mp4", "ffmpeg from MP4", out("ffmp4.mp4"),
         FFMPEG + ["-i", c.mp4, "-map", "0", "-c", "copy", "-f", "mp4", out("ffmp4.mp4")]),
        ("ts", "ours from raw", out("ours.ts"), [tool, "ts", c.video, c.audio, out("ours.ts")]),
        ("ts", "ffmpeg from raw", out("ffraw.ts"), FFMPEG + raw_in + ["-f", "mpegts", out("ffraw.ts")]),
        ("ts", "ffmpeg from MP4", out("ffmp4.ts"),
         FFMPEG + ["-i", c.mp4, "-map", "0", "-c", "copy", "-f", "mpegts", out("ffmp4.ts")]),
    ]


def timed(argv, out):
    """Wall and CPU milliseconds of one whole process writing a new file."""
    if os.path.exists(out):
        os.unlink(out)
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - t0) * 1e3
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(argv), err))
    return wall, (ru.ru_utime + ru.ru_stime) * 1e3


# ---- checks ----

def probe(path):
    text = run_quiet(["ffprobe", "-v", "error", "-show_entries",
                      "stream=index,codec_type,codec_name,channels,sample_rate", "-of", "csv=p=0:nk=0", path])
    streams = {}
    for line in text.splitlines():
        fields = dict(kv.split("=", 1) for kv in line.split(",") if "=" in kv)
        if "index" in fields:  # a TS lists its streams again under its program
            streams[int(fields["index"])] = fields
    sizes = {"video": [], "audio": []}
    text = run_quiet(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,size", "-of", "csv=p=0", path])
    for line in text.splitlines():
        if not line.strip():
            continue
        index, size = line.split(",")[:2]
        kind = streams[int(index)]["codec_type"]
        if kind in sizes:
            sizes[kind].append(int(size))
    return streams, sizes


def check(c, container, side, path, expect, counts):
    problems = []
    streams, sizes = probe(path)
    kinds = {s["codec_type"]: s for s in streams.values()}
    if kinds.get("video", {}).get("codec_name") != "h264" or kinds.get("audio", {}).get("codec_name") != "aac":
        problems.append("streams %s" % sorted((s["codec_type"], s["codec_name"]) for s in streams.values()))
    channels, rate = counts["format"]
    audio = kinds.get("audio", {})
    if audio and (audio.get("channels") != str(channels) or audio.get("sample_rate") != str(rate)):
        problems.append("audio %s ch %s Hz, ADTS says %d ch %d Hz" % (audio.get("channels"), audio.get("sample_rate"),
                                                                     channels, rate))
    for kind in ("video", "audio"):
        if len(sizes[kind]) != counts[kind]:
            problems.append("%d %s packets of %d" % (len(sizes[kind]), kind, counts[kind]))
        elif side.startswith("ours") and sizes[kind] != expect[container][kind]:
            k = next(i for i, (a, b) in enumerate(zip(sizes[kind], expect[container][kind])) if a != b)
            problems.append("%s packet %d: %d bytes, input gives %d" % (kind, k, sizes[kind][k],
                                                                       expect[container][kind][k]))
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "2", "-i", path, "-f", "null", "-"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = r.stderr.decode(errors="replace").strip()
    if r.returncode != 0 or said:
        problems.append("decode: %s" % (said.splitlines()[0] if said else "status %d" % r.returncode))
    return problems


def loadavg():
    return " ".join("%.2f" % x for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.environ.get("DVR_BENCH_BUILD", os.path.join(TOP, "build-bench")))
    ap.add_argument("--lengths", default="60,300")
    ap.add_argument("--no-check", action="store_true", help="time only")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "dvr-mux-file")
    if not os.access(tool, os.X_OK):
        sys.exit("no %s: build it first (ninja -C %s dvr-mux-file)" % (tool, args.build))
    lengths = [int(x) for x in args.lengths.split(",")]
    d = work_dir()
    contents = prepare(d, lengths)

    jobs = [(c, cmd) for c in contents for cmd in commands(tool, c, d)]
    for c, (_, _, out, argv) in jobs:  # warm the cache and the libraries
        timed(argv, out)
    load_before = loadavg()
    results = {}
    for r in range(args.rounds):
        shift = (r * 7) % len(jobs)
        for c, (container, side, out, argv) in jobs[shift:] + jobs[:shift]:
            results.setdefault((c.seconds, container, side), []).append(timed(argv, out))
    load_after = loadavg()

    def med(key, k):
        return statistics.median(x[k] for x in results[key])

    print("\nContainers from the same inputs, whole processes, medians of %d alternated rounds" % args.rounds)
    print("(1080p30 H.264 8 Mbit/s + AAC stereo 48 kHz; load average %s before, %s after; %d cores)"
          % (load_before, load_after, os.cpu_count()))
    print("net/min: what a minute of content costs beyond the one-picture run (wall / CPU ms)")
    print("%-5s %-4s %-16s %9s %9s %12s %12s %8s %10s" % ("out", "len", "side", "wall ms", "CPU ms", "net/min wall",
                                                             "net/min CPU", "x ours", "net x ours"))
    for container in ("mp4", "ts"):
        for c in contents:
            for side in ("ours from raw", "ffmpeg from raw", "ffmpeg from MP4"):
                key = (c.seconds, container, side)
                wall, cpu = med(key, 0), med(key, 1)
                ours_key = (c.seconds, container, "ours from raw")
                ours = med(ours_key, 0)
                if c.seconds:
                    minutes = c.seconds / 60
                    net_wall = (wall - med((0, container, side), 0)) / minutes
                    net_cpu = (cpu - med((0, container, side), 1)) / minutes
                    ours_net = (ours - med((0, container, "ours from raw"), 0)) / minutes
                    net = "%12.1f %12.1f" % (net_wall, net_cpu)
                    net_ratio = "%9.2fx" % (net_wall / ours_net) if ours_net > 0 else "%10s" % "-"
                else:
                    net = "%12s %12s" % ("(fixed)", "")
                    net_ratio = "%10s" % ""
                print("%-5s %-4s %-16s %9.1f %9.1f %s %7.2fx %s" % (container.upper(), c.tag, side, wall, cpu, net,
                                                                   wall / ours, net_ratio))
        print()
    print("x ours: the side's wall time over ours; net x ours: the same for the per-minute cost (above 1: ours is faster)")

    if args.no_check:
        return 0
    print("\nChecks of every output (ffprobe counts, sizes of ours against the input, channels, a silent decode):")
    failed = 0
    for c in contents:
        video, audio = open(c.video, "rb").read(), open(c.audio, "rb").read()
        expect = {k: expected_sizes(video, audio, k) for k in ("mp4", "ts")}
        pictures = int(run_quiet(["ffprobe", "-v", "error", "-f", "h264", "-count_packets", "-show_entries",
                                  "stream=nb_read_packets", "-of", "csv=p=0", c.video]).split()[0])
        counts = {"video": pictures, "audio": len(adts_frames(audio)), "format": adts_format(audio)}
        for container, side, out, _ in commands(tool, c, d):
            problems = check(c, container, side, out, expect, counts)
            failed += bool(problems)
            print("  %-5s %-4s %-16s %s" % (container.upper(), c.tag, side,
                                            "ok (%d pictures, %d sound frames)" % (counts["video"], counts["audio"])
                                            if not problems else "FAILED: " + "; ".join(problems)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
