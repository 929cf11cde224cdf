// The remux pairs: a plain file fragmented (moof and mdat boxes written into
// memory windows) and a fragmented stream defragmented (read from memory
// windows into a plain file). Every file is judged by ffprobe and ffmpeg:
// the packets (bytes, size, dts, duration, key flag) and the decoded
// pictures must survive both ways.
#include <algorithm>
#include <map>

#include "core/byte_order.h"
#include "platform/sim/board_root.h"
#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"
#include "tests/support/log_text.h"

namespace {

struct Packet {
  long long dts = 0, duration = 0;
  long size = 0;
  std::string md5;
  bool key = false;
  bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Packet& p) {
  return o << "{dts " << p.dts << " duration " << p.duration << " size " << p.size << (p.key ? " key " : " ") << p.md5
           << "}";
}

// A file's packets per stream: time base, then (dts, duration, size, md5 of
// the bytes) from ffmpeg's framemd5 of the copied packets and the key flag
// from ffprobe.
struct Streams {
  std::map<int, std::string> time_base;
  std::map<int, std::vector<Packet>> packets;
};

Streams packets_of(const std::string& path) {
  Streams s;
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-copyinkf",
                           "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    int stream = 0;
    char tb[32] = {};
    if (sscanf(line.c_str(), "#tb %d: %31s", &stream, tb) == 2) {
      s.time_base[stream] = tb;
      continue;
    }
    if (line.empty() || line[0] == '#')
      continue;
    long long dts = 0, pts = 0, duration = 0;
    long size = 0;
    char md5[40] = {};
    if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %ld, %39s", &stream, &dts, &pts, &duration, &size, md5) == 6)
      s.packets[stream].push_back({dts, duration, size, md5, false});
  }
  r = run_tool({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,flags", "-of", "csv=p=0", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream flags(r.out);
  std::map<int, size_t> next;
  while (std::getline(flags, line)) {
    int stream = 0;
    char f[16] = {};
    if (sscanf(line.c_str(), "%d,%15s", &stream, f) != 2)
      continue;
    size_t& i = next[stream];
    if (i < s.packets[stream].size())
      s.packets[stream][i].key = f[0] == 'K';
    i++;
  }
  for (auto& [stream, n] : next)
    EXPECT_EQ(n, s.packets[stream].size()) << "stream " << stream << " of " << path;
  return s;
}

void expect_same_packets(const Streams& want, const Streams& got, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.time_base, want.time_base);
  ASSERT_EQ(got.packets.size(), want.packets.size());
  for (const auto& [stream, packets] : want.packets) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    ASSERT_TRUE(got.packets.count(stream));
    const std::vector<Packet>& g = got.packets.at(stream);
    ASSERT_EQ(g.size(), packets.size());
    for (size_t i = 0; i < packets.size(); i++)
      ASSERT_EQ(g[i], packets[i]) << "packet " << i;
  }
}

// ffmpeg reads a fragmented file's packet durations from the frame rate, not
// from its truns; a plain file's come from its stts. Both are compared by
// their times; within a file every duration but the last reaches the next
// packet.
Streams without_durations(Streams s) {
  for (auto& [stream, packets] : s.packets)
    for (Packet& p : packets)
      p.duration = 0;
  return s;
}

void expect_durations_reach_next(const Streams& s) {
  for (const auto& [stream, packets] : s.packets)
    for (size_t i = 0; i + 1 < packets.size(); i++)
      ASSERT_EQ(packets[i].duration, packets[i + 1].dts - packets[i].dts) << "stream " << stream << " packet " << i;
}

// The decoded pictures and sound of two files are the same.
void expect_same_decoding(const std::string& want, const std::string& got) {
  const DecodedFile d = decode_file(got, true);
  EXPECT_EQ(d.video, frame_md5s(want, "v")) << "decoded v of " << got;
  EXPECT_EQ(d.audio, frame_md5s(want, "a")) << "decoded a of " << got;
  EXPECT_EQ(d.errors, "") << got;
}

// Fragments a plain file through a writer pair (the source opened through
// the writer). The output goes into windows: a new one after every
// fragment, so each window stays attached for a whole fragment.
struct Fragmented {
  Bytes bytes;
  int result = -2;
  int error = -1;
  uint32_t fragments = 0;
};

