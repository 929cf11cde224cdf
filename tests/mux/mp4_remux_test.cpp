// Remuxing needs a linked writer and reader: anything else is refused. The
// buffered reader hands out the mdat payloads of a fragmented stream.
#include <algorithm>
#include <array>

#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"
#include "tests/support/log_text.h"

namespace {

TEST(Mp4Remux, OnlyALinkedWriterAndReaderAreRemuxable) {
  struct Case {
    const char* what;
    bool first_reader, second_reader;
    bool linked;
  };
  const Case cases[] = {
      {"a lone writer", false, false, false},
      {"a lone reader", true, true, false},
      {"two linked readers", true, true, true},
      {"two linked writers", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    muxer* a = c.first_reader ? mp4_new_reader() : mp4_new_writer();
    muxer* b = c.linked ? (c.second_reader ? mp4_new_reader() : mp4_new_writer()) : nullptr;
    if (b) {
      a->linked = b;
      b->linked = a;
    }
    LogCapture log;
    EXPECT_EQ(mp4_remux(a), -1);
    if (b)
      EXPECT_EQ(mp4_remux(b), -1);
    EXPECT_EQ(log.count("mp4_remux: not a remuxable handle\n"), b ? 2u : 1u);
    mp4_delete(a);  // a linked muxer goes with it
  }
  LogCapture log;
  EXPECT_EQ(mp4_remux(nullptr), -1);
  EXPECT_TRUE(log.has("mp4_remux: not a remuxable handle\n"));
}

struct ProbedPacket {
  int stream;
  uint64_t dts, size, pos;
};

std::vector<ProbedPacket> probe_dts(const std::string& path) {
  // ffprobe prints the fields in its own order: stream_index, dts, size, pos.
  ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts,size,pos", "-of",
                           "csv=p=0", path});
  std::vector<ProbedPacket> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    ProbedPacket p{};
    unsigned long long dts = 0, size = 0, pos = 0;
    if (sscanf(line.c_str(), "%d,%llu,%llu,%llu", &p.stream, &dts, &size, &pos) == 4) {
      p.dts = dts, p.size = size, p.pos = pos;
      out.push_back(p);
    }
  }
  return out;
}

// ffmpeg's fragmented MP4 (an empty moov, then moof and mdat per key frame),
// read from one window: every packet ffprobe finds lies in a payload handed
// out, nothing else does, and when a payload is handed out each track's time
// is where its next fragment starts; a window that ends inside an mdat hands
// out only what it holds.
TEST(Mp4GetMdat, HandsOutEveryFragmentsPayloadAndAddsItsDurations) {
  ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
  Mp4TempDir dir;
  std::string h264 = make_h264(dir, "v.h264", 40, 1);
  std::string aac = make_aac(dir, "a.aac", 1.3);
  std::string path = dir.file("frag.mp4");
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-framerate", "30", "-i", h264, "-i", aac, "-c", "copy", "-bsf:a", "aac_adtstoasc",
                           "-movflags", "frag_keyframe+empty_moov", "-f", "mp4", path});
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes all = mp4_read_file(path);
  std::vector<ProbedPacket> packets = probe_dts(path);
  ASSERT_GT(packets.size(), 40u);

  struct Range {
    uint64_t from, length;
  };
  muxer* m = mp4_new_reader();
  mp4_buf_put(m, all.data(), uint32_t(all.size()));
  std::vector<Range> ranges;
  std::vector<std::array<uint64_t, 2>> times;  // of both tracks, as each payload is handed out
  uint8_t* p = nullptr;
  uint32_t length = 0;
  while (mp4_get_mdat(m, &p, &length) == 0) {
    ranges.push_back({uint64_t(p - all.data()), length});
    ASSERT_EQ(m->next_track_id, 3u);
    times.push_back({m->track[0].fragment_time, m->track[1].running_time});
  }
  EXPECT_EQ(ranges.size(), 4u) << "one mdat per key frame (every 10 frames)";
  uint64_t payload = 0, probed = 0;
  for (const Range& g : ranges)
    payload += g.length;
  std::vector<std::array<uint64_t, 2>> starts(ranges.size(), {UINT64_MAX, UINT64_MAX});
  for (const ProbedPacket& k : packets) {
    probed += k.size;
    size_t in = ranges.size();
    for (size_t g = 0; g < ranges.size(); g++)
      if (k.pos >= ranges[g].from && k.pos + k.size <= ranges[g].from + ranges[g].length)
        in = g;
    ASSERT_LT(in, ranges.size()) << "packet at " << k.pos;
    ASSERT_LT(k.stream, 2);
    starts[in][size_t(k.stream)] = std::min(starts[in][size_t(k.stream)], k.dts);
  }
  EXPECT_EQ(payload, probed);
  for (size_t g = 0; g + 1 < ranges.size(); g++)
    for (size_t s = 0; s < 2; s++) {
      SCOPED_TRACE("fragment " + std::to_string(g) + ", stream " + std::to_string(s));
      if (starts[g + 1][s] != UINT64_MAX)
        EXPECT_EQ(times[g][s], starts[g + 1][s]);
    }
  mp4_buf_detach(m);
  mp4_delete(m);

  // A window that ends halfway into the second mdat.
  const Range second = ranges.at(1);
  const uint32_t cut = uint32_t(second.from + second.length / 2);
  m = mp4_new_reader();
  mp4_buf_put(m, all.data(), cut);
  ASSERT_EQ(mp4_get_mdat(m, &p, &length), 0);
  ASSERT_EQ(mp4_get_mdat(m, &p, &length), 0);
  EXPECT_EQ(uint64_t(p - all.data()), second.from);
  EXPECT_EQ(uint64_t(length), cut - second.from);
  EXPECT_EQ(mp4_get_mdat(m, &p, &length), -1);
  mp4_buf_detach(m);
  mp4_delete(m);

  // Not a buffered reader.
  m = mp4_new_writer();
  EXPECT_EQ(mp4_get_mdat(m, &p, &length), -1);
  mp4_delete(m);
}

}  // namespace
