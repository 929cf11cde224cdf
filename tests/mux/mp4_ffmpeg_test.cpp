// Recordings written from H.264 and AAC made by ffmpeg, checked with ffprobe
// and ffmpeg: every packet's size and time, a silent decode, decoded frame
// checksums equal to the source's, brands and duration.
#include <cmath>
#include <map>

#include "tests/support/mp4_fixture.h"

namespace {

// The raw stream files for one slice count, and the same streams split into samples.
struct Source {
  std::string h264, aac;
  std::vector<Bytes> video, audio;
};

class Mp4FfmpegTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
    dir_ = new Mp4TempDir;
    // The test suite builds one source with one slice per picture and one with four. The AAC file
    // is written to the same name each time.
    for (int slices : {1, 4}) {
      Source s;
      s.h264 = make_h264(*dir_, "src" + std::to_string(slices) + ".h264", 45, slices);
      s.aac = make_aac(*dir_, "src.aac", 1.5);
      s.video = split_access_units(mp4_read_file(s.h264), false);
      s.audio = split_adts(mp4_read_file(s.aac));
      sources_[slices] = s;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Mp4TempDir* dir_;
  static std::map<int, Source> sources_;
};

Mp4TempDir* Mp4FfmpegTest::dir_ = nullptr;
std::map<int, Source> Mp4FfmpegTest::sources_;

TEST_P(Mp4FfmpegTest, PacketsDecodeAndFormatMatchTheSource) {
  // The parameter is the slice count, which is also the key into sources_.
  const Source& s = sources_[GetParam()];
  ASSERT_EQ(s.video.size(), 45u);
  // About 1.5 s of audio at 1920/90000 s per frame is roughly 70 frames, so more than 60 are
  // expected.
  ASSERT_GT(s.audio.size(), 60u);
  std::string out = dir_->file("out" + std::to_string(GetParam()) + ".mp4");
  ASSERT_EQ(record_file(out, s.video, s.audio), 0);

  std::string err;
  std::vector<ProbePacket> pk = probe_packets(out, &err);
  EXPECT_EQ(err, "");
  std::vector<ProbePacket> v, a;
  // Stream 0 is video; every other stream is taken as audio.
  for (const ProbePacket& p : pk)
    (p.stream == 0 ? v : a).push_back(p);
  ASSERT_EQ(v.size(), s.video.size());
  ASSERT_EQ(a.size(), s.audio.size());
  for (size_t i = 0; i < v.size(); i++) {
    // The stored size comes from stored_video_size, which is applied to the source access unit.
    EXPECT_EQ(size_t(v[i].size), stored_video_size(s.video[i])) << "video " << i;
    EXPECT_NEAR(v[i].pts, double(i) * 3000 / 90000, 1e-6) << "video " << i;
    // A key flag is expected on exactly every tenth frame (0, 10, 20, …).
    EXPECT_EQ(v[i].flags[0] == 'K', i % 10 == 0) << "video " << i;
  }
  for (size_t i = 0; i < a.size(); i++) {
    // The 7-byte ADTS header is stripped before storing, so each stored audio packet is 7 bytes
    // smaller than its source frame.
    EXPECT_EQ(size_t(a[i].size), s.audio[i].size() - 7) << "audio " << i;
    EXPECT_NEAR(a[i].pts, double(i) * 1920 / 90000, 1e-6) << "audio " << i;
  }

  const DecodedFile d = decode_file(out, true);
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.video, frame_md5s(s.h264, "v"));
  EXPECT_EQ(d.audio, frame_md5s(s.aac, "a"));

  // ffprobe prints the container's duration and brand tags, one per line.
  ToolResult f = run_tool({"ffprobe", "-v", "error", "-show_entries",
                           "format=duration:format_tags=major_brand,minor_version,compatible_brands", "-of",
                           "default=nw=1", out});
  EXPECT_NE(f.out.find("TAG:major_brand=mp42"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("TAG:minor_version=512"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("TAG:compatible_brands=mp42iso2avc1mp41"), std::string::npos) << f.out;
  double duration = 0;
  size_t at = f.out.find("duration=");
  ASSERT_NE(at, std::string::npos);
  // The value starts 9 characters after the match, the length of "duration=".
  duration = atof(f.out.c_str() + at + 9);
  // The expected duration is the longer track: video lasts 45×3000/90000 = 1.5 s. The tolerance is
  // one video frame, 1/30 s.
  double source = std::max(45 * 3000 / 90000.0, double(s.audio.size()) * 1920 / 90000);
  EXPECT_LE(std::fabs(duration - source), 1.0 / 30) << f.out;
}

INSTANTIATE_TEST_SUITE_P(Slices, Mp4FfmpegTest, ::testing::Values(1, 4));

// The tracks are created but no samples are written. The file must still probe with the stream
// codecs named.
TEST(Mp4Ffmpeg, WriterWithoutSamplesGivesAFileFfprobeAccepts) {
  Mp4TempDir dir;
  for (bool sound : {false, true}) {
    std::string out = dir.file(sound ? "empty_av.mp4" : "empty_v.mp4");
    FILE* f = fopen(out.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 320, 240, 100, 40);
    if (sound)
      mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_streams", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos) << r.out;
    if (sound)
      EXPECT_NE(r.out.find("codec_name=aac"), std::string::npos) << r.out;
  }
}

}  // namespace