Fragmented fragment_file(const std::string& src) {
  Fragmented f;
  muxer* w = mp4_new_writer_pair();
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(mp4_open_file(w, board_logical_path(src).c_str()), 0) << "the board root holds " << src;
  Bytes window(16 << 20);
  mp4_buf_put(w, window.data(), uint32_t(window.size()));
  auto collect = [&] {
    const uint32_t n = mp4_buf_detach(w);
    f.bytes.insert(f.bytes.end(), window.begin(), window.begin() + n);
  };
  uint32_t seen = 0;
  while ((f.result = mp4_remux(w)) == 1) {
    if (w->fragment_sequence != seen) {
      seen = w->fragment_sequence;
      collect();
      mp4_buf_put(w, window.data(), uint32_t(window.size()));
    }
  }
  collect();
  f.fragments = w->fragment_sequence;
  EXPECT_EQ(mp4_remux(w), f.result == 0 ? 0 : -1) << "a used-up source stays used up";
  mp4_finish(w);  // nothing left to write
  f.error = mp4_get_error(w);
  mp4_delete(w);
  return f;
}

// Defragments a stream fed in windows of the given sizes (in turn) into a
// file. A window that ends inside a box is followed by one that starts at
// muxer_pos (the box read again whole); one in which no box fits is fed
// again larger.
struct Defragmented {
  int error = -1;
  int last_result = -2;
  int cut_boxes = 0;
};

Defragmented defragment_bytes(const Bytes& in, const std::string& out, const std::vector<size_t>& sizes) {
  Defragmented d;
  muxer* r = mp4_new_remuxer();
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(mp4_open_file(r, board_logical_path(out).c_str()), 0) << "the board root holds " << out;
  uint64_t pos = 0;
  size_t turn = 0, more = 0;
  while (pos < in.size()) {
    const size_t n = std::min<size_t>(sizes[turn++ % sizes.size()] + more, in.size() - pos);
    mp4_buf_put(r, const_cast<uint8_t*>(in.data()) + pos, uint32_t(n));
    while ((d.last_result = mp4_remux(r)) == 1) {
    }
    mp4_buf_detach(r);
    if (d.last_result != 0)
      break;
    const uint64_t now = muxer_pos(r);
    EXPECT_GE(now, pos);
    if (now == pos && pos + n == in.size())
      break;  // the rest of the input holds no whole box
    if (now < pos + n)
      d.cut_boxes++;
    more = now == pos ? more + n : 0;
    pos = now;
  }
  mp4_finish(r);
  mp4_finish(r);  // once only
  mp4_finish(r->linked);
  d.error = mp4_get_error(r);
  mp4_delete(r);
  return d;
}

const std::vector<size_t> kVariedWindows = {4096, 333, 70000, 12345, 999, 250000};

// The top-level boxes of bytes in memory: (offset, size, type).
std::vector<TopBox> boxes_in(const Bytes& b, uint64_t from = 0, uint64_t to = UINT64_MAX) {
  std::vector<TopBox> out;
  to = std::min<uint64_t>(to, b.size());
  for (uint64_t off = from; off + 8 <= to;) {
    uint64_t size = load_be32(&b[off]);
    if (size == 1 && off + 16 <= to)
      size = load_be64(&b[off + 8]);
    out.push_back({off, size, std::string(reinterpret_cast<const char*>(&b[off + 4]), 4)});
    if (size < 8)
      break;
    off += size;
  }
  return out;
}

