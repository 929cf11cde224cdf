// The input's picture size changes under a recording whose channel follows
// the input (it has no size of its own): the recording goes on at the new
// size in a new file, and every picture missing from the files is one the
// program counted.
#include <chrono>
#include <thread>

#include "tests/recsystem/recsystem_util.h"

namespace recsys {
namespace {

// A piece of the recording: its pictures' size and 90 kHz ticks a frame.
struct PieceSize {
  int width, height, frame_ticks;
};

// The board's input: 576p at 50 frames a second, the smallest input with a
// whole number of ticks a frame.
constexpr PieceSize kSd576 = {720, 576, 1800};

// How the input changes, in which container, and the size it has after.
struct SizeChange {
  const char* name;
  const char* format;  // "Recording.Format"
  bool signal_loss;    // the signal lost a while and back, else this format
  const char* new_format;
  PieceSize after;
};

void PrintTo(const SizeChange& c, std::ostream* os) { *os << c.name; }

class RecordSizeChange : public RecSystem, public ::testing::WithParamInterface<SizeChange> {};

// The recording's pieces: each decodes cleanly from its IDR at its own size
// and rate, its sound with it, its pictures in order at their capture times,
// none in two files.
void expect_sized_pieces(const std::vector<Recording>& recs, const std::vector<PieceSize>& sizes, uint64_t repeats,
                         bool overran) {
  ASSERT_EQ(recs.size(), sizes.size());
  for (size_t k = 0; k < recs.size(); ++k) {
    const Recording& r = recs[k];
    SCOPED_TRACE(r.name);
    EXPECT_EQ("h264", r.codec);
    EXPECT_EQ(sizes[k].width, r.width);
    EXPECT_EQ(sizes[k].height, r.height);
    EXPECT_EQ(std::to_string(90000 / sizes[k].frame_ticks) + "/1", r.rate);
    EXPECT_EQ(2, r.streams);
    expect_sound(r, overran);
    EXPECT_TRUE(r.starts_with_idr);
    EXPECT_TRUE(r.dts_rising);
    EXPECT_EQ("", r.decode_text);
    ASSERT_GE(r.codes.size(), 2u);
    EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
    const std::vector<std::string> misplaced = misplaced_pictures(r, sizes[k].frame_ticks);
    EXPECT_LE(misplaced.size(), repeats) << misplaced.size() << " pictures off their time, first " << misplaced.front();
    if (k > 0)
      EXPECT_GT(code_step(recs[k - 1].codes.back(), r.codes.front()), 0) << "a picture in two files";
  }
}

TEST_P(RecordSizeChange, GoesOnAtTheNewSizeInANewFile) {
  const SizeChange& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot({{"Recording.Format", c.format}}, "576p"));
  const uint64_t lost0 = frames_lost();
  const uint64_t repeats0 = frames_repeated();
  start_recording();
  ASSERT_TRUE(wait_output("state startTS=")) << run_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t from = output_size();
  if (c.signal_loss) {
    // Long enough to end the file; meanwhile the capture stands in with the
    // decoder's 720x480 fallback timings.
    ASSERT_EQ("ok", ctl("signal off"));
    ASSERT_TRUE(wait_output("lock=0", from)) << run_->output().substr(from);
    ASSERT_TRUE(wait_output("no video from VIDEO_STREAM1", from)) << run_->output().substr(from);
    ASSERT_EQ("ok", ctl("signal on"));
  } else {
    ASSERT_EQ("ok", ctl(std::string("format ") + c.new_format));
  }
  // The next file has its first picture, then a while of pictures.
  ASSERT_TRUE(wait_output("going on in a new file", from)) << run_->output().substr(from);
  const size_t split = run_->output().find("going on in a new file", from);
  ASSERT_TRUE(wait_output("state startTS=", split)) << run_->output().substr(from);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop_stream(13);
  const uint64_t lost = frames_lost() - lost0;
  const uint64_t repeats = frames_repeated() - repeats0;
  shut_down();

  const auto files = card_files();
  ASSERT_EQ(2u, files.size()) << testing::PrintToString(files);
  const std::vector<PieceSize> sizes = {kSd576, c.after};
  std::vector<Recording> recs;
  for (size_t k = 0; k < files.size(); ++k)
    recs.push_back(examine(card_path(files[k]), sizes[k].width, sizes[k].height));
  expect_sized_pieces(recs, sizes, repeats, sound_overran());
  std::string spans;
  for (const Recording& r : recs)
    if (!r.codes.empty())
      spans += " " + std::to_string(r.codes.front()) + ".." + std::to_string(r.codes.back()) + " " +
               testing::PrintToString(broken_steps(r.codes));
  EXPECT_LE(uint64_t(missing_frames(recs)), lost) << "pictures missing that the program did not count:" << spans;
}

INSTANTIATE_TEST_SUITE_P(Changes, RecordSizeChange,
                         ::testing::Values(SizeChange{"SignalLostAndBack", "0", true, nullptr, kSd576},
                                           SizeChange{"FormatTo720p25", "1", false, "720p25", {1280, 720, 3600}}),
                         [](const ::testing::TestParamInfo<SizeChange>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace recsys
