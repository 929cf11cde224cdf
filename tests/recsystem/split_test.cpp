// Recordings split by duration and by size in the whole program: every file
// playable and starting with an IDR, the files contiguous, and the frames
// lost at each split measured from the barcodes.
#include <cstdio>

#include "platform/shell.h"
#include "tests/recsystem/recsystem_util.h"
#include "tests/support/host_file.h"
#include "tests/support/ts_check.h"

namespace recsys {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;

struct SplitCase {
  const char* name;
  const char* format;         // Recording.Format
  const char* ext;
  const char* duration_mode;  // 1 seconds, 4 KiB
  const char* duration;
  bool remounts;              // whether a split gives the storage back (a remount each)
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

TEST_P(RecordSplits, FilesFollowOnWithAnIdrEach) {
  const SplitCase& c = GetParam();
  boot({{"Video[0].Width", std::to_string(kWidth)},
        {"Video[0].Height", std::to_string(kHeight)},
        {"Recording.Format", c.format},
        {"Recording.DurationMode", c.duration_mode},
        {"Recording.Duration", c.duration},
        {"Recording.Segments", "1000"}});
  shell_history_clear();
  const uint64_t lost0 = frames_lost();
  start_recording();
  // Four whole files, the fifth begun (stopped before its first frame, it is removed).
  const std::string fifth = today() + "004." + c.ext;
  ASSERT_TRUE(wait_output("recording to /media/mmc/DCIM/" + fifth)) << run_->output();
  stop_stream(13);
  const uint64_t lost = frames_lost() - lost0;
  shut_down();

  const auto files = card_files();
  ASSERT_GE(files.size(), 4u);
  ASSERT_LE(files.size(), 5u);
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
  EXPECT_TRUE(r.dts_rising);
    EXPECT_EQ("", r.decode_text);
    ASSERT_GE(r.codes.size(), k < 4 ? 2u : 1u);
    const std::vector<std::string> broken = broken_steps(r.codes);
    if (lost == 0)
      EXPECT_TRUE(broken.empty()) << broken.size() << " breaks, first " << broken.front();
    else
      EXPECT_TRUE(codes_go_forward(r.codes)) << testing::PrintToString(broken);
    const int span = code_step(r.codes.front(), r.codes.back()) + 1;
    EXPECT_NEAR(r.duration, span / 30.0, 1.0 / 30 + 1e-3) << span << " frames";
    if (std::string(c.ext) == "ts") {
      // Every piece a whole transport stream of its own: tables first, counters unbroken.
      const std::string bytes = host_file_text(card_path(files[k]));
      const TsReport ts = ts_check(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      EXPECT_TRUE(ts.errors.empty()) << ts.errors.front();
      ASSERT_FALSE(ts.events.empty());
      EXPECT_EQ(TsEvent::kPat, ts.events[0].kind);
    }
    // A duration split cuts after the limit's worth of media time.
    if (std::string(c.duration_mode) == "1" && k + 1 < files.size() && lost == 0)
      EXPECT_NEAR(int(r.codes.size()), 30 * std::atoi(c.duration), 1);
  }
  // The frames between one file's last picture and the next file's first.
  std::string lost_text;
  for (size_t k = 0; k + 1 < recs.size(); ++k) {
    const int lost = code_step(recs[k].codes.back(), recs[k + 1].codes.front()) - 1;
    EXPECT_GE(lost, 0) << "a picture in two files at split " << k;
    lost_text += (k ? " " : "") + std::to_string(lost);
  }
  RecordProperty("frames_lost_at_splits", lost_text);
  std::printf("frames lost at each split (%s): %s (%llu lost elsewhere on the way)\n", c.name, lost_text.c_str(),
              (unsigned long long)lost);

  // The card goes read-write at the start and read-only at the stop; a
  // duration split keeps it read-write, a size split gives it back (also
  // for a last file that got no frame before the stop and was removed).
  int opened = 0;
  const std::string out = run_->output();
  for (size_t at = out.find("recording to /media/mmc/"); at != std::string::npos;
       at = out.find("recording to /media/mmc/", at + 1))
    ++opened;
  const int splits = opened - 1;
  EXPECT_EQ(c.remounts ? 1 + splits : 1, remounts("rw"));
  EXPECT_EQ(c.remounts ? 1 + splits : 1, remounts("ro"));
}

INSTANTIATE_TEST_SUITE_P(Limits, RecordSplits,
                         ::testing::Values(SplitCase{"duration_mp4", "2", "mp4", "1", "2", false},
                                           SplitCase{"duration_ts", "3", "ts", "1", "2", false},
                                           SplitCase{"size_mp4", "2", "mp4", "4", "200", true},
                                           SplitCase{"size_ts", "3", "ts", "4", "200", true}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace recsys
