// A 1080i input recorded field by field ("Video[0].Interlaced" 7) by the
// whole program: the recording is interlaced video of the full height at the
// frame rate, top field first, each frame the two fields of one input frame
// in their own rows, at the time of its first field; the next file of a split
// begins with an IDR, and a snapshot is a whole woven frame. The "fields"
// source tells the fields apart: its band has white top-field rows and black
// bottom-field rows, and both fields of an input frame carry its number.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/board_settings.h"
#include "platform/sim/barcode.h"
#include "tests/recsystem/recsystem_util.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace recsys {
namespace {

constexpr int kFieldsWidth = 640;
constexpr int kFieldsHeight = 360;
// The source's band (rows 20/27 to 23/27 of the input) in the woven frame,
// with a few rows' margin.
constexpr int kBandFrom = kFieldsHeight * 20 / 27 + 4;
constexpr int kBandTo = kFieldsHeight * 23 / 27 - 4;

// What one picture shows of its two fields.
struct Fields {
  int top = -1, bottom = -1;  // the barcodes of the even and odd rows
  bool band = false;          // the band's even rows white, its odd rows black
};

Fields fields_of(const uint8_t* pix, int width, int height) {
  Fields f;
  f.top = sim_barcode_read(pix, width, height / 2, width * 2).value;
  f.bottom = sim_barcode_read(pix + width, width, height / 2, width * 2).value;
  f.band = true;
  for (int y = kBandFrom; y < kBandTo; ++y) {
    const uint8_t v = pix[size_t(y) * size_t(width) + size_t(width) / 2];
    f.band = f.band && ((y & 1) ? v < 48 : v > 200);
  }
  return f;
}

// Every picture of a recording as ffmpeg decodes it (not deinterlaced).
std::vector<Fields> decoded_fields(const std::string& path) {
  std::vector<Fields> out;
  const std::string raw = path + ".fields.gray";
  const ToolResult t = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                 "-f", "rawvideo", "-pix_fmt", "gray", raw});
  EXPECT_EQ(0, t.status) << t.err;
  const std::string pix = host_file_text(raw);
  std::remove(raw.c_str());
  const size_t frame = size_t(kFieldsWidth) * kFieldsHeight;
  for (size_t at = 0; at + frame <= pix.size(); at += frame)
    out.push_back(fields_of(reinterpret_cast<const uint8_t*>(pix.data()) + at, kFieldsWidth, kFieldsHeight));
  return out;
}

struct Container {
  const char* setting;
  const char* ext;
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.ext; }

class InterlacedRecording : public RecSystem, public ::testing::WithParamInterface<Container> {};

