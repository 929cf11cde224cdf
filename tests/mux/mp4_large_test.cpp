// Recordings past 4 GiB (written into a sparse file, so almost nothing lands
// on disk) and recordings long enough to need new timescales.
#include <sys/mman.h>

// The muxer's private record: the sample tables are read from the writer's box
// tree, which no public function returns.
#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"

namespace {

constexpr uint64_t four_gib = 1ull << 32;

TEST(Mp4Large, PastFourGibUsesCo64InBothTracksAndA64BitMdatHeader) {
  ASSERT_TRUE(tool_available("ffprobe"));
  Mp4TempDir dir;
  // Intra-only video, so playback can start again after the gap.
  std::string h264 = dir.file("v.h264");
  ToolResult enc = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30",
                             "-frames:v", "21", "-c:v", "libx264", "-bf", "0", "-g", "1", "-f", "h264", h264});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::vector<Bytes> video = split_access_units(mp4_read_file(h264), false);
  std::vector<Bytes> audio = split_adts(mp4_read_file(make_aac(dir, "a.aac", 3.0)));
  ASSERT_EQ(video.size(), 21u);
  // 64 MiB samples: a real picture, then one NAL unit of zeros (holes on disk)
  // that decoders pass over; both behind their 4-byte lengths.
  const uint32_t big = 64u << 20;
  Bytes slice;
  for (const TestNal& n : split_nals(video[1]))
    if (n.type == 5)
      slice.assign(video[1].begin() + long(n.start + n.code), video[1].begin() + long(n.end));
  ASSERT_FALSE(slice.empty());
  const size_t fillers = 64;  // 4 GiB
  void* mem = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* filler = static_cast<uint8_t*>(mem);
  auto put_be32 = [](uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  };
  put_be32(filler, uint32_t(slice.size()));
  std::memcpy(filler + 4, slice.data(), slice.size());
  put_be32(filler + 4 + slice.size(), uint32_t(big - 8 - slice.size()));

  // Without a reserve the moov follows the mdat; with one it is rewritten
  // in front of it every ten frames (the last time after the co64 switch,
  // with a 64-bit mdat header) and placed there at finish.
  for (uint32_t reserve : {0u, 65536u}) {
    SCOPED_TRACE(reserve ? "with a moov reserve" : "without a moov reserve");
    std::string path = dir.file("big.mp4");
    FILE* f = open_sparse_file(path);
    ASSERT_NE(f, nullptr);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 160, 120, 100, 40);
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, 45000);
    if (reserve)
      mp4_set_moov_reserve(m, reserve, 30000);  // the last rewrite at frame 80, past 4 GiB
    const size_t frames = 1 + fillers + 20;
    size_t vi = 0, ai = 0;
    while (vi < frames || ai < audio.size()) {
      if (vi < frames && (ai >= audio.size() || vi * 3000 <= ai * 1920)) {
        if (vi == 0 || vi > fillers) {
          const Bytes& au = video[vi == 0 ? 0 : vi - fillers];
          mp4_write_track(m, 1, au.data(), uint32_t(au.size()), 3000);
        } else {
          mp4_write_track(m, 1, filler, big, 3000);
        }
        vi++;
      } else {
        mp4_write_track(m, 2, audio[ai].data(), uint32_t(audio[ai].size()), 1920);
        ai++;
      }
    }
    if (reserve) {
      // What the last rewrite left: a moov with co64 tables in front of a 64-bit mdat header.
      FILE* r = fopen(path.c_str(), "rb");
      ASSERT_NE(r, nullptr);
      Bytes front(32 + reserve + 8);
      EXPECT_EQ(fread(front.data(), 1, front.size(), r), front.size());
      fclose(r);
      EXPECT_EQ(count_fourcc(Bytes(front.begin() + 32, front.begin() + 32 + reserve), "co64"), 2);
      EXPECT_EQ(Bytes(front.end() - 8, front.end()), (Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}));
    }
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    std::vector<TopBox> boxes = top_level_boxes(path);
    ASSERT_EQ(boxes.size(), 3u);
    const TopBox& mdat_box = boxes[reserve ? 2 : 1];
    const TopBox& moov_box = boxes[reserve ? 1 : 2];
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(mdat_box.type, "mdat");
    EXPECT_EQ(mdat_box.offset, 32u + reserve);  // the 8-byte 'free' box became the first half of its header
    EXPECT_GT(mdat_box.size, four_gib);
    EXPECT_EQ(moov_box.type, "moov");
    EXPECT_EQ(moov_box.offset, reserve ? 32u : mdat_box.offset + mdat_box.size);
    EXPECT_EQ(mdat_box.offset + mdat_box.size, reserve ? mp4_file_size(path) : moov_box.offset);
    Bytes head(16);
    FILE* r = fopen(path.c_str(), "rb");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(fseeko(r, off_t(mdat_box.offset), SEEK_SET), 0);
    ASSERT_EQ(fread(head.data(), 1, 16, r), 16u);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 8), (Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}));
    Bytes moov(moov_box.size);
    ASSERT_EQ(fseeko(r, off_t(moov_box.offset), SEEK_SET), 0);
    ASSERT_EQ(fread(moov.data(), 1, moov.size(), r), moov.size());
    fclose(r);
    EXPECT_EQ(count_fourcc(moov, "co64"), 2);
    EXPECT_EQ(count_fourcc(moov, "stco"), 0);

    // ffprobe reads the first packet and everything after the gap (reading
    // 4 GiB of holes back would only measure the host's disk).
    ToolResult p = run_tool({"ffprobe", "-v", "error", "-analyzeduration", "0", "-probesize", "32", "-fpsprobesize",
                             "0", "-read_intervals", "%+#1,2.17%", "-show_entries",
                             "packet=stream_index,pts_time,size,pos,flags", "-of", "csv=p=0", path});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    size_t v_high = 0, a_high = 0;
    std::istringstream in(p.out);
    std::string line;
    while (std::getline(in, line)) {
      int stream = -1;
      double pts = 0;
      long size = 0;
      unsigned long long pos = 0;
      if (sscanf(line.c_str(), "%d,%lf,%ld,%llu", &stream, &pts, &size, &pos) != 4 || pos <= four_gib)
        continue;
      if (stream == 0) {
        size_t index = size_t(pts * 30 + 0.5);
        ASSERT_GT(index, fillers);
        ASSERT_LT(index, frames);
        EXPECT_EQ(size_t(size), stored_video_size(video[index - fillers]));
        v_high++;
      } else {
        EXPECT_EQ(size_t(size), audio[size_t(pts * 90000 / 1920 + 0.5)].size() - 7);
        a_high++;
      }
    }
    EXPECT_EQ(v_high, 20u) << p.out;
    EXPECT_GT(a_high, 0u) << p.out;
  }
  munmap(mem, big);
}

