// Recordings split by duration and by size in the whole program: every file
// playable and starting with an IDR, with its sound, the files contiguous,
// no picture and no sound lost at a split, checked against the frame-number
// barcodes; an MP4 file keeps little room unused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "tests/recsystem/recsystem_util.h"
#include "tests/support/host_file.h"
#include "tests/support/ts_check.h"

namespace recsys {
namespace {


struct SplitCase {
  const char* name;
  const char* format;         // Recording.Format
  const char* ext;
  const char* duration_mode;  // 1 seconds, 4 KiB
  const char* duration;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class RecordSplits : public RecSystem, public ::testing::WithParamInterface<SplitCase> {};

// "remount,rw" and "remount,ro" commands of the card the program ran.
int remounts(const char* how) {
  int n = 0;
  for (const auto& c : shell_history())
    n += c.find(std::string("remount,") + how) != std::string::npos ? 1 : 0;
  return n;
}

// Five splits (or more, as the stop comes): six files or more, each a whole
// recording of its own that starts with an IDR and its tables, every picture
// at its capture time, none lost
// between two files (the frame numbers missing anywhere are no more than the
// pictures the program reports lost on the way), the sound going on from one
// file into the next without a frame lost or doubled, a size split's file
// never above the limit, a duration split's a second of pictures.
TEST_P(RecordSplits, FiveSplitsLoseNoPicture) {
  const SplitCase& c = GetParam();
  const bool by_size = std::string(c.duration_mode) == "4";
  boot({{"Video[0].Width", std::to_string(kWidth)},
        {"Video[0].Height", std::to_string(kHeight)},
        {"Recording.Format", c.format},
        {"Recording.DurationMode", c.duration_mode},
        {"Recording.Duration", c.duration},
        {"Recording.Segments", "1000"}});
  shell_history_clear();
  const uint64_t lost0 = frames_lost();
  const uint64_t repeats0 = frames_repeated();
  start_recording();
  const std::string sixth = today() + "005." + c.ext;
  ASSERT_TRUE(wait_output("recording to /media/mmc/DCIM/" + sixth)) << run_->output();
  stop_stream(13);
  const uint64_t lost = frames_lost() - lost0;
  const uint64_t repeats = frames_repeated() - repeats0;
  EXPECT_EQ(0u, split_losses());
  shut_down();

  // The sixth file was begun when the stop was asked for; a loaded host may
  // take longer to stop than a split's worth of pictures, and every file it
  // made on the way is checked as the others.
  const auto files = card_files();
  ASSERT_GE(files.size(), 5u);
  const bool mp4 = std::string(c.ext) == "mp4";
  std::vector<Recording> recs;
  for (size_t k = 0; k < files.size(); ++k) {
    char want[32];
    std::snprintf(want, sizeof want, "%03zu.", k);
    EXPECT_EQ(today() + want + c.ext, files[k]);
    recs.push_back(examine(card_path(files[k]), kWidth, kHeight));
    const Recording& r = recs.back();
    SCOPED_TRACE(r.name);
    EXPECT_EQ("h264", r.codec);
    EXPECT_EQ(kWidth, r.width);
    EXPECT_EQ(kHeight, r.height);
    EXPECT_TRUE(r.starts_with_idr);
    EXPECT_EQ(2, r.streams);
    EXPECT_TRUE(r.dts_rising);
    EXPECT_EQ("", r.decode_text);
    ASSERT_GE(r.codes.size(), k + 1 < files.size() ? 2u : 1u);
    EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
    const std::vector<std::string> misplaced = misplaced_pictures(r, 3000);
    EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " pictures off their time, first " << misplaced.front();
    const int span = code_step(r.codes.front(), r.codes.back()) + 1;
    if (mp4)
      EXPECT_TRUE(little_unused(r)) << r.unused << " of " << r.size << " bytes unused (largest sample "
                                    << r.largest_sample << ")";
    if (!mp4) {
      const std::string bytes = host_file_text(card_path(files[k]));
      const TsReport ts = ts_check(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      EXPECT_TRUE(ts.errors.empty()) << ts.errors.front();
      ASSERT_FALSE(ts.events.empty());
      EXPECT_EQ(TsEvent::kPat, ts.events[0].kind);
    }
    if (by_size)
      EXPECT_LE(host_file_text(card_path(files[k])).size(), size_t(std::atoi(c.duration)) * 1024);
    else if (k + 1 < files.size())
      // Cut at the limit's worth of media time: at the key frame asked for
      // then, later by as many pictures as were lost around it.
      EXPECT_NEAR(span, 30 * std::atoi(c.duration), 1 + double(lost));
  }
  // The sound runs on from file to file: each file's first sound begins
  // where the one before ends, on the pictures' time line (a join that
  // misses a frame of sound is 1920 ticks late, one that doubles it as
  // early), and from the recording's first picture to the end of its last
  // (within a frame, the sound's own steps; half a frame more for the slack
  // of the device's time stamps).
  if (!sound_overran()) {
    const SoundOnLine sound = sound_on_line(recs, 3000);
    EXPECT_EQ(recs.size() - 1, sound.joins.size());
    for (size_t k = 0; k < sound.joins.size(); ++k)
      EXPECT_LE(std::abs(sound.joins[k]), 960) << "the sound at split " << k << " jumps " << sound.joins[k] << " ticks";
    EXPECT_GT(sound.lead, -1920 - 960) << "the sound begins before the first picture";
    EXPECT_LT(sound.lead, 1920 + 960) << "the sound begins after the first picture";
    EXPECT_GT(sound.tail, -960) << "the sound ends before the last picture";
    EXPECT_LT(sound.tail, 1920 + 960) << "the sound ends after the last picture";
  }
  std::string between;
  std::vector<int> gaps(recs.size(), 0);
  for (size_t k = 0; k + 1 < recs.size(); ++k) {
    const int gap = code_step(recs[k].codes.back(), recs[k + 1].codes.front()) - 1;
    gaps[k] = std::max(gap, 0);
    EXPECT_GE(gap, 0) << "a picture in two files at split " << k;
    {
      // A file's sound goes on to the next file's first picture: over the
      // pictures lost after its own last one too.
      SCOPED_TRACE(recs[k].name);
      expect_sound(recs[k], sound_overran(), std::max(gap, 0) * 3000LL);
    }
    between += (k ? " " : "") + std::to_string(gap);
  }
  // A file lasts from its first picture to one frame after its last. An
  // MP4 file's last picture lasts up to the next file's first (the cut keeps
  // all the time before the key frame it is made at): over the pictures
  // lost at the split too.
  for (size_t k = 0; k < recs.size() && repeats == 0; ++k) {
    SCOPED_TRACE(recs[k].name);
    const int span = code_step(recs[k].codes.front(), recs[k].codes.back()) + 1 + (mp4 ? gaps[k] : 0);
    EXPECT_NEAR(recs[k].duration, span / 30.0, 1.0 / 30 + 1e-3) << span << " frames";
  }
  const int missing = missing_frames(recs);
  EXPECT_LE(uint64_t(missing), lost) << "frame numbers missing between the files: " << between;
  RecordProperty("frames_missing_between_files", between);
  std::printf("frame numbers missing between files (%s): %s; %d missing in all, %llu reported lost\n", c.name,
              between.c_str(), missing, (unsigned long long)lost);

  // The card goes read-write at the start and read-only at the stop, and
  // stays writable from one file to the next.
  EXPECT_EQ(1, remounts("rw"));
  EXPECT_EQ(1, remounts("ro"));
}

INSTANTIATE_TEST_SUITE_P(Limits, RecordSplits,
                         ::testing::Values(SplitCase{"duration_mp4", "0", "mp4", "1", "1"},
                                           SplitCase{"duration_ts", "1", "ts", "1", "1"},
                                           SplitCase{"size_mp4", "0", "mp4", "4", "200"},
                                           SplitCase{"size_ts", "1", "ts", "4", "200"}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace recsys
