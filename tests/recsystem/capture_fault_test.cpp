// A capture fault in the middle of a recording of the whole program: the
// driver loses every buffer of channel A's capture output (a storm of failed
// QBUFs, as `board ctl DIR fault fail QBUF N` makes it), and the recording
// goes on.
#include <algorithm>
#include <cstdio>

#include "tests/recsystem/recsystem_util.h"
#include "tests/support/card_files.h"

namespace recsys {
namespace {

// Occurrences of text in the output after position from.
size_t count_after(const std::string& out, const std::string& text, size_t from) {
  size_t n = 0;
  for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + 1))
    ++n;
  return n;
}

// Waits until the output after from holds n failures of the injected
// error: the position after the last one, or npos when they did not come.
size_t storm_end(ProgramRun& run, size_t from, size_t n) {
  const std::string failure = "Input/output error";
  for (;;) {
    const std::string out = run.output();
    size_t at = from, seen = 0;
    while (seen < n && (at = out.find(failure, at)) != std::string::npos) {
      at += failure.size();
      ++seen;
    }
    if (seen == n)
      return at;
    // A hang guard only: waits for one more line or the run's end.
    if (!run.wait_for("\n", out.size()))
      return std::string::npos;
  }
}

// The name of the recording's file number k today.
std::string file_name(size_t k) {
  char n[16];
  std::snprintf(n, sizeof n, "%03zu.ts", k);
  return card_today_prefix() + n;
}

TEST_F(RecSystem, QbufStormDuringATsRecording) {
  // Four-second files: each new file is four more seconds of pictures that
  // reached the recording, whatever the host's speed.
  boot({{"Video[0].Width", "320"},
        {"Video[0].Height", "180"},
        {"Recording.Format", "1"},
        {"Recording.DurationMode", "1"},
        {"Recording.Duration", "4"},
        {"Recording.Segments", "1000"}});
  const size_t start = output_size();
  start_recording();
  // The encoder's reader has its capture pipeline: the storm comes early in
  // the first file, long before the split that builds the next pipeline.
  ASSERT_TRUE(wait_output("main capture loop running: 1", start)) << run_->output().substr(start);

  // Output A has 16 buffers at this size: the driver gets none of them back.
  const size_t from = output_size();
  ASSERT_EQ("ok", ctl("fault fail QBUF 16"));
  const size_t stalled = storm_end(*run_, from, 16);
  ASSERT_NE(std::string::npos, stalled) << run_->output().substr(from);
  EXPECT_EQ("ok 1", ctl("stream 13"));
  // Files begun after the storm: the second one opens when the first has
  // its four seconds of pictures.
  const std::string opened = "recording to /media/mmc/DCIM/";
  const size_t before = count_after(run_->output(), opened, 0) - count_after(run_->output(), opened, stalled);
  const std::string first_after = file_name(before), second_after = file_name(before + 1);
  ASSERT_TRUE(wait_output(opened + second_after, stalled)) << run_->output().substr(from);
  stop_stream(13);
  const uint64_t repeats = frames_repeated();
  shut_down();

  // Every file plays, and the pictures go forward within and across them.
  const auto files = card_files();
  ASSERT_TRUE(std::find(files.begin(), files.end(), first_after) != files.end());
  int last = -1;
  for (const auto& name : files) {
    const Recording r = examine(card_path(name), 320, 180);
    SCOPED_TRACE(r.name);
    EXPECT_EQ("h264", r.codec);
    EXPECT_TRUE(r.starts_with_idr);
    EXPECT_TRUE(r.dts_rising);
    EXPECT_EQ("", r.decode_text);
    EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
    if (name == first_after) {
      EXPECT_GE(r.codes.size(), 2u);
    }
    if (!r.codes.empty() && last >= 0) {
      EXPECT_GT(code_step(last, r.codes.front()), 0);
    }
    if (!r.codes.empty())
      last = r.codes.back();
  }
}

}  // namespace
}  // namespace recsys