Bytes slice(const Bytes& b, uint64_t off, uint64_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

// The bytes of a source's video packets (from ffprobe's positions).
std::vector<Bytes> video_packet_bytes(const std::string& path) {
  Bytes all = mp4_read_file(path);
  std::vector<Bytes> out;
  for (const ProbePacket& p : probe_packets(path))
    if (p.stream == 0 && p.pos + uint64_t(p.size) <= all.size())
      out.push_back(slice(all, p.pos, uint64_t(p.size)));
  return out;
}

// The files of a test are opened through the board (a root of their folder).
struct BoardRootAt {
  explicit BoardRootAt(const std::string& dir) { EXPECT_EQ(board_root_set(dir.c_str()), 0); }
  ~BoardRootAt() { board_root_set(nullptr); }
};

// Sources: our own recording (25 frames per second, sound flushed every
// 0.96 s, so its first video chunk holds 25 pictures) and ffmpeg's plain MP4 without B-frames.
// Both have moving pictures of four slices, so many a sample's first NAL
// unit is 256 to 511 bytes long (its length begins 00 00 01).
struct Sources {
  Mp4TempDir dir;
  BoardRootAt root{dir.path};
  std::string ours, theirs;
  Sources() {
    // A moving picture in four slices: many a slice is 256 to 511 bytes long.
    std::string h264 = dir.file("v.h264");
    ToolResult v = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                             "-frames:v", "60", "-c:v", "libx264", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p",
                             "-x264-params", "slices=4", "-f", "h264", h264});
    EXPECT_EQ(v.status, 0) << v.err;
    std::string aac = make_aac(dir, "a.aac", 2.5);
    std::vector<Bytes> video = split_access_units(mp4_read_file(h264), false);
    std::vector<Bytes> audio = split_adts(mp4_read_file(aac));
    RecordOptions o;
    o.video_duration = 3600;
    o.interleave = 86400;  // the first video chunk holds 25 pictures
    ours = dir.file("ours.mp4");
    EXPECT_EQ(record_file(ours, video, audio, o), 0);
    theirs = dir.file("theirs.mp4");
    ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-framerate", "30", "-i", h264, "-i", aac, "-c", "copy",
                             "-bsf:a", "aac_adtstoasc", "-bf", "0", "-f", "mp4", theirs});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

int first_nal_in_256_to_511(const std::vector<Bytes>& samples) {
  int n = 0;
  for (const Bytes& s : samples)
    n += s.size() >= 4 && s[0] == 0 && s[1] == 0 && s[2] == 1;
  return n;
}

// Plain to fragmented to plain: the packets (bytes, size, dts, duration,
// key flag) and the pictures stay, and so do samples whose first NAL unit's length begins with a start code. The
// source is only read.
TEST(Mp4RemuxPair, PlainFilesSurviveFragmentingAndDefragmenting) {
  ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
  Sources src;
  for (const std::string& source : {src.ours, src.theirs}) {
    SCOPED_TRACE(source);
    const Bytes before = mp4_read_file(source);
    ASSERT_GT(first_nal_in_256_to_511(video_packet_bytes(source)), 0) << "the case to show is in the source";
    const Streams want = packets_of(source);
    ASSERT_EQ(want.packets.size(), 2u);

    Fragmented f = fragment_file(source);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.error, 0);
    EXPECT_EQ(mp4_read_file(source), before) << "the source is opened for reading only";
    const std::string fragmented = src.dir.file("fragmented.mp4");
    ASSERT_TRUE(mp4_write_file(fragmented, f.bytes));
    // The durations of the fragments show in the times (and, the last one's
    // too, in the plain file made from them below).
    expect_same_packets(without_durations(want), without_durations(packets_of(fragmented)), "fragmented");
    expect_same_decoding(source, fragmented);

    const std::string plain = src.dir.file("plain.mp4");
    Defragmented d = defragment_bytes(f.bytes, plain, kVariedWindows);
    EXPECT_EQ(d.last_result, 0);
    EXPECT_EQ(d.error, 0);
    EXPECT_GT(d.cut_boxes, 0) << "some boxes came in two windows";
    std::vector<std::string> types;
    for (const TopBox& b : top_level_boxes(plain))
      types.push_back(b.type);
    EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    expect_same_packets(want, packets_of(plain), "defragmented again");
    expect_same_decoding(source, plain);
  }
}

// A recording whose sound begins 72 ms after its first picture (an empty
// edit on the sound track) keeps that start through fragmenting and
// defragmenting: ffprobe finds every sound packet at the same time in all three.
TEST(Mp4RemuxPair, ALateSoundTrackKeepsItsStart) {
  ASSERT_TRUE(tool_available("ffprobe"));
  Mp4TempDir dir;
  BoardRootAt root{dir.path};
  const std::string data = std::string(DVR_SOURCE_DIR_DEFAULT) + "/tests/streams/data/";
  const std::string source = dir.file("late.mp4");
  RecordOptions o;
  o.audio_start = 6480;
  ASSERT_EQ(record_file(source, split_access_units(mp4_read_file(data + "golden.h264"), true),
                        split_adts(mp4_read_file(data + "golden.aac")), o),
            0);
  const Fragmented f = fragment_file(source);
  ASSERT_EQ(f.result, 0);
  const std::string fragmented = dir.file("late_fragmented.mp4");
  ASSERT_TRUE(mp4_write_file(fragmented, f.bytes));
  const std::string plain = dir.file("late_plain.mp4");
  ASSERT_EQ(defragment_bytes(f.bytes, plain, kVariedWindows).error, 0);
  auto sound_times = [](const std::string& path) {
    std::vector<double> out;
    for (const ProbePacket& p : probe_packets(path))
      if (p.stream == 1)
        out.push_back(p.pts);
    return out;
  };
  const std::vector<double> want = sound_times(source);
  ASSERT_GT(want.size(), 10u);
  EXPECT_NEAR(want[0], 0.072, 1e-6);
  for (const std::string& path : {fragmented, plain}) {
    SCOPED_TRACE(path);
    const std::vector<double> got = sound_times(path);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], want[i], 1e-6) << "sound " << i;
  }
}

