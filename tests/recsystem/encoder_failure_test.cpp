// Channel A's encoder fails every call during a recording: nothing can be
// recorded, so the recording stops as a failed one does (the user is told,
// REC goes away) and every picture the encoder lost is counted.
#include <cstdlib>
#include <string>

#include "tests/recsystem/recsystem_util.h"
#include "tests/support/eventually.h"
#include "tests/support/host_file.h"
#include "tests/support/osd_screen_text.h"

namespace recsys {
namespace {

size_t occurrences(const std::string& text, const std::string& what, size_t from) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The value after key in the control's "losses" reply (0 when missing).
uint64_t loss_count(const std::string& reply, const std::string& key) {
  const size_t at = reply.find(key + "=");
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + key.size() + 1, nullptr, 10);
}

TEST_F(RecSystem, AnEncoderThatFailsEveryCallStopsTheRecordingAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(boot({{"Video[0].Width", std::to_string(kWidth)},
        {"Video[0].Height", std::to_string(kHeight)},
        {"Recording.Format", "0"}},
       "720p30", {"DVR_CODEC_FAULT=videnc_process@videoA:0:1000000"}));
  const size_t from = output_size();
  start_recording();
  // What the user is shown: the recording's end and why, in the menu the
  // stop leaves, and no REC.
  SimOsdPlane screen;
  ASSERT_TRUE(eventually([&] {
    if (ctl("screenshot failed osd") != "ok")
      return false;
    screen = osd_plane_from_dump(host_file_text(board_.host("/sim/failed.attr")));
    return osd_find_text(screen, "Not recording", kCellW, kCellH);
  })) << run_->output().substr(from);
  EXPECT_FALSE(osd_find_text(screen, "REC", kCellW, kCellH));
  EXPECT_EQ("ok 0", ctl("stream 13"));
  const std::string status = ctl("status");
  EXPECT_EQ(0ul, std::strtoul(status.substr(3).c_str(), nullptr, 16) & 1) << status;  // the recording bit
  ASSERT_TRUE(wait_output("safe to remove", from)) << run_->output().substr(from);
  // Every call the encoder made failed, and each cost a picture it counted.
  const std::string losses = ctl("losses");
  const std::string out = run_->output();
  const size_t failures = occurrences(out, "injected failure of VIDENC1_process", from);
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(failures, loss_count(losses, "failed")) << losses;
  // No picture reached the card: no file is left.
  EXPECT_TRUE(card_files().empty()) << testing::PrintToString(card_files());
  shut_down();
}

}  // namespace
}  // namespace recsys
