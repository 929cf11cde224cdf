// The recording tests' own look at a file (`examine`): what it reports is
// what the file holds. A small MP4 made by ffmpeg stands in for a recording
// whose capture delivered two pictures less than a frame apart, as a loaded
// host does: its times still rise, so it is sound, and examine must say so.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/barcode.h"
#include "tests/recsystem/recsystem_util.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/run_tool.h"

namespace recsys {
namespace {

constexpr int kPictures = 10;

// Gray pictures of the recording's size carrying the frame numbers 0 to n-1,
// as the board's moving source draws them.
std::vector<uint8_t> numbered_pictures(int n) {
  const size_t frame = size_t(kWidth) * size_t(kHeight);
  std::vector<uint8_t> out(frame * size_t(n), 128);
  for (int k = 0; k < n; k++)
    sim_barcode_write(out.data() + frame * size_t(k), kWidth, kHeight, kWidth, uint32_t(k));
  return out;
}

// The video packets' DTS of a file, as ffprobe reads them.
std::vector<long long> video_dts(const std::string& path) {
  const ToolResult r =
      run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts", "-of", "csv=p=0",
                path});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<long long> out;
  std::istringstream in(r.out);
  for (long long v = 0; in >> v;)
    out.push_back(v);
  return out;
}

// An MP4 at 30 pictures a second in 90 kHz whose picture 5 came 623 ticks
// after picture 4 (the capture's time of a late picture), the rest a frame
// apart from there.
TEST(Examine, PicturesLessThanAFrameApartAreTheFileAsItIs) {
  TempDir dir;
  const std::string raw = dir.file("in.gray"), es = dir.file("in.h264"), mp4 = dir.file("late.mp4");
  ASSERT_TRUE(write_file(raw, numbered_pictures(kPictures)));
  const ToolResult enc = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                                   std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "30", "-i", raw,
                                   "-c:v", "libx264", "-bf", "0", "-qp", "10", "-pix_fmt", "yuv420p", es});
  ASSERT_EQ(0, enc.status) << enc.err;
  const ToolResult mux = run_tool({"ffmpeg", "-v", "error", "-y", "-r", "30", "-i", es, "-c", "copy", "-bsf:v",
                                   "setts=ts=if(gte(N\\,5)\\,N*3000-2377\\,N*3000)", "-video_track_timescale",
                                   "90000", mp4});
  ASSERT_EQ(0, mux.status) << mux.err;
  const std::vector<long long> dts = video_dts(mp4);
  ASSERT_EQ(kPictures, int(dts.size()));
  ASSERT_EQ(623, dts[5] - dts[4]) << "the fixture is not what it stands for";

  const Recording r = examine(mp4, kWidth, kHeight);
  EXPECT_EQ("", r.decode_text);
  EXPECT_TRUE(r.dts_rising);
  EXPECT_TRUE(r.starts_with_idr);
  std::vector<int> expected;
  for (int k = 0; k < kPictures; k++)
    expected.push_back(k);
  EXPECT_EQ(expected, r.codes) << "every picture once, in order";
}

}  // namespace
}  // namespace recsys