// ffmpeg's own fragmented files (an empty moov, then a moof before each
// mdat, key flags only in the trun's first-sample flags, a duration per
// sample) defragment to their packets, read from windows of any size.
TEST(Mp4RemuxPair, FfmpegFragmentedFilesDefragmentToTheirPackets) {
  ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
  Sources src;
  const std::string frag = src.dir.file("frag.mp4");
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", src.theirs, "-c", "copy", "-movflags",
                           "frag_keyframe+empty_moov", "-f", "mp4", frag});
  ASSERT_EQ(r.status, 0) << r.err;
  const Streams want = packets_of(frag);
  const Bytes in = mp4_read_file(frag);
  struct Case {
    const char* what;
    std::vector<size_t> windows;
  };
  const Case cases[] = {
      {"one window", {in.size()}},
      {"windows of varied sizes", kVariedWindows},
      {"windows of 64 bytes", {64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = src.dir.file("plain.mp4");
    Defragmented d = defragment_bytes(in, plain, c.windows);
    EXPECT_EQ(d.last_result, 0);
    EXPECT_EQ(d.error, 0);
    const Streams got = packets_of(plain);
    expect_same_packets(without_durations(want), without_durations(got), "defragmented");
    expect_durations_reach_next(got);
    expect_same_decoding(frag, plain);
  }
}

// The fragments of a recording with 25-sample video chunks: after the moov,
// every 25 video samples (and the sound up to them) are followed by their
// moof, each sample in its own mdat and its own trun; the last fragment
// holds what is left.
TEST(Mp4RemuxPair, AMoofEveryChunkOfVideoEachSampleInItsOwnTrun) {
  ASSERT_TRUE(tool_available("ffmpeg"));
  Sources src;
  Fragmented f = fragment_file(src.ours);
  ASSERT_EQ(f.result, 0);
  const std::vector<TopBox> top = boxes_in(f.bytes);
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[1].type, "moov");
  std::vector<size_t> video_per_moof;
  uint32_t mdats = 0, samples = 0, expected_sequence = 1;
  for (size_t i = 2; i < top.size(); i++) {
    const TopBox& b = top[i];
    if (b.type == "mdat") {
      mdats++;
      continue;
    }
    ASSERT_EQ(b.type, "moof");
    size_t video = 0;
    for (const TopBox& c : boxes_in(f.bytes, b.offset + 8, b.offset + b.size)) {
      if (c.type == "mfhd") {
        EXPECT_EQ(load_be32(&f.bytes[c.offset + 12]), expected_sequence++);
        continue;
      }
      ASSERT_EQ(c.type, "traf");
      uint32_t track = 0;
      for (const TopBox& t : boxes_in(f.bytes, c.offset + 8, c.offset + c.size)) {
        if (t.type == "tfhd") {
          track = load_be32(&f.bytes[t.offset + 12]);
          continue;
        }
        ASSERT_EQ(t.type, "trun");
        EXPECT_EQ(load_be32(&f.bytes[t.offset + 12]), 1u) << "one sample per trun";
        samples++;
        video += track == 1;
      }
    }
    video_per_moof.push_back(video);
    EXPECT_EQ(mdats, samples) << "each sample in its own mdat, before its moof";
  }
  ASSERT_EQ(video_per_moof.size(), 3u) << "60 pictures: 25, 25 and 10";
  EXPECT_EQ(video_per_moof, (std::vector<size_t>{25, 25, 10}));
  EXPECT_EQ(f.fragments, 3u);
  EXPECT_EQ(top.back().type, "moof") << "the sound after the last picture is in the last fragment";
}

}  // namespace