TEST_P(InterlacedRecording, WovenFramesAtTheFrameRate) {
  const Container& c = GetParam();
  ASSERT_EQ(0, board_setting_set("source", "fields"));
  // Two-second files: the first holds two seconds of pictures whatever the host's speed.
  boot({{"Video[0].Width", std::to_string(kFieldsWidth)},
        {"Video[0].Height", std::to_string(kFieldsHeight)},
        {"Video[0].Interlaced", "7"},
        {"Recording.Format", c.setting},
        {"Recording.DurationMode", "1"},
        {"Recording.Duration", "2"},
        {"Recording.Segments", "1000"}},
       "1080i60");
  const uint64_t lost0 = frames_lost();
  const uint64_t repeats0 = frames_repeated();
  start_recording();
  // Channel A codes (the snapshot is then its frame).
  ASSERT_TRUE(wait_output("video_encoder_main_loop: idx=0")) << run_->output();
  size_t from = output_size();
  ASSERT_EQ("ok", ctl("stream 14 1"));
  ASSERT_TRUE(wait_output("stopping jpeg stream", from)) << run_->output().substr(from);
  ASSERT_TRUE(wait_output("record files closed", from)) << run_->output().substr(from);
  from = output_size();
  ASSERT_TRUE(wait_output(std::string("recording to /media/mmc/DCIM/") + today() + "001." + c.ext, from))
      << run_->output().substr(from);
  // The second file is kept only once a picture reached it: a TS file's
  // first packets (its tables) are there before that, a picture is more.
  const std::string second_path = card_path(today() + "001." + c.ext);
  for (int i = 0; i < 600; i++) {
    std::error_code ec;
    if (std::filesystem::file_size(second_path, ec) >= 8192 && !ec)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop_stream(13);
  const uint64_t lost = frames_lost() - lost0;
  const uint64_t repeats = frames_repeated() - repeats0;
  shut_down();

  const std::string first = today() + "000." + c.ext, second = today() + "001." + c.ext;
  // (a host that holds the stop back past the next two seconds has begun a third file)
  const std::vector<std::string> files = card_files();
  ASSERT_GE(files.size(), 3u) << testing::PrintToString(files);
  ASSERT_EQ((std::vector<std::string>{today() + "000.jpg", first, second}),
            std::vector<std::string>(files.begin(), files.begin() + 3));
  const Recording r = examine(card_path(first), kFieldsWidth, kFieldsHeight);
  EXPECT_EQ("h264", r.codec);
  EXPECT_EQ(kFieldsWidth, r.width);
  EXPECT_EQ(kFieldsHeight, r.height);
  EXPECT_EQ("tt", r.field_order);
  EXPECT_EQ("30000/1001", r.rate);
  EXPECT_EQ("", r.decode_text);
  EXPECT_TRUE(r.starts_with_idr);
  EXPECT_TRUE(r.dts_rising);
  // Frames one input frame apart, each at its first field's time.
  ASSERT_GE(r.codes.size(), 2u);
  const int span = code_step(r.codes.front(), r.codes.back()) + 1;
  // (a frame the capture repeated when none came in time adds its time, not
  // its number; the last picture lasts until the next one came, so pictures
  // lost right after it, counted, add theirs)
  const double frame = 1001.0 / 30000;
  if (repeats == 0) {
    EXPECT_GE(r.duration, (span - 1) * frame - 1e-3) << span << " frames, " << lost << " lost";
    EXPECT_LE(r.duration, double(span + 1 + lost) * frame + 1e-3) << span << " frames, " << lost << " lost";
  }
  // (a frame the capture repeated, its fields once more, is that frame again)
  EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
  EXPECT_LE(uint64_t(missing_frames({r})), lost) << testing::PrintToString(broken_steps(r.codes));
  const std::vector<std::string> misplaced = misplaced_pictures(r, 3003);
  EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " pictures off their time, first " << misplaced.front();
  // Each frame: both fields of one input frame, each in its own rows.
  const std::vector<Fields> fields = decoded_fields(card_path(first));
  ASSERT_EQ(r.codes.size(), fields.size());
  for (size_t k = 0; k < fields.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r.codes[k], fields[k].top);
    EXPECT_EQ(r.codes[k], fields[k].bottom);
    EXPECT_TRUE(fields[k].band);
  }

  // The split's next file begins anew, interlaced as well.
  const Recording next = examine(card_path(second), kFieldsWidth, kFieldsHeight);
  EXPECT_EQ("tt", next.field_order);
  EXPECT_EQ(kFieldsHeight, next.height);
  EXPECT_TRUE(next.starts_with_idr);
  EXPECT_EQ("", next.decode_text);
  if (std::string(c.ext) == "mp4") {
    // Its last picture, which no later one follows, lasts one frame.
    const ToolResult d = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=duration", "-of", "csv=p=0", card_path(second)});
    std::istringstream lines(d.out);
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty())
        last = line;
    EXPECT_EQ("3003", last) << d.err;
  }

  // The snapshot: one whole woven frame of the recording's size.
  const ToolResult jpg = run_tool({"djpeg", "-grayscale", "-pnm", card_path(today() + "000.jpg")});
  ASSERT_EQ(0, jpg.status) << jpg.err;
  EXPECT_EQ("", jpg.err);
  const std::string head = "P5\n" + std::to_string(kFieldsWidth) + " " + std::to_string(kFieldsHeight) + "\n255\n";
  ASSERT_EQ(head, jpg.out.substr(0, head.size()));
  ASSERT_EQ(head.size() + size_t(kFieldsWidth) * kFieldsHeight, jpg.out.size());
  const Fields still =
      fields_of(reinterpret_cast<const uint8_t*>(jpg.out.data()) + head.size(), kFieldsWidth, kFieldsHeight);
  EXPECT_GE(still.top, 0);
  EXPECT_EQ(still.top, still.bottom);
  EXPECT_TRUE(still.band);
}

INSTANTIATE_TEST_SUITE_P(Containers, InterlacedRecording,
                         ::testing::Values(Container{"0", "mp4"}, Container{"1", "ts"}),
                         [](const ::testing::TestParamInfo<Container>& i) { return std::string(i.param.ext); });

}  // namespace
}  // namespace recsys
