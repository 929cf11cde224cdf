// A card that stops taking writes under a recording of the whole program:
// the file is cut back to what the card took, and every picture the
// recording took is in it or counted lost.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "tests/recsystem/recsystem_util.h"
#include "tests/support/eventually.h"

namespace recsys {
namespace {

struct WriteErrorCase {
  const char* name;
  const char* format;      // Recording.Format
  const char* on_card;     // the log's word that the card holds the file up to its first seconds
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

class WriteError : public RecSystem, public ::testing::WithParamInterface<WriteErrorCase> {
protected:
  // The number (barcode) of the input's next picture.
  int next_picture() {
    const std::string reply = ctl("losses");
    const size_t at = reply.find(" input=");
    EXPECT_NE(std::string::npos, at) << reply;
    return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
  }
  // Every loss the program counts for channel A's recording.
  uint64_t counted() { return frames_lost() + split_losses() + write_losses(); }
};

// The input is held while the recording starts and again before the card
// fails, so that the recording takes every picture the input makes in
// between. The card took the file up to a moment some seconds in (an MP4
// moov rewrite, a TS checkpoint); it takes none of the rest, so the
// pictures after that moment are lost. Each picture is in the file (its
// barcode, decoded by ffmpeg) or counted.
TEST_P(WriteError, EveryPictureTakenIsInTheFileOrCounted) {
  const WriteErrorCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(boot({{"Video[0].Width", std::to_string(kWidth)},
                                {"Video[0].Height", std::to_string(kHeight)},
                                {"Recording.Format", c.format}}));
  ASSERT_EQ("ok", ctl("fault stop"));
  const uint64_t counted_before = counted();
  const uint64_t write_before = write_losses();
  const int input_before = next_picture();
  ASSERT_NO_FATAL_FAILURE(start_recording());
  size_t from = output_size();
  ASSERT_EQ("ok", ctl("fault resume"));
  // The card holds the file's first seconds, and half a second more comes.
  ASSERT_TRUE(wait_output(c.on_card, from)) << run_->output().substr(from);
  const int on_card = next_picture();
  ASSERT_TRUE(eventually([&] { return code_step(on_card, next_picture()) >= 15; }, 60000));
  from = output_size();
  ASSERT_EQ("ok", ctl("fault stop"));
  ASSERT_TRUE(wait_output("no video from VIDEO_STREAM1", from)) << run_->output().substr(from);
  const int input_after = next_picture();
  const uint64_t repeats = frames_repeated();

  ASSERT_EQ("ok", ctl("card fail-writes EIO always"));
  from = output_size();
  ASSERT_NO_FATAL_FAILURE(stop_stream(13));
  ASSERT_EQ("ok", ctl("card fail-writes EIO 0"));
  const uint64_t lost = counted() - counted_before;
  const uint64_t write_lost = write_losses() - write_before;
  const std::string log = run_->output().substr(from);
  EXPECT_NE(std::string::npos, log.find("record: " + std::to_string(write_lost) + " pictures lost to the write error"))
      << log;

  const std::vector<std::string> files = card_files();
  ASSERT_EQ(1u, files.size());
  const Recording r = examine(card_path(files[0]), kWidth, kHeight);
  EXPECT_EQ("h264", r.codec);
  EXPECT_TRUE(r.starts_with_idr);
  EXPECT_EQ("", r.decode_text);
  EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
  if (std::string(c.name) == "mp4") {
    // Its own times rise, and its sound goes as far as its pictures.
    EXPECT_TRUE(r.dts_rising);
    expect_cut_sound(r, sound_overran());
  }
  ASSERT_FALSE(r.codes.empty());
  const uint64_t before = uint64_t(code_step(input_before, r.codes.front()));
  const uint64_t between = uint64_t(missing_frames({r}));
  const uint64_t after = uint64_t(code_step(r.codes.back(), input_after) - 1);
  std::printf("input %d..%d, file %d..%d (%zu pictures), %llu counted lost, %llu of them by the write error\n",
              input_before, input_after - 1, r.codes.front(), r.codes.back(), r.codes.size(),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(write_lost));
  // The pictures after that moment are gone with the file's end.
  EXPECT_GE(after, 15u);
  EXPECT_GT(write_lost, 0u);
  EXPECT_LE(before + between + after, lost)
      << "pictures missing that the program did not count: " << before << " before, " << between << " between, "
      << after << " after";
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteError,
                         ::testing::Values(WriteErrorCase{"mp4", "0", "mp4_moov_reserve: moov in half 0 with"},
                                           WriteErrorCase{"ts", "1", "ts: on the card up to"}),
                         [](const ::testing::TestParamInfo<WriteErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace recsys