namespace {

// The offset of the first box of a type inside [from, to) (depth first), or 0.
uint64_t find_box(const Bytes& b, const std::string& type, uint64_t from, uint64_t to) {
  static const char* const containers[] = {"moov", "trak", "mdia", "minf", "stbl", "moof", "traf", "mvex"};
  for (const TopBox& box : boxes_in(b, from, to)) {
    if (box.type == type)
      return box.offset;
    for (const char* c : containers)
      if (box.type == c)
        if (uint64_t in = find_box(b, type, box.offset + 8, box.offset + box.size))
          return in;
  }
  return 0;
}

// Sources the fragmenter refuses, with error 3 ("bad input") and no output
// beyond what it had written.
TEST(Mp4RemuxPair, SourcesThatCannotBeFragmentedAreRefused) {
  ASSERT_TRUE(tool_available("ffmpeg"));
  Sources src;
  const Bytes ours = mp4_read_file(src.ours);
  const uint64_t moov = find_box(ours, "moov", 0, ours.size());
  const uint64_t stsc = find_box(ours, "stsc", moov, ours.size());  // the first trak is the video's
  ASSERT_TRUE(moov && stsc);
  Bytes no_chunk = ours;
  store_be32(&no_chunk[stsc + 20], 0);  // samples_per_chunk of its first entry
  Bytes sound_only = ours;
  const uint64_t hdlr = find_box(ours, "hdlr", moov, ours.size());
  memcpy(&sound_only[hdlr + 16], "soun", 4);  // the video track becomes a second sound track

  struct Case {
    const char* what;
    Bytes source;
    const char* says;
  };
  const Case cases[] = {
      {"no samples per chunk of video", no_chunk, "has no samples per chunk"},
      {"no video track", sound_only, "the source has no video track"},
      {"no moov", slice(ours, 0, moov), "the source has no moov"},
      {"not an MP4 file", Bytes(5000, 0x41), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = src.dir.file("source.mp4");
    ASSERT_TRUE(mp4_write_file(path, c.source));
    LogCapture log;
    Fragmented f = fragment_file(path);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.error, MUXER_ERR_BAD_INPUT);
    EXPECT_EQ(f.fragments, 0u);
    EXPECT_LE(f.bytes.size(), 32u) << "at most the source's ftyp";
    EXPECT_TRUE(log.has(c.says)) << log.text();
  }

  // No window to write into: refused, the pair untouched.
  muxer* w = mp4_new_writer_pair();
  ASSERT_EQ(mp4_open_file(w, board_logical_path(src.ours).c_str()), 0);
  LogCapture log;
  EXPECT_EQ(mp4_remux(w), -1);
  EXPECT_TRUE(log.has("mp4_remux: no output window attached\n"));
  EXPECT_EQ(mp4_get_error(w), 0);
  mp4_delete(w);
}

// Fragmented input the defragmenter cannot place wholly: samples it cannot
// find are dropped (and said so), the rest is written, and the plain file
// holds only whole packets of the stream.
TEST(Mp4RemuxPair, SamplesWithoutTheirDataAreDroppedTheRestKept) {
  ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
  Sources src;
  Fragmented f = fragment_file(src.ours);
  ASSERT_EQ(f.result, 0);
  const Bytes& ours = f.bytes;
  const uint64_t first_moof = find_box(ours, "moof", 0, ours.size());
  const uint64_t trun = find_box(ours, "trun", first_moof, ours.size());
  const uint64_t tfhd = find_box(ours, "tfhd", first_moof, ours.size());
  ASSERT_TRUE(first_moof && trun && tfhd);
  ASSERT_EQ(load_be32(&ours[trun + 8]) & 0xFFFFFF, 0x200u) << "its first sample: at the base, its size given";
  Bytes too_large = ours;
  store_be32(&too_large[trun + 16], 0xFFFFFFF0);  // the sample's size
  Bytes wrapping = ours;
  store_be64(&wrapping[tfhd + 16], UINT64_MAX - 8);  // base_data_offset

  // ffmpeg's order: a moof, then its mdat; the stream ends before the last mdat.
  const std::string frag = src.dir.file("frag.mp4");
  ToolResult t = run_tool({"ffmpeg", "-v", "error", "-y", "-i", src.theirs, "-c", "copy", "-movflags",
                           "frag_keyframe+empty_moov", "-f", "mp4", frag});
  ASSERT_EQ(t.status, 0) << t.err;
  const Bytes theirs = mp4_read_file(frag);
  const std::vector<TopBox> top = boxes_in(theirs);
  auto last_mdat = std::find_if(top.rbegin(), top.rend(), [](const TopBox& b) { return b.type == "mdat"; });
  ASSERT_NE(last_mdat, top.rend());
  Bytes far_ahead = theirs;  // the first trun's samples named 2 GiB on: they never come, the rest must
  const uint64_t their_trun = find_box(theirs, "trun", 0, theirs.size());
  ASSERT_TRUE(their_trun);
  ASSERT_TRUE(load_be32(&theirs[their_trun + 8]) & 0x01) << "a trun with a data offset";
  store_be32(&far_ahead[their_trun + 16], 0x7FFF0000);

  struct Case {
    const char* what;
    Bytes stream;
    std::string source;
    const char* says;
  };
  const Case cases[] = {
      {"a sample larger than its mdat", too_large, src.ours, "failed to find a MDAT containing referenced track data"},
      {"a base data offset at the top of the range", wrapping, src.ours,
       "failed to find a MDAT containing referenced track data"},
      {"the last mdat missing", slice(theirs, 0, last_mdat->offset), frag, "whose mdat never came are dropped"},
      {"samples named far ahead", far_ahead, frag, "whose mdat never came are dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = src.dir.file("plain.mp4");
    LogCapture log;
    Defragmented d = defragment_bytes(c.stream, plain, kVariedWindows);
    EXPECT_EQ(d.last_result, 0);
    EXPECT_EQ(d.error, 0);
    EXPECT_TRUE(log.has(c.says)) << log.text();
    const Streams all = packets_of(c.source), got = packets_of(plain);
    size_t kept = 0, missing = 0;
    for (const auto& [stream, packets] : all.packets) {
      std::vector<std::string> md5s;
      for (const Packet& p : packets)
        md5s.push_back(p.md5);
      const auto it = got.packets.find(stream);
      const size_t n = it == got.packets.end() ? 0 : it->second.size();
      kept += n;
      missing += packets.size() - std::min(packets.size(), n);
      for (size_t i = 0; i < n; i++)
        EXPECT_NE(std::find(md5s.begin(), md5s.end(), it->second[i].md5), md5s.end()) << "a packet of the stream";
    }
    EXPECT_GT(kept, 50u);
    EXPECT_GE(missing, 1u);
  }
}

// The defragmenter's input as a stream (a FILE of the reader) instead of
// windows: each sample is read from it where its trun says.
TEST(Mp4RemuxPair, ADefragmenterReadsItsInputFromAStreamToo) {
  ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
  Sources src;
  const std::string frag = src.dir.file("frag.mp4");
  ToolResult t = run_tool({"ffmpeg", "-v", "error", "-y", "-i", src.theirs, "-c", "copy", "-movflags",
                           "frag_keyframe+empty_moov", "-f", "mp4", frag});
  ASSERT_EQ(t.status, 0) << t.err;
  const std::string plain = src.dir.file("plain.mp4");
  muxer* r = mp4_new_remuxer();
  ASSERT_EQ(mp4_open_file(r, board_logical_path(plain).c_str()), 0);
  FILE* in = fopen(frag.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  r->out.file = in;  // the pair's own setters name the output
  int result = 0, steps = 0;
  size_t most_held = 0;
  while ((result = mp4_remux(r)) == 1) {
    steps++;
    size_t held = 0;
    for (const Mp4Box* b = r->mdat ? r->mdat->first_child : nullptr; b; b = b->next_sibling)
      held++;
    most_held = std::max(most_held, held);
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(steps, 10);
  EXPECT_EQ(most_held, 1u) << "an mdat is let go at the next moof";
  mp4_finish(r);
  EXPECT_EQ(mp4_get_error(r), 0);
  r->out.file = nullptr;
  mp4_delete(r);
  fclose(in);
  expect_same_packets(without_durations(packets_of(frag)), without_durations(packets_of(plain)), "from a stream");
  expect_same_decoding(frag, plain);
}

// mdats without a moof are kept only so far: the 501st is an error ("remux
// failed to find mdat") and the call fails.
TEST(Mp4RemuxPair, MdatsNeverFollowedByAMoofAreBounded) {
  Bytes in;
  for (int i = 0; i < 600; i++) {
    const uint8_t mdat[12] = {0, 0, 0, 12, 'm', 'd', 'a', 't', uint8_t(i), 1, 2, 3};
    in.insert(in.end(), mdat, mdat + sizeof mdat);
  }
  muxer* r = mp4_new_remuxer();
  mp4_buf_put(r, in.data(), uint32_t(in.size()));
  int result = 0, steps = 0;
  LogCapture log;
  while ((result = mp4_remux(r)) == 1)
    steps++;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(steps, 500);
  EXPECT_EQ(mp4_get_error(r), MUXER_ERR_NO_MDAT);
  EXPECT_STREQ(mp4_error_text(r), "remux failed to find mdat");
  EXPECT_TRUE(log.has("500 mdats without a moof")) << log.text();
  mp4_buf_detach(r);
  mp4_delete(r);
}

}  // namespace

namespace {

// Fragments whose truns name their data 100 bytes before where it is (a box
// slipped in after the moov): the first sample missed is found in the
// single-sample mdat of its size, and the displacement then places every
// other one.
TEST(Mp4RemuxPair, DisplacedDataIsFoundThroughASingleSampleMdat) {
  ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
  Sources src;
  Fragmented f = fragment_file(src.ours);
  ASSERT_EQ(f.result, 0);
  const uint64_t after_moov = find_box(f.bytes, "moov", 0, f.bytes.size());
  const uint64_t at = after_moov + load_be32(&f.bytes[after_moov]);
  Bytes shifted = slice(f.bytes, 0, at);
  const uint8_t skip[8] = {0, 0, 0, 100, 's', 'k', 'i', 'p'};
  shifted.insert(shifted.end(), skip, skip + 8);
  shifted.insert(shifted.end(), 92, 0);
  shifted.insert(shifted.end(), f.bytes.begin() + long(at), f.bytes.end());
  const std::string plain = src.dir.file("plain.mp4");
  LogCapture log;
  Defragmented d = defragment_bytes(shifted, plain, {shifted.size()});
  EXPECT_EQ(d.error, 0);
  EXPECT_EQ(log.count("defrag_callback: buffer_adjust is -100\n"), 1u) << log.text();
  expect_same_packets(packets_of(src.ours), packets_of(plain), "displaced");
}

}  // namespace

namespace {

// A track marked length-prefixed (samples copied from an MP4 file) keeps
// every sample's bytes in a file and in a window, even when a length reads
// as a start code: 00 00 00 01 (a 1-byte NAL unit) or 00 00 01 xx (256 to
// 511 bytes). Unmarked, the same bytes are taken for Annex B.
TEST(Mp4RemuxPair, LengthPrefixedSamplesAreWrittenAsTheyAre) {
  Bytes one = {0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x41, 0x9A};
  Bytes long_nal = {0, 0, 1, 0x2C};
  long_nal.push_back(0x41);
  for (int i = 1; i < 0x12C; i++)
    long_nal.push_back(uint8_t(i * 7 + 1));
  auto contains = [](const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  };
  struct Case {
    bool marked, window;
    bool keeps_one, keeps_long;
  };
  // Unmarked, a window writer drops a picture without a slice and turns only a
  // leading 00 00 00 01 into a length; a file writer converts every start code.
  const Case cases[] = {
      {true, false, true, true},
      {true, true, true, true},
      {false, false, false, false},
      {false, true, false, true},
  };
  for (const Case& c : cases) {
    const bool marked = c.marked, window = c.window;
    SCOPED_TRACE(std::string(marked ? "marked" : "unmarked") + (window ? ", window" : ", file"));
    muxer* m = mp4_new_writer();
    ASSERT_EQ(mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3600, 0, 320, 240, 100, 40), 1u);
    m->track[0].length_prefixed = marked;
    Bytes out(1 << 16);
    FILE* f = window ? nullptr : tmpfile();
    if (window)
      mp4_buf_put(m, out.data(), uint32_t(out.size()));
    else
      mp4_set_file(m, f);
    for (const Bytes* s : {&one, &long_nal})
      mp4_write_track(m, 1, s->data(), uint32_t(s->size()), 3600);
    if (window) {
      out.resize(mp4_buf_detach(m));
    } else {
      mp4_finish(m);
      out = file_bytes(f);
      fclose(f);
    }
    EXPECT_EQ(contains(out, one), c.keeps_one);
    EXPECT_EQ(contains(out, long_nal), c.keeps_long);
    mp4_delete(m);
  }
}

}  // namespace