BoxTable* trak_table(muxer* m, uint32_t id, const char (&type)[5]) {
  Mp4Box* b = box_find_path(mp4_find_trak(m->moov, id),
                            {mp4_fourcc("mdia"), mp4_fourcc("minf"), mp4_fourcc("stbl"), mp4_fourcc(type)});
  return b ? box_as<BoxTable>(b) : nullptr;
}

BoxMdhd* trak_mdhd(muxer* m, uint32_t id) {
  return box_as<BoxMdhd>(box_find_path(mp4_find_trak(m->moov, id), {mp4_fourcc("mdia"), mp4_fourcc("mdhd")}));
}

TEST(Mp4Large, RecordingOf24000SecondsIsRetimed) {
  ASSERT_TRUE(tool_available("ffprobe"));
  Mp4TempDir dir;
  std::string path = dir.file("long.mp4");
  FILE* f = fopen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3003, 0, 320, 240, 100, 40);
  mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 320, 240, 100, 40);
  const uint8_t tiny[4] = {0, 0, 0, 0};  // an empty NAL unit behind its length
  const uint64_t total = 24000ull * 90000;
  const uint64_t vn = total / 3003, an = total / 1920;
  uint64_t vi = 0, ai = 0;
  while (vi < vn || ai < an) {
    if (vi < vn && (ai >= an || vi * 3003 <= ai * 1920))
      mp4_write_track(m, 1, tiny, 4, 3003), vi++;
    else
      mp4_write_track(m, 2, tiny, 4, 1920), ai++;
  }
  uint64_t third = 0;
  for (int i = 0; i < 100; i++) {
    uint32_t d = (i & 1) ? 3006 : 3000;
    mp4_write_track(m, 3, tiny, 4, d);
    third += d;
  }
  mp4_finish(m);
  ASSERT_EQ(mp4_get_error(m), 0);

  auto* mvhd = box_as<BoxMvhd>(box_find_child(m->moov, mp4_fourcc("mvhd")));
  EXPECT_EQ(mvhd->timescale, 600u);
  EXPECT_EQ(mvhd->duration, 24000u * 600);
  EXPECT_EQ(trak_mdhd(m, 1)->timescale, 30000u);
  EXPECT_EQ(trak_mdhd(m, 1)->duration, vn * 1001);
  EXPECT_EQ(trak_table(m, 1, "stts")->count, 1u);
  EXPECT_EQ(static_cast<uint32_t*>(trak_table(m, 1, "stts")->entries)[1], 1001u);
  EXPECT_EQ(trak_mdhd(m, 2)->timescale, 375u);
  EXPECT_EQ(static_cast<uint32_t*>(trak_table(m, 2, "stts")->entries)[1], 8u);
  // Two deltas: moved to the movie timescale sample by sample.
  EXPECT_EQ(trak_mdhd(m, 3)->timescale, 600u);
  EXPECT_EQ(trak_mdhd(m, 3)->duration, third * 600 / 90000);
  BoxTable* stts3 = trak_table(m, 3, "stts");
  uint64_t samples = 0, sum = 0;
  for (uint32_t i = 0; i < stts3->count; i++) {
    auto* e = static_cast<uint32_t*>(stts3->entries) + 2 * i;
    samples += e[0];
    sum += uint64_t(e[0]) * e[1];
    EXPECT_TRUE(e[1] == 20 || e[1] == 21) << e[1];
  }
  EXPECT_EQ(samples, 100u);
  EXPECT_EQ(sum, trak_mdhd(m, 3)->duration);
  mp4_delete(m);
  fclose(f);

  // The samples are not pictures, so only the container is checked here.
  ToolResult r = run_tool({"ffprobe", "-v", "quiet", "-show_entries", "stream=time_base,duration", "-of", "csv=p=0",
                           path});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("1/30000,23999.97"), std::string::npos) << "[" << r.out << "]";
  EXPECT_NE(r.out.find("1/375,24000.000000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1/600,"), std::string::npos) << r.out;
}

}  // namespace
